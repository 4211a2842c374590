#include "config/gui/SetupWorker.h"

#include <poll.h>

#include <algorithm>
#include <chrono>

namespace kora {

bool SetupWorkerStop::Sleep(const Clock& clock, Clock::Millis d) const {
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

SetupWorkerDevice::SetupWorkerDevice(Link& link, const Ipv4& ip, uint8_t kind,
                                     SetupWorkerStop& stop)
    : commands(link, &stop.own), device(commands, ip, kind) {
    device.SetResultHook([&stop](int) {
        if (stop.Stopped()) {
            stop.own.Stop();
        }
    });
}

}  // namespace kora
