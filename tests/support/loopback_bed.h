#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "link/CommandSet.h"
#include "link/DeviceCommands.h"
#include "link/Link.h"
#include "sim/Simulator.h"

namespace kora::test {

struct LoopbackOptions {
    int txCount = 1;
    int rxCount = 1;
    // Devices take the addresses from here on (transmitters first).
    Ipv4 firstAddress{127, 0, 0, 2};
    // Every wait of the link and the simulator runs this many times faster than real time,
    // so the production timing rules hold and a 10 s reply wait takes half a second.
    double speedUp = 20.0;
    // The link's receive wait, on the clock above (production: 1 s).
    std::chrono::milliseconds receiveWait{1000};
    std::chrono::milliseconds connectWait{1000};
    // Exchanges in flight at once (production: 64).
    int maxExchangesInFlight = 64;
    // When set, the scan sends its query here; unset, it goes to the first device address.
    std::optional<Ipv4> scanDestination;
    // Everything else of the simulator (ports, clock and addresses are set by the bed).
    sim::SimOptions sim;
};

// A simulator and a link on loopback, wired to each other on kernel-picked ports:
// the link listens on 127.0.0.1 (its SystemIp), the simulated devices on 127.0.0.x.
// Both run on one fast clock. The link's diagnostic output is captured.
class LoopbackBed {
public:
    explicit LoopbackBed(LoopbackOptions options = {});
    ~LoopbackBed();
    LoopbackBed(const LoopbackBed&) = delete;
    LoopbackBed& operator=(const LoopbackBed&) = delete;

    // False when the simulator or a link socket could not be set up; Error() says why.
    bool Ready() const { return error_.empty(); }
    const std::string& Error() const { return error_; }

    const Clock& clock() const { return clock_; }
    sim::Simulator& simulator() { return *simulator_; }
    Link& link() { return *link_; }
    DeviceCommands& commands() { return *commands_; }

    // Addresses of the simulated devices, in creation order.
    Ipv4 Tx(size_t index = 0) const;
    Ipv4 Rx(size_t index = 0) const;

    // Everything the link wrote to its diagnostic output so far.
    std::string Diagnostics() const;
    void ClearDiagnostics();
    // How often `text` occurs in the diagnostic output.
    int CountDiagnostic(const std::string& text) const;

    // Delivers raw bytes to the link's TCP listener the way a device delivers a reply: one
    // connection from `from` (any 127.x address), the bytes, then close. False when the
    // connection could not be made.
    bool SendAsDevice(const Ipv4& from, const std::vector<uint8_t>& bytes) const;

private:
    struct Capture;

    LoopbackOptions options_;
    Clock clock_;
    std::shared_ptr<Capture> capture_;
    std::unique_ptr<sim::Simulator> simulator_;
    std::unique_ptr<Link> link_;
    std::unique_ptr<DeviceCommands> commands_;
    std::string error_;
};

// Runs `work` on a thread of its own. When it has not returned within `bound` (real time),
// stops the link so that it ends, waits for it and returns false: a hang fails the test
// instead of the test run.
bool FinishesWithin(Link& link, const std::function<void()>& work,
                    std::chrono::milliseconds bound = std::chrono::seconds(60));

// One encoded frame: code, payload, checksums.
std::vector<uint8_t> FrameBytes(int code, const std::vector<uint8_t>& payload);

// "code:PAYLOADHEX" for every TCP request the simulator took, in order.
std::vector<std::string> TcpRequests(const sim::Simulator& simulator);

}  // namespace kora::test
