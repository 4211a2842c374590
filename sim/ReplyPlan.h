#pragma once

#include <cstdint>
#include <vector>

#include "common/Clock.h"
#include "sim/Fault.h"

// How a reply goes out once a device's faults have shaped it: which bytes, on how many
// connections (TCP) or datagrams (UDP), after which pauses.
namespace kora::sim::internal {

struct Transmission {
    std::vector<uint8_t> bytes;
    Clock::Millis pauseBefore{0};
    bool newConnection = true;  // TCP: close the one before and connect again; UDP: ignored
};

struct ReplyPlan {
    bool silent = false;  // no-reply
    Clock::Millis delay{0};
    bool wrongSource = false;
    Ipv4 wrongSourceAddress{};  // 0.0.0.0: the simulator picks another device's address
    std::vector<Transmission> sends;

    // True when the reply is one immediate, unshaped send.
    bool Plain() const {
        return !silent && delay.count() == 0 && !wrongSource && sends.size() == 1;
    }
};

// `faults` are the device's; only those that apply to this kind of reply (`scan`) act.
ReplyPlan PlanReply(int replyCode, const std::vector<uint8_t>& payload, int requestCode,
                    const std::vector<Fault>& faults, bool scan);

}  // namespace kora::sim::internal
