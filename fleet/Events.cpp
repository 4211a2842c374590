/*
 * Puts events into words: a fixed name per kind, a UTC timestamp, and one line that joins both
 * with the device's name, address and MAC. No state is kept between calls.
 */
#include "fleet/Events.h"

#include <ctime>

#include "common/TerminalText.h"
#include "config/SetupFormat.h"

namespace kora::fleet {

const char* EventKindName(EventKind kind) {
    switch (kind) {
        case EventKind::kOnline:
            return "online";
        case EventKind::kOffline:
            return "offline";
        case EventKind::kLink:
            return "link";
        case EventKind::kVideoLock:
            return "video lock";
        case EventKind::kHdcp:
            return "hdcp";
        case EventKind::kFollowedTransmitter:
            return "followed transmitter";
        case EventKind::kAction:
            return "action";
    }
    return "";
}

std::string FormatTime(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    // gmtime_r fills the caller's own struct, so threads can format times at once without sharing
    // a buffer. A four-digit year gives 20 characters and a terminating zero, which fits the 32.
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string EventLine(const Event& event) {
    const std::string mac = event.mac ? FormatMac(*event.mac) : std::string("-");
    std::string line = FormatTime(event.time) + "  " + Printable(event.deviceName) + "  " +
                       FormatIpv4(event.address) + "  " + mac + "  " + EventKindName(event.what);
    // An empty detail adds nothing, so such a line ends at its kind.
    if (!event.detail.empty()) {
        line += "  " + Printable(event.detail);
    }
    return line;
}

}  // namespace kora::fleet
