/*
 * Runs two kinds of upgrade, transmitter and encoder, from one dialog over the shared base class.
 * Each kind has its own path and pair of buttons, and both upgrade buttons meet in one method that
 * differs only by firmware type. The base then reads the file and calls the upload on a worker
 * thread, one upgrade at a time.
 */
#include "upgrade/gui/CTxUpgradeDialog.h"

#include "resources/ResourceIds.h"
#include "upgrade/FirmwareUpload.h"

namespace kora {

namespace {

const char* const kTxFilter = "Tx FW Files (*.pkg)|*.pkg|All Files (*.*)|*.*||";
const char* const kEncoderFilter = "Encoder FW Files (*.bin)|*.bin|All Files (*.*)|*.*||";

}  // namespace

CTxUpgradeDialog::CTxUpgradeDialog(Link& link, const Clock& clock, QWidget* parent)
    : UpgradeDialogBase(res::IDD_TX_UPGRADE, link, res::IDC_TXUP_PROGRESS, res::IDC_TXUP_STATUS,
                        kTxUpgradingMaxDots, clock, parent) {
    OnClicked(res::IDC_TXUP_BROWSE_TX, [this] { OnBnClickedBrowseTx(); });
    OnClicked(res::IDC_TXUP_BROWSE_ENCODER, [this] { OnBnClickedBrowseEncoder(); });
    OnClicked(res::IDC_TXUP_UPGRADE_TX, [this] { OnBnClickedUpgradeTx(); });
    OnClicked(res::IDC_TXUP_UPGRADE_ENCODER, [this] { OnBnClickedUpgradeEncoder(); });
    // Each button is tied to its own path by pointer, so after an upgrade only those with a chosen
    // file are enabled again.
    AddUpgradeButton(res::IDC_TXUP_UPGRADE_TX, txFirmwarePath_);
    AddUpgradeButton(res::IDC_TXUP_UPGRADE_ENCODER, encoderFirmwarePath_);
}

CTxUpgradeDialog::~CTxUpgradeDialog() {
    // Ends the workers before the path members go; the base destructor would do so too late.
    ShutdownUpgrade();
}

void CTxUpgradeDialog::OnBnClickedBrowseTx() {
    PickFirmware(QString::fromLatin1(kTxFilter), res::IDC_TXUP_TX_PATH, res::IDC_TXUP_UPGRADE_TX,
                 txFirmwarePath_);
}

void CTxUpgradeDialog::OnBnClickedBrowseEncoder() {
    PickFirmware(QString::fromLatin1(kEncoderFilter), res::IDC_TXUP_ENCODER_PATH,
                 res::IDC_TXUP_UPGRADE_ENCODER, encoderFirmwarePath_);
}

void CTxUpgradeDialog::OnBnClickedUpgradeTx() {
    Upgrade(kTxFirmware, txFirmwarePath_);
}

void CTxUpgradeDialog::OnBnClickedUpgradeEncoder() {
    Upgrade(kEncoderFirmware, encoderFirmwarePath_);
}

void CTxUpgradeDialog::Upgrade(int32_t firmwareType, const QString& path) {
    // StartUpgrade refuses a second run too, but by then `firmwareType_` would be overwritten: it
    // would read 2 while a type 1 upload is still going.
    if (UpgradeRunning()) {
        return;
    }
    firmwareType_ = firmwareType;
    // The type is captured by value because the callable runs on the worker thread after this
    // method has returned.
    StartUpgrade(
        path, [firmwareType](Link& link, const Ipv4& targetIp, const uint8_t* image, int32_t size,
                             UploadProgress& progress, const StopSignal* cancel) {
            const int waitFlag = 1;  // wait for the transmitter's final state
            return TxFirmwareUpload(link, targetIp, firmwareType, image, size, waitFlag, progress,
                                    cancel);
        });
}

}  // namespace kora
