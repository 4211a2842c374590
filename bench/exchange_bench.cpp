// One good exchange (command 19, reply 20) against a floor measured in the same run, with the
// device in a process of its own as a real device is:
//
// - the bare device: a forked child with no simulator and no link. It accepts a request
//   connection, reads the envelope, connects back to the reply address and port the envelope
//   names and sends a fixed good reply frame. Nothing else.
// - the floor: a bare host in this process that connects to the device, sends the envelope,
//   accepts the reply connection and reads it until the frame is complete.
// - the exchange: ExchangeCommand through a real Link against the same bare device.
//
// Floor and exchange take turns in blocks, so a busy machine disturbs both alike; the figures
// are medians over the blocks. `ratio` is what the link costs on top of the socket work an
// exchange cannot avoid; `cpu_ratio` is the same for the CPU time of this process (both hosts
// live here, the device does not). BM_ExchangeSimulator runs the exchange against the
// in-process simulator instead, against the same floor: what the simulator's threads add.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "link/Exchange.h"
#include "link/FrameCodec.h"
#include "link/Link.h"
#include "link/LinkIo.h"
#include "sim/Simulator.h"

namespace kora {
namespace {

using Steady = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr Ipv4 kHostIp{127, 0, 0, 1};
constexpr Ipv4 kDeviceIp{127, 0, 0, 2};
// Rounds of each kind per block; the medians are taken over blocks.
constexpr int kBlockRounds = 20;
constexpr int kBlocks = 40;
// The bare device gives up on a silent host after this long, and exits after this long
// without a request, so it never outlives a benchmark that lost track of it.
constexpr int kDeviceReadWaitMs = 2000;
constexpr int kDeviceIdleMs = 10000;
constexpr int kHostWaitMs = 2000;

// The request frame: command 19 with payload 00. The reply: command 20 with 00 01 02.
constexpr std::array<uint8_t, 8> kRequestFrame{0x74, 0, 19, 0, 2, 21, 0, 0};
constexpr std::array<uint8_t, 10> kReplyFrame{0x74, 0, 20, 0, 4, 24, 0, 1, 2, 3};

sockaddr_in At(const Ipv4& ip, uint16_t port) {
    return ToSockaddr(ip, port);
}

// A TCP socket bound to `from` with the port chosen at connect, as the link's sends are, so
// the closed connections' TIME_WAIT does not use up the ports.
int SocketFrom(const Ipv4& from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const sockaddr_in local = At(from, 0);
    if (fd >= 0 && (::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0 ||
                    ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        const ssize_t n = ::send(fd, bytes, count, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Connects from `from` to `to`, sends `bytes`, closes.
bool Deliver(const Ipv4& from, const sockaddr_in& to, const uint8_t* bytes, size_t count) {
    const int fd = SocketFrom(from);
    const bool ok = fd >= 0 &&
                    ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                    SendAll(fd, bytes, count);
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

int Listen(const Ipv4& ip) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = At(ip, 0);
    if (fd >= 0 && (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                    ::listen(fd, kListenBacklog) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t PortOf(int fd) {
    sockaddr_in address{};
    return linkio::LocalAddress(fd, address) ? ntohs(address.sin_port) : 0;
}

// ---- the bare device, in a child process

// Reads one envelope (header and whole frame) from `in`; false when it did not come.
bool ReadEnvelope(int in, uint8_t* bytes, size_t size, size_t& got) {
    got = 0;
    size_t want = kEnvelopeHeaderSize + kFrameHeaderSize;
    while (got < want) {
        const ssize_t n = ::recv(in, bytes + got, size - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
        if (got >= kEnvelopeHeaderSize + kFrameHeaderSize) {
            const uint8_t* frame = bytes + kEnvelopeHeaderSize;
            want = kEnvelopeHeaderSize + kFrameHeaderSize + (size_t{frame[3]} << 8 | frame[4]);
            if (want > size) {
                return false;
            }
        }
    }
    return true;
}

// The child's whole life: one request, one reply, until the parent goes or stays silent.
// Only system calls here: the parent may have had threads when it forked.
[[noreturn]] void ServeAsDevice(int listener, pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::_exit(0);  // the parent went before the signal was armed
    }
    const timeval readWait{kDeviceReadWaitMs / 1000, 0};
    uint8_t envelope[kEnvelopeSize];
    for (;;) {
        pollfd waiting{listener, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, kDeviceIdleMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            ::_exit(0);
        }
        const int in = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (in < 0) {
            continue;
        }
        ::setsockopt(in, SOL_SOCKET, SO_RCVTIMEO, &readWait, sizeof readWait);
        size_t got = 0;
        const bool whole = ReadEnvelope(in, envelope, sizeof envelope, got);
        ::close(in);
        if (!whole) {
            continue;
        }
        Ipv4 host{};
        std::memcpy(host.data(), envelope + 8, 4);
        const auto port = static_cast<uint16_t>(envelope[12] << 8 | envelope[13]);
        Deliver(kDeviceIp, At(host, port), kReplyFrame.data(), kReplyFrame.size());
    }
}

// The child process serving as the device on kDeviceIp; killed and reaped when this goes.
class BareDevice {
public:
    BareDevice() {
        const int listener = Listen(kDeviceIp);
        port_ = PortOf(listener);
        if (listener < 0 || port_ == 0) {
            return;
        }
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ServeAsDevice(listener, parent);
        }
        ::close(listener);  // the child holds it now; connects queue there before it accepts
    }
    ~BareDevice() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    BareDevice(const BareDevice&) = delete;
    BareDevice& operator=(const BareDevice&) = delete;

    bool Running() const { return pid_ > 0 && port_ != 0; }
    uint16_t Port() const { return port_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// ---- the floor: the bare host

class BareHost {
public:
    explicit BareHost(uint16_t devicePort) : listener_(Listen(kHostIp)), device_(devicePort) {
        const uint16_t port = PortOf(listener_.get());
        std::memcpy(envelope_.data(), "KORA_CMD", 8);
        std::copy(kHostIp.begin(), kHostIp.end(), envelope_.begin() + 8);
        envelope_[12] = static_cast<uint8_t>(port >> 8);
        envelope_[13] = static_cast<uint8_t>(port);
        std::copy(kRequestFrame.begin(), kRequestFrame.end(),
                  envelope_.begin() + kEnvelopeHeaderSize);
    }

    bool Ready() const { return listener_.valid(); }

    // One exchange: the request connection out, the reply connection in, read to the frame's
    // end. True for the expected reply.
    bool Round() {
        if (!Deliver(kHostIp, At(kDeviceIp, device_), envelope_.data(), envelope_.size())) {
            return false;
        }
        pollfd waiting{listener_.get(), POLLIN, 0};
        if (::poll(&waiting, 1, kHostWaitMs) != 1) {
            return false;
        }
        linkio::UniqueFd in(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::array<uint8_t, kReceiveBufferSize> reply{};
        int n = 0;
        while (in.valid() && CompleteFrameSize(reply.data(), n) == 0 && n < kReceiveBufferSize) {
            const ssize_t got = ::recv(in.get(), reply.data() + n, reply.size() - n, 0);
            if (got <= 0) {
                break;
            }
            n += static_cast<int>(got);
        }
        return n == static_cast<int>(kReplyFrame.size()) &&
               std::equal(kReplyFrame.begin(), kReplyFrame.end(), reply.begin());
    }

private:
    linkio::UniqueFd listener_;
    uint16_t device_;
    std::array<uint8_t, kEnvelopeHeaderSize + kRequestFrame.size()> envelope_{};
};

// ---- the link

LinkEndpoints EndpointsFor(uint16_t deviceTcpPort) {
    LinkEndpoints endpoints;
    endpoints.hostTcpPort = 0;
    endpoints.hostUdpPort = 0;
    endpoints.deviceTcpPort = deviceTcpPort;
    endpoints.deviceUdpPort = 9;  // never used: no scan here
    endpoints.bindAddress = kHostIp;
    endpoints.fixedSystemIp = kHostIp;
    return endpoints;
}

bool LinkRound(Link& link, const Ipv4& device) {
    CommandSet request;
    request.code = 19;
    request.payload = {0};
    CommandSet reply;
    const bool ok = ExchangeCommand(link, device, request, reply, 20) == 0;
    benchmark::DoNotOptimize(reply.payload.data());
    return ok && reply.payload == std::vector<uint8_t>{0, 1, 2};
}

double ProcessCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Per-round wall and CPU time of each block of one kind.
struct Samples {
    std::vector<double> wall;
    std::vector<double> cpu;
    int failures = 0;

    template <typename F>
    double Block(F&& round) {
        const auto start = Steady::now();
        const double cpuStart = ProcessCpuSeconds();
        for (int i = 0; i < kBlockRounds; ++i) {
            failures += round() ? 0 : 1;
        }
        const double w = Seconds(Steady::now() - start).count() / kBlockRounds;
        cpu.push_back((ProcessCpuSeconds() - cpuStart) / kBlockRounds);
        wall.push_back(w);
        return w;
    }
};

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Takes turns between the floor and `round` (which goes first alternates), one block of each
// per iteration; the iteration's time is the block of `round`.
template <typename F>
void Compare(benchmark::State& state, BareHost& floorHost, F&& round) {
    Samples floor;
    Samples measured;
    // One untimed round of each: first connections, the link's first turn.
    floorHost.Round();
    round();
    bool floorFirst = true;
    for (auto _ : state) {
        if (floorFirst) {
            floor.Block([&] { return floorHost.Round(); });
        }
        state.SetIterationTime(measured.Block(round));
        if (!floorFirst) {
            floor.Block([&] { return floorHost.Round(); });
        }
        floorFirst = !floorFirst;
    }
    const double floorWall = Median(floor.wall);
    const double floorCpu = Median(floor.cpu);
    state.counters["floor_us"] = floorWall * 1e6;
    state.counters["exchange_us"] = Median(measured.wall) * 1e6;
    state.counters["ratio"] = floorWall > 0 ? Median(measured.wall) / floorWall : 0;
    state.counters["floor_cpu_us"] = floorCpu * 1e6;
    state.counters["exchange_cpu_us"] = Median(measured.cpu) * 1e6;
    state.counters["cpu_ratio"] = floorCpu > 0 ? Median(measured.cpu) / floorCpu : 0;
    state.counters["failures"] = floor.failures + measured.failures;
    if (floor.failures + measured.failures > 0) {
        state.SkipWithError("exchanges failed");
    }
}

void BM_Exchange(benchmark::State& state) {
    BareDevice device;
    if (!device.Running()) {
        state.SkipWithError("the bare device did not start");
        return;
    }
    BareHost floorHost(device.Port());
    Link link(EndpointsFor(device.Port()), NullSink());
    link.NetworkInit();
    link.InitFrameParsers(kDefaultStaleLimit);
    if (!floorHost.Ready() || link.TcpPort() == 0) {
        state.SkipWithError("a host listener did not open");
        return;
    }
    Compare(state, floorHost, [&] { return LinkRound(link, kDeviceIp); });
    link.NetworkClose();
}
BENCHMARK(BM_Exchange)->Iterations(kBlocks)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ExchangeSimulator(benchmark::State& state) {
    BareDevice device;
    if (!device.Running()) {
        state.SkipWithError("the bare device did not start");
        return;
    }
    BareHost floorHost(device.Port());
    sim::SimOptions options;
    options.txCount = 1;
    options.rxCount = 0;
    options.firstAddress = {127, 0, 0, 3};
    options.tcpPort = 0;
    options.udpPort = 0;
    options.keepLog = false;
    sim::Simulator simulator(options);
    std::string error;
    if (!simulator.Start(&error)) {
        state.SkipWithError(("simulator: " + error).c_str());
        return;
    }
    Link link(EndpointsFor(simulator.TcpPort()), NullSink());
    link.NetworkInit();
    link.InitFrameParsers(kDefaultStaleLimit);
    if (!floorHost.Ready() || link.TcpPort() == 0) {
        state.SkipWithError("a host listener did not open");
        return;
    }
    Compare(state, floorHost, [&] {
        CommandSet request;
        request.code = 19;
        request.payload = {0};
        CommandSet reply;
        return ExchangeCommand(link, options.firstAddress, request, reply, 20) == 0;
    });
    link.NetworkClose();
    simulator.Stop();
}
BENCHMARK(BM_ExchangeSimulator)
    ->Iterations(kBlocks)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kora

BENCHMARK_MAIN();
