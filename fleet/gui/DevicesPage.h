#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/StopSignal.h"
#include "fleet/BulkActions.h"
#include "fleet/Inventory.h"
#include "fleet/gui/DeviceFilter.h"
#include "fleet/gui/DeviceTableModel.h"
#include "fleet/gui/EventLogModel.h"
#include "link/Link.h"
#include "ui/PropertyPage.h"

class QSettings;
class QSplitter;
class QTableView;

namespace kora {

// The Devices page (dialog 140): every device of the site in one table. A scan (the local
// networks and the scan targets typed in) fills it as devices are read; then a status watch
// polls every device once a second and greys those that stopped answering. Actions work on
// the selected rows on workers; their results and every status change go to the event log.
// The page grows with the window: the table and the log (split by a handle) take the room,
// the controls keep their size.
class DevicesPage : public ui::PropertyPage {
public:
    // Shows a device on the Tx or Rx Setup page of its kind; those pages belong to another
    // layer, so the program hands the page this.
    using DeviceOpener = std::function<void(const fleet::InventoryDevice& device)>;

    // Without `open` a double-click opens nothing.
    DevicesPage(Link& link, const Clock& clock, DeviceOpener open = nullptr);
    ~DevicesPage() override;

    bool OnInitDialog() override;

    void OnBnClickedScan();
    void OnBnClickedReboot();
    void OnBnClickedFactoryReset();
    void OnBnClickedSetGroup();
    void OnBnClickedRename();
    void OnBnClickedRouting();
    void OnBnClickedUpgrade();
    void OnBnClickedSaveSite();
    void OnBnClickedApplySite();
    void OnBnClickedExport();
    void OnBnClickedSaveLog();

    // How long a scan listens for replies (tests shorten it).
    void SetScanMs(int ms) { scanMs_ = ms; }
    // Whether a scan or an action is running (its buttons are disabled meanwhile).
    bool Busy() const { return busy_; }

    DeviceTableModel& Model() { return model_; }
    DeviceFilter& Filter() { return filter_; }
    EventLogModel& Log() { return log_; }
    QTableView* Table() const;
    QTableView* EventTable() const;
    // Every column of the table as wide as its contents (after a scan).
    void FitColumns();
    // Between the table (with its action buttons) and the event log.
    QSplitter* Splitter() const { return splitter_; }
    // The table's column widths and sort and the splitter's place, kept between runs.
    void SaveViewState(QSettings& settings) const;
    void RestoreViewState(const QSettings& settings);
    // The rows selected, as rows of the model, in the order shown.
    std::vector<int> SelectedRows() const;

private:
    // Puts the template's controls into layouts, so the page can grow.
    void LayOut();
    // Ctrl+F to the filter, F5 scans, Enter opens the current row. Delete has no binding:
    // nothing on this page is undone, so nothing is one key away.
    void AddShortcuts();
    // The summary line's counts, from the table as it is now.
    void ShowCounts();
    // A click on the summary line: the table shows the devices in that state only.
    void ShowState(DeviceFilter::State state);
    void SetBusy(bool busy);
    void StartStatusWatch();
    void StopStatusWatch();
    // Runs `options` over `rows` on a worker, one event per device; devices that were set
    // are read again afterwards so the table shows what they now hold.
    void RunAction(const std::string& name, const std::vector<int>& rows,
                   fleet::BulkOptions options);
    // Reads the devices of `rows` again on a worker; TakeReads shows what they hold.
    void ReadAgain(std::vector<int> rows);
    // The devices read again after an action take their rows' places.
    void TakeReads(const std::vector<int>& rows, const std::vector<fleet::InventoryDevice>& read);
    void OpenRow(const QModelIndex& proxyIndex);

    Link& link_;
    DeviceOpener open_;
    int scanMs_ = 3000;
    bool busy_ = false;
    StopSignal statusToken_;
    DeviceTableModel model_;
    DeviceFilter filter_;
    EventLogModel log_;
    QSplitter* splitter_ = nullptr;
};

}  // namespace kora
