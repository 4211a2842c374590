/*
 * Looks up icons, bitmaps and strings by number. Pictures come from the Qt resources compiled into
 * the program, registered once on the first icon or bitmap request; strings come from the res
 * tables and skip that step.
 */
#include "ui/Resources.h"

#include <mutex>

#include "resources/DialogTemplate.h"
#include "resources/ResourceIds.h"

// The compiled-in images live in a static library, so their registration must be pulled in.
static void InitKoraResources() {
    // Q_INIT_RESOURCE does not work inside a namespace, so this function stays at global scope.
    Q_INIT_RESOURCE(kora);
}

namespace kora::ui {
namespace {

void EnsureResources() {
    static std::once_flag once;
    std::call_once(once, [] { InitKoraResources(); });
}

}  // namespace

QIcon LoadIconResource(int id) {
    EnsureResources();
    if (id == res::IDI_KORA || id == res::IDR_MAINFRAME) {
        QIcon icon;
        icon.addFile(QStringLiteral(":/kora/icon150_32.png"));
        icon.addFile(QStringLiteral(":/kora/icon150_16.png"));
        return icon;
    }
    return {};
}

QPixmap LoadBitmapResource(int id) {
    EnsureResources();
    if (id == res::IDB_KORA_LOGO) {
        return QPixmap(QStringLiteral(":/kora/bitmap155.png"));
    }
    return {};
}

QString LoadStringResource(int id) {
    return QString::fromUtf8(res::LoadStringResource(id));
}

}  // namespace kora::ui
