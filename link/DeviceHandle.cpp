#include "link/DeviceHandle.h"

namespace kora {

DeviceHandle::DeviceHandle(Link& link, const Ipv4& ip, SetupKind kind, const StopSignal& stop,
                           Silence silence)
    : outer_(stop),
      giveUp_(silence == Silence::kMarkStop ? StopSignal() : StopSignal::ChildOf({&outer_})),
      device_(link, ip, kind, Watched(silence)) {
    CountResults(silence);
}

DeviceHandle::DeviceHandle(ExchangeChannel& channel, const Clock& clock, const Ipv4& ip,
                           SetupKind kind, const StopSignal& stop, Silence silence)
    : outer_(stop),
      giveUp_(silence == Silence::kMarkStop ? StopSignal() : StopSignal::ChildOf({&outer_})),
      device_(channel, clock, ip, kind, Watched(silence)) {
    CountResults(silence);
}

const StopSignal& DeviceHandle::Watched(Silence silence) const {
    return silence == Silence::kEndExchanges ? giveUp_ : outer_;
}

void DeviceHandle::CountResults(Silence silence) {
    device_.SetResultHook([this, silence](int result) {
        if (result == 0) {
            answered_ = true;
        } else {
            // The hook runs on the command's thread right after it: the reason is its own.
            const LinkError reason = LastLinkError();
            LinkError none = LinkError::kNone;
            firstFailure_.compare_exchange_strong(none, reason);
            lastFailure_ = reason;
            if (silence != Silence::kKeepAsking && !answered_) {
                giveUp_.Stop();
            }
        }
        if (silence == Silence::kMarkStop && outer_.Stopped()) {
            giveUp_.Stop();
        }
    });
}

}  // namespace kora
