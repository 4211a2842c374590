// Each simulator fault, seen from a raw host on loopback: the bytes, connections and timing
// it promises.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "sim/Simulator.h"
#include "tests/support/sim_host.h"

namespace kora::sim {
namespace {

using test::Bytes;
using test::SimHost;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Device time runs ten times faster than real time, so a fault of 1000 ms holds a reply for 100
// ms. Timeouts given to the host are real time and are not scaled.
constexpr double kSpeedUp = 10.0;
// These have to match the addresses the simulator hands out with one transmitter and one receiver
// when firstAddress is left at its default.
constexpr Ipv4 kTx{127, 0, 0, 2};
constexpr Ipv4 kRx{127, 0, 0, 3};
// A reply carries the request's code plus one. The frame is 9 bytes: 6 of header ending in the
// header checksum, 2 of payload and 1 payload checksum.
const Bytes kLinkReply = test::MakeFrame(14, {0, 1});  // what command 13 normally gets

// Takes the first part by value, so the caller's buffer is left as it was.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs one transmitter and one receiver on an accelerated clock, with a raw host that sends
// commands and takes the connections the devices open back to it. Faults are set per device, and
// replies are compared as bytes.
class SimulatorFaultTest : public ::testing::Test {
protected:
    SimulatorFaultTest() : clock_(kSpeedUp) { sim_ = std::make_unique<Simulator>(Options()); }
    SimOptions Options() const {
        SimOptions options;
        options.txCount = 1;
        options.rxCount = 1;
        // Port 0 lets the system pick a free port, so test runs side by side do not collide. The
        // real numbers are known only after Start, through TcpPort and UdpPort.
        options.tcpPort = 0;
        options.udpPort = 0;
        options.clock = &clock_;
        return options;
    }
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim_->Start(&error)) << error;
        ASSERT_TRUE(host_.ok());
    }

    void Inject(const Ipv4& device, const std::string& text) {
        std::string error;
        // A fatal assertion in a helper leaves only the helper; the test goes on, with the failure
        // recorded.
        ASSERT_TRUE(sim_->SetFault(device, text, &error)) << error;
    }
    // Sends command 13 and collects every reply connection until none comes for `quiet`.
    std::vector<test::Incoming> Connections(const Ipv4& device, std::chrono::milliseconds quiet) {
        EXPECT_TRUE(host_.SendCommand(device, sim_->TcpPort(), 13, {0}));
        std::vector<test::Incoming> all;
        // The first reply may take up to 5 real seconds, which leaves room for a delayed one.
        // After that each wait lasts `quiet`, which must be longer than the gap between two
        // connections of one reply. The loop ends on a wait that runs out, so every call that got
        // a reply costs at least `quiet`.
        while (auto connection = host_.AcceptConnection(all.empty() ? 5000ms : quiet)) {
            all.push_back(std::move(*connection));
        }
        return all;
    }

    // The simulator holds a pointer to this clock. Members are destroyed in reverse order, so
    // keeping the clock above sim_ makes it outlive the simulator.
    Clock clock_;
    SimHost host_;
    std::unique_ptr<Simulator> sim_;
};

TEST_F(SimulatorFaultTest, NoReplyTakesTheRequestAndSendsNothing) {
    Inject(kTx, "no-reply");
    ASSERT_TRUE(host_.SendCommand(kTx, sim_->TcpPort(), 13, {0}));
    EXPECT_FALSE(host_.AcceptConnection(300ms));
    // Silence alone would also fit a request that never arrived; the log entry shows that the
    // device took it.
    ASSERT_TRUE(sim_->WaitForLog(1, 5s));
    EXPECT_EQ(sim_->Log()[0].code, 13);
}

// One pair of requests and the flag expected on the second. The first always goes to the
// transmitter, so a second one to the receiver shows that overlap is judged per device, even
// though the receiver has the same fault.
struct OverlapCase {
    const char* fault;  // on both devices
    int connections;    // reply connections per request
    bool backToBack;    // the second request goes before the first one's reply is in
    Ipv4 second;        // where the second request goes
    bool overlap;       // whether the second request is flagged
};

// A host waits for each reply before its next request; the simulator flags a request that
// comes while the same device's earlier reply is still to come or still coming.
TEST_F(SimulatorFaultTest, RequestsThatOverlapOnOneDeviceAreFlagged) {
    // The process ID keeps concurrent runs from writing to the same file.
    const std::string path =
        ::testing::TempDir() + "simulator_overlap_" + std::to_string(::getpid()) + ".jsonl";
    SimOptions options = Options();
    options.logPath = path;
    // Replaces the simulator that SetUp started, because the log path is given at construction.
    // The assignment destroys the old one before the new one starts, and the host carries over
    // since it is told the port on each send.
    sim_ = std::make_unique<Simulator>(options);
    ASSERT_TRUE(sim_->Start());
    // Pauses of 3000 ms are 300 ms real: the back-to-back request comes well inside them.
    const std::vector<OverlapCase> cases = {
        {"late-reply=3000", 1, true, kTx, true},
        {"split-writes=3000", 1, true, kTx, true},
        {"split-connections=3000:3", 2, true, kTx, true},
        {"late-reply=3000", 1, true, kRx, false},
        {"no-reply", 0, true, kTx, false},
        {"late-reply=1000", 1, false, kTx, false},
        {"split-writes=1000", 1, false, kTx, false},
        {"split-connections=1000:3", 2, false, kTx, false},
        {"foreign-code-first", 2, false, kTx, false},
    };
    // AcceptConnection returns once the whole reply is in, pauses included, so after this the
    // device has nothing left to send for that request.
    const auto accept = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(host_.AcceptConnection(5s)) << "reply connection " << i;
        }
    };
    // Keeps the flags seen in memory, one per case, to compare with the log file at the end.
    std::vector<bool> flagged;
    for (const OverlapCase& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.backToBack ? ", back to back to " : ", then ") +
                     FormatIpv4(c.second));
        sim_->ClearLog();
        for (const Ipv4& device : {kTx, kRx}) {
            // Without this the faults of the previous case would still shape the replies of this
            // one.
            sim_->ClearFaults(device);
            Inject(device, c.fault);
        }
        ASSERT_TRUE(host_.SendCommand(kTx, sim_->TcpPort(), 13, {0}));
        if (!c.backToBack) {
            accept(c.connections);
        }
        ASSERT_TRUE(sim_->WaitForLog(1, 5s));  // the first is in before the second goes
        ASSERT_TRUE(host_.SendCommand(c.second, sim_->TcpPort(), 13, {0}));
        // Back to back, the replies to both requests are still due: two split-connections replies
        // make 4 connections. Otherwise the first reply was taken above and only the second is
        // due. Taking them all keeps leftovers out of the next case.
        accept(c.connections * (c.backToBack ? 2 : 1));
        ASSERT_TRUE(sim_->WaitForLog(2, 5s));
        const std::vector<LogEntry> log = sim_->Log();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_FALSE(log[0].overlap);
        EXPECT_EQ(log[1].overlap, c.overlap);
        EXPECT_EQ(sim_->OverlapCount(), c.overlap ? 1u : 0u);
        flagged.push_back(log[1].overlap);
    }
    // The file says the same, with "overlap":true only on the flagged lines.
    sim_->Stop();
    // Read after Stop, so the file is no longer growing while its lines are counted.
    std::ifstream file(path);
    std::vector<bool> inFile;
    size_t lines = 0;
    for (std::string line; std::getline(file, line); ++lines) {
        const auto json = nlohmann::json::parse(line);
        // ClearLog empties the log in memory but not the file, so the file holds two lines per
        // case. Counting from 0, odd lines are the second requests and even lines the first.
        if (lines % 2 == 1) {
            inFile.push_back(json.value("overlap", false));
        } else {
            EXPECT_FALSE(json.contains("overlap")) << line;
        }
    }
    // Nine cases give 18 lines.
    EXPECT_EQ(lines, 2 * cases.size());
    EXPECT_EQ(inFile, flagged);
    std::remove(path.c_str());
}

// Lists are compared whole, so a missing, extra or reordered connection fails a case just as a
// wrong byte does.
struct ShapeCase {
    const char* fault;
    std::vector<Bytes> connections;  // the bytes of each reply connection, in order
};

TEST_F(SimulatorFaultTest, ReplyShapingFaultsPutTheirBytesOnTheWire) {
    // Byte 5 is the header checksum and the last byte the payload checksum. Adding 1 makes either
    // wrong whatever its value, as the cast wraps 255 to 0.
    Bytes badHeader = kLinkReply;
    badHeader[5] = static_cast<uint8_t>(badHeader[5] + 1);
    Bytes badPayload = kLinkReply;
    badPayload.back() = static_cast<uint8_t>(badPayload.back() + 1);
    // The split point is half the frame rounded down: 9 / 2 = 4 bytes, leaving 5 for the second
    // part.
    const Bytes firstHalf(kLinkReply.begin(), kLinkReply.begin() + 4);
    const Bytes secondHalf(kLinkReply.begin() + 4, kLinkReply.end());
    // The number after the colon in split-connections cuts the second part into that many writes
    // on the same connection, so the bytes expected per connection do not change. With
    // foreign-codes the real reply never follows, while foreign-code-first sends it second.
    const std::vector<ShapeCase> cases = {
        {"foreign-code-first", {test::MakeFrame(16, {0, 1}), kLinkReply}},
        {"foreign-code-first=4660", {test::MakeFrame(0x1234, {0, 1}), kLinkReply}},
        {"foreign-codes", {test::MakeFrame(16, {0, 1})}},
        {"bad-header-checksum", {badHeader}},
        {"bad-payload-checksum", {badPayload}},
        {"split-connections", {firstHalf, secondHalf}},
        {"split-connections=0:3", {firstHalf, secondHalf}},
        {"split-writes=0", {kLinkReply}},
        {"device-failure", {test::MakeFrame(0xFFFE, {0, 13})}},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.fault);
        sim_->ClearFaults();
        Inject(kTx, c.fault);
        std::vector<Bytes> seen;
        // The 300 ms must outlast the pause before a second connection, or the second part would
        // be missed here and turn up in the next case.
        for (const auto& connection : Connections(kTx, 300ms)) {
            EXPECT_EQ(connection.peer, kTx);
            seen.push_back(connection.bytes);
        }
        EXPECT_EQ(seen, c.connections);
    }
}

TEST_F(SimulatorFaultTest, ChecksumFaultsBreakOnlyTheirSum) {
    for (const char* fault : {"bad-header-checksum", "bad-payload-checksum"}) {
        SCOPED_TRACE(fault);
        sim_->ClearFaults();
        Inject(kRx, fault);
        const auto frame = host_.Request(kRx, sim_->TcpPort(), 31);
        ASSERT_TRUE(frame);
        // One flag gives both expectations: with the header fault the header sum is bad and the
        // payload sum good, and with the payload fault it is the other way round.
        const bool header = std::string(fault) == "bad-header-checksum";
        EXPECT_EQ(frame->headerSumOk, !header);
        EXPECT_EQ(frame->payloadSumOk, header);
        EXPECT_EQ(frame->code, 32);
        EXPECT_EQ(frame->payload.size(), 32u);
    }
}

TEST_F(SimulatorFaultTest, LateReplyWaitsOnTheDeviceClock) {
    sim_->SetFault(kTx, Fault::LateReply(3000));  // 300 ms real at speed-up 10
    const auto start = SteadyClock::now();
    const auto connections = Connections(kTx, 100ms);
    const auto first = SteadyClock::now();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].bytes, kLinkReply);
    EXPECT_GE(first - start, clock_.ToReal(3000ms));
}

TEST_F(SimulatorFaultTest, SplitWritesPauseBetweenTheTwoHalves) {
    // Both halves travel on one connection, so the pause shows in the chunks the host read and in
    // the total time, not in the number of connections.
    sim_->SetFault(kTx, Fault::SplitWrites(3000));  // 300 ms real
    const auto start = SteadyClock::now();
    ASSERT_TRUE(host_.SendCommand(kTx, sim_->TcpPort(), 13, {0}));
    const auto reply = host_.AcceptConnection(5s);
    ASSERT_TRUE(reply);
    EXPECT_GE(SteadyClock::now() - start, clock_.ToReal(3000ms));
    EXPECT_EQ(reply->bytes, kLinkReply);
    ASSERT_GE(reply->chunks.size(), 1u);
    // The pause is long enough for the host to read the first 4 bytes before the rest is written,
    // so they form a chunk of their own.
    EXPECT_EQ(reply->chunks[0], Bytes(kLinkReply.begin(), kLinkReply.begin() + 4));
}

// On the device clock at its real pace, so the pieces' gaps are long enough to be seen.
TEST(SimulatorSplitPieces, SecondConnectionArrivesWholeInSeveralWrites) {
    SimOptions options;
    options.txCount = 0;
    options.rxCount = 1;
    // With no transmitter the receiver is the first device, so the first address has to be the
    // receiver's.
    options.firstAddress = kRx;
    options.tcpPort = 0;
    options.udpPort = 0;
    // A fault given in the options is in force from Start, with no SetFault call.
    options.faults.push_back({kRx, Fault::SplitConnections(20, 4)});
    Simulator sim(options);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    SimHost host;
    ASSERT_TRUE(host.ok());

    ASSERT_TRUE(host.SendCommand(kRx, sim.TcpPort(), 31, {0}));  // the name: 39 bytes back
    const auto first = host.AcceptConnection(5s);
    const auto second = host.AcceptConnection(5s);
    ASSERT_TRUE(first && second);
    // Neither connection holds a whole frame; only the two joined in order of arrival can be
    // parsed.
    const auto frame = test::ReadRawFrame(Concat(first->bytes, second->bytes));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->code, 32);
    EXPECT_TRUE(frame->headerSumOk && frame->payloadSumOk);
    // 32 bytes of name plus 7 of framing make 39, so the first connection carries 19 bytes and the
    // second 20.
    EXPECT_EQ(first->bytes.size(), frame->size / 2);
    EXPECT_EQ(second->peer, kRx);
    // Four writes 10 ms apart: only a reader stalled through every gap would see one.
    EXPECT_GE(second->chunks.size(), 2u);
    // TCP keeps no write boundaries and may hand over neighbouring writes together, so a range is
    // checked instead of exactly 4.
    EXPECT_LE(second->chunks.size(), 4u);
}

TEST_F(SimulatorFaultTest, WrongSourceAnswersFromAnotherAddress) {
    for (const auto& [fault, expected] : {std::pair<std::string, Ipv4>{"wrong-source", kRx},
                                          {"wrong-source=127.0.0.77", Ipv4{127, 0, 0, 77}}}) {
        SCOPED_TRACE(fault);
        // Needs no clearing between rounds: a fault of the same kind takes the place of the
        // earlier one. Without an address the reply comes from the receiver's; the second round
        // names one that belongs to no device here.
        Inject(kTx, fault);
        const auto connections = Connections(kTx, 100ms);
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].peer, expected);
        EXPECT_EQ(connections[0].bytes, kLinkReply);
    }
}

TEST_F(SimulatorFaultTest, RejectPieceAnswersItsStatusToThatPieceOfEveryUpload) {
    Inject(kRx, "reject-piece=2:242");
    const auto piece = [&](uint32_t offset) {
        // A 13-byte head holds the total size 30, the offset and the length 10, low byte first,
        // and 10 data bytes bring it to 23. The offset is cut to one byte, so it must stay below
        // 256.
        Bytes p = {0, 0, 0, 0, 30, 0, 0, 0, static_cast<uint8_t>(offset), 0, 0, 0, 10};
        p.resize(23, 0x55);
        const auto reply = host_.Request(kRx, sim_->TcpPort(), 37, p);
        // No reply becomes an empty payload, which matches neither status and so fails the check.
        return reply ? reply->payload : Bytes{};
    };
    EXPECT_EQ(piece(0), Bytes{0});
    EXPECT_EQ(piece(10), Bytes{242});
    EXPECT_EQ(piece(0), Bytes{0});  // a new upload counts from 1 again
    EXPECT_EQ(piece(10), Bytes{242});
    sim_->ClearFault(kRx, FaultKind::kRejectPiece);
    // The same offset that was refused just before is now accepted, so the refusal came from the
    // fault alone.
    EXPECT_EQ(piece(10), Bytes{0});
}

TEST_F(SimulatorFaultTest, StayUpgradingNeverReportsSuccess) {
    Inject(kTx, "stay-upgrading");
    // A whole upload in one piece: total size 4, offset 0, length 4 and four data bytes, which is
    // enough to start the upgrade.
    Bytes p = {1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 4, 9, 9, 9, 9};
    ASSERT_EQ(host_.Request(kTx, sim_->TcpPort(), 37, p)->payload, Bytes{0});
    // Moves the end of the upgrade to now. Otherwise status 1 could just mean that it was still
    // running, and the check after the fault is cleared would have to wait for it.
    sim_->WithDevice(kTx, [&](DeviceState& d) { d.upload.upgradeEndsAt = clock_.Now(); });
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(host_.Request(kTx, sim_->TcpPort(), 39)->payload, Bytes{1});
    }
    sim_->ClearFaults(kTx);
    EXPECT_EQ(host_.Request(kTx, sim_->TcpPort(), 39)->payload, Bytes{2});
}

TEST_F(SimulatorFaultTest, DropQueriesIgnoresTheFirstQueries) {
    Inject(kRx, "drop-queries=2");
    std::vector<size_t> answers;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(host_.SendQuery(kRx, sim_->UdpPort(), 0, 0));
        // Each wait ends before the next query goes out, so every count belongs to its own query.
        answers.push_back(host_.ReceiveDatagrams(200ms).size());
    }
    EXPECT_EQ(answers, (std::vector<size_t>{0, 0, 1}));
}

TEST_F(SimulatorFaultTest, ScopeChoosesCommandOrScanReplies) {
    // Gives nothing when no datagram comes within 2 seconds, which is how the silent case below is
    // recognised.
    const auto scanFrame = [&]() -> std::optional<test::RawFrame> {
        EXPECT_TRUE(host_.SendQuery(kTx, sim_->UdpPort(), 0, 0));
        const auto datagram = host_.ReceiveDatagram(2s);
        return datagram ? test::ReadRawFrame(datagram->bytes) : std::nullopt;
    };
    Inject(kTx, "bad-header-checksum@scan");
    EXPECT_FALSE(scanFrame()->headerSumOk);
    EXPECT_TRUE(host_.Request(kTx, sim_->TcpPort(), 13)->headerSumOk);

    // Takes the place of the @scan fault of the same kind, so scan replies have a good checksum
    // again.
    Inject(kTx, "bad-header-checksum");  // commands only
    EXPECT_TRUE(scanFrame()->headerSumOk);
    EXPECT_FALSE(host_.Request(kTx, sim_->TcpPort(), 13)->headerSumOk);

    // The checksum fault is still set, but with no reply at all it has nothing to act on.
    Inject(kTx, "no-reply@all");
    EXPECT_FALSE(scanFrame());
    EXPECT_FALSE(host_.Request(kTx, sim_->TcpPort(), 13, {0}, 200ms));
}

TEST_F(SimulatorFaultTest, ScanFaultsShapeTheDatagrams) {
    Inject(kRx, "split-writes=0@scan");
    ASSERT_TRUE(host_.SendQuery(kRx, sim_->UdpPort(), 0, 0));
    const auto datagrams = host_.ReceiveDatagrams(300ms);
    // Over UDP each write is a datagram of its own, so the halves arrive as two and must be joined
    // before the frame can be parsed.
    ASSERT_EQ(datagrams.size(), 2u);
    Bytes joined = datagrams[0].bytes;
    joined.insert(joined.end(), datagrams[1].bytes.begin(), datagrams[1].bytes.end());
    const auto frame = test::ReadRawFrame(joined);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->code, 255);
    EXPECT_EQ(frame->payload.size(), 44u);
}

TEST_F(SimulatorFaultTest, UnknownFaultsAndDevicesAreRefused) {
    std::string error;
    // The error has to quote the refused text, so that a mistyped fault can be found.
    EXPECT_FALSE(sim_->SetFault(kTx, "slow-reply", &error));
    EXPECT_NE(error.find("slow-reply"), std::string::npos);
    EXPECT_FALSE(sim_->SetFault({127, 0, 0, 99}, "no-reply", &error));
    EXPECT_FALSE(sim_->SetFault({127, 0, 0, 99}, Fault::NoReply()));
    // A refused fault must leave nothing behind on the device.
    EXPECT_TRUE(sim_->Device(kTx)->faults.empty());
}

TEST_F(SimulatorFaultTest, ReplyOverrideAnswersExactlyThePayloadGiven) {
    // The payloads are one byte, none at all, and 6 + 7 * 128 = 902 bytes, so neither an empty nor
    // a long payload is altered on the way.
    const struct {
        int code;
        Bytes payload;
    } cases[] = {{25, {1}}, {37, {}}, {259, Bytes(6 + 7 * 128, 7)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_TRUE(sim_->SetReplyOverride(kTx, c.code, c.payload));
        const auto connections = Connections(kTx, 100ms);  // command 13 is not overridden
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].bytes, kLinkReply);
        const auto reply = host_.Request(kTx, sim_->TcpPort(), c.code, {0});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code, c.code + 1);
        EXPECT_EQ(reply->payload, c.payload);
    }
    sim_->ClearReplyOverrides();
    // With the overrides gone, command 25 gives its usual 13 bytes again instead of the single
    // byte set above.
    EXPECT_EQ(host_.Request(kTx, sim_->TcpPort(), 25)->payload.size(), 13u);
}

}  // namespace
}  // namespace kora::sim
