#pragma once

#include "common/DeviceTypes.h"

namespace kora {

// One status round as the status threads poll it. `read` is false when any command of the
// round failed; the values are then all 0 (and txIp 0.0.0.0), which the pages show as a
// link that is down.
struct DeviceStatus {
    bool read = false;
    int lanStatus = 0;      // command 13; 1 = link up
    int videoLockMode = 0;  // command 17; nonzero = locked
    int videoHdcpMode = 0;  // command 15; nonzero = HDCP on
    Ipv4 txIp{};            // command 263, receivers only

    bool operator==(const DeviceStatus&) const = default;
};

}  // namespace kora
