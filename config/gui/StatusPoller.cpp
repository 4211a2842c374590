#include "config/gui/StatusPoller.h"

#include <chrono>
#include <optional>
#include <string>

#include "config/SetupFormat.h"
#include "config/SetupRead.h"
#include "config/gui/SetupWorker.h"

namespace kora {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollPeriod = 1000ms;
constexpr auto kStopStep = 200ms;

// What one status round changes on the page (texts only where a value changed).
struct StatusShown {
    std::optional<const char*> lan;
    std::optional<const char*> lock;
    std::optional<const char*> hdcp;
    std::optional<std::string> txIp;
    int lanStatus = 0;  // the link as last shown, for the button rule
};

}  // namespace

StatusPoller::StatusPoller(ui::TemplateWindow& page, Link& link, uint8_t kind, const Ids& ids)
    : page_(page), link_(link), kind_(kind), ids_(ids) {}

void StatusPoller::Start(const Ipv4& ip) {
    Stop();
    token_ = StopSignal();
    // Counted for the thread as it is started, so a stop that comes before the thread runs
    // still finds it.
    runCount_.fetch_add(1);
    page_.Workers().Start(
        [this, ip, token = token_, poster = page_.poster()](const ui::WorkerContext& context) {
            Run(context, ip, token, poster);
        });
}

void StatusPoller::Stop() {
    token_.Stop();
    while (runCount_.load() > 0) {
        runCount_.fetch_sub(1);
        page_.clock().SleepFor(kStopStep);
    }
}

void StatusPoller::Run(const ui::WorkerContext& context, const Ipv4& ip, const StopSignal& token,
                       const ui::Poster& poster) {
    SetupWorkerStop stop{token, context.stop, link_.Stopping()};
    // A worker keeps asking: a restarting or unplugged device comes back.
    DeviceHandle worker(link_, ip, SetupKindOf(kind_), stop.any,
                        DeviceHandle::Silence::kKeepAsking);
    ui::TemplateWindow& page = page_;
    const Ids ids = ids_;
    const bool withTxIp = ids.txIpLabel != 0;

    int shownLan = 0;
    int shownLock = 0;
    int shownHdcp = 0;
    Ipv4 prevTxIp{255, 255, 255, 255};
    poster.Post(token, [&page, ids, withTxIp] {
        page.SetItemTextUtf8(ids.lanStatus, LanStatusText(0));
        page.SetItemTextUtf8(ids.videoLock, VideoLockText(0));
        page.SetItemTextUtf8(ids.hdcp, HdcpText(0));
        if (withTxIp) {
            page.SetItemTextUtf8(ids.txIpLabel, "0.0.0.0");
        }
        for (int id : ids.buttons) {
            page.EnableItem(id, false);
        }
    });

    while (runCount_.load() > 0 && !stop.Stopped()) {
        const DeviceStatus status = withTxIp ? ReadRxStatus(worker.commands(), &stop.any)
                                             : ReadTxStatus(worker.commands(), &stop.any);
        if (stop.Stopped()) {
            break;  // a stopped thread writes no control
        }
        StatusShown shown;
        if (status.lanStatus != shownLan) {
            shown.lan = LanStatusText(status.lanStatus);
            shownLan = status.lanStatus;
        }
        if (status.videoLockMode != shownLock) {
            shown.lock = VideoLockText(status.videoLockMode);
            shownLock = status.videoLockMode;
        }
        if (status.videoHdcpMode != shownHdcp) {
            shown.hdcp = HdcpText(status.videoHdcpMode);
            shownHdcp = status.videoHdcpMode;
        }
        // The first address equal to the start value is not shown; a link that is down
        // keeps the last address shown.
        if (withTxIp && status.txIp != prevTxIp && shownLan != 0) {
            shown.txIp = FormatIpv4(status.txIp);
            prevTxIp = status.txIp;
        }
        shown.lanStatus = shownLan;
        poster.Post(token, [&page, ids, shown] {
            if (shown.lan) {
                page.SetItemTextUtf8(ids.lanStatus, *shown.lan);
            }
            if (shown.lock) {
                page.SetItemTextUtf8(ids.videoLock, *shown.lock);
            }
            if (shown.hdcp) {
                page.SetItemTextUtf8(ids.hdcp, *shown.hdcp);
            }
            if (shown.txIp) {
                page.SetItemTextUtf8(ids.txIpLabel, *shown.txIp);
            }
            // Only a link of exactly 0 or 1 moves the buttons.
            const bool updateEnabled = page.IsItemEnabled(ids.buttons[0]);
            const bool enable = !updateEnabled && shown.lanStatus == 1;
            if ((updateEnabled && shown.lanStatus == 0) || enable) {
                for (int id : ids.buttons) {
                    page.EnableItem(id, enable);
                }
            }
        });
        if (!stop.Sleep(context.clock, kPollPeriod)) {
            break;
        }
    }
}

}  // namespace kora
