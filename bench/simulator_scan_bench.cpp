// How fast one simulator process answers a scan query from thousands of devices, and how
// long one command round trip takes, both on loopback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/Simulator.h"

namespace {

using kora::Ipv4;

// Adds the bytes in the half-open range from `from` up to `to`, modulo 256: 200 and 100 give 44.
// An empty range gives 0.
uint8_t Sum(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    uint8_t sum = 0;
    for (size_t i = from; i < to; ++i) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    return sum;
}

// "KORA_CMD", 127.0.0.1, reply port, then the frame of `code` with `payload`.
std::vector<uint8_t> Envelope(uint16_t replyPort, int code, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> e = {'K', 'O', 'R', 'A', '_', 'C', 'M', 'D', 127, 0, 0, 1};
    e.push_back(static_cast<uint8_t>(replyPort >> 8));
    e.push_back(static_cast<uint8_t>(replyPort));
    // The length field counts the payload and the checksum byte after it, so a one-byte payload is
    // announced as 2.
    const size_t length = payload.size() + 1;
    e.insert(e.end(), {0x74, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code),
                       static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    // The header checksum starts after the 0x74 at offset 14 and covers the two code bytes and two
    // length bytes. For code 31 with a one-byte payload it is 0 + 31 + 0 + 2 = 33. It has to be
    // taken before the payload is appended, as the offsets count from the envelope's start.
    e.push_back(Sum(e, 15, 19));
    e.insert(e.end(), payload.begin(), payload.end());
    e.push_back(Sum(payload, 0, payload.size()));
    return e;
}

sockaddr_in Loopback(uint8_t last, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // The address bytes are already in network order and are copied as they stand; only the port
    // needs htons.
    const uint8_t address[4] = {127, 0, 0, last};
    std::memcpy(&sa.sin_addr, address, 4);
    return sa;
}

int BoundSocket(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    // Asks for 4 MiB of receive queue, so a burst of replies from thousands of devices can wait
    // there until the loop reads it. The kernel may grant less.
    const int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // Port 0 lets the kernel choose a free port, which PortOf reads back after the bind.
    const sockaddr_in sa = Loopback(1, 0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return fd;
}

uint16_t PortOf(int fd) {
    sockaddr_in sa{};
    socklen_t size = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size);
    return ntohs(sa.sin_port);
}

std::unique_ptr<kora::sim::Simulator> StartSimulator(int devices) {
    kora::sim::SimOptions options;
    options.txCount = devices / 2;
    // The receivers take the remainder, so an odd count loses no device: 5 gives 2 and 3.
    options.rxCount = devices - devices / 2;
    // With both ports 0, callers must ask the started simulator for TcpPort() or UdpPort().
    options.tcpPort = 0;
    options.udpPort = 0;
    options.keepLog = false;
    auto sim = std::make_unique<kora::sim::Simulator>(options);
    std::string error;
    return sim->Start(&error) ? std::move(sim) : nullptr;
}

// One query to every device; the time until all replies are in (or 5 s passed).
void BM_ScanReplies(benchmark::State& state) {
    const int devices = static_cast<int>(state.range(0));
    auto sim = StartSimulator(devices);
    if (!sim) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    const int udp = BoundSocket(SOCK_DGRAM);
    // The query carries the port its replies go to, so the socket must be bound first.
    const std::vector<uint8_t> query = Envelope(PortOf(udp), 254, std::vector<uint8_t>(10, 0));
    const sockaddr_in to = Loopback(1, sim->UdpPort());
    uint8_t buffer[1500];
    int64_t received = 0;
    for (auto _ : state) {
        ::sendto(udp, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
        int got = 0;
        pollfd p{udp, POLLIN, 0};
        // The 5000 ms limit applies to each wait for a datagram and starts afresh after every
        // reply.
        while (got < devices && ::poll(&p, 1, 5000) == 1) {
            if (::recv(udp, buffer, sizeof buffer, 0) > 0) {
                ++got;
            }
        }
        received += got;
        if (got < devices) {
            state.SkipWithError("replies went missing");
            // SkipWithError does not leave a range-for loop by itself, so the break is needed.
            break;
        }
    }
    state.counters["replies/s"] =
        benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
    ::close(udp);
}
// Wall time is reported because the thread mostly sleeps in poll, which its CPU time would not
// show.
BENCHMARK(BM_ScanReplies)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One command (read the name) and its reply connection, end to end.
void BM_CommandRoundTrip(benchmark::State& state) {
    auto sim = StartSimulator(2);
    if (!sim) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    const int listener = BoundSocket(SOCK_STREAM);
    ::listen(listener, 8);
    // The listener is already listening before its port goes into a request, so a reply connection
    // can queue until it is accepted.
    const std::vector<uint8_t> request = Envelope(PortOf(listener), 31, {0});
    const sockaddr_in device = Loopback(2, sim->TcpPort());
    uint8_t buffer[1500];
    for (auto _ : state) {
        // Each command gets a new connection, closed once sent; the reply comes back on a separate
        // one through the listener.
        const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(out, reinterpret_cast<const sockaddr*>(&device), sizeof device);
        ::send(out, request.data(), request.size(), MSG_NOSIGNAL);
        ::close(out);
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) {
            state.SkipWithError("no reply");
            break;
        }
        const int in = ::accept(listener, nullptr, nullptr);
        // Reads until the peer closes or an error occurs, so the measured time includes the end of
        // the reply connection.
        while (::recv(in, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(in);
    }
    ::close(listener);
}
BENCHMARK(BM_CommandRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
