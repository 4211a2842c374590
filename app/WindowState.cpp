/*
 * Saves and restores the window's placement through QSettings, and passes the same settings object
 * to the Devices page for its view. Both functions must use the same keys and the same Name().
 */
#include "app/WindowState.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QSettings>
#include <QWidget>

#include "fleet/gui/DevicesPage.h"

namespace kora {
namespace {

const QString kGeometryKey = QStringLiteral("window/geometry");
const QString kMaximizedKey = QStringLiteral("window/maximized");

QString Name() {
    return QCoreApplication::applicationName();
}

// A screen shows `point` (screens may have gone since the place was saved).
bool OnAScreen(const QPoint& point) {
    const auto screens = QGuiApplication::screens();
    for (const QScreen* screen : screens) {
        if (screen->availableGeometry().contains(point)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void RestoreWindowState(QWidget& window, DevicesPage* devices) {
    QSettings settings(Name(), Name());
    const QRect saved = settings.value(kGeometryKey).toRect();
    if (saved.isValid()) {
        // Fits the saved size to the current limits: 700x900 with a minimum of 800x600 becomes
        // 800x900. A fixed-size window keeps its size.
        window.resize(
            saved.size().expandedTo(window.minimumSize()).boundedTo(window.maximumSize()));
        // Only the top left corner is tested; if it is on no screen, the size is still restored
        // but the place is not.
        if (OnAScreen(saved.topLeft())) {
            window.move(saved.topLeft());
        }
    }
    // Equal limits mean a fixed size, which must not be maximised even if an earlier run saved
    // that state.
    if (settings.value(kMaximizedKey).toBool() && window.maximumSize() != window.minimumSize()) {
        window.setWindowState(window.windowState() | Qt::WindowMaximized);
    }
    if (devices != nullptr) {
        devices->RestoreViewState(settings);
    }
}

void SaveWindowState(const QWidget& window, const DevicesPage* devices) {
    QSettings settings(Name(), Name());
    // Maximised, the size to come back to is the one before.
    const bool maximized = window.isMaximized();
    // pos() counts the frame and size() does not, matching move() and resize() on restore.
    const QRect normal = maximized ? window.normalGeometry() : QRect(window.pos(), window.size());
    if (normal.isValid()) {
        settings.setValue(kGeometryKey, normal);
    }
    settings.setValue(kMaximizedKey, maximized);
    if (devices != nullptr) {
        devices->SaveViewState(settings);
    }
}

}  // namespace kora
