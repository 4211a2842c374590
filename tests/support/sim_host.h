#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/UniqueFd.h"
#include "link/CommandSet.h"

namespace kora::test {

using Bytes = std::vector<uint8_t>;

// A frame read strictly from the start of some bytes (no hunting), checksums reported rather
// than enforced, so tests can see exactly what a device sent.
struct RawFrame {
    int code = 0;
    Bytes payload;
    bool headerSumOk = false;
    bool payloadSumOk = false;
    size_t size = 0;  // bytes the frame took
};
std::optional<RawFrame> ReadRawFrame(const Bytes& bytes);
Bytes MakeFrame(int code, const Bytes& payload);
Bytes MakeEnvelope(const Ipv4& host, uint16_t port, const Bytes& frame);

// One reply connection (every receive in order) or one datagram, and where it came from.
struct Incoming {
    Ipv4 peer{};
    Bytes bytes;
    std::vector<Bytes> chunks;  // TCP: what each receive call returned
};

// A host on loopback, the far end for a simulator under test: a TCP listener for replies and
// a UDP socket for scan replies, both on ports the kernel picks.
class SimHost {
public:
    explicit SimHost(Ipv4 address = {127, 0, 0, 1});
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    bool ok() const { return tcp_.valid() && udp_.valid(); }
    const Ipv4& address() const { return address_; }
    uint16_t TcpPort() const { return tcpPort_; }
    uint16_t UdpPort() const { return udpPort_; }

    // One envelope naming this host and its TCP port, over one TCP connection.
    bool SendCommand(const Ipv4& device, uint16_t port, int code, const Bytes& payload);
    bool SendTcpBytes(const Ipv4& device, uint16_t port, const Bytes& bytes);
    // The scan query (command 254) naming this host and its UDP port, as one datagram.
    bool SendQuery(const Ipv4& destination, uint16_t port, uint8_t filterByKind, uint8_t kind);
    bool SendUdpBytes(const Ipv4& destination, uint16_t port, const Bytes& bytes);

    // The next reply connection accepted within `wait`, read until the peer closes (at most
    // 5 s more). Nothing when no device connected in time.
    std::optional<Incoming> AcceptConnection(std::chrono::milliseconds wait);
    // The next datagram within `wait`.
    std::optional<Incoming> ReceiveDatagram(std::chrono::milliseconds wait);
    // Datagrams until `wait` passes without one.
    std::vector<Incoming> ReceiveDatagrams(std::chrono::milliseconds quiet);

    // Sends a command and reads the first reply connection's frame.
    std::optional<RawFrame> Request(const Ipv4& device, uint16_t port, int code,
                                    const Bytes& payload = {0},
                                    std::chrono::milliseconds wait = std::chrono::seconds(5));

private:
    Ipv4 address_;
    UniqueFd tcp_;
    UniqueFd udp_;
    uint16_t tcpPort_ = 0;
    uint16_t udpPort_ = 0;
};

}  // namespace kora::test
