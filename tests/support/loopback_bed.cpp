/*
 * Joins a simulator and a link over loopback sockets in one process and gives tests ways to
 * inspect and disturb the pair. The simulator starts first because the link needs the ports it was
 * given; the command object comes last because it is built on the link, and teardown runs the
 * other way round. Setup problems gather in one error string instead of ending construction. The
 * link's diagnostics pass through a sink into a mutex-guarded buffer, which the diagnostic queries
 * read under the same lock.
 */
#include "tests/support/loopback_bed.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>

#include "common/UniqueFd.h"
#include "link/FrameCodec.h"

namespace kora::test {

namespace {

const Ipv4 kHostAddress{127, 0, 0, 1};

}  // namespace

// Held by shared_ptr while the link's sink keeps only a weak_ptr, so a sink call that outlives the
// bed finds nothing to lock and drops its text.
struct LoopbackBed::Capture {
    mutable std::mutex mutex;
    std::string text;
};

LoopbackBed::LoopbackBed(LoopbackOptions options)
    : options_(std::move(options)),
      clock_(options_.speedUp),
      capture_(std::make_shared<Capture>()) {
    sim::SimOptions simOptions = options_.sim;
    simOptions.txCount = options_.txCount;
    simOptions.rxCount = options_.rxCount;
    simOptions.firstAddress = options_.firstAddress;
    // Port 0 leaves the choice to the kernel, so test processes running side by side do not fight
    // over a fixed port. The chosen ports are read back below.
    simOptions.tcpPort = 0;
    simOptions.udpPort = 0;
    simOptions.bindAddress = {0, 0, 0, 0};
    simOptions.clock = &clock_;
    simulator_ = std::make_unique<sim::Simulator>(std::move(simOptions));
    std::string simError;
    // A failed start does not end construction: link_ and commands_ are still created, so the
    // accessors and the destructor can dereference them without a check.
    if (!simulator_->Start(&simError)) {
        error_ = "simulator: " + simError;
    }

    LinkEndpoints endpoints;
    endpoints.hostTcpPort = 0;
    endpoints.hostUdpPort = 0;
    endpoints.deviceTcpPort = simulator_->TcpPort();
    endpoints.deviceUdpPort = simulator_->UdpPort();
    endpoints.bindAddress = kHostAddress;
    endpoints.fixedSystemIp = kHostAddress;
    endpoints.scanDestination = options_.scanDestination.value_or(options_.firstAddress);
    endpoints.receiveWait = options_.receiveWait;
    endpoints.connectWait = options_.connectWait;
    endpoints.maxExchangesInFlight = options_.maxExchangesInFlight;
    std::weak_ptr<Capture> weak = capture_;
    auto sink = [weak](const std::string& text) {
        if (auto capture = weak.lock()) {
            std::lock_guard lock(capture->mutex);
            capture->text += text;
        }
    };
    link_ = std::make_unique<Link>(endpoints, sink, clock_);
    link_->NetworkInit();
    link_->InitFrameParsers(kDefaultStaleLimit);
    for (const std::string& problem : link_->StartupProblems()) {
        // After a clean simulator start, problems a and b give "link: a; b". After a simulator
        // error they are appended to it with "; " and without the prefix.
        error_ += (error_.empty() ? "link: " : "; ") + problem;
    }
    commands_ = std::make_unique<DeviceCommands>(*link_);
}

LoopbackBed::~LoopbackBed() {
    // The commands refer to the link, so they go first. The link is closed while the simulator
    // still runs.
    commands_.reset();
    link_->NetworkClose();
    link_.reset();
    simulator_->Stop();
}

Ipv4 LoopbackBed::Tx(size_t index) const {
    const auto all = simulator_->Addresses(sim::DeviceKind::kTx);
    // An index past the last device yields a value-initialised address instead of reading beyond
    // the list.
    return index < all.size() ? all[index] : Ipv4{};
}

Ipv4 LoopbackBed::Rx(size_t index) const {
    const auto all = simulator_->Addresses(sim::DeviceKind::kRx);
    return index < all.size() ? all[index] : Ipv4{};
}

std::string LoopbackBed::Diagnostics() const {
    std::lock_guard lock(capture_->mutex);
    return capture_->text;
}

void LoopbackBed::ClearDiagnostics() {
    std::lock_guard lock(capture_->mutex);
    capture_->text.clear();
}

int LoopbackBed::CountDiagnostic(const std::string& text) const {
    // An empty string is found at every position and would move the search on by zero, so the loop
    // below would never end.
    if (text.empty()) {
        return 0;
    }
    std::lock_guard lock(capture_->mutex);
    int count = 0;
    // The search resumes after the whole match, so overlapping hits count once: "aa" in "aaaa"
    // gives 2.
    for (size_t at = capture_->text.find(text); at != std::string::npos;
         at = capture_->text.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

bool LoopbackBed::SendAsDevice(const Ipv4& from, const std::vector<uint8_t>& bytes) const {
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return false;
    }
    // Port 0 fixes only the source address; the link then sees the connection coming from that
    // device address.
    const sockaddr_in local = ToSockaddr(from, 0);
    const sockaddr_in remote = ToSockaddr(kHostAddress, link_->TcpPort());
    bool sent = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
                ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0;
    size_t done = 0;
    while (sent && done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the link into an error result instead of a SIGPIPE that would kill the test
        // process.
        const ssize_t n = ::send(fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        sent = n > 0;
        done += sent ? static_cast<size_t>(n) : 0;
    }
    return sent;
}

bool FinishesWithin(Link& link, const std::function<void()>& work,
                    std::chrono::milliseconds bound) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(bound) == std::future_status::ready) {
        return true;
    }
    // The stop request has to come before any return: the future of std::async blocks in its
    // destructor until the work ends.
    link.RequestStop();
    done.wait();
    return false;
}

std::vector<uint8_t> FrameBytes(int code, const std::vector<uint8_t>& payload) {
    CommandSet set;
    set.code = code;
    set.payload = payload;
    CommandStream stream;
    // A non-zero result from the encoder gives an empty vector, which no encoded frame can be
    // confused with.
    return EncodeCommand(set, stream) == 0 ? stream.bytes : std::vector<uint8_t>{};
}

std::vector<std::string> TcpRequests(const sim::Simulator& simulator) {
    std::vector<std::string> out;
    for (const auto& e : simulator.Log()) {
        if (e.proto != "tcp") {
            continue;
        }
        std::string hex;
        char byte[3];
        for (uint8_t b : e.payload) {
            // Two digits and the terminator fill the three-byte buffer. Code 255 with payload 0A
            // FF ends up as "255:0AFF".
            std::snprintf(byte, sizeof byte, "%02X", b);
            hex += byte;
        }
        out.push_back(std::to_string(e.code) + ":" + hex);
    }
    return out;
}

}  // namespace kora::test
