#pragma once

#include <QString>

#include "common/Clock.h"
#include "upgrade/gui/UpgradeDialogBase.h"

namespace kora {

// The Rx Upgrade dialog (dialog 134): loads receiver firmware into the receiver at
// `targetIp`. The Rx Setup page constructs it, sets `targetIp` and runs DoModal().
class CRxUpgradeDialog : public UpgradeDialogBase {
public:
    explicit CRxUpgradeDialog(Link& link, const Clock& clock = RealClock(),
                              QWidget* parent = nullptr);
    ~CRxUpgradeDialog() override;

    // The message map, in its order.
    void OnBnClickedBrowse();
    void OnBnClickedUpgrade();

    const QString& RxFirmwarePath() const { return rxFirmwarePath_; }

protected:
    // Enter ends this dialog as Esc does, with 1, unless it presses the focused button.
    void keyPressEvent(QKeyEvent* event) override;

private:
    QString rxFirmwarePath_;
};

}  // namespace kora
