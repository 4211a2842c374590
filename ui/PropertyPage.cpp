/*
 * Titles a page with its template's caption, shuts it down on destruction and hands out the system
 * menu of its sheet.
 */
#include "ui/PropertyPage.h"

#include "ui/PropertySheet.h"

namespace kora::ui {

PropertyPage::PropertyPage(int templateId, const Clock& clock)
    : QWidget(nullptr), TemplateWindow(this, templateId, clock) {
    setWindowTitle(Caption());
}

PropertyPage::~PropertyPage() {
    Shutdown();
}

SystemMenu* PropertyPage::GetSystemMenu() {
    return sheet_ == nullptr ? nullptr : &sheet_->GetSystemMenu();
}

}  // namespace kora::ui
