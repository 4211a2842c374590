#pragma once

#include <QDialog>

#include "common/Clock.h"
#include "ui/TemplateWindow.h"

namespace kora::ui {

// A modal dialog built from its dialog template. Button 1 ends it with 1, button 2, Esc and
// the close box with 2.
class Dialog : public QDialog, public TemplateWindow {
public:
    explicit Dialog(int templateId, const Clock& clock = RealClock(), QWidget* parent = nullptr);
    ~Dialog() override;

    // Builds the controls (once), runs OnInitDialog, then the modal run; returns its result.
    int DoModal();
    // Builds the controls and runs OnInitDialog without the modal run (tests, DoModal).
    void Create();
    void EndDialog(int result) { done(result); }

    void accept() override { EndDialog(1); }
    void reject() override { EndDialog(2); }

protected:
    virtual bool OnInitDialog() { return true; }

private:
    bool created_ = false;
};

}  // namespace kora::ui
