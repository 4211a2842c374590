/*
 * Runs device scans over real UDP sockets on loopback and checks how many queries go out, which
 * replies are filed and when a scan ends. The first tests script a raw peer, so they control each
 * datagram the link receives; the later ones scan simulated devices. A test sets up its answers
 * first, then calls ScanWithin, which fills a DeviceInfoDb, and reads the sorted lists back from
 * it. Scan durations are measured on a clock that runs faster than real time, while sleeps of
 * std::this_thread and the limits on waiting are real. The number of cycles is the duration / 500
 * + 1, and many expected values follow from that.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/StopSignal.h"
#include "discovery/Scan.h"
#include "link/FrameCodec.h"
#include "tests/support/link_loopback.h"
#include "tests/support/loopback_bed.h"
#include "tests/support/scan_fixture.h"
#include "tests/support/scan_peer.h"

namespace kora::test {
namespace {

using std::chrono::milliseconds;

// A scan query as it goes out: the envelope naming `host` and `port`, then the frame.
Bytes QueryEnvelope(const Ipv4& host, uint16_t port, const Bytes& frame) {
    Bytes envelope{'K', 'O', 'R', 'A', '_', 'C', 'M', 'D', host[0], host[1], host[2], host[3]};
    // The port goes out high byte first, so 9002 = 0x232A becomes 0x23, 0x2A. With the 8 letters
    // and the 4 address bytes, the envelope is 14 bytes long before the frame begins.
    envelope.push_back(static_cast<uint8_t>(port >> 8));
    envelope.push_back(static_cast<uint8_t>(port & 0xFF));
    envelope.insert(envelope.end(), frame.begin(), frame.end());
    return envelope;
}

// A raw peer on loopback and a link whose scan queries it, on a clock ten times fast.
class ScanTest : public ::testing::Test {
protected:
    // Has to be declared before the bed, because members are initialised in order and the bed is
    // built with this peer's port.
    ScanPeer peer;
    ScanBed bed{peer.port()};

    // The lambda keeps its own copy of the datagrams, since it is called during the scan, after
    // this helper has returned.
    void AnswerEveryQuery(std::vector<Bytes> datagrams) {
        peer.SetResponder([datagrams](int) { return datagrams; });
    }
    // Later queries get an empty answer, so a longer scan would see silence from its second cycle
    // on.
    void AnswerFirstQuery(std::vector<Bytes> datagrams) {
        peer.SetResponder(
            [datagrams](int index) { return index == 0 ? datagrams : std::vector<Bytes>{}; });
    }
    DeviceList List(int kind) {
        DeviceList list;
        bed.db.CopyDeviceList(kind, &list);
        return list;
    }
    std::vector<std::string> Names(int kind) {
        std::vector<std::string> names;
        for (const DeviceInfo& d : List(kind).items) {
            // The name is read as a C string, up to its first zero byte.
            names.emplace_back(reinterpret_cast<const char*>(d.deviceName.data()));
        }
        return names;
    }
};

// Integer division truncates toward zero in duration / 500 + 1: 1000 gives 3, 999 gives 1 + 1 = 2,
// -499 gives 0 + 1 = 1 and -500 gives -1 + 1 = 0, which is a scan without any query.
struct CountCase {
    int durationMs;
    int queries;
};

class ScanCycleTest : public ScanTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(ScanCycleTest, SendsOneAllQueryPerCycle) {
    ASSERT_TRUE(ScanWithin(bed.link, bed.db, All, GetParam().durationMs));
    const std::vector<Bytes> envelopes = peer.Envelopes();
    ASSERT_EQ(static_cast<int>(envelopes.size()), GetParam().queries);

    // The sixth byte is the low byte of the sum of the four before it: 0xFE + 0x0B = 0x109, so
    // 0x09. The length 0x0B says that 11 bytes follow, which makes 6 + 11 = 17 in all, and they
    // are zero here.
    Bytes query{0x74, 0x00, 0xFE, 0x00, 0x0B, 0x09};
    query.resize(17, 0x00);
    const uint16_t port = bed.link.UdpPort();
    // The envelope names the link's own address and port, where the replies are to arrive. The
    // port is picked at run time, so the expected bytes are built after the bed is up.
    const Bytes expected = QueryEnvelope({127, 0, 0, 1}, port, query);
    for (const Bytes& envelope : envelopes) {
        EXPECT_EQ(envelope, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Durations, ScanCycleTest,
                         ::testing::Values(CountCase{1000, 3}, CountCase{999, 2}, CountCase{0, 1},
                                           CountCase{-499, 1}, CountCase{-500, 0}),
                         [](const auto& info) {
                             const int ms = info.param.durationMs;
                             // Test names may not contain a minus sign, so -499 becomes
                             // "minus499".
                             return (ms < 0 ? "minus" : "") + std::to_string(ms < 0 ? -ms : ms);
                         });

TEST_F(ScanTest, NegativeDurationStillSortsTheLists) {
    DeviceInfo b{};
    b.deviceName[0] = 'B';
    b.deviceKind = kKindTx;
    DeviceInfo a = b;
    a.deviceName[0] = 'A';
    // Added in the wrong order, so the sorted list below can only come from the scan, which sends
    // no query with this duration.
    bed.db.AddScannedDevice(b);
    bed.db.AddScannedDevice(a);

    ASSERT_TRUE(ScanWithin(bed.link, bed.db, All, -500));
    EXPECT_EQ(peer.QueryCount(), 0);
    EXPECT_EQ(Names(kKindTx), (std::vector<std::string>{"A", "B"}));
}

TEST_F(ScanTest, RepliesAreFiledByKindAndDecodedFromTheFirst44Bytes) {
    Bytes longer = ScanReplyData({"Rx-long", {10, 0, 0, 2}, 0x1234, 0xABCD, kKindRx, {1, 2, 3}});
    // Makes the payload 45 bytes long. The extra byte must be ignored and not cause the reply to
    // be refused.
    longer.push_back(0x5A);
    AnswerFirstQuery(
        {ScanReplyFrame({"Tx-one", {10, 0, 0, 1}, 1, 2, kKindTx}), Frame(kScanReplyCode, longer)});

    ASSERT_TRUE(ScanWithin(bed.link, bed.db, All, 0));
    EXPECT_EQ(Names(kKindTx), (std::vector<std::string>{"Tx-one"}));
    const DeviceList rx = List(kKindRx);
    ASSERT_EQ(rx.count(), 1);
    EXPECT_EQ(rx.items[0].deviceIp, (Ipv4{10, 0, 0, 2}));
    EXPECT_EQ(rx.items[0].infoWord1, 0x1234);
    EXPECT_EQ(rx.items[0].infoWord2, 0xABCD);
    EXPECT_EQ(rx.items[0].infoBytes, (std::array<uint8_t, 3>{1, 2, 3}));
}

struct DroppedCase {
    const char* what;
    Bytes datagram;
};

// Takes its own copy, so the shared constant that the cases are built from stays intact.
Bytes WithByte(Bytes bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
}

// Has to stand above kLostFrame, which is built from it: constants at namespace scope in one
// source file are initialised in the order they are written.
const Bytes kLost = ScanReplyData({"Lost", {10, 0, 0, 66}, 0, 0, kKindTx});
const Bytes kLostFrame = Frame(kScanReplyCode, kLost);

class DroppedReplyTest : public ScanTest, public ::testing::WithParamInterface<DroppedCase> {};

TEST_P(DroppedReplyTest, IsNotFiledAndTheScanGoesOn) {
    // The bad datagram goes first, so finding "Kept" shows that the bad one left the frame parser
    // ready for the next.
    AnswerFirstQuery({GetParam().datagram, ScanReplyFrame({"Kept", {10, 0, 0, 1}, 0, 0, 1})});
    ASSERT_TRUE(ScanWithin(bed.link, bed.db, All, 0));
    EXPECT_EQ(Names(kKindTx), (std::vector<std::string>{"Kept"}));
    EXPECT_EQ(List(kKindRx).count(), 0);
}

// Each case differs from a good reply in one respect. Payload43 is one byte short of the 44
// needed. Byte 5 is the header's checksum, and byte 50 = 6 + 44 is the one behind the payload. The
// header of zeroLength has a correct sum, 0xFF, so its length is what rules it out.
INSTANTIATE_TEST_SUITE_P(
    Replies, DroppedReplyTest,
    ::testing::Values(DroppedCase{"kind2", ScanReplyFrame({"Lost", {10, 0, 0, 66}, 0, 0, 2})},
                      DroppedCase{"payload43",
                                  Frame(kScanReplyCode, Bytes(kLost.begin(), kLost.end() - 1))},
                      DroppedCase{"otherCode", Frame(kScanQueryCode, kLost)},
                      DroppedCase{"headerChecksum", WithByte(kLostFrame, 5, 0)},
                      DroppedCase{"payloadChecksum", WithByte(kLostFrame, 50, 0)},
                      DroppedCase{"zeroLength", Bytes{0x74, 0x00, 0xFF, 0x00, 0x00, 0xFF}},
                      DroppedCase{"noise", Bytes{0x00, 0x01, 0x02}}),
    [](const auto& info) { return std::string(info.param.what); });

// What follows the first complete frame in a datagram is discarded, although the second frame here
// is well formed.
TEST_F(ScanTest, TwoFramesInOneDatagramYieldOnlyTheFirst) {
    Bytes datagram = ScanReplyFrame({"First", {10, 0, 0, 1}, 0, 0, kKindTx});
    const Bytes second = ScanReplyFrame({"Second", {10, 0, 0, 2}, 0, 0, kKindTx});
    datagram.insert(datagram.end(), second.begin(), second.end());
    AnswerFirstQuery({datagram});

    ASSERT_TRUE(ScanWithin(bed.link, bed.db, All, 0));
    EXPECT_EQ(Names(kKindTx), (std::vector<std::string>{"First"}));
}

TEST_F(ScanTest, FrameSplitOverTwoDatagramsIsDecodedWhenTheSecondArrives) {
    const Bytes frame = ScanReplyFrame({"Split", {10, 0, 0, 3}, 0, 0, kKindRx});
    // The cut at byte 20 falls behind the 6 header bytes, inside the payload, so the parser has to
    // keep what it has until the next datagram.
    AnswerFirstQuery(
        {Bytes(frame.begin(), frame.begin() + 20), Bytes(frame.begin() + 20, frame.end())});
    ASSERT_TRUE(ScanWithin(bed.link, bed.db, All, 0));
    EXPECT_EQ(Names(kKindRx), (std::vector<std::string>{"Split"}));
}

TEST_F(ScanTest, DeviceAnsweringEveryQueryIsListedOnce) {
    AnswerEveryQuery({ScanReplyFrame({"Always", {10, 0, 0, 4}, 7, 8, kKindTx})});
    ASSERT_TRUE(ScanWithin(bed.link, bed.db, All, 5000));
    // 5000 / 500 + 1 = 11 queries, so eleven equal replies end up as one entry.
    EXPECT_EQ(peer.QueryCount(), 11);
    EXPECT_EQ(Names(kKindTx), (std::vector<std::string>{"Always"}));
}

TEST_F(ScanTest, SameNamesAreOrderedByInfoWord2ThenAddress) {
    // Sent in an order unlike the expected one. "Other" comes first by name despite its 9, then
    // the two with word 2 by address, .3 before .9, then the one with word 5. The two replies from
    // .9 differ in that word and stay two entries.
    AnswerFirstQuery({ScanReplyFrame({"Same", {10, 0, 0, 9}, 0, 5, kKindRx}),
                      ScanReplyFrame({"Same", {10, 0, 0, 9}, 0, 2, kKindRx}),
                      ScanReplyFrame({"Same", {10, 0, 0, 3}, 0, 2, kKindRx}),
                      ScanReplyFrame({"Other", {10, 0, 0, 1}, 0, 9, kKindRx})});
    ASSERT_TRUE(ScanWithin(bed.link, bed.db, All, 0));
    const DeviceList rx = List(kKindRx);
    ASSERT_EQ(rx.count(), 4);
    EXPECT_EQ(rx.items[0].deviceIp, (Ipv4{10, 0, 0, 1}));
    EXPECT_EQ(rx.items[1].deviceIp, (Ipv4{10, 0, 0, 3}));
    EXPECT_EQ(rx.items[1].infoWord2, 2);
    EXPECT_EQ(rx.items[2].deviceIp, (Ipv4{10, 0, 0, 9}));
    EXPECT_EQ(rx.items[2].infoWord2, 2);
    EXPECT_EQ(rx.items[3].infoWord2, 5);
}

TEST_F(ScanTest, CycleEndsFiveSecondsAfterItsQueryWhileDatagramsKeepComing) {
    // A datagram every 5 ms real (50 ms on the clock) never leaves the 1 s receive wait idle.
    peer.Flood(ScanReplyFrame({"Chatty", {10, 0, 0, 5}, 0, 0, kKindTx}), milliseconds(5));
    const Clock::Millis start = bed.clock.Now();
    // A duration of 0 allows one cycle, so the single query shows that the cycle was ended by its
    // bound and not followed by another. The 20 s is the real limit against a hang.
    ASSERT_TRUE(ScanWithin(bed.link, bed.db, All, 0, nullptr, std::chrono::seconds(20)));
    EXPECT_GE(bed.clock.Now() - start, kScanCycleBound);
    EXPECT_EQ(peer.QueryCount(), 1);
    EXPECT_EQ(Names(kKindTx), (std::vector<std::string>{"Chatty"}));
}

TEST_F(ScanTest, EndOfScanDropsAPartialFrame) {
    const Bytes frame = ScanReplyFrame({"Ab", {10, 0, 0, 1}, 0, 0, kKindTx});
    const Bytes tail(frame.begin() + 20, frame.end());
    ASSERT_EQ(std::count(tail.begin(), tail.end(), 0x74), 0);  // nothing to hunt in the tail
    AnswerFirstQuery({Bytes(frame.begin(), frame.begin() + 20)});
    ASSERT_TRUE(ScanWithin(bed.link, bed.db, All, 0));

    CommandSet out;
    int used = 0;
    // Feeds the rest of the frame straight to the parser. Had the scan left its first 20 bytes
    // there, this would complete a frame and return something other than 0.
    EXPECT_EQ(bed.link.ParseFrame(0, tail.data(), static_cast<int>(tail.size()), 0, out, used), 0);
    EXPECT_EQ(List(kKindTx).count(), 0);
}

// Linux loops a host's own broadcast back to its socket. Its envelope is no frame, but from a
// host address a.b.116.63 and reply port 9002 (or any port whose bytes sum to 0x4D) its bytes
// from the 116 on form a valid frame header whose length swallows every reply after it.
TEST(ScanOwnQuery, AQueryReceivedBackIsDroppedAndTheRepliesAfterItCount) {
    ScanPeer peer;
    Clock clock(10.0);
    const Ipv4 host{127, 0, 116, 63};
    std::unique_ptr<Link> link;
    // Tries ports whose two bytes sum to 0x4D, from 0x23 and 0x2A, which is 9002, until one can be
    // bound. The header then read from the 116 on is 74 3F 23 2A 74 00: 0x3F + 0x4D + 0x74 =
    // 0x100, whose low byte matches the final 00, and its length is 0x2A74 = 10868.
    for (int high = 0x23; high < 0x4D && (link == nullptr || link->UdpPort() == 0); ++high) {
        LinkEndpoints endpoints = LoopbackScanEndpoints(peer.port(), milliseconds(1000));
        endpoints.bindAddress = host;
        endpoints.fixedSystemIp = host;
        endpoints.hostUdpPort = static_cast<uint16_t>(high << 8 | (0x4D - high));
        link = std::make_unique<Link>(endpoints, NullSink(), clock);
        link->NetworkInit();
    }
    ASSERT_NE(link->UdpPort(), 0) << "no port whose bytes sum to 0x4D was free";
    link->InitFrameParsers(5000);

    CommandStream query;
    ASSERT_EQ(EncodeScanQuery(QueryRuleFor(All), query), 0);
    const Bytes ownQuery = QueryEnvelope(host, link->UdpPort(), query.bytes);
    // The query has to come back ahead of the two replies, because a false header swallows what
    // arrives after it.
    peer.SetResponder([ownQuery](int index) {
        return index > 0 ? std::vector<Bytes>{}
                         : std::vector<Bytes>{ownQuery,
                                              ScanReplyFrame({"Tx", {10, 0, 0, 1}, 0, 0, kKindTx}),
                                              ScanReplyFrame({"Rx", {10, 0, 0, 2}, 0, 0, kKindRx})};
    });
    DeviceInfoDb db;
    ASSERT_TRUE(ScanWithin(*link, db, All, 0));
    DeviceList tx;
    DeviceList rx;
    db.CopyDeviceList(kKindTx, &tx);
    db.CopyDeviceList(kKindRx, &rx);
    EXPECT_EQ(tx.count(), 1);
    EXPECT_EQ(rx.count(), 1);
}

// Datagrams keep the cycle from a second of silence until shortly before its 5 s bound: the
// last receive wait ends at the bound, not a whole receive wait after the last datagram.
TEST_F(ScanTest, TheLastReceiveWaitEndsAtTheCyclesBound) {
    // A second bed on the same peer, at half the speed of the fixture's, so that real delays in
    // the threads shift the times checked below by less.
    ScanBed slow(peer.port(), 5.0);
    const Bytes reply = ScanReplyFrame({"Chatty", {10, 0, 0, 5}, 0, 0, kKindTx});
    std::atomic<bool> queried{false};
    peer.SetResponder([&](int) {
        queried = true;
        return std::vector<Bytes>{};
    });
    std::thread chatter([&] {
        while (!queried) {
            std::this_thread::sleep_for(milliseconds(1));
        }
        const auto start = slow.clock.Now();
        // The last one leaves between 4.65 s and 4.95 s after the query.
        while (slow.clock.Now() - start < milliseconds(4950)) {
            SendDatagram({127, 0, 0, 1}, {127, 0, 0, 1}, slow.link.UdpPort(), reply);
            slow.clock.SleepFor(milliseconds(300));
        }
    });
    const Clock::Millis start = slow.clock.Now();
    const bool ended = ScanWithin(slow.link, slow.db, All, 0);
    const Clock::Millis took = slow.clock.Now() - start;
    // Joined before the fatal check below, since returning from the test with the thread still
    // joinable would end the whole program.
    chatter.join();
    ASSERT_TRUE(ended);
    EXPECT_GE(took, kScanCycleBound);
    // The last datagram leaves at 4.65 s at the earliest. A full wait of 1 s after it would end at
    // 5.65 s or later, which is past the 5.5 s allowed here.
    EXPECT_LT(took, kScanCycleBound + milliseconds(500)) << "a whole receive wait after the bound";
}

enum class Stopper { Caller, Link };

class ScanStopTest : public ScanTest, public ::testing::WithParamInterface<Stopper> {};

TEST_P(ScanStopTest, EndsTheScanEarlyAndStillSorts) {
    AnswerEveryQuery({ScanReplyFrame({"Zed", {10, 0, 0, 2}, 0, 0, kKindTx}),
                      ScanReplyFrame({"Abe", {10, 0, 0, 1}, 0, 0, kKindTx})});
    StopSignal stop;
    std::thread stopper([&] {
        // Waiting for the second query makes sure the scan is well under way, and the 20 ms real
        // are 200 ms on the clock, so the stop arrives between two queries.
        if (peer.WaitForQueries(2, std::chrono::seconds(10))) {
            std::this_thread::sleep_for(milliseconds(20));
        }
        GetParam() == Stopper::Caller ? stop.Stop() : bed.link.RequestStop();
    });
    // A full 60 s scan takes 121 cycles, at least 12 s real here.
    const bool ended = ScanWithin(bed.link, bed.db, All, 60000, &stop, std::chrono::seconds(8));
    stopper.join();
    EXPECT_TRUE(ended);
    EXPECT_LT(peer.QueryCount(), 121);
    // The peer sends "Zed" before "Abe", so this order shows that the lists are sorted after an
    // early end too.
    EXPECT_EQ(Names(kKindTx), (std::vector<std::string>{"Abe", "Zed"}));
}

INSTANTIATE_TEST_SUITE_P(Stoppers, ScanStopTest, ::testing::Values(Stopper::Caller, Stopper::Link),
                         [](const auto& info) {
                             return info.param == Stopper::Caller ? "caller" : "link";
                         });

// Against the simulator: a query to 127.0.0.1 reaches every simulated device.
LoopbackOptions SimBed(int tx, int rx, std::vector<sim::DeviceFault> faults = {}) {
    LoopbackOptions options;
    options.txCount = tx;
    options.rxCount = rx;
    options.scanDestination = Ipv4{127, 0, 0, 1};
    options.sim.faults = std::move(faults);
    return options;
}

std::vector<std::string> Names(DeviceInfoDb& db, int kind) {
    DeviceList list;
    db.CopyDeviceList(kind, &list);
    std::vector<std::string> names;
    for (const DeviceInfo& d : list.items) {
        names.emplace_back(reinterpret_cast<const char*>(d.deviceName.data()));
    }
    return names;
}

TEST(SimulatedScan, DevicesAnsweringEveryQueryAreListedOnceInOrder) {
    LoopbackBed bed(SimBed(3, 2));
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    DeviceInfoDb db;
    ASSERT_TRUE(ScanWithin(bed.link(), db, All, 5000));
    // The log gets one entry for each query, not one for each of the five devices it reaches: 5000
    // / 500 + 1 = 11.
    EXPECT_EQ(bed.simulator().Log().size(), 11u);
    EXPECT_EQ(Names(db, kKindTx),
              (std::vector<std::string>{"KORA-TX-001", "KORA-TX-002", "KORA-TX-003"}));
    EXPECT_EQ(Names(db, kKindRx), (std::vector<std::string>{"KORA-RX-001", "KORA-RX-002"}));
}

struct ScopeCase {
    int scope;
    size_t tx;
    size_t rx;
};

class SimulatedScopeTest : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(SimulatedScopeTest, QueryAsksForTheScopesKinds) {
    LoopbackBed bed(SimBed(2, 1));
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    DeviceInfoDb db;
    ASSERT_TRUE(ScanWithin(bed.link(), db, GetParam().scope, 0));
    EXPECT_EQ(Names(db, kKindTx).size(), GetParam().tx);
    EXPECT_EQ(Names(db, kKindRx).size(), GetParam().rx);
}

INSTANTIATE_TEST_SUITE_P(Scopes, SimulatedScopeTest,
                         ::testing::Values(ScopeCase{RxOnly, 0, 1}, ScopeCase{TxOnly, 2, 0},
                                           ScopeCase{All, 2, 1}),
                         [](const auto& info) {
                             return std::string(info.param.scope == RxOnly   ? "rxOnly"
                                                : info.param.scope == TxOnly ? "txOnly"
                                                                             : "all");
                         });

// The device is found when at least one more query goes out than it drops: 1000 ms gives 3 queries
// and all are dropped, 1500 ms gives 4 and the last is answered, 5000 ms gives 11 against 10
// dropped.
struct DropCase {
    int dropped;
    int durationMs;
    bool found;
};

class SimulatedDropTest : public ::testing::TestWithParam<DropCase> {};

TEST_P(SimulatedDropTest, DeviceIsFoundWhenALaterCycleReachesIt) {
    // The first simulated address, which belongs to the transmitter here. The receiver has no
    // fault and is found in each case.
    const Ipv4 shy{127, 0, 0, 2};
    LoopbackBed bed(SimBed(1, 1, {{shy, sim::Fault::DropQueries(GetParam().dropped)}}));
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    DeviceInfoDb db;
    ASSERT_TRUE(ScanWithin(bed.link(), db, All, GetParam().durationMs));
    EXPECT_EQ(Names(db, kKindTx).size(), GetParam().found ? 1u : 0u);
    EXPECT_EQ(Names(db, kKindRx).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Faults, SimulatedDropTest,
                         ::testing::Values(DropCase{3, 1000, false}, DropCase{3, 1500, true},
                                           DropCase{10, 5000, true}),
                         [](const auto& info) {
                             return "drop" + std::to_string(info.param.dropped) + "in" +
                                    std::to_string(info.param.durationMs);
                         });

// Targets beyond the local segment: each host of each target gets its own query, and only
// those: devices outside the targets stay unfound when broadcasts are off.
TEST(SimulatedScan, TargetsAreQueriedHostByHost) {
    LoopbackBed bed(SimBed(2, 2));  // 127.0.0.2 and .3 transmitters, .4 and .5 receivers
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    ScanOptions options;
    options.broadcast = false;
    // The /31 covers .4 and .5, both receivers. The second transmitter at .3 lies between the
    // targets and must be missing from the list.
    for (const char* text : {"127.0.0.2", "127.0.0.4/31"}) {
        options.targets.push_back(*ParseScanTarget(text));
    }
    DeviceInfoDb db;
    ASSERT_TRUE(ScanWithin(bed.link(), db, All, 1000, nullptr, std::chrono::seconds(30), options));
    EXPECT_EQ(Names(db, kKindTx), (std::vector<std::string>{"KORA-TX-001"}));
    EXPECT_EQ(Names(db, kKindRx), (std::vector<std::string>{"KORA-RX-001", "KORA-RX-002"}));
}

TEST(SimulatedScan, TargetQueriesKeepTheirRate) {
    LoopbackBed bed(SimBed(1, 0));
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    ScanOptions options;
    options.broadcast = false;
    options.targets.push_back(*ParseScanTarget("127.0.0.0/24"));  // 254 hosts
    // One query every 5 ms puts 253 gaps between 254 queries, 1265 ms in all, so the 1260 ms in
    // the check below leaves a little room. Sending them in one burst would fail it.
    options.queriesPerSecond = 200;
    DeviceInfoDb db;
    const auto start = bed.clock().Now();
    ASSERT_TRUE(ScanWithin(bed.link(), db, All, 0, nullptr, std::chrono::seconds(30), options));
    // 254 queries at 200 a second take more than 1.2 s on the clock, then a second of silence.
    EXPECT_GE(bed.clock().Now() - start, milliseconds(1260 + 1000));
    EXPECT_EQ(Names(db, kKindTx), (std::vector<std::string>{"KORA-TX-001"}));
}

}  // namespace
}  // namespace kora::test
