// Moving bytes over the link: envelopes out (DataWrite, DataWriteBroadcast), replies and scan
// answers in (DataRead).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "link/Link.h"
#include "link/LinkError.h"
#include "link/LinkIo.h"

namespace kora {

namespace {

using linkio::UniqueFd;
using linkio::WaitResult;

// Eight characters with no terminating zero, so sizeof is exactly the offset at which the reply
// address starts.
constexpr uint8_t kMagic[8] = {'K', 'O', 'R', 'A', '_', 'C', 'M', 'D'};
constexpr Ipv4 kLimitedBroadcast{255, 255, 255, 255};

// One envelope per send, so concurrent senders never share a buffer. The frame is not copied
// behind the header: both go to the kernel in one call, which makes them one segment or
// datagram as a single buffer would.
struct Envelope {
    uint8_t header[kEnvelopeHeaderSize];
    const uint8_t* frame;
    size_t count;

    size_t size() const { return sizeof header + count; }
    // The parts still to send after the first `sent` bytes; returns how many there are.
    int Rest(size_t sent, iovec (&parts)[2]) const {
        int n = 0;
        if (sent < sizeof header) {
            parts[n++] = {const_cast<uint8_t*>(header) + sent, sizeof header - sent};
            sent = 0;
        } else {
            sent -= sizeof header;
        }
        if (sent < count) {
            parts[n++] = {const_cast<uint8_t*>(frame) + sent, count - sent};
        }
        return n;
    }
};

Envelope BuildEnvelope(const Ipv4& replyAddress, uint16_t replyPort, const uint8_t* frame,
                       int count) {
    Envelope envelope{};
    std::memcpy(envelope.header, kMagic, sizeof kMagic);
    std::memcpy(envelope.header + 8, replyAddress.data(), 4);
    envelope.header[12] = static_cast<uint8_t>(replyPort >> 8);
    envelope.header[13] = static_cast<uint8_t>(replyPort & 0xFF);
    envelope.frame = frame;
    envelope.count = count > 0 ? static_cast<size_t>(count) : 0;
    return envelope;
}

// One send of what is left of `envelope` after the first `sent` bytes.
ssize_t SendRest(int fd, const Envelope& envelope, size_t sent, int flags) {
    iovec parts[2];
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(envelope.Rest(sent, parts));
    return ::sendmsg(fd, &message, MSG_NOSIGNAL | flags);
}

// Sends the rest of `envelope` after the first `sent` bytes on a non-blocking socket, waiting
// for room at most until `deadline` (a whole envelope normally fits the socket's buffer at
// once).
bool SendAll(int fd, const Envelope& envelope, size_t sent,
             std::chrono::steady_clock::time_point deadline, const StopSignal* stop,
             const StopSignal* stopping) {
    while (sent < envelope.size()) {
        const ssize_t n = SendRest(fd, envelope, sent, 0);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            linkio::WaitForSocket(fd, POLLOUT, deadline, stop, stopping) == WaitResult::Ready) {
            continue;
        }
        return false;
    }
    return true;
}

// The address the kernel chose for this socket's sends, else SystemIp.
Ipv4 ReplyAddress(int fd, const Ipv4& systemIp) {
    sockaddr_in local{};
    if (linkio::LocalAddress(fd, local)) {
        const Ipv4 address = ToIpv4(local);
        if (address != Ipv4{}) {
            return address;
        }
    }
    return systemIp;
}

}  // namespace

bool Link::RefuseFrame(const uint8_t* bytes, int count) {
    // A count of 8986 passes and 8987 is refused. A negative count, or a null pointer with a
    // nonzero count, is refused under the same reason; an empty frame passes and goes out as a
    // bare header.
    if (count >= 0 && count <= kMaxFrameSize && (bytes != nullptr || count == 0)) {
        return false;
    }
    SetLastLinkError(LinkError::kFrameTooLarge);
    DiagnosticF("Frame of %d bytes does not fit the %d-byte envelope; not sent\n", count,
                kEnvelopeSize);
    return true;
}

bool Link::DataWrite(const Ipv4& deviceIp, int tcpSide, const uint8_t* bytes, int count,
                     const StopSignal* stop) {
    if (RefuseFrame(bytes, count)) {
        return false;
    }
    SetLastLinkError(LinkError::kNone);
    const SendState state = TakeSendState(tcpSide);
    if (state.closed) {
        SetLastLinkError(LinkError::kStopped);
        return true;
    }
    const int type = SOCK_NONBLOCK | (tcpSide ? SOCK_STREAM : SOCK_DGRAM);
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        SetLastLinkError(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM
                             ? LinkError::kNoDescriptor
                             : LinkError::kConnectFailed);
        DiagnosticF(
            tcpSide ? "Could not create TCP socket : %d" : "Could not create UDP socket : %d",
            errno);
        return true;
    }
    bool bound = false;
    if (endpoints_.bindAddress != Ipv4{}) {
        // Leave from the address we listen on, or the reply would go where nobody listens.
        // The port is chosen at connect, where the kernel need not skip every port that a
        // closed connection still holds.
        if (tcpSide) {
            const int on = 1;
            (void)::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        }
        const sockaddr_in from = ToSockaddr(endpoints_.bindAddress, 0);
        bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0;
    }
    const uint16_t port = tcpSide ? endpoints_.deviceTcpPort : endpoints_.deviceUdpPort;
    const sockaddr_in to = ToSockaddr(deviceIp, port);
    const auto* target = reinterpret_cast<const sockaddr*>(&to);
    if (!tcpSide) {
        const int on = 1;  // the scan's query may go to the limited broadcast address
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        if (::connect(fd.get(), target, sizeof to) != 0) {
            SetLastLinkError(LinkError::kConnectFailed);
            Diagnostic("connect error\n");
            return true;
        }
    } else if (::connect(fd.get(), target, sizeof to) != 0 && errno != EINPROGRESS) {
        SetLastLinkError(errno == ECONNREFUSED ? LinkError::kConnectRefused
                                               : LinkError::kConnectFailed);
        Diagnostic("connect error\n");
        return true;
    }
    // The address was chosen at connect; bound to our listening address, the kernel has no
    // other to choose.
    const Ipv4 replyAddress =
        bound ? endpoints_.bindAddress : ReplyAddress(fd.get(), state.systemIp);
    const auto envelope = BuildEnvelope(replyAddress, state.replyPort, bytes, count);
    size_t sent = 0;
    if (tcpSide) {
        int error = 0;
        // On loopback and a near network the handshake is mostly over when connect returns:
        // the first send tells, and the readiness wait runs only while it cannot go yet. A
        // stopped send leaves that to the wait, which sends nothing.
        if ((stop == nullptr || !stop->Stopped()) && !stopping_.Stopped()) {
            const ssize_t n = SendRest(fd.get(), envelope, 0, MSG_DONTWAIT);
            if (n > 0) {
                sent = static_cast<size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                       errno != EPIPE) {
                error = errno;  // the connect's own error, which the send has taken
            }
            // EPIPE: closed with no error left, where the wait finds it writable and the
            // send below fails.
        }
        if (sent == 0 && error == 0) {
            const auto wait = DeadlineAfter(endpoints_.connectWait);
            short shown = 0;
            const WaitResult ready =
                linkio::WaitForSocket(fd.get(), POLLOUT, wait, stop, &stopping_, &shown);
            socklen_t length = sizeof error;
            // Writable without an error or a hang-up shown is connected: the socket then
            // holds no error to ask for.
            const bool connected = ready == WaitResult::Ready && shown == POLLOUT;
            if (ready != WaitResult::Ready ||
                (!connected &&
                 (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
                  error != 0))) {
                SetLastLinkError(ready == WaitResult::Stopped    ? LinkError::kStopped
                                 : ready == WaitResult::TimedOut ? LinkError::kConnectTimedOut
                                 : error == ETIMEDOUT            ? LinkError::kConnectTimedOut
                                 : error == ECONNREFUSED         ? LinkError::kConnectRefused
                                                                 : LinkError::kConnectFailed);
                Diagnostic("connect error\n");
                return true;
            }
        } else if (error != 0) {
            SetLastLinkError(error == ETIMEDOUT      ? LinkError::kConnectTimedOut
                             : error == ECONNREFUSED ? LinkError::kConnectRefused
                                                     : LinkError::kConnectFailed);
            Diagnostic("connect error\n");
            return true;
        }
        Diagnostic("result = 1\n");  // one socket ready, as the readiness wait reports
    }
    if (!SendAll(fd.get(), envelope, sent, DeadlineAfter(endpoints_.connectWait), stop,
                 &stopping_)) {
        SetLastLinkError(LinkError::kSendFailed);
        Diagnostic("Send failed\n");
        return true;
    }
    SetLastLinkError(LinkError::kNone);
    return true;
}

void Link::DataWriteBroadcast(const BroadcastInterface& via, const uint8_t* bytes, int count) {
    if (RefuseFrame(bytes, count)) {
        return;
    }
    const SendState state = TakeSendState(0);
    if (state.closed) {
        return;
    }
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        DiagnosticF("Could not create UDP socket : %d", errno);
        return;
    }
    const int on = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    const sockaddr_in from = ToSockaddr(via.address, 0);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
        DiagnosticF("Broadcast on %s (%u.%u.%u.%u) failed: bind error code : %d\n",
                    via.name.c_str(), via.address[0], via.address[1], via.address[2],
                    via.address[3], errno);
        return;
    }
    const Envelope envelope = BuildEnvelope(via.address, state.replyPort, bytes, count);
    sockaddr_in to = ToSockaddr(kLimitedBroadcast, endpoints_.deviceUdpPort);
    iovec parts[2];
    // The interface is named per packet, so the query leaves there even without a route.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(envelope.Rest(0, parts));
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(via.index);
    info.ipi_spec_dst = from.sin_addr;
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    ssize_t sent = -1;
    do {
        sent = ::sendmsg(fd.get(), &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(envelope.size())) {
        Diagnostic("Send failed\n");
    }
}

std::vector<BroadcastInterface> Link::BroadcastInterfaces() {
    std::vector<BroadcastInterface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return out;
    }
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        const unsigned flags = it->ifa_flags;
        // getifaddrs lists addresses rather than interfaces, so an interface with two IPv4
        // addresses yields two entries and is broadcast on from each.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET ||
            (flags & IFF_UP) == 0 || (flags & IFF_BROADCAST) == 0 || (flags & IFF_LOOPBACK)) {
            continue;
        }
        BroadcastInterface item;
        item.name = it->ifa_name != nullptr ? it->ifa_name : "";
        // Gives 0 if the interface has gone since the list was taken; the packet information then
        // names no interface.
        item.index = ::if_nametoindex(item.name.c_str());
        item.address = ToIpv4(*reinterpret_cast<const sockaddr_in*>(it->ifa_addr));
        out.push_back(std::move(item));
    }
    ::freeifaddrs(list);
    return out;
}

int Link::DataRead(int tcpSide, uint8_t* buffer, int size, const Ipv4* expectedPeer,
                   const StopSignal* stop) {
    if (tcpSide) {
        // A null peer becomes the zero address, which stands for any device. The turn is a local
        // object, so it lasts until ReadReply has returned.
        ReplyRouter::Turn turn(*router_, expectedPeer != nullptr ? *expectedPeer : Ipv4{}, stop);
        return ReadReply(turn, buffer, size);
    }
    return ReceiveDatagram(buffer, size, endpoints_.receiveWait, stop);
}

int Link::ReadReply(ReplyRouter::Turn& turn, uint8_t* buffer, int size) {
    // Without a turn nothing is read, and the 0 comes back without the time-out text.
    if (!turn.Held()) {
        return 0;
    }
    bool timedOut = false;
    const int got = turn.Read(buffer, size, timedOut);
    if (timedOut) {
        Diagnostic("Select timeout\n");
    }
    return got;
}

// BeginUse and EndUse bracket the read because NetworkClose waits for the user count to reach 0
// before closing the socket; otherwise the descriptor could be closed, and its number reused,
// during the poll. Any new return between the two must still call EndUse, or NetworkClose would
// wait forever.
int Link::ReceiveDatagram(uint8_t* buffer, int size, Clock::Millis wait, const StopSignal* stop,
                          bool reportTimeout) {
    int fd = -1;
    if (!BeginUse(0, fd)) {
        return 0;
    }
    int result = 0;
    // An unusable buffer gives 0 at once, without waiting. If the UDP socket never opened, fd is
    // -1, which is not watched, so the wait runs to its deadline or a stop.
    if (buffer != nullptr && size > 0) {
        result = ReadUdpSide(fd, buffer, size, stop, DeadlineAfter(wait), reportTimeout);
    }
    EndUse();
    return result;
}

int Link::ReadUdpSide(int socket, uint8_t* buffer, int size, const StopSignal* stop,
                      Deadline deadline, bool reportTimeout) {
    // The deadline is a fixed point in time, so further passes after an empty wake-up do not
    // extend it.
    for (;;) {
        switch (linkio::WaitForSocket(socket, POLLIN, deadline, stop, &stopping_)) {
            case WaitResult::Stopped:
                return 0;
            case WaitResult::TimedOut:
                if (reportTimeout) {
                    Diagnostic("Select timeout\n");
                }
                return 0;
            case WaitResult::Failed:
                DiagnosticF("ERROR at %s[%d]\n", "DataRead", 319);
                return 0;
            case WaitResult::Ready:
                break;
        }
        // The socket itself is blocking, and a datagram announced by poll can be gone by now,
        // taken by another reader or dropped for a bad checksum. MSG_DONTWAIT then returns EAGAIN
        // instead of blocking past the deadline and the stop signals. A datagram longer than size
        // is cut and its rest lost.
        const ssize_t got =
            ::recvfrom(socket, buffer, static_cast<size_t>(size), MSG_DONTWAIT, nullptr, nullptr);
        if (got >= 0) {
            // An empty datagram also returns 0, so the caller cannot tell it from a time-out by
            // the result.
            return static_cast<int>(got);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            continue;
        }
        const int error = errno;
        DiagnosticF("recvfrom() failed with error code : %d", error);
        return -1;
    }
}

}  // namespace kora
