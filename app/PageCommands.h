#pragma once

#include "common/Clock.h"
#include "config/gui/SetupPageBase.h"
#include "discovery/gui/CKORA_Control_CenterDlg.h"
#include "link/Link.h"

namespace kora {

// What the pages open of the program's own windows and of the upgrade dialogs, handed to
// them when the program builds them: the pages themselves include neither.
CKORA_Control_CenterDlg::AboutCommand AboutBoxCommand();
// Run the Tx or Rx Upgrade dialog modally for the device at the address given.
SetupPageBase::UpgradeOpener TxUpgradeOpener(Link& link, const Clock& clock);
SetupPageBase::UpgradeOpener RxUpgradeOpener(Link& link, const Clock& clock);

}  // namespace kora
