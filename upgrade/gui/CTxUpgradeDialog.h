#pragma once

#include <QWidget>

#include "common/Clock.h"
#include "link/CommandSet.h"
#include "link/Link.h"
#include "ui/Dialog.h"

namespace kora {

// The Tx Upgrade dialog (dialog 131) for one transmitter. For now the dialog built from its
// template, with the address it upgrades; the upload itself comes with the dialog's own work.
class CTxUpgradeDialog : public ui::Dialog {
public:
    explicit CTxUpgradeDialog(Link& link, const Clock& clock = RealClock(),
                              QWidget* parent = nullptr);
    ~CTxUpgradeDialog() override;

    void SetTargetIp(const Ipv4& targetIp) { targetIp_ = targetIp; }
    const Ipv4& TargetIp() const { return targetIp_; }

protected:
    Link& link_;
    Ipv4 targetIp_{};
};

}  // namespace kora
