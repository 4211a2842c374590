/*
 * Builds a tabbed dialog sized for its largest page, creates each page when it is first activated,
 * and passes extra window size on to the tab panel. Create fixes the order: collect the pages, lay
 * out, activate the start page, initialise, then record the base size that growth is measured
 * from. Tab clicks, shortcuts and direct calls all end in SetActivePage, where either page can
 * refuse. Geometry runs from FitToWindow through TabControl::DisplayRect to PlacePage.
 */
#include "ui/PropertySheet.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStyleOptionTabWidgetFrame>
#include <QTabBar>

#include <algorithm>

#include "resources/ResourceIds.h"
#include "ui/PropertyPage.h"

namespace kora::ui {
namespace {

// The sheet's layout around the largest page: margins and buttons in dialog units, the
// panel's border in pixels.
constexpr int kMarginDu = 7;
// Comes to 23 pixels at 96 dpi (14 * 13 / 8 = 22.75, rounded).
constexpr int kTabHeaderDu = 14;
constexpr int kPanelInsetPx = 4;
constexpr int kButtonWidthDu = 50;
constexpr int kButtonHeightDu = 14;
constexpr int kButtonGapDu = 4;

// Truncates; a design size of zero or less leaves the value unscaled instead of dividing by it.
int ScaleBy(int value, int num, int den) {
    return den > 0 ? value * num / den : value;
}

}  // namespace

void SystemMenu::AppendSeparator() {
    entries_.push_back({});
}

void SystemMenu::AppendEntry(int command, const QString& text, PropertyPage* target) {
    // The target is not owned and is called unchecked, so it must be valid for as long as the
    // entry can be chosen. Command 0 is taken: it marks a separator.
    entries_.push_back({command, text, target});
}

// The caller deletes the menu. Each action carries its command as data, which is how the choice
// finds its way back to Run.
QMenu* SystemMenu::BuildMenu(QWidget* parent) const {
    auto* menu = new QMenu(parent);
    for (const Entry& e : entries_) {
        if (e.command == 0) {
            menu->addSeparator();
            continue;
        }
        menu->addAction(e.text)->setData(e.command);
    }
    return menu;
}

bool SystemMenu::Run(int command) const {
    for (const Entry& e : entries_) {
        // The low four bits are left out of the comparison, as Windows reserves them in system
        // commands: 0x1234 finds the entry 0x1230. Entries must therefore differ above those bits,
        // or the first one wins. The page receives the entry's own command, not the one passed in.
        if (e.command != 0 && (e.command & 0xFFF0) == (command & 0xFFF0)) {
            e.target->OnSysCommand(e.command);
            return true;
        }
    }
    return false;
}

TabControl::TabControl(QWidget* parent, const QRect& geometry, int headerHeight)
    : QWidget(parent),
      bar_(new QTabBar(this)),
      designSize_(geometry.size()),
      designHeader_(headerHeight) {
    bar_->setExpanding(false);
    // The frame is painted by paintEvent, so the bar draws no base line of its own.
    bar_->setDrawBase(false);
    setGeometry(geometry);
}

int TabControl::HeaderHeight() const {
    // Growth is taken off first, so only a rescale changes the header. A control designed 300 high
    // with a header of 23, rescaled to 450 and grown by 100, has a header of 23 * 450 / 300 = 34.
    return ScaleBy(designHeader_, height() - growth_.height(), designSize_.height());
}

QRect TabControl::DisplayRect() const {
    // The panel's border scales with the control, like the page inside it; growth goes to
    // the panel alone.
    const int w = width() - growth_.width();
    const int h = height() - growth_.height();
    const int left = ScaleBy(kPanelInsetPx, w, designSize_.width());
    const int right = ScaleBy(designSize_.width() - kPanelInsetPx, w, designSize_.width());
    const int top = ScaleBy(designHeader_ + kPanelInsetPx, h, designSize_.height());
    const int bottom = ScaleBy(designSize_.height() - kPanelInsetPx, h, designSize_.height());
    // Given in the parent's coordinates, because the pages are children of the sheet and lie over
    // this control. Designed 300 wide and grown by 50, the panel is (296 - 4) + 50 = 342 wide.
    return QRect(x() + left, y() + top, right - left + growth_.width(),
                 bottom - top + growth_.height());
}

void TabControl::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    QStyleOptionTabWidgetFrame option;
    option.initFrom(this);
    const int header = HeaderHeight();
    // The frame begins under the tabs, which the bar paints itself as a child widget.
    option.rect = QRect(0, header, width(), height() - header);
    option.tabBarSize = bar_->size();
    option.shape = bar_->shape();
    style()->drawPrimitive(QStyle::PE_FrameTabWidget, &option, &painter, this);
}

void TabControl::resizeEvent(QResizeEvent* /*event*/) {
    bar_->setGeometry(0, 0, width(), HeaderHeight());
}

PropertySheet::PropertySheet(const QString& caption, QWidget* parent, int selectPage)
    : QDialog(parent), startPage_(selectPage) {
    setWindowTitle(caption);
}

PropertySheet::~PropertySheet() {
    // The pages belong to whoever built them, not to the window.
    for (PropertyPage* page : pages_) {
        page->hide();
        // Takes the page out of the sheet's children, which Qt would otherwise delete with the
        // sheet. The list holds plain pointers, so the pages must still exist at this point.
        page->setParent(nullptr);
        page->sheet_ = nullptr;
    }
}

void PropertySheet::AddPage(PropertyPage* page) {
    page->sheet_ = this;
    pages_.push_back(page);
    // Before LayOut there is no bar, and LayOut adds the tabs of the pages known by then. A page
    // added later gets a tab but does not enlarge the sheet.
    if (tabs_ != nullptr) {
        tabs_->Bar()->addTab(page->Caption());
    }
}

PropertyPage* PropertySheet::GetPage(int index) const {
    return index >= 0 && index < GetPageCount() ? pages_[static_cast<size_t>(index)] : nullptr;
}

QWidget* PropertySheet::Item(int id) const {
    const auto it = buttons_.find(id);
    return it == buttons_.end() ? nullptr : it->second;
}

TextMetrics PropertySheet::DialogFontMetrics() const {
    return ReferenceMetrics(dpi_);
}

bool PropertySheet::SetActivePage(int index) {
    PropertyPage* page = GetPage(index);
    if (page == nullptr) {
        return false;
    }
    PropertyPage* old = GetActivePage();
    // The old page is asked first, so a refusal leaves the new one untouched. Choosing the active
    // page again skips this question but still calls OnSetActive.
    if (old != nullptr && old != page && !old->OnKillActive()) {
        return false;
    }
    if (!page->IsCreated()) {
        page->setParent(this);
        page->CreateControls();
        // Placed before OnInitDialog, so that it sees the page at its real size, and once more
        // below, so that a layout installed there is applied too.
        PlacePage(page);
        page->OnInitDialog();
    }
    PlacePage(page);
    if (!page->OnSetActive()) {
        // The old page is still visible and active_ unchanged; a page created above stays created
        // for the next attempt.
        return false;
    }
    if (old != nullptr && old != page) {
        old->hide();
    }
    page->show();
    page->raise();
    active_ = index;
    if (tabs_ != nullptr) {
        // Without the blocker the bar would report the change and OnTabChosen would call back into
        // this method.
        const QSignalBlocker block(tabs_->Bar());
        tabs_->Bar()->setCurrentIndex(index);
    }
    return true;
}

bool PropertySheet::HasGrowingPage() const {
    return std::any_of(pages_.begin(), pages_.end(),
                       [](const PropertyPage* page) { return page->GrowsWithWindow(); });
}

void PropertySheet::PlacePage(PropertyPage* page) {
    if (tabs_ == nullptr) {
        return;
    }
    const QRect panel = tabs_->DisplayRect();
    if (page->GrowsWithWindow()) {
        page->setGeometry(panel);
        // Lay out again even when the size did not change: a rescale may have moved the
        // controls the page's layout places.
        if (QLayout* layout = page->layout()) {
            layout->invalidate();
            layout->activate();
        }
        return;
    }
    // Taking the growth off the panel leaves the template's size, rescaled if the control was; the
    // page is then centred, with half the growth on each side.
    QRect placed(QPoint(), panel.size() - tabs_->Growth());
    placed.moveCenter(panel.center());
    page->setGeometry(placed);
}

void PropertySheet::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    FitToWindow();
}

void PropertySheet::FitToWindow() {
    // Resizes during Create come before the base is recorded and are not growth.
    if (!fitBase_ || tabs_ == nullptr) {
        return;
    }
    // Clamped per direction: a window smaller than the base keeps the panel at its base size.
    const QSize growth = (size() - fitBase_->window).expandedTo(QSize(0, 0));
    if (growth == tabs_->Growth() && tabs_->geometry().size() == fitBase_->tabs.size() + growth) {
        return;
    }
    // Must come before setGeometry, whose resize event works out the header height from the
    // growth; with the old value the header would be stretched.
    tabs_->SetGrowth(growth);
    tabs_->setGeometry(QRect(fitBase_->tabs.topLeft(), fitBase_->tabs.size() + growth));
    for (PropertyPage* page : pages_) {
        // Hidden pages are placed as well; one not yet created is placed on its first activation.
        if (page->IsCreated()) {
            PlacePage(page);
        }
    }
}

void PropertySheet::OnTabChosen(int index) {
    if (!SetActivePage(index)) {
        // The bar has already moved to the refused tab, so it is set back silently, without a
        // second round of activation.
        const QSignalBlocker block(tabs_->Bar());
        tabs_->Bar()->setCurrentIndex(active_);
    }
}

void PropertySheet::LayOut() {
    dpi_ = ScreenDpi();
    setFont(PointFont(QStringLiteral("MS Shell Dlg"), 80));
    int cx = 0;
    int cy = 0;
    for (const PropertyPage* page : pages_) {
        // Width and height are maximised separately, so the panel may match no single page.
        cx = std::max(cx, page->Template().cx);
        cy = std::max(cy, page->Template().cy);
    }
    const auto du = [this](int x, int y, int w, int h) {
        const PixelRect r = DialogRectToPixels(x, y, w, h, dpi_);
        return QRect(r.left, r.top, r.width(), r.height());
    };
    const QSize page = du(0, 0, cx, cy).size();
    const QSize margin = du(0, 0, kMarginDu, kMarginDu).size();
    const int header = du(0, 0, 0, kTabHeaderDu).height();
    // At 96 dpi a largest page of 200 x 100 units is 300 x 163 pixels, which gives a control of
    // 308 x 194 (23 + 163 + 8) at 11,11.
    const QRect tabRect(margin.width(), margin.height(), page.width() + 2 * kPanelInsetPx,
                        header + page.height() + 2 * kPanelInsetPx);
    tabs_ = new TabControl(this, tabRect, header);
    for (const PropertyPage* p : pages_) {
        tabs_->Bar()->addTab(p->Caption());
    }
    // Connected after the tabs are in: adding the first one makes it current, and that signal
    // would activate page 0 ahead of the start page.
    connect(tabs_->Bar(), &QTabBar::currentChanged, this, [this](int i) { OnTabChosen(i); });
    AddPageShortcuts();

    const QSize button = du(0, 0, kButtonWidthDu, kButtonHeightDu).size();
    const int gap = du(0, 0, kButtonGapDu, 0).width();
    const int buttonsTop = tabRect.y() + tabRect.height() + margin.height();
    const struct {
        int id;
        const char* text;
    } buttons[] = {{res::IDOK, "OK"},
                   {res::IDCANCEL, "Cancel"},
                   {res::ID_APPLY_NOW, "&Apply"},
                   {res::IDHELP, "Help"}};
    // The row ends flush with the tab control's right edge; at 96 dpi it takes 4 * 75 + 3 * 6 =
    // 318 pixels.
    int left = tabRect.x() + tabRect.width() - 4 * button.width() - 3 * gap;
    for (const auto& b : buttons) {
        auto* pushButton = new QPushButton(QString::fromUtf8(b.text), this);
        // Push buttons in a QDialog are auto-default otherwise, and Enter in a field would press
        // one.
        pushButton->setAutoDefault(false);
        pushButton->setGeometry(QRect(QPoint(left, buttonsTop), button));
        // The id is copied, since b is gone by the time of the click. Only OK and Cancel act in
        // this handler.
        connect(pushButton, &QPushButton::clicked, this, [this, id = b.id] {
            if (id == res::IDOK) {
                accept();
            } else if (id == res::IDCANCEL) {
                reject();
            }
        });
        buttons_[b.id] = pushButton;
        left += button.width() + gap;
    }
    buttons_[res::ID_APPLY_NOW]->setEnabled(false);

    resize(tabRect.x() + tabRect.width() + margin.width(),
           buttonsTop + button.height() + margin.height());
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
}

void PropertySheet::Create() {
    if (created_) {
        return;
    }
    // Set first, so a Create called from one of the steps below returns at once.
    created_ = true;
    // Has to precede LayOut, which measures the pages and makes their tabs.
    BuildPropPageArray();
    LayOut();
    // With three pages a start page of 9 becomes 2. With none the index is 0 and SetActivePage
    // just returns false.
    SetActivePage(std::clamp(startPage_, 0, std::max(0, GetPageCount() - 1)));
    OnInitDialog();
    // Recorded last, so a size change made in OnInitDialog belongs to the base.
    fitBase_ = FitBase{size(), tabs_->geometry()};
}

int PropertySheet::DoModal() {
    Create();
    return exec();
}

void PropertySheet::OnCloseRequested() {
    if (onCloseRequested) {
        onCloseRequested();
    }
}

void PropertySheet::accept() {
    // The resource id becomes the result, so DoModal returns IDOK or IDCANCEL here, not QDialog's
    // own codes.
    done(res::IDOK);
}

void PropertySheet::reject() {
    // Told before done, while the dialog is still open. Esc and the close box arrive here as well
    // as Cancel.
    OnCloseRequested();
    done(res::IDCANCEL);
}

void PropertySheet::contextMenuEvent(QContextMenuEvent* event) {
    if (systemMenu_.IsEmpty()) {
        return;
    }
    QMenu* menu = systemMenu_.BuildMenu(this);
    const QAction* chosen = menu->exec(event->globalPos());
    // Read before the menu is deleted, since the action belongs to it; 0 means it was dismissed.
    const int command = chosen != nullptr ? chosen->data().toInt() : 0;
    delete menu;
    if (command != 0) {
        systemMenu_.Run(command);
    }
}

void PropertySheet::AddPageShortcuts() {
    // Shortcuts rather than a key handler: a focused drop-down list would take Ctrl+Tab as
    // a search for a tab character.
    const struct {
        QList<QKeySequence> keys;
        int step;
    } shortcuts[] = {{QKeySequence::keyBindings(QKeySequence::NextChild)
                          << QKeySequence(Qt::CTRL | Qt::Key_PageDown),
                      1},
                     {QKeySequence::keyBindings(QKeySequence::PreviousChild)
                          << QKeySequence(Qt::CTRL | Qt::Key_PageUp),
                      -1}};
    for (const auto& s : shortcuts) {
        auto* shortcut = new QShortcut(this);
        shortcut->setKeys(s.keys);
        connect(shortcut, &QShortcut::activated, this, [this, step = s.step] { StepPage(step); });
    }
}

// Wraps at both ends; adding count keeps the remainder from going negative: from page 0 of 3, step
// -1 gives (0 - 1 + 3) % 3 = 2.
void PropertySheet::StepPage(int step) {
    const int count = GetPageCount();
    if (count == 0 || tabs_ == nullptr) {
        return;
    }
    // Through the tab bar, so a page that refuses to be left keeps its tab selected.
    tabs_->Bar()->setCurrentIndex((active_ + step + count) % count);
}

}  // namespace kora::ui
