#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "common/StopSignal.h"
#include "link/Link.h"
#include "ui/Posting.h"
#include "ui/TemplateWindow.h"
#include "ui/WorkerGroup.h"

namespace kora {

// The status thread of a setup page: polls one device once a second and shows its link,
// video lock and HDCP (and, on a page with that label, the address of the transmitter whose
// stream it takes), enabling the page's four buttons on link 1 and disabling them on link 0.
//
// The run counter is the handshake with Stop: counted up as a thread is started, counted
// down by Stop, 200 ms a step. A stopped thread makes no further exchange and writes no
// control, even when a new one has raised the counter again.
class StatusPoller {
public:
    struct Ids {
        int lanStatus;
        int videoLock;
        int hdcp;
        int txIpLabel;               // 0 on a page without one
        std::array<int, 4> buttons;  // Update, Reboot, Firmware Upgrade, Factory Reset
    };

    StatusPoller(ui::TemplateWindow& page, Link& link, uint8_t kind, const Ids& ids);

    // Stops the running thread, then starts one for the device at `ip`.
    void Start(const Ipv4& ip);
    void Stop();
    // Fires the thread's token without waiting; for the window going only.
    void Abandon() { token_.Stop(); }
    // A fresh page has no thread.
    void Reset() { runCount_.store(0); }
    int RunCount() const { return runCount_.load(); }

private:
    void Run(const ui::WorkerContext& context, const Ipv4& ip, const StopSignal& token,
             const ui::Poster& poster);

    ui::TemplateWindow& page_;
    Link& link_;
    const uint8_t kind_;
    const Ids ids_;
    StopSignal token_;
    std::atomic<int> runCount_{0};
};

}  // namespace kora
