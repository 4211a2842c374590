/*
 * Runs the program from start to shutdown within one call, InitInstance. It builds the pages,
 * hands them to the sheet, starts the link and the registry, then blocks in DoModal until the
 * window closes. The windows work on one shared Link and DeviceInfoDb by reference, so both have
 * to outlive them. Shutdown wakes the link's waits, stops and joins the page workers, and only
 * then destroys the windows.
 */
#include "app/CKORA_Control_CenterApp.h"

#include <QStringList>
#include <QTimer>

#include "app/AppTitle.h"
#include "app/CMyPropertySheet.h"
#include "app/PageCommands.h"
#include "app/WindowState.h"
#include "config/gui/KORA_Rx_SetupDlg.h"
#include "config/gui/KORA_Tx_SetupDlg.h"
#include "discovery/gui/CKORA_Control_CenterDlg.h"
#include "fleet/gui/DevicesPage.h"
#include "resources/ResourceIds.h"
#include "ui/Prompts.h"
#include "ui/Resources.h"

namespace kora {
namespace {

constexpr int kStaleLimit = 5000;

// Tells the operator which ports the link could not open, once the window is up.
void ReportStartupProblems(QWidget* owner, const std::vector<std::string>& problems) {
    QStringList lines;
    for (const auto& p : problems) {
        lines << QString::fromStdString(p);
    }
    const QString text = QStringLiteral(
                             "The device link could not start completely:\n\n%1\n\n"
                             "Scans and device settings may not work until this is resolved.")
                             .arg(lines.join(QLatin1Char('\n')));
    ui::Prompts().ShowMessage(owner, QStringLiteral("KORA Control Center"), text,
                              ui::MessageIcon::Warning);
}

}  // namespace

// The references bind to the owned objects, so ownLink_ and ownDb_ must stay declared before link_
// and db_.
CKORA_Control_CenterApp::CKORA_Control_CenterApp()
    : ownLink_(std::make_unique<Link>()),
      ownDb_(std::make_unique<DeviceInfoDb>()),
      link_(*ownLink_),
      db_(*ownDb_),
      clock_(RealClock()) {}

// ownLink_ and ownDb_ stay null here; the caller must keep its own objects alive longer than the
// app.
CKORA_Control_CenterApp::CKORA_Control_CenterApp(Link& link, DeviceInfoDb& db, const Clock& clock)
    : link_(link), db_(db), clock_(clock) {}

CKORA_Control_CenterApp::~CKORA_Control_CenterApp() = default;

bool CKORA_Control_CenterApp::InitInstance() {
    // The toolkit is up once the QApplication exists; nothing is kept between runs.
    auto scanDlg = std::make_unique<CKORA_Control_CenterDlg>(link_, db_, clock_, AboutBoxCommand());
    auto txSetupDlg =
        std::make_unique<KORA_Tx_SetupDlg>(link_, db_, clock_, TxUpgradeOpener(link_, clock_));
    auto rxSetupDlg =
        std::make_unique<KORA_Rx_SetupDlg>(link_, db_, clock_, RxUpgradeOpener(link_, clock_));
    auto propertySheetDlg =
        std::make_unique<CMyPropertySheet>(QStringLiteral("KORA Control Center"), nullptr, 0);
    propertySheetDlg->setWindowIcon(ui::LoadIconResource(res::IDI_KORA));
    propertySheetDlg->AddPage(scanDlg.get());
    propertySheetDlg->AddPage(txSetupDlg.get());
    propertySheetDlg->AddPage(rxSetupDlg.get());
    // Built after the sheet and both Setup pages, because its opener holds references to all
    // three.
    auto devicesDlg = std::make_unique<DevicesPage>(
        link_, clock_, SetupPageOpener(*propertySheetDlg, db_, *txSetupDlg, *rxSetupDlg));
    propertySheetDlg->AddPage(devicesDlg.get());

    link_.NetworkInit();
    link_.InitFrameParsers(kStaleLimit);
    db_.InitDeviceInfoDb();

    Ipv4 pDeviceIp{0, 0, 0, 0};
    link_.GetSystemIp(pDeviceIp);
    propertySheetDlg->SetTitle(QString::fromStdString(FormatTitle(pDeviceIp)));

    // A close request wakes every wait of the link at once, so workers wind down quickly.
    propertySheetDlg->onCloseRequested = [this] { link_.RequestStop(); };
    CMyPropertySheet* sheet = propertySheetDlg.get();
    const std::vector<std::string> problems = link_.StartupProblems();
    // The zero timer waits for an event loop to turn, so the warning and onRunning come during the
    // modal run.
    QTimer::singleShot(0, sheet, [this, sheet, problems] {
        if (!problems.empty()) {
            ReportStartupProblems(sheet, problems);
        }
        if (onRunning) {
            onRunning(*sheet);
        }
    });

    propertySheetDlg->Create();
    RestoreWindowState(*propertySheetDlg, devicesDlg.get());
    modalResult_ = propertySheetDlg->DoModal();
    SaveWindowState(*propertySheetDlg, devicesDlg.get());

    // No worker may outlive its page: wake every wait, stop all, then join all.
    link_.RequestStop();
    ui::PropertyPage* const pages[] = {scanDlg.get(), txSetupDlg.get(), rxSetupDlg.get(),
                                       devicesDlg.get()};
    for (ui::PropertyPage* page : pages) {
        page->Workers().Stop();
    }
    // Kept apart from the loop above: joining there would wait for one page's workers before the
    // next page's had been told to stop.
    for (ui::PropertyPage* page : pages) {
        page->Workers().Join();
    }
    if (modalResult_ == res::IDCANCEL) {
        link_.NetworkClose();
    }

    // At scope end the Devices page, declared last, would be destroyed before the sheet it was
    // added to; these resets make the sheet go first.
    propertySheetDlg.reset();
    devicesDlg.reset();
    rxSetupDlg.reset();
    txSetupDlg.reset();
    scanDlg.reset();
    return false;
}

}  // namespace kora
