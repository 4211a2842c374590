#include "upgrade/gui/CRxUpgradeDialog.h"

#include "resources/ResourceIds.h"

namespace kora {

CRxUpgradeDialog::CRxUpgradeDialog(Link& link, const Clock& clock, QWidget* parent)
    : ui::Dialog(res::IDD_RX_UPGRADE, clock, parent), link_(link) {}

CRxUpgradeDialog::~CRxUpgradeDialog() {
    Shutdown();
}

}  // namespace kora
