/*
 * Builds a dialog's controls once, ties OK and Cancel to accept and reject, and lets OnInitDialog
 * prepare them before the modal run starts.
 */
#include "ui/Dialog.h"

#include <QAbstractButton>

#include "resources/ResourceIds.h"

namespace kora::ui {

Dialog::Dialog(int templateId, const Clock& clock, QWidget* parent)
    : QDialog(parent), TemplateWindow(this, templateId, clock) {
    setWindowTitle(Caption());
}

Dialog::~Dialog() {
    Shutdown();
}

// Kept out of the constructor, where the call to OnInitDialog could not reach a derived class's
// override.
void Dialog::Create() {
    if (created_) {
        return;
    }
    created_ = true;
    CreateControls();
    setFixedSize(size());
    if (auto* ok = ItemAs<QAbstractButton>(res::IDOK)) {
        connect(ok, &QAbstractButton::clicked, this, [this] { accept(); });
    }
    if (auto* cancel = ItemAs<QAbstractButton>(res::IDCANCEL)) {
        connect(cancel, &QAbstractButton::clicked, this, [this] { reject(); });
    }
    OnInitDialog();
}

int Dialog::DoModal() {
    Create();
    return exec();
}

}  // namespace kora::ui
