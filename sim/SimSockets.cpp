/*
 * Opens, connects, writes and reads the simulator's IPv4 sockets without blocking in the calls
 * themselves. Sockets are created non-blocking; when an operation can't go on, the sending side
 * waits in the local WaitFor, which polls the socket together with stopFd until a fixed deadline.
 * Each sending call computes its deadline once at the start, so partial writes and retries share
 * one time budget. Datagrams carry their local address in IP_PKTINFO control data, which lets one
 * UDP socket serve many device addresses.
 */
#include "sim/SimSockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kora::sim::internal {

namespace {

using SteadyClock = std::chrono::steady_clock;

// An IPv4 packet is at most 65535 bytes with its headers, so a datagram always fits the receive
// buffer.
constexpr size_t kMaxDatagram = 65536;

std::string SystemError(const char* what) {
    return std::string(what) + ": " + strerror(errno);
}

// `forConnect`: the socket connects out from `address`; its port is chosen at connect, where
// the kernel need not skip every port a closed connection still holds.
Fd OpenSocket(int type, const Ipv4& address, uint16_t port, std::string* error,
              bool forConnect = false) {
    Fd fd(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        *error = SystemError("socket");
        return fd;
    }
    // The options have to be set before bind, because address reuse and the late port choice both
    // affect how bind treats the port.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (forConnect) {
        ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        // Each write goes out as its own segment, so a reply written in pieces arrives so.
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    const sockaddr_in sa = ToSockaddr(address, port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        *error = SystemError(type == SOCK_STREAM ? "bind TCP" : "bind UDP");
        // The message is built first, since closing the descriptor could overwrite errno.
        fd.Reset();
    }
    return fd;
}

// Waits for `events` on fd until `deadline`; false on time-out, stop or error.
bool WaitFor(int fd, short events, SteadyClock::time_point deadline, int stopFd) {
    for (;;) {
        // Recomputed on each round, so a wait interrupted by a signal resumes with the time that
        // is left and not with the full bound.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() < 0) {
            return false;
        }
        pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        // The cast drops fractions of a millisecond; adding 1 rounds up, so poll doesn't return
        // early and spin just before the deadline. A negative stopFd leaves the second slot out.
        const int count = ::poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A stop wins even when the socket is ready at the same moment.
        if (count <= 0 || (stopFd >= 0 && fds[1].revents != 0)) {
            return false;
        }
        // Errors and hang-ups count as ready; the caller's next call on the socket then finds the
        // actual error.
        return (fds[0].revents & (events | POLLERR | POLLHUP)) != 0;
    }
}

}  // namespace

Fd OpenTcpListener(const Ipv4& address, uint16_t port, std::string* error) {
    Fd fd = OpenSocket(SOCK_STREAM, address, port, error);
    if (fd.valid() && ::listen(fd.get(), SOMAXCONN) != 0) {
        *error = SystemError("listen");
        fd.Reset();
    }
    return fd;
}

Fd OpenUdpSocket(const Ipv4& address, uint16_t port, std::string* error) {
    Fd fd = OpenSocket(SOCK_DGRAM, address, port, error);
    if (fd.valid()) {
        // IP_PKTINFO makes the kernel attach the destination address that ReceiveDatagram reads.
        // SO_BROADCAST is required before the socket may send to a broadcast address.
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        // 4 << 20 asks for 4 MiB, so that large batches seldom fill the buffer. Linux may grant
        // less, and the result isn't checked; SendDatagrams waits when space runs out.
        const int buffer = 4 << 20;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    }
    return fd;
}

// Tells which port the kernel chose after opening with port 0. Returns 0 on failure.
uint16_t LocalPort(int fd) {
    sockaddr_in sa{};
    socklen_t size = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size) != 0) {
        return 0;
    }
    return ntohs(sa.sin_port);
}

// On an accepted connection this is the address the peer connected to, even if the listener is
// bound to the wildcard address. On failure the output is left untouched.
bool LocalAddress(int fd, Ipv4* address) {
    sockaddr_in sa{};
    socklen_t size = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size) != 0 ||
        sa.sin_family != AF_INET) {
        return false;
    }
    std::memcpy(address->data(), &sa.sin_addr, 4);
    return true;
}

Fd ConnectFrom(const Ipv4& source, const Ipv4& destination, uint16_t port,
               std::chrono::nanoseconds bound, int stopFd) {
    const auto deadline = SteadyClock::now() + bound;
    std::string ignored;
    Fd fd = OpenSocket(SOCK_STREAM, source, 0, &ignored, /*forConnect=*/true);
    if (!fd.valid()) {
        return fd;
    }
    const sockaddr_in sa = ToSockaddr(destination, port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
        return fd;
    }
    // A non-blocking connect normally reports EINPROGRESS and finishes in the background; the
    // socket turns writable once the attempt is over.
    if (errno != EINPROGRESS || !WaitFor(fd.get(), POLLOUT, deadline, stopFd)) {
        return Fd();
    }
    // Writable means only that the attempt ended. SO_ERROR tells whether it succeeded, for example
    // with ECONNREFUSED for a refused one.
    int socketError = 0;
    socklen_t size = sizeof socketError;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &socketError, &size) != 0 ||
        socketError != 0) {
        return Fd();
    }
    return fd;
}

// A false result may leave part of the bytes sent. The deadline is checked only when the send
// buffer is full, and an empty vector succeeds without a call.
bool WriteAll(int fd, const std::vector<uint8_t>& bytes, std::chrono::nanoseconds bound,
              int stopFd) {
    const auto deadline = SteadyClock::now() + bound;
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // would end the process by default.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (!WaitFor(fd, POLLOUT, deadline, stopFd)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

size_t SendDatagrams(int udpFd, const std::vector<Datagram>& datagrams,
                     std::chrono::nanoseconds bound, int stopFd) {
    constexpr size_t kBatch = 256;
    constexpr size_t kControlSize = CMSG_SPACE(sizeof(in_pktinfo));
    const auto deadline = SteadyClock::now() + bound;
    // The arrays are sized for one batch and reused, and they mustn't be resized later because the
    // message headers point into them. 300 datagrams go as batches of 256 and 44 if each call
    // sends its whole batch.
    std::vector<mmsghdr> messages(std::min(kBatch, datagrams.size()));
    std::vector<sockaddr_in> targets(messages.size());
    std::vector<iovec> iovs(messages.size());
    std::vector<char> controls(messages.size() * kControlSize);

    size_t done = 0;
    while (done < datagrams.size()) {
        const size_t count = std::min(kBatch, datagrams.size() - done);
        // Old control data is cleared so that padding and unused bytes are zero in each batch.
        std::fill(controls.begin(), controls.end(), 0);
        for (size_t i = 0; i < count; ++i) {
            const Datagram& d = datagrams[done + i];
            targets[i] = ToSockaddr(d.destination, d.port);
            iovs[i] = {const_cast<uint8_t*>(d.bytes.data()), d.bytes.size()};
            msghdr& h = messages[i].msg_hdr;
            h = msghdr{};
            h.msg_name = &targets[i];
            h.msg_namelen = sizeof targets[i];
            h.msg_iov = &iovs[i];
            h.msg_iovlen = 1;
            h.msg_control = controls.data() + i * kControlSize;
            h.msg_controllen = kControlSize;
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            // On sending, ipi_spec_dst sets the source address. The interface index stays 0, which
            // leaves the choice of interface to routing.
            std::memcpy(&info.ipi_spec_dst, d.source.data(), 4);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
        }
        // The kernel may send only the front of the batch; the next round rebuilds it from the
        // first unsent datagram. An error is returned only if the first message fails, so the
        // branches below concern datagrams[done].
        const int sent = ::sendmmsg(udpFd, messages.data(), static_cast<unsigned>(count), 0);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == ENOBUFS)) {
            if (!WaitFor(udpFd, POLLOUT, deadline, stopFd)) {
                break;
            }
        } else {
            ++done;  // this one cannot go (an address that is not ours): skip it
        }
    }
    return done;
}

bool ReceiveDatagram(int udpFd, Received* out) {
    uint8_t buffer[kMaxDatagram];
    char control[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec iov{buffer, sizeof buffer};
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(udpFd, &h, 0);
    } while (n < 0 && errno == EINTR);
    // An empty queue (EAGAIN) and a real socket error look the same to the caller.
    if (n < 0) {
        return false;
    }
    out->destination = {};
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            // ipi_addr is the destination from the packet's header, so a broadcast query shows the
            // broadcast address here.
            std::memcpy(out->destination.data(), &info.ipi_addr, 4);
        }
    }
    // An empty datagram has n equal to 0 and still counts as received, with empty bytes.
    out->bytes.assign(buffer, buffer + n);
    return true;
}

}  // namespace kora::sim::internal
