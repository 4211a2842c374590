#include "app/PageCommands.h"

#include "app/CAboutDlg.h"
#include "upgrade/gui/CRxUpgradeDialog.h"
#include "upgrade/gui/CTxUpgradeDialog.h"

namespace kora {
namespace {

template <class UpgradeDialog>
SetupPageBase::UpgradeOpener OpenerOf(Link& link, const Clock& clock) {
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
