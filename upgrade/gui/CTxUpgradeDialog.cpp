#include "upgrade/gui/CTxUpgradeDialog.h"

#include "resources/ResourceIds.h"

namespace kora {

CTxUpgradeDialog::CTxUpgradeDialog(Link& link, const Clock& clock, QWidget* parent)
    : ui::Dialog(res::IDD_TX_UPGRADE, clock, parent), link_(link) {}

CTxUpgradeDialog::~CTxUpgradeDialog() {
    Shutdown();
}

}  // namespace kora
