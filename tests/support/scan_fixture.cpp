/*
 * Prepares a loopback link on a sped-up clock for scan tests and runs a scan under a real-time
 * limit. Constructing a ScanBed also starts its link, so a test can pass the bed's link and
 * registry straight to ScanWithin.
 */
#include "tests/support/scan_fixture.h"

#include <future>
#include <thread>

#include "discovery/Scan.h"

namespace kora::test {

LinkEndpoints LoopbackScanEndpoints(uint16_t devicePort, std::chrono::milliseconds receiveWait) {
    LinkEndpoints endpoints;
    endpoints.hostTcpPort = 0;
    endpoints.hostUdpPort = 0;
    endpoints.deviceUdpPort = devicePort;
    endpoints.bindAddress = {127, 0, 0, 1};
    endpoints.fixedSystemIp = Ipv4{127, 0, 0, 1};
    endpoints.scanDestination = Ipv4{127, 0, 0, 1};
    endpoints.receiveWait = receiveWait;
    return endpoints;
}

ScanBed::ScanBed(uint16_t deviceUdpPort, double speedUp, std::chrono::milliseconds receiveWait)
    : clock(speedUp), link(LoopbackScanEndpoints(deviceUdpPort, receiveWait), NullSink(), clock) {
    link.NetworkInit();
    link.InitFrameParsers(5000);
}

bool ScanWithin(Link& link, DeviceInfoDb& db, int scope, int durationMs, const StopSignal* stop,
                std::chrono::milliseconds bound, const ScanOptions& options) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    // The lambda captures the promise and the parameters by reference, so the thread must be
    // joined before this function returns.
    std::thread scan([&] {
        ScanDevices(link, db, scope, durationMs, stop, options);
        done.set_value();
    });
    const bool inTime = finished.wait_for(bound) == std::future_status::ready;
    if (!inTime) {
        // Without the stop request, the join below would wait as long as the scan hangs.
        link.RequestStop();
    }
    scan.join();
    return inTime;
}

}  // namespace kora::test
