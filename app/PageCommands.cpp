/*
 * Supplies the callbacks through which pages open the About box, the upgrade dialogs and each
 * other, so that pages need not know those windows. Each factory returns a closure that does its
 * work when a page calls it. The closures keep references to what they were given, not copies.
 */
#include "app/PageCommands.h"

#include <algorithm>

#include "app/CAboutDlg.h"
#include "config/SettingValue.h"
#include "upgrade/gui/CRxUpgradeDialog.h"
#include "upgrade/gui/CTxUpgradeDialog.h"

namespace kora {
namespace {

template <class UpgradeDialog>
SetupPageBase::UpgradeOpener OpenerOf(Link& link, const Clock& clock) {
    // The link and clock are captured by reference and must outlive the opener. Each call builds a
    // fresh dialog, which needs its targetIp before DoModal blocks.
    return [&link, &clock](const Ipv4& targetIp) {
        UpgradeDialog upgradeDlg(link, clock);
        upgradeDlg.targetIp = targetIp;
        upgradeDlg.DoModal();
    };
}

}  // namespace

CKORA_Control_CenterDlg::AboutCommand AboutBoxCommand() {
    return [](QWidget* owner) {
        CAboutDlg dlgAbout(owner);
        dlgAbout.DoModal();
    };
}

SetupPageBase::UpgradeOpener TxUpgradeOpener(Link& link, const Clock& clock) {
    return OpenerOf<CTxUpgradeDialog>(link, clock);
}

SetupPageBase::UpgradeOpener RxUpgradeOpener(Link& link, const Clock& clock) {
    return OpenerOf<CRxUpgradeDialog>(link, clock);
}

}  // namespace kora

namespace kora {

DevicesPage::DeviceOpener SetupPageOpener(ui::PropertySheet& sheet, DeviceInfoDb& db,
                                          SetupPageBase& txPage, SetupPageBase& rxPage) {
    return [&sheet, &db, &txPage, &rxPage](const fleet::InventoryDevice& device) {
        const bool tx = device.kind == SetupKind::kTx;
        const int kind = tx ? kKindTx : kKindRx;
        DeviceList listed;
        db.CopyDeviceList(kind, &listed);
        // Only the list of the device's own kind is searched, so the same address filed under the
        // other kind does not count.
        const bool known =
            std::any_of(listed.items.begin(), listed.items.end(),
                        [&](const DeviceInfo& d) { return d.deviceIp == device.address; });
        if (!known) {
            DeviceInfo record{};
            record.deviceName = DeviceTextBytes(SettingValue(device.Name()));
            record.deviceIp = device.address;
            record.deviceKind = static_cast<uint8_t>(kind);
            db.AddScannedDevice(record);
            db.SortDeviceLists();
        }
        SetupPageBase& page = tx ? txPage : rxPage;
        // The page is found by identity, so the order of the tabs may change freely. It is
        // activated before the device is selected on it.
        for (int i = 0; i < sheet.GetPageCount(); ++i) {
            if (sheet.GetPage(i) == &page) {
                sheet.SetActivePage(i);
                page.SelectDevice(device.address);
                return;
            }
        }
    };
}

}  // namespace kora
