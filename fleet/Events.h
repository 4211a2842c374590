#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "link/CommandSet.h"
#include "link/DeviceCommands.h"

namespace kora::fleet {

// What happened to a device, for the event lines of `kora-ctl list --watch` and the Devices
// page.
enum class EventKind {
    kOnline,               // the device answers (again)
    kOffline,              // three status polls in a row went unanswered
    kLink,                 // LAN link up or down
    kVideoLock,            // video locked or not
    kHdcp,                 // HDCP on or off
    kFollowedTransmitter,  // a receiver follows another transmitter
    kAction,               // an operator's action on the device and its result
};

// The event's name as shown and as JSON gives it ("video lock").
const char* EventKindName(EventKind kind);

struct Event {
    std::chrono::system_clock::time_point time;
    std::string deviceName;
    Ipv4 address{};
    std::optional<MacAddress> mac;
    EventKind what = EventKind::kOnline;
    std::string detail;  // "up", "Lock", "10.0.0.5 (Stage left)", ...
};

// "2026-12-16T06:20:01Z": UTC, seconds.
std::string FormatTime(std::chrono::system_clock::time_point time);
// One line: time, device name, address, MAC, what, detail, separated by two blanks; the name
// and the detail made printable.
std::string EventLine(const Event& event);

}  // namespace kora::fleet
