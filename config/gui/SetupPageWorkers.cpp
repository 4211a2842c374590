// The workers of the setup pages: the status thread and the reboot and factory-reset
// countdowns. They run on worker threads, address their device by their own copy of its
// address, and change controls only through closures posted with their own token.

#include <poll.h>

#include <QString>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "common/DeviceText.h"
#include "config/SetupFormat.h"
#include "config/SetupRead.h"
#include "config/gui/SetupPageBase.h"
#include "config/gui/SetupPageJobs.h"

namespace kora {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollPeriod = 1000ms;
constexpr auto kCountdownStep = 1000ms;

// What a worker answers to: its own token, its page's worker group and the link's close.
struct WorkerStop {
    StopSignal own;
    StopSignal group;
    StopSignal link;

    bool Stopped() const { return own.Stopped() || group.Stopped() || link.Stopped(); }

    // Sleeps `d` on `clock`; false (early) once any of the three fired.
    bool Sleep(const Clock& clock, Clock::Millis d) const {
        const auto end = std::chrono::steady_clock::now() + clock.ToReal(d);
        pollfd fds[3] = {{own.Fd(), POLLIN, 0}, {group.Fd(), POLLIN, 0}, {link.Fd(), POLLIN, 0}};
        while (!Stopped()) {
            const auto left = end - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds(0)) {
                return true;
            }
            // Whole milliseconds, rounded up; a slice of at most 100 ms in case an event
            // descriptor could not be made.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
            ::poll(fds, 3, static_cast<int>(std::min<int64_t>(ms.count(), 100)));
        }
        return false;
    }
};

// The device's commands through the worker's own token. Once the group or the link stops,
// the token fires too, so waits that watch only the token (the link-up wait) end as well.
struct WorkerDevice {
    WorkerDevice(Link& link, const Ipv4& ip, uint8_t kind, WorkerStop& stop)
        : commands(link, &stop.own), device(commands, ip, kind) {
        device.SetResultHook([&stop](int) {
            if (stop.Stopped()) {
                stop.own.Stop();
            }
        });
    }

    DeviceCommands commands;
    LinkSetupCommands device;
};

// What one status round changes on the page (texts only where a value changed).
struct StatusShown {
    std::optional<const char*> lan;
    std::optional<const char*> lock;
    std::optional<const char*> hdcp;
    std::optional<std::string> txIp;
    int lanStatus = 0;  // the link as last shown, for the button rule
};

std::string CountdownText(bool factoryReset, int n) {
    char text[32];
    std::snprintf(text, sizeof text, factoryReset ? "Factory Reset(%d)" : "Reboot(%d)", n);
    return text;
}

}  // namespace

void SetupPageBase::StatusThread(const ui::WorkerContext& context, const WorkerJob& job) {
    WorkerStop stop{job.token, context.stop, link_.Stopping()};
    WorkerDevice worker(link_, job.ip, kind_, stop);
    const ui::Poster& poster = job.poster;
    const PageIds ids = ids_;
    const bool withTxIp = ids.txIpLabel != 0;

    int shownLan = 0;
    int shownLock = 0;
    int shownHdcp = 0;
    Ipv4 prevTxIp{255, 255, 255, 255};
    poster.Post(job.token, [this, ids, withTxIp] {
        SetItemTextUtf8(ids.lanStatus, LanStatusText(0));
        SetItemTextUtf8(ids.videoLock, VideoLockText(0));
        SetItemTextUtf8(ids.hdcp, HdcpText(0));
        if (withTxIp) {
            SetItemTextUtf8(ids.txIpLabel, "0.0.0.0");
        }
        for (int id : {ids.update, ids.reboot, ids.upgrade, ids.factoryReset}) {
            EnableItem(id, false);
        }
    });

    while (statusRunCount_.load() > 0 && !stop.Stopped()) {
        const DeviceStatus status = withTxIp ? ReadRxStatus(worker.device, &stop.own)
                                             : ReadTxStatus(worker.device, &stop.own);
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
        poster.Post(job.token, [this, ids, shown] {
            if (shown.lan) {
                SetItemTextUtf8(ids.lanStatus, *shown.lan);
            }
            if (shown.lock) {
                SetItemTextUtf8(ids.videoLock, *shown.lock);
            }
            if (shown.hdcp) {
                SetItemTextUtf8(ids.hdcp, *shown.hdcp);
            }
            if (shown.txIp) {
                SetItemTextUtf8(ids.txIpLabel, *shown.txIp);
            }
            // Only a link of exactly 0 or 1 moves the buttons.
            const bool updateEnabled = IsItemEnabled(ids.update);
            const bool enable = !updateEnabled && shown.lanStatus == 1;
            if ((updateEnabled && shown.lanStatus == 0) || enable) {
                for (int id : {ids.update, ids.reboot, ids.upgrade, ids.factoryReset}) {
                    EnableItem(id, enable);
                }
            }
        });
        if (!stop.Sleep(context.clock, kPollPeriod)) {
            break;
        }
    }
}

void SetupPageBase::CountdownThread(const ui::WorkerContext& context, const WorkerJob& job) {
    WorkerStop stop{job.token, context.stop, link_.Stopping()};
    WorkerDevice worker(link_, job.ip, kind_, stop);
    const ui::Poster& poster = job.poster;
    const int id = job.countdownId;

    const int result = job.factoryReset ? worker.device.FactoryReset() : worker.device.Reboot();
    if (stop.Stopped()) {
        return;  // the window is going
    }
    job.commandDone->store(true);
    if (result != 0) {
        link_.Diagnostic(job.factoryReset ? "factory reset is failed\n" : "reboot is failed\n");
    }
    for (int n = kRestartCountdownFrom; n >= 0; --n) {
        poster.Post(job.token, [this, id, text = CountdownText(job.factoryReset, n)] {
            ShowCountdownText(id, text);
        });
        if (!stop.Sleep(context.clock, kCountdownStep)) {
            return;
        }
    }
    if (!job.factoryReset) {
        poster.Post(job.token, [this, id] { EndCountdown(id, nullptr); });
        return;
    }
    poster.Post(job.token, [this, id] { ShowCountdownText(id, "Factory Reset"); });
    // The wait for link 1 is bounded; after it the device is read and shown all the same.
    WaitForLinkUp(worker.device, context.clock, kLinkWaitBound, &stop.own);
    if (stop.Stopped()) {
        return;
    }
    // Read into a record of its own: the page shows it only if this device is still shown.
    std::function<void()> show = ReadSetup(worker.device, &stop.own);
    if (stop.Stopped()) {
        return;
    }
    poster.Post(job.token, [this, id, show] { EndCountdown(id, show); });
}

}  // namespace kora
