#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/UniqueFd.h"
#include "link/CommandSet.h"

// Thin POSIX socket helpers of the simulator. Every wait is bounded and also wakes on
// `stopFd` (a descriptor that becomes readable on stop).
namespace kora::sim::internal {

using Fd = kora::UniqueFd;

// Non-blocking listener / datagram socket on address:port (0 = any free port). The UDP
// socket reports each datagram's destination address and may send from any local address.
Fd OpenTcpListener(const Ipv4& address, uint16_t port, std::string* error);
Fd OpenUdpSocket(const Ipv4& address, uint16_t port, std::string* error);
uint16_t LocalPort(int fd);
bool LocalAddress(int fd, Ipv4* address);

// A TCP connection from source (any port) to destination:port within `bound`, with Nagle
// off; invalid on failure, time-out or stop.
Fd ConnectFrom(const Ipv4& source, const Ipv4& destination, uint16_t port,
               std::chrono::nanoseconds bound, int stopFd);
// Writes all bytes within `bound`.
bool WriteAll(int fd, const std::vector<uint8_t>& bytes, std::chrono::nanoseconds bound,
              int stopFd);

struct Datagram {
    Ipv4 source{};
    Ipv4 destination{};
    uint16_t port = 0;
    std::vector<uint8_t> bytes;
};

// Sends datagrams through `udpFd`, each from its own source address, in batches; waits
// (bounded) when the send buffer is full. Returns how many went out.
size_t SendDatagrams(int udpFd, const std::vector<Datagram>& datagrams,
                     std::chrono::nanoseconds bound, int stopFd);

struct Received {
    Ipv4 destination{};  // the address the datagram was sent to
    std::vector<uint8_t> bytes;
};
// One datagram if one is waiting (non-blocking); false when none.
bool ReceiveDatagram(int udpFd, Received* out);

}  // namespace kora::sim::internal
