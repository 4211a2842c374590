#include "link/LinkIo.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/StopSignal.h"
#include "link/FrameCodec.h"

namespace kora::linkio {

namespace {

// `fds` ends with two entries for the stop signals.
WaitResult WaitFor(pollfd* fds, size_t count, std::chrono::steady_clock::time_point deadline,
                   const StopSignal* stop, const StopSignal* stopping) {
    pollfd& stopEntry = fds[count - 2];
    pollfd& stoppingEntry = fds[count - 1];
    stopEntry = {stop != nullptr ? stop->Fd() : -1, POLLIN, 0};
    stoppingEntry = {stopping != nullptr ? stopping->Fd() : -1, POLLIN, 0};
    for (;;) {
        if ((stop != nullptr && stop->Stopped()) || (stopping != nullptr && stopping->Stopped())) {
            return WaitResult::Stopped;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds(0)) {
            return WaitResult::TimedOut;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{static_cast<time_t>(ns / 1000000000),
                               static_cast<long>(ns % 1000000000)};
        const int ready = ::ppoll(fds, count, &timeout, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return WaitResult::Failed;
        }
        if (stopEntry.revents != 0 || stoppingEntry.revents != 0) {
            return WaitResult::Stopped;
        }
        if (ready > 0) {
            return WaitResult::Ready;
        }
        // ready == 0: loop once more so the deadline, not the rounding of ppoll, decides.
    }
}

}  // namespace

WaitResult WaitForSocket(int fd, short events, std::chrono::steady_clock::time_point deadline,
                         const StopSignal* stop, const StopSignal* stopping, short* revents) {
    pollfd fds[3] = {{fd, events, 0}};
    const WaitResult result = WaitFor(fds, 3, deadline, stop, stopping);
    if (revents != nullptr) {
        *revents = fds[0].revents;
    }
    return result;
}

WaitResult WaitForAny(std::vector<pollfd>& fds, std::chrono::steady_clock::time_point deadline,
                      const StopSignal* stop, const StopSignal* stopping) {
    fds.resize(fds.size() + 2);
    const WaitResult result = WaitFor(fds.data(), fds.size(), deadline, stop, stopping);
    fds.resize(fds.size() - 2);
    return result;
}

bool LocalAddress(int fd, sockaddr_in& out) {
    socklen_t length = sizeof out;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&out), &length) == 0 &&
           out.sin_family == AF_INET;
}

bool SetBlocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return false;
    }
    // Only O_NONBLOCK changes; the other status flags are written back as read.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, wanted) == 0;
}

void SetTimeout(int fd, int option, std::chrono::nanoseconds timeout) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    // A zero timeval would mean "no time-out"; keep at least a millisecond.
    const long bounded = us < 1000 ? 1000 : static_cast<long>(us);
    // 2.5 s becomes 2500000 us and so {2, 500000}; a zero timeout is raised to 1000 us and becomes
    // {0, 1000}.
    const timeval tv{bounded / 1000000, bounded % 1000000};
    (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

std::string ErrorText(int error) {
    char buffer[256] = {};
    // GNU strerror_r: returns the text, which may or may not live in `buffer`.
    return ::strerror_r(error, buffer, sizeof buffer);
}

bool IsLoopback(const Ipv4& address) {
    return address[0] == 127;
}

namespace {
std::atomic<int> hostNameLookups{0};
}  // namespace

int HostNameLookups() {
    return hostNameLookups.load();
}

Ipv4 HostNameAddress() {
    ++hostNameLookups;
    char hostName[256] = {};
    // One byte less than the zeroed buffer holds, so the name stays terminated even if it is cut.
    if (::gethostname(hostName, 255) != 0) {
        return {};
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(hostName, nullptr, &hints, &found) != 0) {
        return {};
    }
    Ipv4 result{};
    for (const addrinfo* it = found; it != nullptr; it = it->ai_next) {
        if (it->ai_family != AF_INET || it->ai_addr == nullptr) {
            continue;
        }
        const Ipv4 address = ToIpv4(*reinterpret_cast<const sockaddr_in*>(it->ai_addr));
        if (!IsLoopback(address)) {
            result = address;
            break;
        }
    }
    ::freeaddrinfo(found);
    return result;
}

Ipv4 FirstInterfaceAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return {};
    }
    Ipv4 result{};
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET ||
            (it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        const Ipv4 address = ToIpv4(*reinterpret_cast<const sockaddr_in*>(it->ifa_addr));
        if (!IsLoopback(address)) {
            result = address;
            break;
        }
    }
    ::freeifaddrs(list);
    return result;
}

}  // namespace kora::linkio
