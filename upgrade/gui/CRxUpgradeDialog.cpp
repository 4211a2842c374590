/*
 * Connects the receiver dialog's controls to the upgrade machinery of its base class. Browsing
 * fills the path member, and the upgrade button passes that path on with a callable, which the
 * base runs on a worker thread once the file has been read.
 */
#include "upgrade/gui/CRxUpgradeDialog.h"

#include <QKeyEvent>
#include <QPushButton>

#include "resources/ResourceIds.h"
#include "upgrade/FirmwareUpload.h"

namespace kora {

namespace {

// The receiver's picker offers the same filter as the transmitter's.
const char* const kRxFilter = "Tx FW Files (*.pkg)|*.pkg|All Files (*.*)|*.*||";

}  // namespace

CRxUpgradeDialog::CRxUpgradeDialog(Link& link, const Clock& clock, QWidget* parent)
    : UpgradeDialogBase(res::IDD_RX_UPGRADE, link, res::IDC_RXUP_PROGRESS, res::IDC_RXUP_STATUS,
                        kRxUpgradingMaxDots, clock, parent) {
    OnClicked(res::IDC_RXUP_BROWSE, [this] { OnBnClickedBrowse(); });
    OnClicked(res::IDC_RXUP_UPGRADE, [this] { OnBnClickedUpgrade(); });
    // The base keeps a pointer to this member and reads it when it enables the button again.
    AddUpgradeButton(res::IDC_RXUP_UPGRADE, rxFirmwarePath_);
}

CRxUpgradeDialog::~CRxUpgradeDialog() {
    // Must run here, while the path member still exists; the base destructor's own call comes
    // after it is destroyed.
    ShutdownUpgrade();
}

void CRxUpgradeDialog::OnBnClickedBrowse() {
    PickFirmware(QString::fromLatin1(kRxFilter), res::IDC_RXUP_PATH, res::IDC_RXUP_UPGRADE,
                 rxFirmwarePath_);
}

void CRxUpgradeDialog::OnBnClickedUpgrade() {
    StartUpgrade(
        rxFirmwarePath_, [](Link& link, const Ipv4& targetIp, const uint8_t* image, int32_t size,
                            UploadProgress& progress, const StopSignal* cancel) {
            const int waitFlag = 1;  // wait for the receiver's final state
            // No completion limit is passed, so a receiver that keeps answering 1 is polled until
            // the cancel fires.
            return RxFirmwareUpload(link, targetIp, image, size, waitFlag, progress, cancel);
        });
}

void CRxUpgradeDialog::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // With no focused widget the cast gives null as well, so Enter closes the dialog then too.
    if (enter && qobject_cast<QPushButton*>(focusWidget()) == nullptr) {
        accept();  // asks first while an upgrade runs
        return;
    }
    UpgradeDialogBase::keyPressEvent(event);
}

}  // namespace kora
