#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/StopSignal.h"
#include "common/UniqueFd.h"
#include "link/CommandSet.h"

namespace kora::test {

using Bytes = std::vector<uint8_t>;

// One frame built byte by byte, independent of the codec under test.
Bytes Frame(int code, const Bytes& data);

// The 44-byte record of a scan reply, laid out as a device sends it.
struct ScanRecord {
    const char* name = "";
    Ipv4 ip{0, 0, 0, 0};
    uint16_t word1 = 0;
    uint16_t word2 = 0;
    uint8_t kind = 0;
    std::array<uint8_t, 3> tail{0, 0, 0};
};
Bytes ScanReplyData(const ScanRecord& record);
Bytes ScanReplyFrame(const ScanRecord& record);

// A raw UDP peer on 127.0.0.1 (kernel-chosen port) standing in for devices: it records every
// envelope it receives and answers each to the reply address the envelope names, with the
// datagrams its responder returns. It can also keep sending once it has been queried.
class ScanPeer {
public:
    // Datagrams to answer query number `index` (0-based) with.
    using Responder = std::function<std::vector<Bytes>(int index)>;

    ScanPeer();
    ~ScanPeer();
    ScanPeer(const ScanPeer&) = delete;
    ScanPeer& operator=(const ScanPeer&) = delete;

    uint16_t port() const { return port_; }
    void SetResponder(Responder responder);
    // After the first query, sends `datagram` to the reply address every `interval` until
    // the peer is destroyed.
    void Flood(Bytes datagram, std::chrono::milliseconds interval);

    int QueryCount() const;
    // Every envelope received, whole.
    std::vector<Bytes> Envelopes() const;
    // Waits (real time, bounded) until at least `count` envelopes arrived.
    bool WaitForQueries(int count, std::chrono::milliseconds bound) const;

private:
    void Run();
    void Send(const Bytes& datagram);

    UniqueFd socket_;
    uint16_t port_ = 0;
    StopSignal stop_;
    mutable std::mutex mutex_;
    Responder responder_;
    std::vector<Bytes> envelopes_;
    Bytes flood_;
    std::chrono::milliseconds floodInterval_{0};
    bool haveReplyAddress_ = false;
    uint32_t replyIp_ = 0;    // network order
    uint16_t replyPort_ = 0;  // network order
    std::thread thread_;
};

}  // namespace kora::test
