// One good exchange (command 19 to a simulated transmitter on loopback) against a floor measured
// in the same run: the bare socket work an exchange cannot avoid, done by a program that does
// nothing else (connect, send the 22-byte request, accept and receive it; connect back, send
// the 10-byte reply, accept and receive it). The ratio says what the link, the parser, the
// exchange and the simulator's threads add on top.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>

#include "link/Exchange.h"
#include "link/Link.h"
#include "sim/Simulator.h"

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kFloorRounds = 300;

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int Listener() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 16);
    return fd;
}

uint16_t PortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// One connection carrying `count` bytes from a new socket to `port`, taken at `listener`.
bool Deliver(int listener, uint16_t port, const uint8_t* bytes, size_t count) {
    const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = Loopback(port);
    bool ok = ::connect(out, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
              ::send(out, bytes, count, MSG_NOSIGNAL) == static_cast<ssize_t>(count);
    ::close(out);
    const int in = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::array<uint8_t, 1500> buffer{};
    ok = ok && in >= 0 && ::recv(in, buffer.data(), buffer.size(), 0) > 0;
    if (in >= 0) {
        ::close(in);
    }
    return ok;
}

// The floor: both connections of one exchange, nothing else.
class Floor {
public:
    Floor() : device_(Listener()), host_(Listener()) {}
    ~Floor() {
        ::close(device_);
        ::close(host_);
    }
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;

    bool Round() {
        return Deliver(device_, devicePort_, kRequest.data(), kRequest.size()) &&
               Deliver(host_, hostPort_, kReply.data(), kReply.size());
    }

    // Seconds per round, over `rounds` rounds.
    double Measure(int rounds) {
        const auto start = Steady::now();
        for (int i = 0; i < rounds; ++i) {
            Round();
        }
        const std::chrono::duration<double> spent = Steady::now() - start;
        return spent.count() / rounds;
    }

private:
    // The envelope of command 19 from 127.0.0.1, and reply 20 with 00 01 02.
    static constexpr std::array<uint8_t, 22> kRequest{'K', 'O', 'R', 'A', '_',  'C',  'M',  'D',
                                                      127, 0,   0,   1,   0x23, 0x29, 0x74, 0,
                                                      19,  0,   2,   21,  0,    0};
    static constexpr std::array<uint8_t, 10> kReply{0x74, 0, 20, 0, 4, 24, 0, 1, 2, 3};

    int device_;
    int host_;
    uint16_t devicePort_ = PortOf(device_);
    uint16_t hostPort_ = PortOf(host_);
};

void BM_ExchangeFloor(benchmark::State& state) {
    Floor floor;
    int failures = 0;
    for (auto _ : state) {
        failures += floor.Round() ? 0 : 1;
    }
    state.counters["failures"] = failures;
}
BENCHMARK(BM_ExchangeFloor)->Unit(benchmark::kMicrosecond);

void BM_Exchange(benchmark::State& state) {
    kora::sim::SimOptions options;
    options.txCount = 1;
    options.rxCount = 0;
    options.tcpPort = 0;
    options.udpPort = 0;
    options.keepLog = false;
    kora::sim::Simulator simulator(options);
    std::string error;
    if (!simulator.Start(&error)) {
        state.SkipWithError(("simulator: " + error).c_str());
        return;
    }
    kora::LinkEndpoints endpoints;
    endpoints.hostTcpPort = 0;
    endpoints.hostUdpPort = 0;
    endpoints.deviceTcpPort = simulator.TcpPort();
    endpoints.deviceUdpPort = simulator.UdpPort();
    endpoints.bindAddress = {127, 0, 0, 1};
    endpoints.fixedSystemIp = endpoints.bindAddress;
    kora::Link link(endpoints, kora::NullSink());
    link.NetworkInit();
    link.InitFrameParsers(kora::kDefaultStaleLimit);
    const kora::Ipv4 device = options.firstAddress;

    const double floor = Floor().Measure(kFloorRounds);
    int failures = 0;
    const auto start = Steady::now();
    for (auto _ : state) {
        kora::CommandSet request;
        request.code = 19;
        request.payload = {0};
        kora::CommandSet reply;
        failures += kora::ExchangeCommand(link, device, request, reply, 20) != 0;
        benchmark::DoNotOptimize(reply.payload.data());
    }
    const std::chrono::duration<double> spent = Steady::now() - start;
    const double each = spent.count() / static_cast<double>(state.iterations());
    state.counters["exchange_us"] = each * 1e6;
    state.counters["floor_us"] = floor * 1e6;
    state.counters["ratio"] = each / floor;
    state.counters["failures"] = failures;
    link.NetworkClose();
    simulator.Stop();
}
BENCHMARK(BM_Exchange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
