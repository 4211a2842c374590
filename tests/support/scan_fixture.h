#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "common/Clock.h"
#include "discovery/DeviceRegistry.h"
#include "discovery/ScanTargets.h"
#include "link/Link.h"

namespace kora {
class StopSignal;
}

namespace kora::test {

// A link on loopback for scans: kernel-chosen host ports bound to 127.0.0.1, SystemIp
// 127.0.0.1, and one query per cycle to 127.0.0.1:devicePort instead of broadcasts.
LinkEndpoints LoopbackScanEndpoints(uint16_t devicePort, std::chrono::milliseconds receiveWait);

// A started loopback link on a fast clock, with the registry a scan fills.
struct ScanBed {
    ScanBed(uint16_t deviceUdpPort, double speedUp = 10.0,
            std::chrono::milliseconds receiveWait = std::chrono::milliseconds(1000));

    Clock clock;
    Link link;
    DeviceInfoDb db;
};

// Runs ScanDevices on a thread of its own. When it has not returned within `bound` (real
// time), stops the link, waits for it and returns false: a hang fails the test, not the run.
bool ScanWithin(Link& link, DeviceInfoDb& db, int scope, int durationMs,
                const StopSignal* stop = nullptr,
                std::chrono::milliseconds bound = std::chrono::seconds(30),
                const ScanOptions& options = {});

}  // namespace kora::test
