#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/StopSignal.h"
#include "link/CommandSet.h"
#include "link/FrameCodec.h"
#include "link/ReplyRouter.h"

namespace kora {

inline constexpr int kEnvelopeSize = 9000;
inline constexpr int kEnvelopeHeaderSize = 14;
inline constexpr int kMaxFrameSize = kEnvelopeSize - kEnvelopeHeaderSize;  // 8986
inline constexpr int kReceiveBufferSize = 1500;
// Replies from every exchange in flight can connect at once; a short queue drops them, and
// the kernel retries a dropped connect only a second later.
inline constexpr int kListenBacklog = 4096;
// Asked for on the UDP socket so a burst of scan replies from thousands of devices fits.
inline constexpr int kUdpReceiveBuffer = 4 * 1024 * 1024;

// Where the link listens and sends. The defaults are the production values; tests use other
// ports (0 lets the kernel pick a free one; the envelopes then name the port bound).
// How long a TCP connect may take at most: past the kernel's own SYN retries at their
// default (1 + 2 + 4 + ... + 64 = 127 s), so that the kernel's verdict comes first.
inline constexpr std::chrono::milliseconds kConnectBound{130000};

struct LinkEndpoints {
    uint16_t hostTcpPort = 9001;
    uint16_t hostUdpPort = 9002;
    uint16_t deviceTcpPort = 9001;
    uint16_t deviceUdpPort = 9002;
    // The listener and the UDP socket bind here; when not 0.0.0.0, sends leave from it too, so
    // the envelope names an address the link listens on.
    Ipv4 bindAddress{0, 0, 0, 0};
    // When set, a scan sends its one query per cycle here instead of broadcasting on every
    // interface (tests on loopback).
    std::optional<Ipv4> scanDestination;
    // Both waits are on the link's clock. The connect wait lets the kernel's own SYN
    // retransmissions run, as a blocking connect does: a SYN lost on a lossy link is sent again
    // after a second, and a wait cut there would fail a device that was about to answer. The
    // kernel gives up after 127 s at its default of six retries; this bound only backs that up.
    // The exchange's stop and the link's still end the wait at once.
    std::chrono::milliseconds receiveWait{1000};
    std::chrono::milliseconds connectWait{kConnectBound};
    // When set, SystemIp is this address instead of the host's own (the host name is then
    // not looked up at all).
    std::optional<Ipv4> fixedSystemIp;
    // Exchanges in flight at once, over all devices; more wait for a place.
    int maxExchangesInFlight = 64;
};

// Receives the link's diagnostic text exactly as formatted (lines carry their own '\n').
using DiagnosticSink = std::function<void(const std::string&)>;
DiagnosticSink StdoutSink();
DiagnosticSink StderrSink();
DiagnosticSink NullSink();

// An IPv4 interface that is up, not loopback and able to broadcast.
struct BroadcastInterface {
    std::string name;
    unsigned index = 0;
    Ipv4 address{};
};

// The link: the program's two sockets (TCP reply listener, UDP scan socket), SystemIp, the
// frame parsers and the reply router that lets exchanges to different devices run at once.
// Start-up creates one; tests may create several. Nothing here throws or raises SIGPIPE;
// failures are diagnostic text and return values.
//
// What guards what: exchanges to one device take turns and exchanges in flight are capped
// (ReplyRouter); DataIo is taken only by GetSystemIp, NetworkClose and LockDataIo, so no
// exchange waits for another device's.
class Link {
public:
    explicit Link(LinkEndpoints endpoints = {}, DiagnosticSink sink = StdoutSink(),
                  const Clock& clock = RealClock());
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Takes SystemIp, opens the TCP listener and the UDP socket. Failures are reported to the
    // diagnostic sink and recorded in StartupProblems(); the link stays usable as far as it got.
    // Only the first call does anything.
    void NetworkInit();
    // Fires Stopping(), ends the reply acceptor, then closes both sockets while holding DataIo
    // (and once no DataRead is using them). Idempotent; the destructor calls it. Afterwards
    // DataRead returns 0 at once and DataWrite sends nothing.
    void NetworkClose();

    void GetSystemIp(Ipv4& out);
    void LockDataIo();
    void UnlockDataIo();
    std::mutex& DataIo() { return dataIo_; }

    // Sends one frame in an envelope of its own: tcpSide nonzero over TCP to the device's TCP
    // port, zero over UDP to its UDP port. The envelope names the local address the kernel
    // chose for this send (SystemIp when it cannot be learnt) and the bound host port of that
    // protocol. The TCP connect waits at most the connect wait, less when `stop` or Stopping()
    // fires. A frame over kMaxFrameSize is refused unsent: the only case that returns false.
    // Safe to call from several threads at once.
    bool DataWrite(const Ipv4& deviceIp, int tcpSide, const uint8_t* bytes, int count,
                   const StopSignal* stop = nullptr);
    // Sends one frame over UDP to 255.255.255.255 out of one interface, from a socket bound to
    // that interface's address; the envelope names that address and the bound UDP port.
    void DataWriteBroadcast(const BroadcastInterface& via, const uint8_t* bytes, int count);
    // Waits at most the receive wait for input to arrive. TCP side: takes a turn with
    // `expectedPeer` (any address when null) and returns the bytes of one of its reply
    // connections (see ReplyRouter; others are closed unread); a connection that came in time
    // gets a receive wait of its own, so one call lasts at most two receive waits. UDP side: one
    // datagram. Returns the bytes placed, 0 on time-out / failed wait / empty connection /
    // stop, negative when the receive failed. Wakes early when `stop` or Stopping() fires.
    int DataRead(int tcpSide, uint8_t* buffer, int size, const Ipv4* expectedPeer = nullptr,
                 const StopSignal* stop = nullptr);
    // The UDP side with a wait of its own (the scan cuts its last wait to its bound). Writes
    // "Select timeout\n" on a time-out only when `reportTimeout`.
    int ReceiveDatagram(uint8_t* buffer, int size, Clock::Millis wait, const StopSignal* stop,
                        bool reportTimeout = true);
    // One poll of an exchange that holds `turn`: the bytes of one reply connection of its
    // device, or 0 after the receive wait ("Select timeout\n") or a stop.
    int ReadReply(ReplyRouter::Turn& turn, uint8_t* buffer, int size);
    ReplyRouter& Replies() { return *router_; }

    // Interfaces a scan broadcasts on.
    static std::vector<BroadcastInterface> BroadcastInterfaces();

    // The frame parsers (tcpSide nonzero: replies to commands; zero: scan replies).
    void InitFrameParsers(int staleLimit) { parsers_.InitFrameParsers(staleLimit); }
    void ResetFrameParser(int tcpSide) { parsers_.ResetFrameParser(tcpSide); }
    int ParseFrame(int tcpSide, const uint8_t* bytes, int n, int idleTime, CommandSet& out,
                   int& readPos) {
        return parsers_.ParseFrame(tcpSide, bytes, n, idleTime, out, readPos);
    }

    const LinkEndpoints& Endpoints() const { return endpoints_; }
    const Clock& clock() const { return clock_; }
    // Ports actually bound (0 when that socket is not open).
    uint16_t TcpPort() const { return tcpPort_.load(); }
    uint16_t UdpPort() const { return udpPort_.load(); }
    // Fired when the link is being closed: every wait of the link, the exchange and the scan
    // ends early. RequestStop() fires it without closing the sockets.
    const StopSignal& Stopping() const { return stopping_; }
    void RequestStop() { stopping_.Stop(); }
    // One readable sentence per port that could not be opened (empty when all went well),
    // e.g. "TCP port 9001 could not be opened: Address already in use".
    std::vector<std::string> StartupProblems() const;

    // Writes text to the diagnostic sink (thread-safe).
    void Diagnostic(const std::string& text);
    void DiagnosticF(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    using Deadline = std::chrono::steady_clock::time_point;
    // What a send needs from the shared state, copied under stateMutex_.
    struct SendState {
        bool closed = false;
        Ipv4 systemIp{};
        uint16_t replyPort = 0;
    };

    int OpenTcpListener();
    int OpenUdpSocket();
    void RecordProblem(const char* protocol, uint16_t port, int error);
    Ipv4 LookUpSystemIp() const;
    SendState TakeSendState(int tcpSide) const;
    bool RefuseFrame(const uint8_t* bytes, int count);
    // Registers a DataRead on a program-wide socket; false once the link is closed.
    bool BeginUse(int tcpSide, int& fd);
    void EndUse();
    int ReadUdpSide(int socket, uint8_t* buffer, int size, const StopSignal* stop,
                    Deadline deadline, bool reportTimeout);
    Deadline DeadlineAfter(std::chrono::milliseconds wait) const;

    LinkEndpoints endpoints_;
    DiagnosticSink sink_;
    std::mutex sinkMutex_;
    const Clock& clock_;
    std::mutex dataIo_;
    mutable std::mutex stateMutex_;  // guards the fields below against NetworkClose
    std::condition_variable usersGone_;
    int users_ = 0;  // DataRead calls using the program-wide sockets
    bool initialised_ = false;
    bool closed_ = false;
    int tcpListenSocket_ = -1;
    int udpSocket_ = -1;
    Ipv4 systemIp_{0, 0, 0, 0};
    std::vector<std::string> startupProblems_;
    std::atomic<uint16_t> tcpPort_{0};
    std::atomic<uint16_t> udpPort_{0};
    StopSignal stopping_;
    FrameParsers parsers_;
    std::unique_ptr<ReplyRouter> router_;
};

}  // namespace kora
