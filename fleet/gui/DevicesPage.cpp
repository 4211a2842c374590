#include "fleet/gui/DevicesPage.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QShortcut>
#include <QSplitter>
#include <QStringList>
#include <QTableView>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "config/SettingKeys.h"
#include "config/SetupFormat.h"
#include "discovery/ScanTargets.h"
#include "fleet/DeviceRow.h"
#include "fleet/ParallelRunner.h"
#include "fleet/SiteFile.h"
#include "fleet/WholeFile.h"
#include "fleet/gui/RolloutDialog.h"
#include "fleet/gui/RoutingDialog.h"
#include "fleet/gui/SitePlanDialog.h"
#include "resources/ResourceIds.h"
#include "ui/CellTips.h"
#include "ui/Metrics.h"
#include "ui/Prompts.h"

namespace kora {
namespace {

using namespace std::chrono_literals;

// One limit for the status rounds, the scan, the bulk actions and the read-back alike.
constexpr int kParallel = 16;
constexpr Clock::Millis kStatusPeriod{1000};
// The pause between two updates of the scan's progress bar, and so also about the longest its
// worker lives on after the scan is done.
constexpr Clock::Millis kProgressStep{100};
const QString kCaption = QStringLiteral("Devices");
// Pairs of a label and a pattern, each part ended by a bar, with one more bar closing the list.
const QString kCsvFilter = QStringLiteral("CSV Files (*.csv)|*.csv|All Files (*.*)|*.*||");
const QString kSiteFilter = QStringLiteral("Site Files (*.json)|*.json|All Files (*.*)|*.*||");
// Where the view's state is kept between runs.
const QString kColumnsKey = QStringLiteral("devicesPage/columns");
const QString kSplitterKey = QStringLiteral("devicesPage/splitter");
// The summary line: each count a filter of the table.
struct SummaryItem {
    int id;
    DeviceFilter::State state;
};
// Drives the click handlers, the left to right order of the buttons in LayOut and the button
// checked in ShowState, so a new count needs its row here and its text in ShowCounts.
constexpr SummaryItem kSummary[] = {{res::IDC_DEV_SUM_ALL, DeviceFilter::State::kAll},
                                    {res::IDC_DEV_SUM_ONLINE, DeviceFilter::State::kOnline},
                                    {res::IDC_DEV_SUM_OFFLINE, DeviceFilter::State::kOffline},
                                    {res::IDC_DEV_SUM_PROBLEMS, DeviceFilter::State::kProblems}};
// The template's margin and spacing, in dialog units.
constexpr int kMarginDu = 7;
constexpr int kSpacingDu = 3;

void Tell(QWidget* owner, const QString& text, ui::MessageIcon icon = ui::MessageIcon::Warning) {
    ui::Prompts().ShowMessage(owner, kCaption, text, icon);
}

// "Stage left (10.0.0.5)".
QString Label(const fleet::InventoryDevice& device) {
    return QStringLiteral("%1 (%2)").arg(QString::fromStdString(device.Name()),
                                         QString::fromStdString(FormatIpv4(device.address)));
}

// The scan targets typed in, separated by blanks, commas or semicolons; nothing, with the
// reason in `error`, when one of them is not an address or a range.
std::optional<std::vector<ScanTarget>> ParseTargets(const QString& text, std::string* error) {
    std::vector<ScanTarget> targets;
    static const QRegularExpression kSeparators(QStringLiteral("[\\s,;]+"));
    // Separators at the start or end of the text would give empty words, which are skipped so they
    // are not reported as bad targets.
    for (const QString& word : text.split(kSeparators, Qt::SkipEmptyParts)) {
        auto target = ParseScanTarget(word.toStdString(), error);
        // The first bad word ends the parse, so `error` speaks of that one and the targets already
        // read are dropped.
        if (!target) {
            return std::nullopt;
        }
        targets.push_back(std::move(*target));
    }
    return targets;
}

// Asks for a path and writes `text` there. False means either that the user cancelled, which is
// silent, or that the write failed, which has been told already, so a caller needs no message of
// its own.
bool Save(QWidget* owner, const std::string& text) {
    const QString path = ui::Prompts().SaveFile(owner, kCsvFilter);
    if (path.isEmpty()) {
        return false;
    }
    std::string problem;
    if (!fleet::WriteWholeFile(path.toStdString(), text, &problem)) {
        Tell(owner, QString::fromStdString(problem), ui::MessageIcon::Error);
        return false;
    }
    return true;
}

// Widens `columns` of `view` so rows `first` to `last` fit in them; never narrows.
void WidenToFit(QTableView* view, std::initializer_list<int> columns, int first, int last) {
    QHeaderView* header = view->horizontalHeader();
    // The size hint covers the cell's content alone; the grid line takes one more pixel of the
    // section.
    const int grid = view->showGrid() ? 1 : 0;
    for (int column : columns) {
        // Starting from the present width is what keeps a column from narrowing. With a width of
        // 80 and hints of 60 and 95, the column ends at 95, or 96 with the grid shown.
        int width = header->sectionSize(column);
        for (int row = first; row <= last; ++row) {
            const QModelIndex cell = view->model()->index(row, column);
            width = std::max(width, view->sizeHintForIndex(cell).width() + grid);
        }
        header->resizeSection(column, width);
    }
}

}  // namespace

// Ties control IDs to handlers; the controls themselves are filled and laid out later, in
// OnInitDialog. The filter gets its source here, so it is complete when the table takes it as its
// model.
DevicesPage::DevicesPage(Link& link, const Clock& clock, DeviceOpener open)
    : ui::PropertyPage(res::IDD_DEVICES, clock), link_(link), open_(std::move(open)) {
    SetGrowsWithWindow(true);
    filter_.setSourceModel(&model_);
    OnClicked(res::IDC_DEV_SCAN, [this] { OnBnClickedScan(); });
    OnClicked(res::IDC_DEV_REBOOT, [this] { OnBnClickedReboot(); });
    OnClicked(res::IDC_DEV_FACTORY_RESET, [this] { OnBnClickedFactoryReset(); });
    OnClicked(res::IDC_DEV_SET_GROUP, [this] { OnBnClickedSetGroup(); });
    OnClicked(res::IDC_DEV_RENAME, [this] { OnBnClickedRename(); });
    OnClicked(res::IDC_DEV_ROUTING, [this] { OnBnClickedRouting(); });
    OnClicked(res::IDC_DEV_UPGRADE, [this] { OnBnClickedUpgrade(); });
    OnClicked(res::IDC_DEV_SAVE_SITE, [this] { OnBnClickedSaveSite(); });
    OnClicked(res::IDC_DEV_APPLY_SITE, [this] { OnBnClickedApplySite(); });
    OnClicked(res::IDC_DEV_EXPORT, [this] { OnBnClickedExport(); });
    OnClicked(res::IDC_DEV_SAVE_LOG, [this] { OnBnClickedSaveLog(); });
    for (const SummaryItem& item : kSummary) {
        // The state is copied into the handler, which outlives the loop's `item`.
        OnClicked(item.id, [this, state = item.state] { ShowState(state); });
    }
    OnEditChange(res::IDC_DEV_FILTER, [this] { filter_.SetText(ItemText(res::IDC_DEV_FILTER)); });
    OnSelEndOk(res::IDC_DEV_KIND, [this] {
        // The positions follow the order in which OnInitDialog adds the strings: 0 is all kinds, 1
        // Tx, 2 Rx. No selection (-1) also falls through to no kind filter.
        const int chosen = ComboGetCurSel(res::IDC_DEV_KIND);
        filter_.SetKind(chosen == 1   ? std::optional(SetupKind::kTx)
                        : chosen == 2 ? std::optional(SetupKind::kRx)
                                      : std::nullopt);
    });
}

// Shutdown is called here, while model_, log_ and the other members still exist; in a base class
// destructor they would be gone. The workers hold plain pointers to the page and the link, so none
// may run on past this point.
DevicesPage::~DevicesPage() {
    Shutdown();
}

QTableView* DevicesPage::Table() const {
    return ItemAs<QTableView>(res::IDC_DEV_TABLE);
}

QTableView* DevicesPage::EventTable() const {
    return ItemAs<QTableView>(res::IDC_DEV_EVENTS);
}

// Moves the template's controls into layouts. Widths and heights worth keeping have to be read
// from the controls before a layout takes over their geometry.
void DevicesPage::LayOut() {
    // One rectangle converts both measures: the margin is taken from horizontal dialog units and
    // the spacing from vertical ones, which scale differently.
    const ui::PixelRect du = ui::DialogRectToPixels(0, 0, kMarginDu, kSpacingDu, ui::ScreenDpi());
    const int margin = du.width();
    const int spacing = du.height();
    // Edits and the progress bar keep the template's widths; buttons their own.
    for (int id : {res::IDC_DEV_GROUP, res::IDC_DEV_NAME, res::IDC_DEV_PROGRESS}) {
        // Fixes the control at the width the template gave it, so this has to come before the
        // layouts resize it.
        Item(id)->setFixedWidth(Item(id)->width());
    }
    auto* head = new QGridLayout;
    head->setSpacing(spacing);
    // Both lines share one grid, so their labels, edits and right-hand controls align in columns.
    const int rows[][4] = {
        {res::IDC_DEV_TARGETS_LABEL, res::IDC_DEV_TARGETS, res::IDC_DEV_SCAN,
         res::IDC_DEV_PROGRESS},
        {res::IDC_DEV_FILTER_LABEL, res::IDC_DEV_FILTER, res::IDC_DEV_KIND, res::IDC_DEV_STATUS}};
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < 4; ++column) {
            head->addWidget(Item(rows[row][column]), row, column);
        }
    }
    // The column of the two edits takes the width left over.
    head->setColumnStretch(1, 1);
    // The buddy is the control that gets the focus when the label's mnemonic key is pressed.
    static_cast<QLabel*>(Item(res::IDC_DEV_TARGETS_LABEL))->setBuddy(Item(res::IDC_DEV_TARGETS));
    static_cast<QLabel*>(Item(res::IDC_DEV_FILTER_LABEL))->setBuddy(Item(res::IDC_DEV_FILTER));

    // Gives a row with `left` at the left edge and `right` pushed to the other end by the stretch.
    // The row has no parent yet; the addLayout it is passed to takes ownership.
    const auto buttonRow = [this, spacing](std::initializer_list<int> left,
                                           std::initializer_list<int> right) {
        auto* row = new QHBoxLayout;
        row->setSpacing(spacing);
        for (int id : left) {
            row->addWidget(Item(id));
        }
        row->addStretch(1);
        for (int id : right) {
            row->addWidget(Item(id));
        }
        return row;
    };
    auto* summary = new QHBoxLayout;
    summary->setSpacing(spacing);
    for (const SummaryItem& item : kSummary) {
        auto* button = ItemAs<QPushButton>(item.id);
        button->setFlat(true);
        button->setCheckable(true);
        // Auto exclusion works among buttons of the same parent. These all end up under `devices`,
        // so checking one unchecks the others, and a click on the checked one leaves it checked.
        button->setAutoExclusive(true);
        button->setCursor(Qt::PointingHandCursor);
        summary->addWidget(button);
    }
    ItemAs<QPushButton>(res::IDC_DEV_SUM_ALL)->setChecked(true);
    summary->addStretch(1);

    // Made without a parent; the splitter owns it once it is added below.
    auto* devices = new QWidget;
    auto* devicesColumn = new QVBoxLayout(devices);
    devicesColumn->setContentsMargins(0, 0, 0, 0);
    devicesColumn->setSpacing(spacing);
    devicesColumn->addLayout(summary);
    devicesColumn->addWidget(Table(), 1);
    devicesColumn->addLayout(
        buttonRow({res::IDC_DEV_REBOOT, res::IDC_DEV_FACTORY_RESET, res::IDC_DEV_GROUP,
                   res::IDC_DEV_SET_GROUP, res::IDC_DEV_NAME, res::IDC_DEV_RENAME},
                  {res::IDC_DEV_EXPORT}));
    devicesColumn->addLayout(buttonRow({res::IDC_DEV_ROUTING, res::IDC_DEV_UPGRADE,
                                        res::IDC_DEV_SAVE_SITE, res::IDC_DEV_APPLY_SITE},
                                       {}));

    auto* events = new QWidget;
    auto* eventsColumn = new QVBoxLayout(events);
    eventsColumn->setContentsMargins(0, spacing, 0, 0);
    eventsColumn->setSpacing(spacing);
    eventsColumn->addLayout(buttonRow({res::IDC_DEV_EVENTS_LABEL}, {res::IDC_DEV_SAVE_LOG}));
    eventsColumn->addWidget(EventTable(), 1);

    splitter_ = new QSplitter(Qt::Vertical, this);
    // Without this, dragging the handle far enough would hide the table or the log altogether.
    splitter_->setChildrenCollapsible(false);
    splitter_->addWidget(devices);
    splitter_->addWidget(events);
    // The table takes what the window grows by, the log keeps its height.
    splitter_->setStretchFactor(0, 1);
    splitter_->setStretchFactor(1, 0);
    // The splitter takes these as proportions of the room it has: heights of 300 and 100 give the
    // table three quarters.
    splitter_->setSizes({Table()->height(), EventTable()->height()});

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(margin, margin, margin, margin);
    page->setSpacing(spacing);
    page->addLayout(head);
    page->addWidget(splitter_, 1);
}

void DevicesPage::AddShortcuts() {
    // Page shortcuts work while the page is shown, wherever the focus is in the window.
    auto* find = new QShortcut(QKeySequence::Find, this);
    QObject::connect(find, &QShortcut::activated, this, [this] {
        auto* filter = Item(res::IDC_DEV_FILTER);
        filter->setFocus(Qt::ShortcutFocusReason);
        ItemAs<QLineEdit>(res::IDC_DEV_FILTER)->selectAll();
    });
    auto* scan = new QShortcut(QKeySequence(Qt::Key_F5), this);
    QObject::connect(scan, &QShortcut::activated, this, [this] {
        // The shortcut does not pass through the Scan button, so the button being disabled would
        // not stop it; busy_ has to be asked here.
        if (!busy_) {
            OnBnClickedScan();
        }
    });
    QTableView* table = Table();
    // Return and the keypad's Enter are separate keys in Qt, so each needs its own shortcut.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        // Limited to the table having the focus itself, so the keys keep their usual meaning in
        // the edits and on the buttons. With no current row the index is invalid, and OpenRow
        // ignores it.
        auto* open = new QShortcut(QKeySequence(key), table, nullptr, nullptr, Qt::WidgetShortcut);
        QObject::connect(open, &QShortcut::activated, this,
                         [this, table] { OpenRow(table->currentIndex()); });
    }
}

// Counts over model_, not filter_, so the numbers stay the same whatever the table is filtered to.
void DevicesPage::ShowCounts() {
    const DeviceTableModel::Counts counts = model_.Count();
    SetItemText(res::IDC_DEV_SUM_ALL, QStringLiteral("%1 devices").arg(counts.total));
    SetItemText(res::IDC_DEV_SUM_ONLINE, QStringLiteral("%1 online").arg(counts.online));
    SetItemText(res::IDC_DEV_SUM_OFFLINE, QStringLiteral("%1 offline").arg(counts.offline));
    const QString problems = QStringLiteral("%1 with problems").arg(counts.problems);
    SetItemText(res::IDC_DEV_SUM_PROBLEMS, problems);
}

void DevicesPage::ShowState(DeviceFilter::State state) {
    filter_.SetState(state);
    for (const SummaryItem& item : kSummary) {
        // Checking the matching button here keeps the summary in step with the filter even when
        // the state is set by something other than a click; the others uncheck themselves by auto
        // exclusion.
        if (item.state == state) {
            ItemAs<QPushButton>(item.id)->setChecked(true);
        }
    }
}

// Sizes the columns to their contents, narrowing them too, so widths the user has set are lost. It
// is therefore called once at the end of a scan, not for each row or status round.
void DevicesPage::FitColumns() {
    Table()->resizeColumnsToContents();
}

// Does nothing before the page is created, as the table and the splitter do not exist until then;
// state stored earlier stays as it was.
void DevicesPage::SaveViewState(QSettings& settings) const {
    if (!IsCreated()) {
        return;
    }
    // Besides the widths, the header's state holds the order of the columns and the sort
    // indicator.
    settings.setValue(kColumnsKey, Table()->horizontalHeader()->saveState());
    settings.setValue(kSplitterKey, splitter_->saveState());
}

void DevicesPage::RestoreViewState(const QSettings& settings) {
    if (!IsCreated()) {
        return;
    }
    // A state that does not fit (another version's columns) leaves the view as it is.
    Table()->horizontalHeader()->restoreState(settings.value(kColumnsKey).toByteArray());
    // A key not stored yet, as on a first run, gives an empty array, which restoreState rejects
    // without changing anything.
    splitter_->restoreState(settings.value(kSplitterKey).toByteArray());
}

// The base class comes first, since everything after it works on the controls. The models are set
// before LayOut and the signals are connected last, when the page is complete.
bool DevicesPage::OnInitDialog() {
    ui::PropertyPage::OnInitDialog();
    for (const char* kind : {"All kinds", "Tx", "Rx"}) {
        ComboAddString(res::IDC_DEV_KIND, QString::fromUtf8(kind));
    }
    ComboSetCurSel(res::IDC_DEV_KIND, 0);
    // Matches the percentages that the scan posts.
    SetProgressRange(res::IDC_DEV_PROGRESS, 0, 100);

    QTableView* table = Table();
    // Setting the model is also what gives the view the selection model SelectedRows reads.
    table->setModel(&filter_);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Enabling this sorts at once by the header's current section, so the return to no sort column
    // must come after it.
    table->setSortingEnabled(true);
    table->sortByColumn(-1, Qt::AscendingOrder);  // the inventory's order until a header is hit
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    // A double click on a header's edge fits that column (the view's own); cut cells tell
    // their whole text.
    table->setItemDelegate(new ui::CellTips(table));
    QObject::connect(table, &QTableView::doubleClicked, this,
                     [this](const QModelIndex& index) { OpenRow(index); });

    auto* events = ItemAs<QTableView>(res::IDC_DEV_EVENTS);
    events->setModel(&log_);
    events->setSelectionMode(QAbstractItemView::NoSelection);
    // A view does not own its delegate; the parent given here deletes it.
    events->setItemDelegate(new ui::CellTips(events));
    // Newest last, and kept in view as it comes in; the time and device columns widen to
    // what comes in (the detail column takes the rest).
    QObject::connect(&log_, &QAbstractItemModel::rowsInserted, events,
                     [events](const QModelIndex&, int first, int last) {
                         // Measures just the rows that came in, so the cost of an event does not
                         // grow with the length of the log.
                         WidenToFit(events, {0, 1}, first, last);
                         events->scrollToBottom();
                     });
    LayOut();
    AddShortcuts();
    // The summary follows every change of the table.
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
        QObject::connect(&model_, signal, this, [this] { ShowCounts(); });
    }
    // This signal and dataChanged carry other arguments than the two above, so they cannot share
    // that list.
    QObject::connect(&model_, &QAbstractItemModel::modelReset, this, [this] { ShowCounts(); });
    QObject::connect(&model_, &QAbstractItemModel::dataChanged, this, [this] { ShowCounts(); });
    return true;
}

// Switches off what starts a scan or works on the devices; the filter, the export, saving the log
// and opening a row stay usable. busy_ is a plain flag, not a count, so work that follows on from
// other work must set it again after the first has cleared it.
void DevicesPage::SetBusy(bool busy) {
    busy_ = busy;
    for (int id : {res::IDC_DEV_SCAN, res::IDC_DEV_REBOOT, res::IDC_DEV_FACTORY_RESET,
                   res::IDC_DEV_SET_GROUP, res::IDC_DEV_RENAME, res::IDC_DEV_ROUTING,
                   res::IDC_DEV_UPGRADE, res::IDC_DEV_SAVE_SITE, res::IDC_DEV_APPLY_SITE}) {
        EnableItem(id, !busy);
    }
}

void DevicesPage::StopStatusWatch() {
    statusToken_.Stop();
}

// Replaces the running watch, if there is one, by a watch that starts from the devices now in
// model_. The worker goes on from that snapshot and sends it back after each round, so a change
// made to model_ alone would be overwritten by the next round. That is why whoever changes
// settings calls this afterwards. An empty table gets no watch.
void DevicesPage::StartStatusWatch() {
    StopStatusWatch();
    if (model_.Devices().empty()) {
        return;
    }
    // A new signal for the new worker: the old one has been stopped, and the worker before may
    // still be holding it.
    statusToken_ = StopSignal();
    Workers().StopWith(statusToken_);
    Workers().Start([link = &link_, poster = poster(), token = statusToken_,
                     watched = model_.Devices(),
                     page = this](const ui::WorkerContext& context) mutable {
        // The watch's devices are this worker's own; the table gets a copy after each round.
        fleet::StatusWatch watch(*link, watched, kParallel, context.clock);
        while (!token.Stopped()) {
            std::vector<fleet::Event> events = watch.Round(kStatusPeriod, token);
            // A stop can arrive during the round, so it is asked again before anything is posted;
            // that round's events are dropped.
            if (token.Stopped()) {
                break;
            }
            // `watched` is copied, not moved or referred to, because the next round goes on
            // writing to it while the page reads what was posted. The events belong to this round
            // alone and can be moved.
            poster.Post(token, [page, devices = watched, events = std::move(events)] {
                page->model_.Refresh(devices);
                page->log_.Append(events);
            });
        }
    });
}

// Runs two workers side by side, one for the progress bar and one for the scan itself. The targets
// are parsed before anything is touched, so a typing error leaves the table and its watch as they
// are.
void DevicesPage::OnBnClickedScan() {
    std::string error;
    auto targets = ParseTargets(ItemText(res::IDC_DEV_TARGETS), &error);
    if (!targets) {
        Tell(this, QString::fromStdString(error));
        return;
    }
    // Stopped before the table is emptied, so the old watch does not go on reporting the previous
    // devices into the new table.
    StopStatusWatch();
    model_.Reset({});
    SetBusy(true);
    SetProgressPos(res::IDC_DEV_PROGRESS, 0);

    fleet::InventoryOptions options;
    options.scanMs = scanMs_;
    options.reach.targets = std::move(*targets);
    options.parallel = kParallel;
    // Shared by both workers and needed after this function has returned, hence the shared
    // pointer. The scan sets it and the bar's worker ends on it.
    auto scanned = std::make_shared<std::atomic<bool>>(false);
    const ui::Poster posts = poster();

    // The bar runs over the scan's listening time; the rows come in as devices are read.
    Workers().Start([posts, scanned, scanMs = scanMs_, page = this](const ui::WorkerContext& c) {
        const Clock::Millis start = c.clock.Now();
        while (!scanned->load() && !c.Stopped()) {
            const auto elapsed = (c.clock.Now() - start).count();
            // With scanMs at 3000, 750 ms give 25. Reading the devices can outlast the listening
            // time: 4000 ms would give 133 and are held at 100. scanMs is the divisor and must not
            // be 0.
            const int percent = static_cast<int>(std::min<int64_t>(100, elapsed * 100 / scanMs));
            posts.Post([page, percent] {
                // A percentage posted just before the scan ended may run after the final update;
                // by then busy_ is false, and the bar stays at 0.
                if (page->busy_) {
                    page->SetProgressPos(res::IDC_DEV_PROGRESS, percent);
                }
            });
            if (!c.Sleep(kProgressStep)) {
                break;
            }
        }
    });
    Workers().Start(
        [link = &link_, posts, scanned, options, page = this](const ui::WorkerContext& context) {
            auto devices = fleet::TakeInventory(
                *link, options, context.stop,
                [&posts, page](size_t, const fleet::InventoryDevice& device) {
                    // The device is copied into the post, as the reference is the callback's and
                    // the page runs the post later.
                    posts.Post([page, device] { page->model_.Append(device); });
                },
                context.clock);
            // Set before the final post, so the bar's worker stops as the page is being finished.
            scanned->store(true);
            posts.Post([page, devices = std::move(devices)]() mutable {
                // The complete list replaces the state of the rows appended one by one. The steps
                // after it depend on it: the columns are fitted to the final texts, the rows are
                // counted, and the watch copies these devices.
                page->model_.Refresh(std::move(devices));
                page->FitColumns();
                page->SetProgressPos(res::IDC_DEV_PROGRESS, 0);
                page->SetItemText(res::IDC_DEV_STATUS,
                                  QStringLiteral("%1 devices").arg(page->model_.rowCount()));
                page->SetBusy(false);
                page->StartStatusWatch();
            });
        });
}

// Gives rows of model_, in the order the table shows them. If view rows 0 and 2 show model rows 5
// and 1, the result is 5, 1, whatever order they were clicked in.
std::vector<int> DevicesPage::SelectedRows() const {
    std::vector<int> rows;
    QTableView* table = Table();
    // Without a table or a model in it, nothing counts as selected.
    if (table == nullptr || table->selectionModel() == nullptr) {
        return rows;
    }
    QModelIndexList selected = table->selectionModel()->selectedRows();
    // Qt promises no order for selectedRows, so the view's order is made here, before the rows are
    // mapped to the model.
    std::sort(selected.begin(), selected.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    for (const QModelIndex& index : selected) {
        rows.push_back(filter_.mapToSource(index).row());
    }
    return rows;
}

// Runs one bulk action on `rows`, logs each result as it comes, and reads the devices back after a
// set. `rows`, `devices` and `targets` run in parallel: index i means the same device in each of
// them.
void DevicesPage::RunAction(const std::string& name, const std::vector<int>& rows,
                            fleet::BulkOptions options) {
    std::vector<fleet::InventoryDevice> devices;
    std::vector<fleet::BulkTarget> targets;
    for (int row : rows) {
        devices.push_back(model_.Device(row));
        targets.push_back({devices.back().address, devices.back().kind, devices.back().Mac()});
    }
    // Overrides whatever limit the caller put in the options.
    options.limits.parallel = kParallel;
    SetBusy(true);
    Workers().Start([link = &link_, posts = poster(), page = this, name, rows, options,
                     devices = std::move(devices),
                     targets = std::move(targets)](const ui::WorkerContext& context) {
        std::vector<size_t> changed;
        fleet::RunBulk(
            *link, targets, options, context.stop,
            [&](size_t i, const fleet::BulkResult& result) {
                if (result.ok) {
                    // There is no lock around `changed`, so the results have to be reported one at
                    // a time. It is read only after RunBulk has returned.
                    changed.push_back(i);
                }
                // A rename that fails with the detail "no answer" is logged as "rename: failed: no
                // answer".
                const std::string detail =
                    name + ": " + (result.ok ? result.detail : "failed: " + result.detail);
                posts.Post(
                    [page, event = fleet::MakeEvent(devices[i], std::chrono::system_clock::now(),
                                                    fleet::EventKind::kAction, detail)] {
                        page->log_.Append({event});
                    });
            },
            context.clock);
        // What a set changed is read back, so the table shows what the devices now hold.
        std::vector<int> readRows;
        if (options.action == fleet::BulkAction::kSet) {
            for (size_t i : changed) {
                // Turns the index of a result back into its row: with rows 4 and 9 and only the
                // second one done, row 9 is read again.
                readRows.push_back(rows[i]);
            }
        }
        posts.Post([page, readRows = std::move(readRows)] {
            // Cleared before ReadAgain, which sets it again if there is something to read. The
            // other way round, the buttons would come on during the read.
            page->SetBusy(false);
            page->ReadAgain(readRows);
        });
    });
}

// Reads the devices of `rows` anew in a worker and passes them to TakeReads. No rows means no
// work, and neither busy_ nor the watch is touched.
void DevicesPage::ReadAgain(std::vector<int> rows) {
    if (rows.empty()) {
        return;
    }
    std::vector<fleet::InventoryDevice> devices;
    for (int row : rows) {
        devices.push_back(model_.Device(row));
    }
    SetBusy(true);
    Workers().Start([link = &link_, posts = poster(), page = this, rows = std::move(rows),
                     devices = std::move(devices)](const ui::WorkerContext& context) mutable {
        fleet::RunJobs(
            devices.size(), {kParallel, Clock::Millis{0}}, context.stop,
            [&](size_t i, const StopSignal& jobStop) {
                // Each job writes only its own element and the vector keeps its size, so the
                // parallel jobs need no lock.
                fleet::ReadInventoryDevice(*link, devices[i], jobStop);
            },
            {}, context.clock);
        posts.Post([page, rows, devices = std::move(devices)] {
            // The table takes the new settings before the buttons come on again, so the next
            // action starts from them.
            page->TakeReads(rows, devices);
            page->SetBusy(false);
        });
    });
}

// Merges what was read into the table; read[i] belongs to rows[i].
void DevicesPage::TakeReads(const std::vector<int>& rows,
                            const std::vector<fleet::InventoryDevice>& read) {
    if (rows.empty()) {
        return;
    }
    // Starts from the devices as they are now, not from the copies the read began with: status
    // rounds may have gone on meanwhile, and only the settings are to change.
    std::vector<fleet::InventoryDevice> devices = model_.Devices();
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto row = static_cast<size_t>(rows[i]);
        // A row past the end of the table is skipped, and a device whose read reported a problem
        // keeps the settings it had.
        if (row < devices.size() && read[i].problem.empty()) {
            devices[row].settings = read[i].settings;
        }
    }
    model_.Refresh(std::move(devices));
    // The watch goes on from the new settings (followed transmitters are named by them).
    StartStatusWatch();
}

// Reboots without asking, unlike the factory reset, which first names the devices and wants a
// confirmation.
void DevicesPage::OnBnClickedReboot() {
    const std::vector<int> rows = SelectedRows();
    if (rows.empty()) {
        Tell(this, QStringLiteral("Select the devices to reboot first."));
        return;
    }
    fleet::BulkOptions options;
    options.action = fleet::BulkAction::kReboot;
    RunAction("reboot", rows, options);
}

void DevicesPage::OnBnClickedFactoryReset() {
    const std::vector<int> rows = SelectedRows();
    if (rows.empty()) {
        Tell(this, QStringLiteral("Select the devices to reset first."));
        return;
    }
    QStringList names;
    for (int row : rows) {
        names << Label(model_.Device(row));
    }
    const QString question = QStringLiteral("Reset these devices to their factory settings?\n\n%1")
                                 .arg(names.join(QLatin1Char('\n')));
    if (!ui::Prompts().Confirm(this, kCaption, question)) {
        return;
    }
    fleet::BulkOptions options;
    options.action = fleet::BulkAction::kFactoryReset;
    RunAction("factory reset", rows, options);
}

namespace {

// Options that write `key` = the text typed, checked before anything is sent; nothing, with
// the reason told, when the text is no value of the setting.
std::optional<fleet::BulkOptions> SetOptions(QWidget* owner, const char* key, const QString& text) {
    const Setting* setting = FindSetting(key);
    // An unknown key ends up the same way as a bad value: nothing is returned, and the message has
    // empty brackets where the accepted values would be.
    const auto value = setting ? ParseSettingValue(*setting, text.toStdString()) : std::nullopt;
    if (!value) {
        // The three texts are filled in by one call, so a "%2" typed by the user is shown as typed
        // and not replaced.
        Tell(owner, QStringLiteral("\"%1\" is not a valid %2 (%3).")
                        .arg(text, QString::fromUtf8(key),
                             QString::fromUtf8(setting ? setting->accepts : "")));
        return std::nullopt;
    }
    fleet::BulkOptions options;
    options.action = fleet::BulkAction::kSet;
    // Called by the bulk run after this function has returned, so it owns its key and value. It
    // gives every device the same single setting, whatever its kind and present settings.
    options.wanted = [key = std::string(key), value = *value](
                         SetupKind, const SettingValues&,
                         std::string*) -> std::optional<SettingValues> {
        return SettingValues{{key, value}};
    };
    return options;
}

}  // namespace

void DevicesPage::OnBnClickedSetGroup() {
    const std::vector<int> rows = SelectedRows();
    if (rows.empty()) {
        Tell(this, QStringLiteral("Select the devices to give the group ID first."));
        return;
    }
    if (auto options = SetOptions(this, settings::kGroupId, ItemText(res::IDC_DEV_GROUP))) {
        RunAction("set group ID", rows, std::move(*options));
    }
}

void DevicesPage::OnBnClickedRename() {
    const std::vector<int> rows = SelectedRows();
    if (rows.size() != 1) {
        Tell(this, QStringLiteral("Select exactly one device to rename."));
        return;
    }
    if (auto options = SetOptions(this, settings::kDeviceName, ItemText(res::IDC_DEV_NAME))) {
        RunAction("rename", rows, std::move(*options));
    }
}

void DevicesPage::OnBnClickedRouting() {
    RoutingDialog dialog(
        link_, clock(), model_.Devices(),
        [this](const fleet::Event& event) { log_.Append({event}); }, this);
    dialog.DoModal();
    if (dialog.RoutedReceivers().empty()) {
        return;
    }
    // The receivers routed hold new group IDs; the watch goes on from them.
    std::vector<fleet::InventoryDevice> devices = model_.Devices();
    for (const RoutingDialog::Routed& routed : dialog.RoutedReceivers()) {
        for (auto& device : devices) {
            if (device.address == routed.receiver) {
                device.settings[settings::kGroupId] = int64_t{routed.group};
            }
        }
    }
    model_.Refresh(std::move(devices));
    StartStatusWatch();
}

void DevicesPage::OnBnClickedUpgrade() {
    const std::vector<int> rows = SelectedRows();
    if (rows.empty()) {
        Tell(this, QStringLiteral("Select the devices to upgrade first."));
        return;
    }
    std::vector<fleet::InventoryDevice> devices;
    for (int row : rows) {
        devices.push_back(model_.Device(row));
    }
    RolloutDialog dialog(
        link_, clock(), devices, [this](const fleet::Event& event) { log_.Append({event}); }, this);
    dialog.DoModal();
    // The devices upgraded run other firmware now.
    const std::vector<Ipv4> upgraded = dialog.Upgraded();
    std::vector<int> changed;
    // The dialog reports addresses, so they are matched back to rows. With rows 2, 5 and 7
    // selected and the addresses of 2 and 7 reported, 2 and 7 are read again; with none reported,
    // ReadAgain does nothing.
    for (int row : rows) {
        if (std::find(upgraded.begin(), upgraded.end(), model_.Device(row).address) !=
            upgraded.end()) {
            changed.push_back(row);
        }
    }
    ReadAgain(changed);
}

// The file's contents are put together before the path is asked for, so they show the devices as
// they were at the click, even if status rounds come in while the file dialog is open.
void DevicesPage::OnBnClickedSaveSite() {
    // The selection, or every device when nothing is selected.
    std::vector<int> rows = SelectedRows();
    if (rows.empty()) {
        for (int row = 0; row < model_.rowCount(); ++row) {
            rows.push_back(row);
        }
    }
    fleet::SiteFile site;
    site.saved = fleet::FormatTime(std::chrono::system_clock::now());
    int unkeyed = 0;
    std::vector<fleet::InventoryDevice> chosen;
    for (int row : rows) {
        chosen.push_back(model_.Device(row));
        unkeyed += chosen.back().Mac() ? 0 : 1;
    }
    std::vector<const fleet::InventoryDevice*> pointers;
    // A loop of its own, after `chosen` is complete: a push_back can move the elements and would
    // leave earlier pointers dangling.
    for (const auto& device : chosen) {
        pointers.push_back(&device);
    }
    const auto shared = fleet::AddToSite(site, pointers);
    const QString path = ui::Prompts().SaveFile(this, kSiteFilter);
    if (path.isEmpty()) {
        return;
    }
    std::string problem;
    // At most one message is shown: a failed write goes first, then devices without a MAC address,
    // then shared addresses.
    if (!fleet::WriteSiteFile(path.toStdString(), site, &problem)) {
        Tell(this, QString::fromStdString(problem), ui::MessageIcon::Error);
    } else if (unkeyed > 0) {
        Tell(this, QStringLiteral("%1 devices are not in the file: their MAC address was not read.")
                       .arg(unkeyed));
    } else if (!shared.empty()) {
        Tell(this, QStringLiteral("%1 devices share a MAC address with another: they are saved "
                                  "apart under \"conflicts\" and are never applied.")
                       .arg(site.conflicts.size()));
    }
}

// Reads a site file, lets the dialog plan and write it, then brings the table in line with the
// results. A cancelled choice or an unreadable file changes nothing.
void DevicesPage::OnBnClickedApplySite() {
    const QString path = ui::Prompts().OpenFile(this, kSiteFilter);
    if (path.isEmpty()) {
        return;
    }
    std::string problem;
    auto site = fleet::ReadSiteFile(path.toStdString(), &problem);
    if (!site) {
        Tell(this, QString::fromStdString(problem), ui::MessageIcon::Error);
        return;
    }
    SitePlanDialog dialog(
        link_, clock(), std::move(*site), model_.Devices(),
        [this](const fleet::Event& event) { log_.Append({event}); }, this);
    dialog.DoModal();
    // The devices written hold the file's settings now; one that moved answers elsewhere.
    std::vector<fleet::InventoryDevice> devices = model_.Devices();
    std::vector<int> changed;
    for (const fleet::ApplyResult& result : dialog.Results()) {
        // result.device is an index into the devices handed to the dialog, used here as a row of
        // the table; it is checked against the present size before use.
        if (result.ok && result.device < devices.size()) {
            if (result.address) {
                devices[result.device].address = *result.address;
            }
            changed.push_back(static_cast<int>(result.device));
        }
    }
    if (!changed.empty()) {
        model_.Refresh(std::move(devices));
        ReadAgain(changed);
    }
}

void DevicesPage::OnBnClickedExport() {
    // The rows shown, in the order shown.
    std::vector<const fleet::InventoryDevice*> rows;
    for (int row = 0; row < filter_.rowCount(); ++row) {
        // The pointers lead into the model's own vector. They hold because the CSV text is
        // finished before Save opens its dialog, during which the model may change.
        rows.push_back(&model_.Device(filter_.mapToSource(filter_.index(row, 0)).row()));
    }
    Save(this, fleet::DevicesCsv(rows, model_.Devices()));
}

void DevicesPage::OnBnClickedSaveLog() {
    Save(this, log_.Csv());
}

// Shared by the double click and the Enter keys. The index is one of the view, so it is mapped to
// the model first; an invalid index or an opener that was not given means nothing happens.
void DevicesPage::OpenRow(const QModelIndex& proxyIndex) {
    const QModelIndex source = filter_.mapToSource(proxyIndex);
    if (open_ && source.isValid()) {
        open_(model_.Device(source.row()));
    }
}

}  // namespace kora
