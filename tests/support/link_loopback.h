#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "link/CommandSet.h"
#include "link/LinkIo.h"

// Loopback stand-ins for devices talking to a link: a device port that records what arrives
// and the address it came from, and the raw moves a device makes (connect back from its own
// address, send a datagram). Every wait here is bounded in real time.
namespace kora::test {

using Bytes = std::vector<uint8_t>;

inline constexpr Ipv4 kHostIp{127, 0, 0, 1};
inline constexpr Ipv4 kDeviceIp{127, 0, 0, 2};
inline constexpr Ipv4 kStrangerIp{127, 0, 0, 3};

struct Delivery {
    Bytes bytes;
    Ipv4 from{};
};

// A device's command port: TCP (tcpSide nonzero) or UDP, on a kernel-chosen port.
class LoopbackDevice {
public:
    explicit LoopbackDevice(int tcpSide, const Ipv4& address = kDeviceIp);

    bool ok() const { return socket_.valid() && port_ != 0; }
    uint16_t port() const { return port_; }
    // The next envelope: one connection read until the sender closes, or one datagram.
    // Nothing when none came within `wait`.
    std::optional<Delivery> Receive(std::chrono::milliseconds wait);

private:
    int tcpSide_;
    UniqueFd socket_;
    uint16_t port_ = 0;
};

// A TCP connection from `from` (kernel-chosen port) to `to`:`port`; invalid when it was not
// established within `wait`. The socket is blocking once connected.
UniqueFd ConnectFrom(const Ipv4& from, const Ipv4& to, uint16_t port,
                     std::chrono::milliseconds wait = std::chrono::seconds(2));
bool SendBytes(int fd, const Bytes& bytes);
bool SendDatagram(const Ipv4& from, const Ipv4& to, uint16_t port, const Bytes& bytes);

// A socket that holds a port: `type` SOCK_STREAM or SOCK_DGRAM, listening with `backlog`
// when it is >= 0 (TCP only). A TCP port held but not listening refuses connections.
class HeldPort {
public:
    HeldPort(int type, const Ipv4& address, int backlog = -1);

    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    int fd() const { return socket_.get(); }

private:
    UniqueFd socket_;
    uint16_t port_ = 0;
};

}  // namespace kora::test
