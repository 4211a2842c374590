#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/UniqueFd.h"
#include "link/CommandSet.h"

namespace kora {

class StopSignal;

// Socket plumbing of the link, kept apart so Link.cpp reads as the link's own behaviour.
namespace linkio {

using UniqueFd = kora::UniqueFd;

enum class WaitResult { Ready, TimedOut, Stopped, Failed };

// Waits until `fd` shows `events`, either stop signal fires or `deadline` passes. A negative
// `fd` is not watched (the wait then only ends by stop or time-out). Retries on EINTR.
// `revents`, when given, receives what the socket showed.
WaitResult WaitForSocket(int fd, short events, std::chrono::steady_clock::time_point deadline,
                         const StopSignal* stop, const StopSignal* stopping,
                         short* revents = nullptr);

// Like WaitForSocket for any of `fds` (negative ones are not watched); on Ready their
// revents tell which. Two entries for the stop signals are added and taken off again.
WaitResult WaitForAny(std::vector<pollfd>& fds, std::chrono::steady_clock::time_point deadline,
                      const StopSignal* stop, const StopSignal* stopping);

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
