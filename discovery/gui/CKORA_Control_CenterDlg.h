#pragma once

#include <QIcon>
#include <QString>

#include <functional>

#include "common/Clock.h"
#include "discovery/DeviceRegistry.h"
#include "link/Link.h"
#include "ui/PropertyPage.h"

namespace kora {

// The Device Scan page (dialog 102): Start Scan empties the registry and runs a scan for the
// entered number of seconds while a display worker shows the progress and, once a second,
// the names and counts of the transmitters (left) and receivers (right) found so far. When
// the scan has ended, the page shows the registry's whole sorted lists once more.
class CKORA_Control_CenterDlg : public ui::PropertyPage {
public:
    // Opens the About box over `owner`; the program's own window, so the program hands it in.
    using AboutCommand = std::function<void(QWidget* owner)>;

    // Without `about` the About entry opens nothing.
    CKORA_Control_CenterDlg(Link& link, DeviceInfoDb& db, const Clock& clock,
                            AboutCommand about = nullptr);
    ~CKORA_Control_CenterDlg() override;

    bool OnInitDialog() override;
    bool OnSetActive() override;
    void OnSysCommand(int command) override;
    // Button 1002.
    void OnBnClickedStartScan();

    // The scan time in seconds from the edit's text: a signed decimal number (anything else
    // reads 0), 0 taken as 1, clamped to +-2147483 so that milliseconds fit an int.
    static int ScanSecondsFrom(const QString& text);

private:
    Link& link_;
    DeviceInfoDb& db_;
    AboutCommand about_;
    QIcon icon_;
};

}  // namespace kora
