#pragma once

#include "common/Clock.h"
#include "config/gui/SetupPageBase.h"
#include "discovery/gui/CKORA_Control_CenterDlg.h"
#include "fleet/gui/DevicesPage.h"
#include "link/Link.h"
#include "ui/PropertySheet.h"

namespace kora {

// What the pages open of the program's own windows and of the upgrade dialogs, handed to
// them when the program builds them: the pages themselves include neither.
CKORA_Control_CenterDlg::AboutCommand AboutBoxCommand();
// Run the Tx or Rx Upgrade dialog modally for the device at the address given.
SetupPageBase::UpgradeOpener TxUpgradeOpener(Link& link, const Clock& clock);
SetupPageBase::UpgradeOpener RxUpgradeOpener(Link& link, const Clock& clock);

// Shows a device of the Devices page on the Tx or Rx Setup page of `sheet`, selected there.
// A device the registry does not list yet (found only by the Devices page's own scan) is
// filed in it first, so the Setup page's selector offers it.
DevicesPage::DeviceOpener SetupPageOpener(ui::PropertySheet& sheet, DeviceInfoDb& db,
                                          SetupPageBase& txPage, SetupPageBase& rxPage);

}  // namespace kora
