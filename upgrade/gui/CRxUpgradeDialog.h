#pragma once

#include <QWidget>

#include "common/Clock.h"
#include "link/CommandSet.h"
#include "link/Link.h"
#include "ui/Dialog.h"

namespace kora {

// The Rx Upgrade dialog (dialog 134) for one receiver. For now the dialog built from its
// template, with the address it upgrades; the upload itself comes with the dialog's own work.
class CRxUpgradeDialog : public ui::Dialog {
public:
    explicit CRxUpgradeDialog(Link& link, const Clock& clock = RealClock(),
                              QWidget* parent = nullptr);
    ~CRxUpgradeDialog() override;

    void SetTargetIp(const Ipv4& targetIp) { targetIp_ = targetIp; }
    const Ipv4& TargetIp() const { return targetIp_; }

protected:
    Link& link_;
    Ipv4 targetIp_{};
};

}  // namespace kora
