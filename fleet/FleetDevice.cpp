#include "fleet/FleetDevice.h"

#include "discovery/DeviceRegistry.h"

namespace kora::fleet {

FleetDevice::FleetDevice(Link& link, const Ipv4& ip, SetupKind kind, const StopSignal& jobStop)
    : kind_(kind), jobStop_(jobStop), device_(link, ip, kind, jobStop_) {
    device_.SetResultHook([this](int result) {
        if (result == 0) {
            answered_ = true;
        } else {
            // The hook runs on the command's thread right after it: the reason is its own.
            const LinkError reason = LastLinkError();
            LinkError none = LinkError::kNone;
            firstFailure_.compare_exchange_strong(none, reason);
            lastFailure_ = reason;
            if (!answered_) {
                giveUp_.Stop();
            }
        }
        if (jobStop_.Stopped()) {
            giveUp_.Stop();
        }
    });
}

std::string FleetDevice::LastFailureText() const {
    return LinkErrorText(lastFailure_.load());
}

std::string FleetDevice::FirstFailureText() const {
    return LinkErrorText(firstFailure_.load());
}

}  // namespace kora::fleet
