/*
 * Plays the device's side of a link over real IPv4 sockets. Each socket is first bound to the
 * caller's address with a kernel-chosen port, so the peer sees the traffic come from that address.
 * Receive takes in one envelope, ConnectFrom and the send functions produce traffic, and HeldPort
 * just occupies a port. Failures come back as an invalid descriptor, an empty optional, false or
 * port 0, never as an exception thrown here.
 */
#include "tests/support/link_loopback.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kora::test {

namespace {

using Steady = std::chrono::steady_clock;

int MillisLeft(Steady::time_point deadline) {
    // Clamped at 0 because a negative timeout makes poll wait without end.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool WaitReadable(int fd, Steady::time_point deadline) {
    for (;;) {
        pollfd one{fd, POLLIN, 0};
        const int ready = ::poll(&one, 1, MillisLeft(deadline));
        // After a signal the time left is computed anew, so interruptions do not stretch the wait.
        // Once the deadline has passed, poll still runs with 0 and reports data that is already
        // there.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0;
    }
}

// Binding to port 0 lets the kernel choose; the choice is read back into `port`, which stays
// untouched on failure.
UniqueFd BoundSocket(int type, const Ipv4& address, uint16_t& port) {
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    const sockaddr_in at = ToSockaddr(address, 0);
    sockaddr_in bound{};
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        !linkio::LocalAddress(fd.get(), bound)) {
        return {};
    }
    port = ntohs(bound.sin_port);
    return fd;
}

}  // namespace

LoopbackDevice::LoopbackDevice(int tcpSide, const Ipv4& address) : tcpSide_(tcpSide) {
    socket_ = BoundSocket(tcpSide ? SOCK_STREAM : SOCK_DGRAM, address, port_);
    if (tcpSide && socket_.valid() && ::listen(socket_.get(), 16) != 0) {
        socket_.Reset();
        port_ = 0;
    }
}

std::optional<Delivery> LoopbackDevice::Receive(std::chrono::milliseconds wait) {
    const auto deadline = Steady::now() + wait;
    if (!socket_.valid() || !WaitReadable(socket_.get(), deadline)) {
        return std::nullopt;
    }
    sockaddr_in from{};
    socklen_t length = sizeof from;
    Delivery delivery;
    if (!tcpSide_) {
        // Larger than any UDP payload over IPv4, so no datagram is cut short.
        delivery.bytes.resize(65536);
        const ssize_t got = ::recvfrom(socket_.get(), delivery.bytes.data(), delivery.bytes.size(),
                                       0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0) {
            return std::nullopt;
        }
        delivery.bytes.resize(static_cast<size_t>(got));
        delivery.from = ToIpv4(from);
        return delivery;
    }
    UniqueFd connection(
        ::accept4(socket_.get(), reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC));
    if (!connection.valid()) {
        return std::nullopt;
    }
    delivery.from = ToIpv4(from);
    uint8_t chunk[4096];
    // The deadline set on entry covers both the accept and all reads. If the sender keeps the
    // connection open, reading stops there and what has arrived is returned, possibly nothing.
    while (WaitReadable(connection.get(), deadline)) {
        const ssize_t got = ::recv(connection.get(), chunk, sizeof chunk, 0);
        if (got <= 0) {
            break;
        }
        delivery.bytes.insert(delivery.bytes.end(), chunk, chunk + got);
    }
    return delivery;
}

UniqueFd ConnectFrom(const Ipv4& from, const Ipv4& to, uint16_t port,
                     std::chrono::milliseconds wait) {
    uint16_t ownPort = 0;
    UniqueFd fd = BoundSocket(SOCK_STREAM, from, ownPort);
    // Non-blocking, so that connect returns at once and the poll below bounds the wait.
    if (!fd.valid() || !linkio::SetBlocking(fd.get(), false)) {
        return {};
    }
    const sockaddr_in target = ToSockaddr(to, port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 &&
        errno != EINPROGRESS) {
        return {};
    }
    pollfd one{fd.get(), POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // A socket turns writable when a connect fails as well as when it succeeds; only SO_ERROR
    // tells the two apart.
    if (::poll(&one, 1, static_cast<int>(wait.count())) != 1 ||
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0 ||
        !linkio::SetBlocking(fd.get(), true)) {
        return {};
    }
    return fd;
}

bool SendBytes(int fd, const Bytes& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool SendDatagram(const Ipv4& from, const Ipv4& to, uint16_t port, const Bytes& bytes) {
    uint16_t ownPort = 0;
    UniqueFd fd = BoundSocket(SOCK_DGRAM, from, ownPort);
    const sockaddr_in target = ToSockaddr(to, port);
    return fd.valid() && ::sendto(fd.get(), bytes.data(), bytes.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&target),
                                  sizeof target) == static_cast<ssize_t>(bytes.size());
}

HeldPort::HeldPort(int type, const Ipv4& address, int backlog) {
    socket_ = BoundSocket(type, address, port_);
    // The default backlog of -1 skips listen, leaving the port bound only. A failed listen clears
    // the port too, which is what ok() checks.
    if (backlog >= 0 && socket_.valid() && ::listen(socket_.get(), backlog) != 0) {
        socket_.Reset();
        port_ = 0;
    }
}

}  // namespace kora::test
