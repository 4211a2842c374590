/*
 * Runs a blocking sequence on a worker thread while the UI thread sits in a nested event loop,
 * with an application-wide event filter swallowing input to the windows that were already open.
 * One StopSignal links the two sides: the filter stops it on a close request and the sequence is
 * handed it. The filter only records which window is to close; RunSequence closes it after the
 * worker is joined and the filter removed.
 */
#include "ui/LocalLoop.h"

#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <QWindow>

#include <atomic>
#include <thread>

namespace kora::ui {
namespace {

bool IsInput(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::NonClientAreaMouseButtonPress:
        case QEvent::NonClientAreaMouseButtonRelease:
        case QEvent::NonClientAreaMouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::ContextMenu:
        case QEvent::InputMethod:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
        case QEvent::TabletMove:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            return true;
        default:
            return false;
    }
}

// Installed on the application for the length of the loop. It guards the windows that were
// open when the loop began; a window opened during it (a message box a posted closure runs)
// takes input as usual.
class InputRefuser : public QObject {
public:
    explicit InputRefuser(StopSignal stop) : stop_(std::move(stop)) {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            guarded_.insert(top);
            // A widget that has no native window yet has no handle. Where there is one it is
            // guarded too, because Qt delivers input to the QWindow before the widget.
            if (top->windowHandle() != nullptr) {
                guarded_.insert(top->windowHandle());
            }
        }
    }

    // Becomes null by itself if the window is destroyed before the loop ends. A later request from
    // another window replaces it.
    QPointer<QWidget> closeTarget;

    bool eventFilter(QObject* watched, QEvent* event) override {
        QWidget* widget = watched->isWidgetType() ? static_cast<QWidget*>(watched) : nullptr;
        // A shortcut is input of the window of the widget it was made for.
        const QWidget* owner =
            widget != nullptr ? widget : qobject_cast<const QWidget*>(watched->parent());
        // A child widget counts as its top-level window; an object without an owning widget, such
        // as a QWindow, is looked up as itself.
        const QObject* window = owner != nullptr ? owner->window() : watched;
        if (!guarded_.contains(window)) {
            return false;
        }
        if (IsInput(event->type())) {
            // Esc in a dialog is its close request, as the close box is.
            if (event->type() == QEvent::KeyPress && widget != nullptr &&
                static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape &&
                qobject_cast<QDialog*>(widget->window()) != nullptr) {
                RequestClose(widget->window());
            }
            return true;
        }
        if (event->type() == QEvent::Close && widget != nullptr && widget->isWindow()) {
            RequestClose(widget);
            // Ignored for now, since the sequence may still be running; RunSequence repeats the
            // close afterwards.
            event->ignore();
            return true;
        }
        return false;
    }

private:
    void RequestClose(QWidget* window) {
        closeTarget = window;
        stop_.Stop();
        if (auto* listener = dynamic_cast<CloseRequestListener*>(window)) {
            listener->OnCloseRequested();
        }
    }

    StopSignal stop_;
    // The pointers are only compared, never dereferenced.
    QSet<const QObject*> guarded_;
};

}  // namespace

SequenceEnd RunSequence(const std::function<void(const StopSignal&)>& sequence) {
    StopSignal stop;
    QEventLoop loop;
    InputRefuser refuser(stop);
    qApp->installEventFilter(&refuser);
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));

    std::atomic<bool> done{false};
    std::thread worker([&sequence, &loop, &done, stop] {
        sequence(stop);
        // Set before the quit is queued, so a loop that ends with this still false was ended by
        // something else.
        done.store(true);
        // Queued, so the quit takes effect inside exec even when the sequence finishes before the
        // loop has started.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    if (!done.load()) {
        stop.Stop();  // the application is quitting under us
    }
    // The worker holds references to locals of this function, so it must end before they do.
    worker.join();

    QApplication::restoreOverrideCursor();
    // The filter has to go before close() below, or it would swallow that close event as well.
    qApp->removeEventFilter(&refuser);
    if (refuser.closeTarget.isNull() && !stop.Stopped()) {
        return SequenceEnd::Completed;
    }
    if (!refuser.closeTarget.isNull()) {
        refuser.closeTarget->close();
    }
    return SequenceEnd::CloseRequested;
}

}  // namespace kora::ui
