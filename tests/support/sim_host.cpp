/*
 * Plays the host side against a simulator, with frames and envelopes built and parsed by hand.
 * Commands leave over a new TCP connection each, queries as UDP datagrams, and both carry the
 * address and port of this host's own sockets. Replies therefore come back to the TCP listener or
 * the UDP socket, where the accept and receive methods collect them. Since the kernel queues
 * whatever arrives early, a test can send first and receive afterwards on a single thread.
 */
#include "tests/support/sim_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kora::test {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Asks the socket which port the kernel picked for a bind to port 0. The zeroed address makes a
// failed lookup return 0.
uint16_t BoundPort(int fd) {
    sockaddr_in sa{};
    socklen_t size = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size);
    return ntohs(sa.sin_port);
}

bool Readable(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    // A negative timeout would make poll wait without limit, so it is raised to 0. A timeout and a
    // poll error both count as not readable.
    return ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, wait.count()))) == 1;
}

// Negative once the deadline has passed; Readable treats that as a check without waiting.
std::chrono::milliseconds Left(SteadyClock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
}

// The checksum is the byte sum modulo 256, and 0 for an empty range.
uint8_t Sum(const uint8_t* bytes, size_t count) {
    uint8_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    return sum;
}

}  // namespace

std::optional<RawFrame> ReadRawFrame(const Bytes& bytes) {
    // Seven bytes are the smallest frame: six of header and the checksum of an empty payload.
    if (bytes.size() < 7 || bytes[0] != 0x74) {
        return std::nullopt;
    }
    const size_t length = static_cast<size_t>(bytes[3]) << 8 | bytes[4];
    // The length counts payload plus checksum, so 0 is impossible, and the whole frame takes 6 +
    // length bytes.
    if (length == 0 || bytes.size() < 6 + length) {
        return std::nullopt;
    }
    RawFrame frame;
    // Traced with 74 00 FE 00 03 01 01 02 03: code 254, length 3, header sum FE + 03 = 01, payload
    // 01 02, payload sum 03 at index 8, size 9. Bytes after the frame are left alone, and size
    // tells the caller where they begin.
    frame.code = bytes[1] << 8 | bytes[2];
    frame.headerSumOk = Sum(&bytes[1], 4) == bytes[5];
    frame.payload.assign(bytes.begin() + 6, bytes.begin() + 5 + static_cast<long>(length));
    frame.payloadSumOk = Sum(frame.payload.data(), frame.payload.size()) == bytes[5 + length];
    frame.size = 6 + length;
    return frame;
}

// Writes the layout that ReadRawFrame reads. The length field has 16 bits and includes the
// checksum, so the payload may have at most 65534 bytes.
Bytes MakeFrame(int code, const Bytes& payload) {
    const size_t length = payload.size() + 1;
    Bytes frame = {0x74, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code),
                   static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    frame.push_back(Sum(&frame[1], 4));
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(Sum(payload.data(), payload.size()));
    return frame;
}

// The header takes 14 bytes: the tag, the reply address, then the reply port with its high byte
// first. The frame follows unchanged.
Bytes MakeEnvelope(const Ipv4& host, uint16_t port, const Bytes& frame) {
    Bytes envelope = {'K', 'O', 'R', 'A', '_', 'C', 'M', 'D'};
    envelope.reserve(14 + frame.size());
    envelope.insert(envelope.end(), host.begin(), host.end());
    envelope.push_back(static_cast<uint8_t>(port >> 8));
    envelope.push_back(static_cast<uint8_t>(port));
    envelope.insert(envelope.end(), frame.begin(), frame.end());
    return envelope;
}

SimHost::SimHost(Ipv4 address) : address_(address) {
    const sockaddr_in sa = ToSockaddr(address, 0);
    tcp_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A socket that cannot be bound or listened on is closed again, so the failure shows in ok()
    // rather than as an exception.
    if (tcp_.valid() &&
        (::bind(tcp_.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
         ::listen(tcp_.get(), 64) != 0)) {
        tcp_.Reset();
    }
    udp_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (udp_.valid()) {
        // Room for a burst of scan replies from many devices.
        const int buffer = 4 << 20;
        ::setsockopt(udp_.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        if (::bind(udp_.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
            udp_.Reset();
        }
    }
    tcpPort_ = tcp_.valid() ? BoundPort(tcp_.get()) : 0;
    udpPort_ = udp_.valid() ? BoundPort(udp_.get()) : 0;
}

bool SimHost::SendCommand(const Ipv4& device, uint16_t port, int code, const Bytes& payload) {
    // Naming tcpPort_ in the envelope is what directs the device's answer to AcceptConnection.
    return SendTcpBytes(device, port, MakeEnvelope(address_, tcpPort_, MakeFrame(code, payload)));
}

bool SimHost::SendTcpBytes(const Ipv4& device, uint16_t port, const Bytes& bytes) {
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return false;
    }
    const sockaddr_in sa = ToSockaddr(device, port);
    bool ok = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    size_t sent = 0;
    // send may accept only part of the bytes, so it repeats until all are taken or one call fails.
    // An empty input succeeds once the connection stands.
    while (ok && sent < bytes.size()) {
        const ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        ok = n > 0;
        sent += ok ? static_cast<size_t>(n) : 0;
    }
    return ok;
}

bool SimHost::SendQuery(const Ipv4& destination, uint16_t port, uint8_t filterByKind,
                        uint8_t kind) {
    // Only the first two of the ten bytes carry values here; the rest stay zero. The envelope
    // names udpPort_, so the replies reach ReceiveDatagram.
    Bytes query(10, 0);
    query[0] = filterByKind;
    query[1] = kind;
    return SendUdpBytes(destination, port, MakeEnvelope(address_, udpPort_, MakeFrame(254, query)));
}

bool SimHost::SendUdpBytes(const Ipv4& destination, uint16_t port, const Bytes& bytes) {
    const sockaddr_in sa = ToSockaddr(destination, port);
    // Success means that the kernel took the whole datagram, not that anyone received it.
    return ::sendto(udp_.get(), bytes.data(), bytes.size(), 0,
                    reinterpret_cast<const sockaddr*>(&sa),
                    sizeof sa) == static_cast<ssize_t>(bytes.size());
}

std::optional<Incoming> SimHost::AcceptConnection(std::chrono::milliseconds wait) {
    if (!Readable(tcp_.get(), wait)) {
        return std::nullopt;
    }
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const UniqueFd connection(
        ::accept4(tcp_.get(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC));
    const int fd = connection.get();
    if (fd < 0) {
        return std::nullopt;
    }
    Incoming incoming;
    incoming.peer = ToIpv4(peer);
    // One deadline covers the whole connection, so a peer that keeps sending small pieces cannot
    // extend the read.
    const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
    uint8_t buffer[2048];
    while (Readable(fd, Left(deadline))) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // 0 means the peer closed and -1 an error; either way the bytes received so far are
        // returned.
        if (n <= 0) {
            break;
        }
        // Keeps the boundaries of the receive calls, which the joined bytes lose. TCP may merge or
        // split what the device sent, so they need not match its writes.
        incoming.chunks.emplace_back(buffer, buffer + n);
        incoming.bytes.insert(incoming.bytes.end(), buffer, buffer + n);
    }
    return incoming;
}

std::optional<Incoming> SimHost::ReceiveDatagram(std::chrono::milliseconds wait) {
    if (!Readable(udp_.get(), wait)) {
        return std::nullopt;
    }
    uint8_t buffer[9000];
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const ssize_t n =
        ::recvfrom(udp_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &size);
    // Only a negative result is a failure; an empty datagram is valid and returned with no bytes.
    if (n < 0) {
        return std::nullopt;
    }
    Incoming incoming;
    incoming.peer = ToIpv4(peer);
    incoming.bytes.assign(buffer, buffer + n);
    return incoming;
}

std::vector<Incoming> SimHost::ReceiveDatagrams(std::chrono::milliseconds quiet) {
    std::vector<Incoming> all;
    // The wait starts afresh after each datagram, so the call ends one quiet period after the last
    // one.
    while (auto datagram = ReceiveDatagram(quiet)) {
        all.push_back(std::move(*datagram));
    }
    return all;
}

std::optional<RawFrame> SimHost::Request(const Ipv4& device, uint16_t port, int code,
                                         const Bytes& payload, std::chrono::milliseconds wait) {
    // Nothing comes back when sending fails, no device connects in time, or the reply does not
    // start with a complete frame. Wrong checksums do not count as failure; the caller has to look
    // at the two flags.
    if (!SendCommand(device, port, code, payload)) {
        return std::nullopt;
    }
    const auto reply = AcceptConnection(wait);
    return reply ? ReadRawFrame(reply->bytes) : std::nullopt;
}

}  // namespace kora::test
