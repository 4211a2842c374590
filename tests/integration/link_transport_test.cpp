// The link over real sockets on 127.0.0.x: envelopes as they arrive at a device, DataRead's
// waits and reply connections, start-up problems and shutdown.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "link/Exchange.h"
#include "link/Link.h"
#include "link/LinkError.h"
#include "tests/support/link_capture_sink.h"
#include "tests/support/link_loopback.h"

namespace kora::test {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Command 35 with one zero data byte.
const Bytes kCommand35{0x74, 0x00, 0x23, 0x00, 0x02, 0x25, 0x00, 0x00};

// Builds a device frame: start byte 0x74, code and length as big-endian 16-bit values, a header
// checksum, the data and a data checksum. The length counts the data checksum too. Frame(36, 20
// bytes of 0x11) has length 21 (0x15), header checksum 0x24 + 0x15 = 0x39 and data checksum 340
// mod 256 = 0x54, and takes 5 + 1 + 20 + 1 = 27 bytes.
Bytes Frame(int code, const Bytes& data) {
    const int length = static_cast<int>(data.size()) + 1;
    Bytes frame{0x74, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code),
                static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    // The header checksum covers the code and length bytes but not the start byte, and is cut to
    // its low eight bits.
    frame.push_back(static_cast<uint8_t>(frame[1] + frame[2] + frame[3] + frame[4]));
    uint8_t sum = 0;
    for (uint8_t b : data) {
        frame.push_back(b);
        sum = static_cast<uint8_t>(sum + b);
    }
    frame.push_back(sum);
    return frame;
}

// Puts the 14-byte header before a frame: eight letters, the four address bytes to reply to and
// the reply port, high byte first. The frame therefore starts at offset 14 and its code lies at
// offsets 15 and 16, which the tests below index directly.
Bytes Envelope(const Ipv4& address, uint16_t port, const Bytes& frame) {
    Bytes out{'K', 'O', 'R', 'A', '_', 'C', 'M', 'D'};
    out.reserve(14 + frame.size());
    out.insert(out.end(), address.begin(), address.end());
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port));
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// Measures with the steady clock and not with the fixture's faster clock_, so the limits the tests
// set on the result are in real time while the link's own waits are five times shorter than
// written.
template <typename F>
std::chrono::milliseconds RealTimeOf(F&& run) {
    const auto start = Steady::now();
    run();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start);
}

// Holds what the link tests share. Each test keeps its Link in a local pointer, so the link is
// destroyed before the clock and the sink it was built with.
class LinkTest : public ::testing::Test {
protected:
    // Five times fast: the production waits of one second pass in 200 ms.
    Clock clock_{5.0};
    CaptureSink diagnostics_;
    Bytes buffer_ = Bytes(kReceiveBufferSize);

    // Port 0 lets the kernel pick free host ports, so tests do not depend on particular ports
    // being free; a test that needs the number asks the link for it after Start.
    static LinkEndpoints Loopback() {
        LinkEndpoints endpoints;
        endpoints.hostTcpPort = 0;
        endpoints.hostUdpPort = 0;
        endpoints.bindAddress = kHostIp;
        return endpoints;
    }
    // Returns the link even when a port could not be opened. Such a port then reads as 0, so tests
    // that care check the bound port or StartupProblems.
    std::unique_ptr<Link> Start(const LinkEndpoints& endpoints) {
        auto link = std::make_unique<Link>(endpoints, diagnostics_.Sink(), clock_);
        link->NetworkInit();
        return link;
    }
    // Reads into the shared buffer_, so a later read overwrites the bytes of an earlier one. A
    // time-out and a stop both give 0; tests tell them apart by the "Select timeout" line, which a
    // stop does not write.
    int Read(Link& link, int tcpSide, const Ipv4* expectedPeer = nullptr,
             const StopSignal* stop = nullptr) {
        return link.DataRead(tcpSide, buffer_.data(), static_cast<int>(buffer_.size()),
                             expectedPeer, stop);
    }
    // The count must lie between 0 and the buffer's size. A negative one would form an invalid
    // range, so callers assert the count before they compare the bytes.
    Bytes Got(int count) const { return Bytes(buffer_.begin(), buffer_.begin() + count); }
};

// ---- envelopes as a device receives them

struct SideCase {
    const char* name;
    // 1 selects TCP and 0 selects UDP, in the form DataRead and DataWrite take it.
    int tcpSide;
    uint16_t productionPort;
};

const SideCase kSides[] = {{"Tcp", 1, 9001}, {"Udp", 0, 9002}};

// Runs a test once per side. The helpers map the side to the matching field or port, so that one
// test body serves both protocols.
class SideTest : public LinkTest, public ::testing::WithParamInterface<SideCase> {
protected:
    // Returns a reference into the caller's endpoints, so assigning to the result sets the port
    // the link will open.
    static uint16_t& HostPort(LinkEndpoints& e, int tcpSide) {
        return tcpSide ? e.hostTcpPort : e.hostUdpPort;
    }
    static uint16_t& DevicePort(LinkEndpoints& e, int tcpSide) {
        return tcpSide ? e.deviceTcpPort : e.deviceUdpPort;
    }
    // Gives 0 when that side's port is not open, either because the bind failed or because the
    // link was closed.
    static uint16_t Bound(const Link& link, int tcpSide) {
        return tcpSide ? link.TcpPort() : link.UdpPort();
    }
};

// The address in the envelope must be the one the datagram or connection really comes from, even
// when the link is bound to no particular address.
TEST_P(SideTest, NamesTheKernelsSourceAddressAndTheBoundReplyPort) {
    const SideCase& side = GetParam();
    LoopbackDevice device(side.tcpSide);
    ASSERT_TRUE(device.ok());
    LinkEndpoints endpoints = Loopback();
    endpoints.bindAddress = {0, 0, 0, 0};  // the kernel chooses the source of each send
    DevicePort(endpoints, side.tcpSide) = device.port();
    // The production port shows the exact reply-port bytes; when it is taken, any port
    // shows the rule.
    HostPort(endpoints, side.tcpSide) = side.productionPort;
    auto link = Start(endpoints);
    if (Bound(*link, side.tcpSide) == 0) {
        HostPort(endpoints, side.tcpSide) = 0;
        // The new link starts before the assignment destroys the old one, so both exist for a
        // moment. They cannot collide, since both host ports are now chosen by the kernel.
        link = Start(endpoints);
    }
    const uint16_t replyPort = Bound(*link, side.tcpSide);
    ASSERT_NE(replyPort, 0);

    link->DataWrite(kDeviceIp, side.tcpSide, kCommand35.data(), 8);
    const auto got = device.Receive(2s);

    ASSERT_TRUE(got.has_value());
    // 8 letters, 4 address bytes, 2 port bytes and the 8 bytes of kCommand35.
    ASSERT_EQ(got->bytes.size(), 22u);
    // The expected address is the sender as the device's socket saw it, so the header is checked
    // against the real source before that source is itself compared with kHostIp.
    EXPECT_EQ(got->bytes, Envelope(got->from, replyPort, kCommand35));
    EXPECT_EQ(got->from, kHostIp);
    if (replyPort == side.productionPort) {
        // 9001 is 0x2329 and 9002 is 0x232A: the high byte is the same for both sides and the low
        // byte differs.
        EXPECT_EQ(got->bytes[12], 0x23);
        EXPECT_EQ(got->bytes[13], side.tcpSide ? 0x29 : 0x2A);
    }
    // The result line belongs to the TCP path: it must appear there and must be absent after a UDP
    // send.
    EXPECT_EQ(diagnostics_.Contains("result = 1\n"), side.tcpSide != 0);
}

TEST_P(SideTest, LeavesFromTheBindAddressSoTheReplyReachesTheLink) {
    const SideCase& side = GetParam();
    LoopbackDevice device(side.tcpSide);
    ASSERT_TRUE(device.ok());
    LinkEndpoints endpoints = Loopback();
    // Any 127.x.x.x address can be bound on Linux without setting it up first. With the source
    // fixed this way, the address in the envelope must equal the bind address and not one the
    // kernel prefers.
    endpoints.bindAddress = {127, 0, 0, 4};
    DevicePort(endpoints, side.tcpSide) = device.port();
    auto link = Start(endpoints);

    link->DataWrite(kDeviceIp, side.tcpSide, kCommand35.data(), 8);
    const auto got = device.Receive(2s);

    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->from, endpoints.bindAddress);
    EXPECT_EQ(got->bytes, Envelope(endpoints.bindAddress, Bound(*link, side.tcpSide), kCommand35));
}

struct SizeCase {
    const char* name;
    int tcpSide;
    // May be negative, to show that a nonsensical size is refused like one that is too large.
    int frameSize;
    bool sent;
};

class FrameSizeTest : public LinkTest, public ::testing::WithParamInterface<SizeCase> {};

// The limit follows from a 9000-byte envelope: 14 header bytes leave 8986 for the frame. One byte
// more must be refused whole, not cut short.
TEST_P(FrameSizeTest, TheEnvelopeHoldsAtMost8986FrameBytes) {
    const SizeCase& c = GetParam();
    LoopbackDevice device(c.tcpSide);
    ASSERT_TRUE(device.ok());
    LinkEndpoints endpoints = Loopback();
    // One device listens on one side only, so both ports can point at it; the case's tcpSide
    // decides which of them is used.
    endpoints.deviceTcpPort = endpoints.deviceUdpPort = device.port();
    auto link = Start(endpoints);
    // Casting -1 to size_t would ask for an enormous buffer, so the buffer is clamped to empty
    // while DataWrite still gets the original -1.
    Bytes frame(static_cast<size_t>(std::max(c.frameSize, 0)));
    for (size_t i = 0; i < frame.size(); ++i) {
        // Consecutive bytes differ and the pattern repeats only after 256 bytes, so a copy shifted
        // by a few bytes would not compare equal.
        frame[i] = static_cast<uint8_t>(i * 7);
    }

    link->DataWrite(kDeviceIp, c.tcpSide, frame.data(), c.frameSize);
    // A frame that should arrive gets a generous wait. Where none should, the whole wait must pass
    // to show it, so it is kept short.
    const auto got = device.Receive(c.sent ? 2000ms : 300ms);

    if (c.sent) {
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->bytes.size(), 9000u);
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got->bytes.begin() + 14));
    } else {
        EXPECT_FALSE(got.has_value());
        EXPECT_TRUE(diagnostics_.Contains("Frame of " + std::to_string(c.frameSize) + " bytes"));
    }
}

// The suite covers every TEST_P of SideTest, including those further down. The case name becomes
// part of the test name, so it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Sides, SideTest, ::testing::ValuesIn(kSides),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Sizes, FrameSizeTest,
                         ::testing::Values(SizeCase{"TcpFull", 1, 8986, true},
                                           SizeCase{"TcpOver", 1, 8987, false},
                                           SizeCase{"UdpFull", 0, 8986, true},
                                           SizeCase{"UdpOver", 0, 8987, false},
                                           SizeCase{"Negative", 1, -1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Several threads share one link, and each datagram must carry a whole envelope of a single send,
// with no bytes mixed in from another.
TEST_F(LinkTest, ConcurrentSendsEachCarryTheirOwnEnvelope) {
    LoopbackDevice device(0);
    ASSERT_TRUE(device.ok());
    LinkEndpoints endpoints = Loopback();
    endpoints.deviceUdpPort = device.port();
    auto link = Start(endpoints);
    constexpr int kThreads = 4;
    constexpr int kSendsEach = 16;
    // The code encodes who sent the frame, and the size grows with i, so the receiver can rebuild
    // the expected frame from the code alone. Thread 3, send 15 gives code 315 and 555 data bytes;
    // 315 / 100 and 315 % 100 give 3 and 15 back. This needs kSendsEach to stay at or below 100.
    auto frameOf = [](int thread, int i) {
        return Frame(thread * 100 + i, Bytes(static_cast<size_t>(i * 37), uint8_t(thread)));
    };

    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kSendsEach; ++i) {
                const Bytes frame = frameOf(t, i);
                link->DataWrite(kDeviceIp, 0, frame.data(), static_cast<int>(frame.size()));
            }
        });
    }
    std::set<int> seen;
    // Receives while the senders are still running, so the datagrams need not all fit in the
    // socket's buffer at once.
    for (int n = 0; n < kThreads * kSendsEach; ++n) {
        const auto got = device.Receive(2s);
        // Leaves the loop instead of asserting: an ASSERT would return from the test with the
        // sender threads still joinable, and destroying those ends the process.
        if (!got.has_value()) {
            break;
        }
        // 14 envelope bytes and a 6-byte frame header must be there before the code is read. Even
        // the empty frames sent for i = 0 reach 21 bytes.
        if (got->bytes.size() < 20) {
            ADD_FAILURE() << "a short datagram of " << got->bytes.size() << " bytes";
            break;
        }
        const int code = (got->bytes[15] << 8) | got->bytes[16];
        EXPECT_EQ(got->bytes, Envelope(kHostIp, link->UdpPort(), frameOf(code / 100, code % 100)));
        seen.insert(code);
    }
    for (auto& sender : senders) {
        sender.join();
    }
    // A set counts a repeated code once, so 64 distinct codes mean that each of the 4 * 16 sends
    // arrived.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kSendsEach));
}

// ---- connecting to a device

// Fills the accept queue of `busy` (a listener with backlog 0) with connections kept in
// `queued`, so that it drops further connection requests unanswered. False when the kernel
// accepted every attempt (nothing is dropped there).
bool FillAcceptQueue(const HeldPort& busy, std::vector<linkio::UniqueFd>& queued) {
    for (int i = 0; i < 4; ++i) {
        // An attempt that brings no connection within 300 ms is taken as the sign that the queue
        // is full. Four attempts are enough for a backlog of 0 where the kernel drops requests at
        // all.
        linkio::UniqueFd fd = ConnectFrom(kStrangerIp, kDeviceIp, busy.port(), 300ms);
        if (!fd.valid()) {
            return true;
        }
        queued.push_back(std::move(fd));
    }
    return false;
}

TEST_F(LinkTest, RefusedConnectWritesConnectError) {
    HeldPort closed(SOCK_STREAM, kDeviceIp);  // bound, not listening: connects are refused
    ASSERT_TRUE(closed.ok());
    LinkEndpoints endpoints = Loopback();
    endpoints.deviceTcpPort = closed.port();
    auto link = Start(endpoints);

    link->DataWrite(kDeviceIp, 1, kCommand35.data(), 8);

    EXPECT_TRUE(diagnostics_.Contains("connect error\n"));
    // The write must end at the failed connect: neither the outcome of a send nor a send failure
    // may be reported for a request that was not sent.
    EXPECT_FALSE(diagnostics_.Contains("result ="));
    EXPECT_FALSE(diagnostics_.Contains("Send failed"));
    // An exchange that could not connect says why, not only that no reply came.
    CommandSet request;
    request.code = 35;
    request.payload = {0};
    CommandSet reply;
    // 36 is the code of the reply to command 35. The exchange fails with -1 and leaves the cause
    // in LastLinkError.
    EXPECT_EQ(ExchangeCommand(*link, kDeviceIp, request, reply, 36), -1);
    EXPECT_EQ(LastLinkError(), LinkError::kConnectRefused);
    EXPECT_STREQ(LinkErrorText(LastLinkError()), "connection refused");
}

TEST_F(LinkTest, UnansweredConnectGivesUpAfterTheConnectWait) {
    HeldPort busy(SOCK_STREAM, kDeviceIp, 0);
    ASSERT_TRUE(busy.ok());
    std::vector<linkio::UniqueFd> queued;
    if (!FillAcceptQueue(busy, queued)) {
        GTEST_SKIP() << "this kernel does not drop connects to a full accept queue";
    }
    LinkEndpoints endpoints = Loopback();
    endpoints.deviceTcpPort = busy.port();
    // 200 ms of real time at the fixture's speed. The limit of 5 s below leaves room for a slow
    // machine but is far shorter than the kernel's own usual connect time-out.
    endpoints.connectWait = 1s;
    auto link = Start(endpoints);

    const auto took = RealTimeOf([&] { link->DataWrite(kDeviceIp, 1, kCommand35.data(), 8); });

    EXPECT_TRUE(diagnostics_.Contains("connect error\n"));
    EXPECT_EQ(LastLinkError(), LinkError::kConnectTimedOut);
    EXPECT_LT(took, 5s);
}

// A stopped exchange has no use for its request: the connect wait ends on the exchange's own
// stop, not only on the link's.
TEST_F(LinkTest, TheExchangesStopEndsItsConnectWait) {
    HeldPort busy(SOCK_STREAM, kDeviceIp, 0);
    ASSERT_TRUE(busy.ok());
    std::vector<linkio::UniqueFd> queued;
    if (!FillAcceptQueue(busy, queued)) {
        GTEST_SKIP() << "this kernel does not drop connects to a full accept queue";
    }
    LinkEndpoints endpoints = Loopback();
    endpoints.deviceTcpPort = busy.port();
    endpoints.connectWait = 60s;  // 12 s of real time: far longer than the test waits
    auto link = Start(endpoints);
    StopSignal stop;
    std::thread stopper([&] {
        // Gives the exchange time to get into its connect wait, so that the stop interrupts a wait
        // under way.
        std::this_thread::sleep_for(100ms);
        stop.Stop();
    });
    CommandSet request;
    request.code = 35;
    request.payload = {0};
    CommandSet reply;
    // A value the exchange does not return here, so a result that was not set cannot pass for the
    // expected -1.
    int result = 99;
    const auto took =
        RealTimeOf([&] { result = ExchangeCommand(*link, kDeviceIp, request, reply, 36, &stop); });
    stopper.join();

    EXPECT_EQ(result, -1);
    EXPECT_TRUE(diagnostics_.Contains("connect error\n"));
    EXPECT_LT(took, 3s);
}

// ---- DataRead

TEST_P(SideTest, DataReadTimesOutWithSelectTimeout) {
    auto link = Start(Loopback());
    // Nothing connects and nothing is sent, so the receive wait runs out. That gives 0 and exactly
    // one diagnostic line on either side.
    EXPECT_EQ(Read(*link, GetParam().tcpSide), 0);
    EXPECT_EQ(diagnostics_.Count("Select timeout\n"), 1);
}

TEST_F(LinkTest, DataReadReturnsOneDatagram) {
    auto link = Start(Loopback());
    const Bytes reply = Frame(255, Bytes(44, 0x5A));
    // The datagram is sent before the read starts and waits in the socket's buffer. Its 44 data
    // bytes make a frame of 51.
    ASSERT_TRUE(SendDatagram(kDeviceIp, kHostIp, link->UdpPort(), reply));

    const int got = Read(*link, 0);

    ASSERT_EQ(got, static_cast<int>(reply.size()));
    EXPECT_EQ(Got(got), reply);
}

struct ReplyCase {
    const char* name;
    std::vector<Bytes> pieces;  // written with a short pause between them
    bool peerCloses;            // else the connection stays open until DataRead returned
    // The room offered to ReadReply, which ends the read once it is full.
    int size;
    int expected;  // bytes returned: the first `expected` bytes of the pieces
};

const Bytes kReply = Frame(36, Bytes(20, 0x11));
// The header bytes add up to 0x24 + 0x15 = 0x39, but the sixth byte is 0x99. The length cannot be
// relied on then, so the read ends there instead of waiting for 21 more bytes.
const Bytes kBadHeader{0x74, 0x00, 0x24, 0x00, 0x15, 0x99};

// Must stay below kReply and kBadHeader: objects of one source file are initialised in the order
// they are written, and the cases copy from both. The expected counts follow from the 27-byte
// reply: 2 stray bytes before it make 29, a close after 10 bytes gives 10 and a buffer of 9 gives
// 9.
const ReplyCase kReplies[] = {
    {"ConnectAndClose", {}, true, 1500, 0},
    {"WholeFrameWhileOpen", {kReply}, false, 1500, 27},
    {"TwoPiecesOnOneConnection",
     {Bytes(kReply.begin(), kReply.begin() + 4), Bytes(kReply.begin() + 4, kReply.end())},
     false,
     1500,
     27},
    {"BytesBeforeTheStart", {Bytes{0x00, 0x13}, kReply}, false, 1500, 29},
    {"BadHeaderChecksumEndsAtHeader", {kBadHeader}, false, 1500, 6},
    {"PeerClosesMidFrame", {Bytes(kReply.begin(), kReply.begin() + 10)}, true, 1500, 10},
    {"BufferFullEndsTheRead", {kReply}, false, 9, 9},
};

class ReplyConnectionTest : public LinkTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyConnectionTest, ReadsOneConnectionUntilAWholeFrameOrItsEnd) {
    const ReplyCase& c = GetParam();
    LinkEndpoints endpoints = Loopback();
    endpoints.receiveWait = 60s;  // ending early is the point; the wait only bounds a fault
    auto link = Start(endpoints);
    // Replies are read only while awaited: the turn comes before the device connects.
    ReplyRouter::Turn turn(link->Replies(), kDeviceIp, nullptr);
    StopSignal readDone;
    std::thread device([&] {
        linkio::UniqueFd fd = ConnectFrom(kDeviceIp, kHostIp, link->TcpPort());
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0) {
                // The pause lets the reader take the first piece alone, so the frame has to be put
                // together from several receives.
                std::this_thread::sleep_for(50ms);
            }
            SendBytes(fd.get(), c.pieces[i]);
        }
        if (!c.peerCloses) {
            // With the connection held open, the read can end only through the frame or the buffer
            // size, not through the peer's close. The limit keeps the thread from hanging if the
            // signal does not come.
            readDone.WaitFor(20s);
        }
    });

    int got = -2;
    const auto took = RealTimeOf([&] { got = link->ReadReply(turn, buffer_.data(), c.size); });
    // Must come before the join, or a device that keeps its connection open would hold the test
    // for its full 20 s.
    readDone.Stop();
    device.join();

    Bytes sent;
    for (const Bytes& piece : c.pieces) {
        sent.insert(sent.end(), piece.begin(), piece.end());
    }
    ASSERT_EQ(got, c.expected);
    EXPECT_EQ(Got(got), Bytes(sent.begin(), sent.begin() + c.expected));
    // The receive wait is 60 s / 5 = 12 s of real time, so finishing within 6 s shows that the
    // read did not end by time-out.
    EXPECT_LT(took, 6s);
    EXPECT_FALSE(diagnostics_.Contains("Select timeout"));
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyConnectionTest, ::testing::ValuesIn(kReplies),
                         [](const auto& info) { return std::string(info.param.name); });

// The turn waiting in ReadReply takes its device's connections itself; one it is still
// reading when a poll ends goes on being read, with the device's parser state, for the next.
TEST_F(LinkTest, AConnectionStillBeingReadWhenAPollEndsIsReadWholeForTheNext) {
    // The 27-byte frame is split over two connections: 10 bytes on one, then 5 and 12 on the
    // other. The first 10 bytes hold the 6-byte header and 4 data bytes, so the end of the frame
    // can be found on the second connection only with the parser state kept from the first.
    LinkEndpoints endpoints = Loopback();
    endpoints.receiveWait = 20s;  // 4 s of real time: bounds a lost continuation
    auto link = Start(endpoints);
    const Bytes frame = Frame(36, Bytes(20, 0x22));
    ReplyRouter::Turn turn(link->Replies(), kDeviceIp, nullptr);
    StopSignal firstTaken;
    StopSignal done;
    std::thread device([&] {
        std::this_thread::sleep_for(50ms);  // the poll is under way and watches the listener
        // Connects first but stays silent, so the link is still reading it when the other
        // connection delivers its bytes and closes, which ends the first poll.
        linkio::UniqueFd second = ConnectFrom(kDeviceIp, kHostIp, link->TcpPort());
        linkio::UniqueFd first = ConnectFrom(kDeviceIp, kHostIp, link->TcpPort());
        SendBytes(first.get(), Bytes(frame.begin(), frame.begin() + 10));
        first.Reset();
        // Holds the rest back until the head has been parsed; otherwise its bytes could arrive in
        // the first poll.
        firstTaken.WaitFor(10s);
        SendBytes(second.get(), Bytes(frame.begin() + 10, frame.begin() + 15));
        std::this_thread::sleep_for(20ms);
        SendBytes(second.get(), Bytes(frame.begin() + 15, frame.end()));
        // Keeps the connection open until the second read has returned, so that read ends because
        // the frame is complete and not because the device closed.
        done.WaitFor(10s);
    });

    CommandSet out;
    int used = 0;
    const int head = link->ReadReply(turn, buffer_.data(), static_cast<int>(buffer_.size()));
    // Parse gives 0 while the command is incomplete and 1 once it is whole in `out`. It is skipped
    // when the read brought nothing.
    const int headParsed = head > 0 ? turn.Parse(buffer_.data(), head, 0, out, used) : -1;
    firstTaken.Stop();
    const int rest = link->ReadReply(turn, buffer_.data(), static_cast<int>(buffer_.size()));
    const int restParsed = rest > 0 ? turn.Parse(buffer_.data(), rest, 0, out, used) : -1;
    done.Stop();
    device.join();

    EXPECT_EQ(head, 10);
    EXPECT_EQ(headParsed, 0);
    // 27 - 10 = 17 bytes: the remaining 16 data bytes and the data checksum, joined from both
    // pieces.
    ASSERT_EQ(rest, static_cast<int>(frame.size()) - 10);
    EXPECT_EQ(Got(rest), Bytes(frame.begin() + 10, frame.end()));
    ASSERT_EQ(restParsed, 1);
    EXPECT_EQ(out.code, 36);
    EXPECT_EQ(out.payload, Bytes(20, 0x22));
    EXPECT_FALSE(diagnostics_.Contains("Select timeout"));
}

// A reply connection read whole is closed later than at once (the next wait closes it), but
// soon even when no further wait comes.
TEST_F(LinkTest, AReplyConnectionReadWholeIsClosedWithoutAFurtherWait) {
    auto link = Start(Loopback());
    const Bytes frame = Frame(36, Bytes(20, 0x33));
    ReplyRouter::Turn turn(link->Replies(), kDeviceIp, nullptr);
    std::atomic<bool> closed{false};
    std::thread device([&] {
        linkio::UniqueFd fd = ConnectFrom(kDeviceIp, kHostIp, link->TcpPort());
        SendBytes(fd.get(), frame);
        // The device keeps its side open: only the link's close ends this wait.
        pollfd readable{fd.get(), POLLIN, 0};
        uint8_t byte = 0;
        // One ready descriptor and a receive of 0 bytes mean an orderly close by the link. If the
        // link kept the connection open, poll would run out after 5 s and return 0.
        closed = ::poll(&readable, 1, 5000) == 1 && ::recv(fd.get(), &byte, 1, 0) == 0;
    });
    const int got = link->ReadReply(turn, buffer_.data(), static_cast<int>(buffer_.size()));
    device.join();  // the turn is still held, and no other wait runs meanwhile
    EXPECT_EQ(got, static_cast<int>(frame.size()));
    EXPECT_TRUE(closed);
}

// Stopping the router takes the listener back from a turn waiting on it (the caller closes the
// listener next), without waiting for that wait to end; the turn then accepts nothing more.
TEST(ReplyRouterStop, TakesTheListenerBackFromAWaitingTurn) {
    // Drives the router without a Link, so the test itself owns the listener and can keep it open
    // after the router has stopped.
    linkio::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const sockaddr_in address = ToSockaddr(kHostIp, 0);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    ASSERT_EQ(::listen(listener.get(), 16), 0);
    sockaddr_in bound{};
    // The socket was bound to port 0; this fetches the port the kernel chose, which the device
    // needs for its connect.
    ASSERT_TRUE(linkio::LocalAddress(listener.get(), bound));
    ReplyRouter::Settings settings;
    settings.receiveWait = 30s;  // ending early is the point; the wait only bounds a fault
    StopSignal linkStop;
    ReplyRouter router(settings, linkStop, [](const std::string&) {});
    router.Start(listener.get());
    StopSignal turnStop;
    ReplyRouter::Turn turn(router, kDeviceIp, &turnStop);
    std::atomic<bool> readEnded{false};
    int got = -2;
    Bytes buffer(kReceiveBufferSize);
    std::thread reader([&] {
        bool timedOut = false;
        got = turn.Read(buffer.data(), static_cast<int>(buffer.size()), timedOut);
        readEnded = true;
    });
    std::this_thread::sleep_for(50ms);  // the read is under way and watches the listener

    router.Stop();
    // Sampled right after Stop returns: the read must still be waiting, which shows that Stop did
    // not wait for it to end.
    const bool endedBeforeStopReturned = readEnded.load();
    // The listener is still open, so the kernel completes this connect even though nobody accepts
    // it. Only a turn still watching the listener could take it.
    linkio::UniqueFd device = ConnectFrom(kDeviceIp, kHostIp, ntohs(bound.sin_port));
    ASSERT_TRUE(SendBytes(device.get(), Frame(36, Bytes{0x01})));
    std::this_thread::sleep_for(50ms);
    const bool endedByTheReply = readEnded.load();
    // The turn's own signal is what finally ends the read, with 0 bytes. Only after the join may
    // `got` be read, as it is a plain int written by the reader thread.
    turnStop.Stop();
    reader.join();

    EXPECT_FALSE(endedBeforeStopReturned);
    EXPECT_FALSE(endedByTheReply) << "a turn took a connection after the router stopped";
    EXPECT_EQ(got, 0);
}

// The stranger's connection is ahead in the accept queue, so the link has to take it, turn it away
// and go on to the device's within the same read.
TEST_F(LinkTest, ConnectionFromAnotherAddressIsClosedUnread) {
    auto link = Start(Loopback());
    const Bytes foreign = Frame(36, Bytes{0xEE});
    const Bytes reply = Frame(36, Bytes{0x01});
    ReplyRouter::Turn turn(link->Replies(), kDeviceIp, nullptr);
    // The stranger connects first.
    linkio::UniqueFd stranger = ConnectFrom(kStrangerIp, kHostIp, link->TcpPort());
    ASSERT_TRUE(SendBytes(stranger.get(), foreign));
    linkio::UniqueFd device = ConnectFrom(kDeviceIp, kHostIp, link->TcpPort());
    ASSERT_TRUE(SendBytes(device.get(), reply));
    // The reply is already sent, so closing here does not lose it; the read still gets the whole
    // frame.
    device.Reset();

    const int got = link->ReadReply(turn, buffer_.data(), static_cast<int>(buffer_.size()));

    ASSERT_EQ(got, static_cast<int>(reply.size()));
    EXPECT_EQ(Got(got), reply);
    EXPECT_TRUE(diagnostics_.Contains("127.0.0.3"));
    uint8_t byte = 0;
    linkio::SetTimeout(stranger.get(), SO_RCVTIMEO, 2s);
    EXPECT_LE(::recv(stranger.get(), &byte, 1, 0), 0) << "the stranger's connection stays open";
}

// A connection from an address other than the expected one counts as no answer: the wait runs on
// to its end, and the stranger's bytes are not returned.
TEST_F(LinkTest, OnlyAStrangerConnectingIsATimeOut) {
    auto link = Start(Loopback());
    linkio::UniqueFd stranger = ConnectFrom(kStrangerIp, kHostIp, link->TcpPort());
    ASSERT_TRUE(SendBytes(stranger.get(), Frame(36, Bytes{0xEE})));

    EXPECT_EQ(Read(*link, 1, &kDeviceIp), 0);
    EXPECT_EQ(diagnostics_.Count("Select timeout\n"), 1);
}

TEST_F(LinkTest, SilentReplyConnectionCannotHoldDataRead) {
    auto link = Start(Loopback());  // receive wait: 200 ms of real time
    ReplyRouter::Turn turn(link->Replies(), kDeviceIp, nullptr);
    linkio::UniqueFd device = ConnectFrom(kDeviceIp, kHostIp, link->TcpPort());
    ASSERT_TRUE(device.valid());

    // The connection is open but carries no bytes, so neither a frame nor a close can end the
    // read; the receive wait must.
    int got = -2;
    const auto took = RealTimeOf(
        [&] { got = link->ReadReply(turn, buffer_.data(), static_cast<int>(buffer_.size())); });

    EXPECT_EQ(got, 0);
    EXPECT_LT(took, 3s);  // at most two receive waits, with room for a slow machine
}

// Describes who stops the wait and what is being waited for. With silentConnection the read goes
// through a turn on an open, silent connection, and tcpSide is not used.
struct StopCase {
    const char* name;
    int tcpSide;
    bool byLink;  // Stopping() rather than the caller's signal
    bool silentConnection;
};

class StopTest : public LinkTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, AStopWakesDataReadEarly) {
    const StopCase& c = GetParam();
    LinkEndpoints endpoints = Loopback();
    endpoints.receiveWait = 60s;
    auto link = Start(endpoints);
    StopSignal stop;
    std::optional<ReplyRouter::Turn> turn;
    linkio::UniqueFd silent;
    if (c.silentConnection) {
        // ReadReply takes no stop signal of its own, so the turn carries it. The signal is
        // declared before the turn and therefore outlives it.
        turn.emplace(link->Replies(), kDeviceIp, &stop);
        silent = ConnectFrom(kDeviceIp, kHostIp, link->TcpPort());
        ASSERT_TRUE(silent.valid());
    }
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        c.byLink ? link->RequestStop() : stop.Stop();
    });

    int got = -2;
    const auto took = RealTimeOf([&] {
        got = turn ? link->ReadReply(*turn, buffer_.data(), static_cast<int>(buffer_.size()))
                   : Read(*link, c.tcpSide, nullptr, &stop);
    });
    stopper.join();

    EXPECT_EQ(got, 0);
    // Half of the 12 s of real time that the receive wait would take, so the stop must have ended
    // it.
    EXPECT_LT(took, 6s);
    EXPECT_FALSE(diagnostics_.Contains("Select timeout"));
}

INSTANTIATE_TEST_SUITE_P(Stops, StopTest,
                         ::testing::Values(StopCase{"TcpCallerStop", 1, false, false},
                                           StopCase{"TcpLinkStop", 1, true, false},
                                           StopCase{"UdpCallerStop", 0, false, false},
                                           StopCase{"UdpLinkStop", 0, true, false},
                                           StopCase{"DuringReplyRead", 1, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- start-up and shutdown

TEST_F(LinkTest, StartUpWritesItsLinesInOrder) {
    auto link = Start(Loopback());
    const std::string text = diagnostics_.Text();
    size_t at = 0;
    // Each search starts where the previous line was found, so the lines must appear in this
    // order, though others may stand between them. The receive buffer line is matched without its
    // value, which depends on the system.
    for (const char* line :
         {"\nInitialising Winsock...", "Initialised.\n", "TCP Socket Bind done\n",
          "Waiting for TCP incoming connections...\n",
          "UDP receive buffer: ", "UDP Socket Bind done\n",
          "Waiting for UDP incoming connections...\n", "DataIoMutex Init is Done\n"}) {
        const size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
        at = found;
    }
    EXPECT_TRUE(link->StartupProblems().empty());
    EXPECT_NE(link->TcpPort(), 0);
    EXPECT_NE(link->UdpPort(), 0);
}

TEST_P(SideTest, StartupProblemsNameAPortAlreadyTaken) {
    const int tcpSide = GetParam().tcpSide;
    HeldPort taken(tcpSide ? SOCK_STREAM : SOCK_DGRAM, kHostIp, tcpSide ? 16 : -1);
    ASSERT_TRUE(taken.ok());
    LinkEndpoints endpoints = Loopback();
    HostPort(endpoints, tcpSide) = taken.port();

    auto link = Start(endpoints);

    const std::string protocol = tcpSide ? "TCP" : "UDP";
    const std::string port = std::to_string(taken.port());
    // Compares the whole list, so the taken port must be reported once and the other port must add
    // no problem.
    ASSERT_EQ(link->StartupProblems(),
              std::vector<std::string>{protocol + " port " + port +
                                       " could not be opened: Address already in use"});
    EXPECT_TRUE(diagnostics_.Contains(
        protocol + " Socket Bind failed with error code : " + std::to_string(EADDRINUSE)));
    EXPECT_EQ(Bound(*link, tcpSide), 0);
    EXPECT_NE(Bound(*link, !tcpSide), 0) << "the other port still opens";
}

TEST_F(LinkTest, SystemIpIsTheFixedAddressOrNotLoopback) {
    LinkEndpoints endpoints = Loopback();
    endpoints.fixedSystemIp = Ipv4{192, 168, 1, 5};
    Ipv4 fixed{};
    // The counter is shared by the whole process and earlier tests may have raised it, so it is
    // compared with its value from just before.
    const int lookups = linkio::HostNameLookups();
    // The link lives until the end of this statement, which is long enough because the address is
    // written into the caller's variable.
    Start(endpoints)->GetSystemIp(fixed);
    EXPECT_EQ(fixed, (Ipv4{192, 168, 1, 5}));
    EXPECT_EQ(linkio::HostNameLookups(), lookups) << "a fixed address needs no host name";

    Ipv4 own{};
    Start(Loopback())->GetSystemIp(own);
    EXPECT_NE(own[0], 127) << "devices cannot answer a loopback address";
}

TEST_F(LinkTest, NetworkCloseWaitsForTheHolderOfDataIo) {
    auto link = Start(Loopback());
    // Taken and released on the test's own thread, while NetworkClose runs on another and has to
    // wait for it.
    link->LockDataIo();
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        link->NetworkClose();
        closed = true;
    });
    // NetworkClose fires Stopping() before it waits for DataIo.
    const bool stopping = link->Stopping().WaitFor(5s);
    // Gives NetworkClose time to go on if it did not wait. The port that is still nonzero below
    // shows that the sockets stay open while DataIo is held.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(stopping);
    EXPECT_FALSE(closed);
    EXPECT_NE(link->TcpPort(), 0);

    link->UnlockDataIo();
    closer.join();

    EXPECT_TRUE(closed);
    EXPECT_EQ(link->TcpPort(), 0);
    EXPECT_EQ(link->UdpPort(), 0);
}

TEST_F(LinkTest, NetworkCloseWakesAWaitingReaderAndThenClosesTheSockets) {
    LinkEndpoints endpoints = Loopback();
    endpoints.receiveWait = 60s;
    auto link = Start(endpoints);
    std::atomic<int> got{-2};
    std::thread reader([&] {
        // The reader has a buffer of its own, which lives as long as the read that fills it.
        Bytes buffer(kReceiveBufferSize);
        got = link->DataRead(0, buffer.data(), static_cast<int>(buffer.size()));
    });
    std::this_thread::sleep_for(50ms);

    // The reader may wait up to 12 s of real time, so closing within 6 s shows that the close woke
    // it and did not sit out its wait.
    const auto took = RealTimeOf([&] { link->NetworkClose(); });
    reader.join();

    EXPECT_EQ(got, 0);
    EXPECT_LT(took, 6s);
    EXPECT_EQ(link->UdpPort(), 0);
}

TEST_F(LinkTest, AfterCloseNothingWaitsAndNothingIsSent) {
    LoopbackDevice tcpDevice(1);
    LoopbackDevice udpDevice(0);
    ASSERT_TRUE(tcpDevice.ok() && udpDevice.ok());
    LinkEndpoints endpoints = Loopback();
    endpoints.receiveWait = 60s;
    endpoints.deviceTcpPort = tcpDevice.port();
    endpoints.deviceUdpPort = udpDevice.port();
    auto link = Start(endpoints);
    link->NetworkClose();
    // A second close must be harmless and leave the link closed.
    link->NetworkClose();

    int tcpGot = -2;
    int udpGot = -2;
    // Both reads would take 12 s of real time each if they waited, so a total below 3 s shows that
    // they return at once.
    const auto took = RealTimeOf([&] {
        tcpGot = Read(*link, 1);
        udpGot = Read(*link, 0);
    });
    // Both devices are listening and reachable, so their silence below comes from the closed link
    // and not from a missing peer.
    link->DataWrite(kDeviceIp, 1, kCommand35.data(), 8);
    link->DataWrite(kDeviceIp, 0, kCommand35.data(), 8);

    EXPECT_EQ(tcpGot, 0);
    EXPECT_EQ(udpGot, 0);
    EXPECT_LT(took, 3s);
    EXPECT_FALSE(tcpDevice.Receive(200ms).has_value());
    EXPECT_FALSE(udpDevice.Receive(200ms).has_value());
}

}  // namespace
}  // namespace kora::test
