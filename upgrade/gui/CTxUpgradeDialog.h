#pragma once

#include <QString>

#include <cstdint>

#include "common/Clock.h"
#include "upgrade/gui/UpgradeDialogBase.h"

namespace kora {

// The Tx Upgrade dialog (dialog 131): loads transmitter firmware ("*.pkg", type 1) or encoder
// firmware ("*.bin", type 2) into the transmitter at `targetIp`. The Tx Setup page
// constructs it, sets `targetIp` and runs DoModal().
class CTxUpgradeDialog : public UpgradeDialogBase {
public:
    explicit CTxUpgradeDialog(Link& link, const Clock& clock = RealClock(),
                              QWidget* parent = nullptr);
    ~CTxUpgradeDialog() override;

    // The message map, in its order.
    void OnBnClickedBrowseTx();
    void OnBnClickedBrowseEncoder();
    void OnBnClickedUpgradeTx();
    void OnBnClickedUpgradeEncoder();

    const QString& TxFirmwarePath() const { return txFirmwarePath_; }
    const QString& EncoderFirmwarePath() const { return encoderFirmwarePath_; }
    int32_t FirmwareType() const { return firmwareType_; }

private:
    void Upgrade(int32_t firmwareType, const QString& path);

    QString txFirmwarePath_;
    QString encoderFirmwarePath_;
    int32_t firmwareType_ = 0;  // set by the upgrade button pressed
};

}  // namespace kora
