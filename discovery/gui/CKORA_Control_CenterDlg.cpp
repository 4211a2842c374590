/*
 * Runs a device scan from a dialog page and shows its results while it goes on. A click clears the
 * display and the registry, disables the button and starts two workers: one runs the blocking scan
 * that fills the registry, the other polls the registry once a second and posts the new names. The
 * workers touch widgets only through closures posted to the UI thread. They share a countdown, and
 * whichever finishes last posts the complete lists and enables the button again.
 */
#include "discovery/gui/CKORA_Control_CenterDlg.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QRegularExpression>

#include "common/DeviceText.h"
#include "discovery/Scan.h"
#include "resources/ResourceIds.h"
#include "ui/Controls.h"
#include "ui/PropertySheet.h"
#include "ui/Resources.h"

namespace kora {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxScanSeconds = 2147483;  // seconds x 1000 must fit an int
const char* const kChangeLine = "\r\n";

// What the two workers of one scan share. The page is used only inside posted closures,
// which run on the UI thread and only while the page exists.
struct ScanJob {
    // The link and the registry are held by reference, so both must outlive the workers. Each
    // worker gets its own copy of the job, but the copies share one countdown through the
    // shared_ptr.
    Link& link;
    DeviceInfoDb& db;
    ui::Poster poster;
    CKORA_Control_CenterDlg* page;
    int scanSeconds;
    std::shared_ptr<std::atomic<int>> running;  // workers of this scan still running
};

std::vector<std::string> Names(const DeviceList& list, int from) {
    std::vector<std::string> names;
    // A negative start counts as 0, and a start at or past the end gives an empty list.
    for (int k = std::max(from, 0); k < list.count(); ++k) {
        const auto& name = list.items[static_cast<size_t>(k)].deviceName;
        names.push_back(DecodeDeviceText(name.data(), name.size()));
    }
    return names;
}

QString Lines(const std::vector<std::string>& names) {
    QString text;
    for (const auto& name : names) {
        text += QString::fromStdString(name) + QLatin1String(kChangeLine);
    }
    return text;
}

QString RxCaption(int count) {
    return QStringLiteral("Rx Device: %1").arg(count);
}
QString TxCaption(int count) {
    return QStringLiteral("Tx Device: %1").arg(count);
}

// The last worker of a scan to return shows the registry's whole sorted lists, so devices
// that answered after the display's last second are listed too, and frees the button.
void FinishWorker(const ui::WorkerContext& context, const ScanJob& job) {
    // fetch_sub returns the value before the subtraction: the first worker to finish sees 2 and
    // leaves, the last sees 1 and goes on. The decrement stands first so that it happens even when
    // the worker was stopped.
    if (job.running->fetch_sub(1) != 1 || context.Stopped()) {
        return;
    }
    DeviceList tTxArray;
    DeviceList tRxArray;
    job.db.CopyDeviceList(kKindTx, &tTxArray);
    job.db.CopyDeviceList(kKindRx, &tRxArray);
    // The names are decoded here on the worker, so the closure owns plain strings and does not
    // touch the registry on the UI thread. The captions count these same strings and so agree with
    // the lists.
    job.poster.Post([page = job.page, tx = Names(tTxArray, 0), rx = Names(tRxArray, 0)] {
        page->SetItemText(res::IDC_EDIT_TX_LIST, Lines(tx));
        page->SetItemText(res::IDC_GROUP_TX_DEVICES, TxCaption(static_cast<int>(tx.size())));
        page->SetItemText(res::IDC_EDIT_RX_LIST, Lines(rx));
        page->SetItemText(res::IDC_GROUP_RX_DEVICES, RxCaption(static_cast<int>(rx.size())));
        page->EnableItem(res::IDC_BUTTON_START_SCAN, true);
    });
}

void ScanWorker(const ui::WorkerContext& context, const ScanJob& job) {
    // The product fits an int because ScanSecondsFrom clamps the seconds. 5 seconds give 5000 /
    // 500 + 1 = 11 cycles; a negative time gives none.
    ScanDevices(job.link, job.db, All, job.scanSeconds * 1000, &context.stop);
    FinishWorker(context, job);
}

void ResultDisplayWorker(const ui::WorkerContext& context, const ScanJob& job) {
    const int scanSeconds = job.scanSeconds;
    CKORA_Control_CenterDlg* page = job.page;
    int rxShown = 0;
    int txShown = 0;
    job.poster.Post(
        [page, scanSeconds] { page->SetProgressRange(res::IDC_PROGRESS_SCAN, 0, scanSeconds); });
    int i = 0;
    // The body runs once before the test, so even a negative time gets one pass. With 5 seconds
    // the bar is set to 0, 1, 2, 3, 4 and 5, and the loop ends when i reaches 6, after about six
    // seconds.
    do {
        job.poster.Post([page, i] { page->SetProgressPos(res::IDC_PROGRESS_SCAN, i); });
        // A stop leaves the loop but not the function, so FinishWorker still counts this worker
        // down.
        if (!context.Sleep(1000ms)) {
            break;
        }
        ++i;
        DeviceList tRxArray;
        DeviceList tTxArray;
        job.db.CopyDeviceList(kKindRx, &tRxArray);
        job.db.CopyDeviceList(kKindTx, &tTxArray);
        // Names beyond those already shown, and a caption only when a count changed.
        const auto newRx = Names(tRxArray, rxShown);
        // The count already shown doubles as the position of the first new name. ScanDevices sorts
        // the lists at its end, which can move entries across that position; the full rewrite in
        // FinishWorker replaces whatever was appended here.
        const bool rxChanged = rxShown != tRxArray.count();
        rxShown = tRxArray.count();
        const auto newTx = Names(tTxArray, txShown);
        const bool txChanged = txShown != tTxArray.count();
        txShown = tTxArray.count();
        // Captured by value, because this worker goes on to change rxShown and txShown and its
        // lists go out of scope while the closure may still be waiting.
        job.poster.Post([page, newRx, rxChanged, rxShown, newTx, txChanged, txShown] {
            for (const auto& name : newRx) {
                page->AppendItemText(res::IDC_EDIT_RX_LIST,
                                     QString::fromStdString(name) + QLatin1String(kChangeLine));
            }
            if (rxChanged) {
                page->SetItemText(res::IDC_GROUP_RX_DEVICES, RxCaption(rxShown));
            }
            for (const auto& name : newTx) {
                page->AppendItemText(res::IDC_EDIT_TX_LIST,
                                     QString::fromStdString(name) + QLatin1String(kChangeLine));
            }
            if (txChanged) {
                page->SetItemText(res::IDC_GROUP_TX_DEVICES, TxCaption(txShown));
            }
        });
    } while (i <= scanSeconds);
    job.poster.Post([page] { page->SetProgressPos(res::IDC_PROGRESS_SCAN, 0); });
    // Called after this worker's last post, so the final lists are posted behind every append,
    // whichever worker finishes last.
    FinishWorker(context, job);
}

}  // namespace

CKORA_Control_CenterDlg::CKORA_Control_CenterDlg(Link& link, DeviceInfoDb& db, const Clock& clock,
                                                 AboutCommand about)
    : ui::PropertyPage(res::IDD_KORA_CONTROL_CENTER_DIALOG, clock),
      link_(link),
      db_(db),
      about_(std::move(about)),
      icon_(ui::LoadIconResource(res::IDI_KORA)) {
    OnClicked(res::IDC_BUTTON_START_SCAN, [this] { OnBnClickedStartScan(); });
}

CKORA_Control_CenterDlg::~CKORA_Control_CenterDlg() {
    // Called here because the members of this class are still alive in this body; by the time the
    // base destructor runs they are gone.
    Shutdown();
}

bool CKORA_Control_CenterDlg::OnInitDialog() {
    ui::PropertyPage::OnInitDialog();
    if (ui::SystemMenu* menu = GetSystemMenu()) {
        const QString about = ui::LoadStringResource(res::IDS_ABOUTBOX);
        if (!about.isEmpty()) {
            menu->AppendSeparator();
            menu->AppendEntry(res::IDM_ABOUTBOX, about, this);
        }
    }
    setWindowIcon(icon_);
    // The same limit as the clamp in ScanSecondsFrom, which still has to handle text that gets
    // past the field.
    SetDigitsOnly(res::IDC_EDIT_SCAN_TIME, kMaxScanSeconds);
    SetItemText(res::IDC_EDIT_SCAN_TIME, QStringLiteral("5"));
    return true;
}

// Resets only what is displayed; the registry keeps its devices until the next Start Scan.
bool CKORA_Control_CenterDlg::OnSetActive() {
    SetItemText(res::IDC_GROUP_RX_DEVICES, RxCaption(0));
    SetItemText(res::IDC_GROUP_TX_DEVICES, TxCaption(0));
    SetItemText(res::IDC_EDIT_RX_LIST, QString());
    SetItemText(res::IDC_EDIT_TX_LIST, QString());
    return true;
}

void CKORA_Control_CenterDlg::OnSysCommand(int command) {
    // Windows uses the low four bits of a system command internally, so they are masked off before
    // comparing; the command's own id must therefore have them zero.
    if ((command & 0xFFF0) == res::IDM_ABOUTBOX) {
        if (about_) {
            about_(window());
        }
    }
}

void CKORA_Control_CenterDlg::OnBnClickedStartScan() {
    SetItemText(res::IDC_GROUP_RX_DEVICES, RxCaption(0));
    SetItemText(res::IDC_GROUP_TX_DEVICES, TxCaption(0));
    SetItemText(res::IDC_EDIT_RX_LIST, QString());
    SetItemText(res::IDC_EDIT_TX_LIST, QString());
    // Emptied before the workers start, since the display worker counts from 0 and would otherwise
    // list devices of the previous scan as new.
    db_.ClearDeviceList(kKindTx);
    db_.ClearDeviceList(kKindRx);
    // Keeps a second click from clearing the registry under a running scan; FinishWorker enables
    // the button again.
    EnableItem(res::IDC_BUTTON_START_SCAN, false);

    // Both workers use the time entered at the click.
    const ScanJob job{link_,
                      db_,
                      poster(),
                      this,
                      ScanSecondsFrom(ItemText(res::IDC_EDIT_SCAN_TIME)),
                      std::make_shared<std::atomic<int>>(2)};
    // The countdown already stands at 2 before either worker starts, so a worker that returns at
    // once cannot take itself for the last.
    Workers().Start([job](const ui::WorkerContext& c) { ScanWorker(c, job); });
    Workers().Start([job](const ui::WorkerContext& c) { ResultDisplayWorker(c, job); });
}

int CKORA_Control_CenterDlg::ScanSecondsFrom(const QString& text) {
    const QString t = text.trimmed();
    bool ok = false;
    int seconds = ui::ParseDialogInt(t, &ok);
    if (!ok) {
        // A number too large for an int still counts, clamped; anything else reads 0.
        static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]+$"));
        // "99999999999" becomes 2147483 and "-99999999999" becomes -2147483, while "12a" gives 0
        // and so ends up as 1 second.
        seconds = digits.match(t).hasMatch()
                      ? (t.startsWith(QLatin1Char('-')) ? -kMaxScanSeconds : kMaxScanSeconds)
                      : 0;
    }
    if (seconds == 0) {
        seconds = 1;
    }
    // Catches numbers that fit an int but not its thousandth part: 3000000 becomes 2147483.
    return std::clamp(seconds, -kMaxScanSeconds, kMaxScanSeconds);
}

}  // namespace kora
