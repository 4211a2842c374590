#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "link/CommandSet.h"

namespace kora {

class StopSignal;

// Socket plumbing of the link, kept apart so Link.cpp reads as the link's own behaviour.
namespace linkio {

// Owns one file descriptor; closes it when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int Release();
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

enum class WaitResult { Ready, TimedOut, Stopped, Failed };

// Waits until `fd` shows `events`, either stop signal fires or `deadline` passes. A negative
// `fd` is not watched (the wait then only ends by stop or time-out). Retries on EINTR.
WaitResult WaitForSocket(int fd, short events, std::chrono::steady_clock::time_point deadline,
                         const StopSignal* stop, const StopSignal* stopping);

sockaddr_in ToSockaddr(const Ipv4& address, uint16_t port);
Ipv4 ToIpv4(const sockaddr_in& address);
// The socket's own address and port; false when it cannot be learnt.
bool LocalAddress(int fd, sockaddr_in& out);
bool SetBlocking(int fd, bool blocking);
void SetTimeout(int fd, int option, std::chrono::nanoseconds timeout);

// errno's readable text (thread-safe).
std::string ErrorText(int error);

bool IsLoopback(const Ipv4& address);
// First non-loopback IPv4 address of this host's name; zero address when none.
Ipv4 HostNameAddress();
// How often HostNameAddress() ran in this process (a name lookup can take seconds).
int HostNameLookups();
// First non-loopback IPv4 address of an interface that is up; zero address when none.
Ipv4 FirstInterfaceAddress();

}  // namespace linkio
}  // namespace kora
