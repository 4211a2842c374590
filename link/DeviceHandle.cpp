#include "link/DeviceHandle.h"

namespace kora {

DeviceHandle::DeviceHandle(Link& link, const Ipv4& ip, SetupKind kind, const StopSignal& stop,
                           Silence silence)
    : outer_(stop),
      giveUp_(silence == Silence::kMarkStop ? StopSignal() : StopSignal::ChildOf({&outer_})),
      // Only giving up that ends the exchanges puts them on the handle's own signal.
      device_(link, ip, kind, silence == Silence::kEndExchanges ? giveUp_ : outer_) {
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
