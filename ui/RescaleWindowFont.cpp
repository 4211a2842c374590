/*
 * Gives a window and its direct child widgets a new font and scales their rectangles by the ratio
 * of old to new font metrics. The factors are computed once, then applied to the window's outer
 * frame and after that to each child.
 */
#include "ui/RescaleWindowFont.h"

#include <QWidget>

#include "ui/Controls.h"
#include "ui/TemplateWindow.h"

namespace kora::ui {
namespace {

// The right edge is x plus width because QRect::right() is one less: x 10 and width 5 give 15, not
// 14.
PixelRect FromQRect(const QRect& r) {
    return {r.x(), r.y(), r.x() + r.width(), r.y() + r.height()};
}

QRect ToQRect(const PixelRect& r) {
    return QRect(r.left, r.top, r.width(), r.height());
}

}  // namespace

TextMetrics WindowFontMetrics(const QWidget* window) {
    if (const auto* source = dynamic_cast<const DialogFontSource*>(window)) {
        return source->DialogFontMetrics();
    }
    return MeasureFont(window->font());
}

void RescaleWindowFont(QWidget* window, const QFont& font) {
    // Has to precede setFont, since a window that is no DialogFontSource is measured by its
    // current font.
    const ScaleFactors f = FactorsFor(WindowFontMetrics(window), MeasureFont(font));

    // The window itself, kept centred where it was (a page within the sheet's client area).
    const QRect outer = window->frameGeometry();
    const QRect inner = window->geometry();
    const PixelRect moved = ScaleWindowRect(FromQRect(outer), FromQRect(window->rect()), f);
    const int frameWidth = outer.width() - inner.width();
    const int frameHeight = outer.height() - inner.height();
    // The scaled rectangle includes the frame, but setGeometry takes the client area. With the
    // frame at x 100 and the client at 104, the left edge moves in by 4.
    window->setGeometry(moved.left + (inner.x() - outer.x()), moved.top + (inner.y() - outer.y()),
                        moved.width() - frameWidth, moved.height() - frameHeight);
    window->setFont(font);
    window->update();

    for (QObject* object : window->children()) {
        if (!object->isWidgetType()) {
            continue;
        }
        auto* child = static_cast<QWidget*>(object);
        if (child->isWindow()) {
            continue;  // a dialog or menu owned by the window is no child window
        }
        child->setFont(font);
        if (auto* list = dynamic_cast<DropDownList*>(child)) {
            list->SetDroppedRect(ToQRect(ScaleChildRect(FromQRect(list->DroppedRect()), f)));
        } else {
            child->setGeometry(ToQRect(ScaleChildRect(FromQRect(child->geometry()), f)));
        }
        child->update();
    }
}

}  // namespace kora::ui
