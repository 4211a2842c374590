#pragma once

#include <QWidget>

#include "common/Clock.h"
#include "ui/TemplateWindow.h"

namespace kora::ui {

class PropertySheet;
class SystemMenu;

// One tab of a property sheet, built from its dialog template when first made active.
// The tab's label is the template's caption.
class PropertyPage : public QWidget, public TemplateWindow {
public:
    explicit PropertyPage(int templateId, const Clock& clock = RealClock());
    ~PropertyPage() override;

    // The page window was created (controls exist). Returns true.
    virtual bool OnInitDialog() { return true; }
    // The page is about to be shown; false keeps the current page.
    virtual bool OnSetActive() { return true; }
    // The page is being left; false keeps it.
    virtual bool OnKillActive() { return true; }
    // A command of the system menu that this page added.
    virtual void OnSysCommand(int command) { (void)command; }

    // A page that grows with the window fills the tab panel; any other keeps its template's
    // size, centred in the panel.
    bool GrowsWithWindow() const { return grows_; }

    PropertySheet* Sheet() const { return sheet_; }
    // The system menu that holds this page's entries: the sheet's, offered on its context
    // menu and F1. Null outside a sheet.
    SystemMenu* GetSystemMenu();

protected:
    // Call before the page is added to a sheet.
    void SetGrowsWithWindow(bool grows) { grows_ = grows; }

private:
    friend class PropertySheet;
    PropertySheet* sheet_ = nullptr;
    bool grows_ = false;
};

}  // namespace kora::ui
