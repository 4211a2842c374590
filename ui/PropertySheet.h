#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "ui/LocalLoop.h"
#include "ui/Metrics.h"
#include "ui/TemplateWindow.h"

class QMenu;
class QTabBar;

namespace kora::ui {

class PropertyPage;

// Entries that pages add to the window's system menu. Linux window systems offer no menu of
// the window's own, so the sheet shows these on its context menu.
class SystemMenu {
public:
    void AppendSeparator();
    void AppendEntry(int command, const QString& text, PropertyPage* target);
    bool IsEmpty() const { return entries_.empty(); }
    // Builds the menu; each action's data is its command (see Run).
    QMenu* BuildMenu(QWidget* parent) const;
    // Hands `command` to the page whose entry has it (low four bits ignored); false when
    // there is none.
    bool Run(int command) const;

private:
    struct Entry {
        int command = 0;  // 0 for a separator
        QString text;
        PropertyPage* target = nullptr;
    };
    std::vector<Entry> entries_;
};

// The frame of the tabs: a tab strip over a panel in which the active page lies.
class TabControl : public QWidget {
public:
    TabControl(QWidget* parent, const QRect& geometry, int headerHeight);
    QTabBar* Bar() const { return bar_; }
    // Where the active page lies, in the parent's coordinates. Scales with the control.
    QRect DisplayRect() const;
    int HeaderHeight() const;
    // How much larger than its laid-out size the window made the control: the panel takes
    // all of it, the tab strip and the border none.
    void SetGrowth(const QSize& growth) { growth_ = growth; }
    QSize Growth() const { return growth_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QTabBar* bar_;
    QSize designSize_;
    int designHeader_;
    QSize growth_{0, 0};
};

// A modal property sheet: a tab control, one page per tab, and the buttons OK (1),
// Cancel (2), Apply (12321) and Help (9) in a row under the tabs. Closing the window or Esc
// ends the modal run with 2, OK with 1.
class PropertySheet : public QDialog, public DialogFontSource, public CloseRequestListener {
public:
    explicit PropertySheet(const QString& caption, QWidget* parent = nullptr, int selectPage = 0);
    ~PropertySheet() override;

    void AddPage(PropertyPage* page);
    int GetPageCount() const { return static_cast<int>(pages_.size()); }
    PropertyPage* GetPage(int index) const;
    int GetActiveIndex() const { return active_; }
    PropertyPage* GetActivePage() const { return GetPage(active_); }
    // Leaves the active page (OnKillActive), creates page `index` the first time, places it
    // in the tab panel and shows it (OnSetActive). False when either hook refused.
    bool SetActivePage(int index);
    void SetTitle(const QString& title) { setWindowTitle(title); }
    // Whether a page grows with the window (the window can then be resized and maximised).
    bool HasGrowingPage() const;

    // The sheet's buttons and its tab control by id (1, 2, 9, 12321); null otherwise.
    QWidget* Item(int id) const;
    TabControl* Tabs() const { return tabs_; }
    SystemMenu& GetSystemMenu() { return systemMenu_; }
    TextMetrics DialogFontMetrics() const override;

    // Builds the window and its first page and runs OnInitDialog, without the modal run.
    void Create();
    // Create() when not done yet, then the modal run. Returns 1 (OK) or 2 (Cancel).
    int DoModal();

    // Called on a close request as soon as it is made, also during a local event loop.
    std::function<void()> onCloseRequested;
    void OnCloseRequested() override;

    void accept() override;
    void reject() override;

protected:
    // Called once before the window is built (the place to prepare fonts).
    virtual void BuildPropPageArray() {}
    // Called once the window and its first page exist.
    virtual bool OnInitDialog() { return true; }

    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The window's size and the tab control's place once initialised: what the window grows
    // from.
    struct FitBase {
        QSize window;
        QRect tabs;
    };

    void LayOut();
    // Gives the tab panel whatever the window has beyond its initial size.
    void FitToWindow();
    void PlacePage(PropertyPage* page);
    void OnTabChosen(int index);
    // Ctrl+Tab and Ctrl+PgDown go to the next page, Ctrl+Shift+Tab and Ctrl+PgUp to the
    // previous one, wrapping round as tab controls do.
    void AddPageShortcuts();
    void StepPage(int step);

    std::vector<PropertyPage*> pages_;
    int startPage_;
    int active_ = -1;
    bool created_ = false;
    int dpi_ = kReferenceDpi;
    TabControl* tabs_ = nullptr;
    std::map<int, QWidget*> buttons_;
    SystemMenu systemMenu_;
    std::optional<FitBase> fitBase_;
};

}  // namespace kora::ui
