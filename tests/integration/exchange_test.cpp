// The request/reply exchange against simulated devices on loopback, on a fast clock: how a
// wait ends, which frames it drops, what it reports, and the bounds that keep it from hanging.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/StopSignal.h"
#include "link/Exchange.h"
#include "link/Link.h"
#include "link/LinkError.h"
#include "link/LinkIo.h"
#include "tests/support/guarded_buffer.h"
#include "tests/support/link_loopback.h"
#include "tests/support/loopback_bed.h"

namespace kora {
namespace {

using namespace std::chrono_literals;
using test::FinishesWithin;
using test::FrameBytes;
using test::LoopbackBed;
using test::LoopbackOptions;
using test::ToHex;
using Bytes = std::vector<uint8_t>;

constexpr int kGetGroupId = 19;
constexpr int kGetLinkStatus = 13;
constexpr uint16_t kGroupId = 0x0102;
constexpr char kGroupIdReply[] = "00 01 02";
// A full reply wait: 9 polls of a receive wait plus a 100 ms pause each.
constexpr auto kFullWait = 9 * 1100ms;
constexpr auto kExchangeBound = 60s;
// Real time after which a test gives up on an exchange (a whole bound takes 3 s here).
constexpr auto kHangGuard = 30s;

struct Outcome {
    int result = 99;
    LinkError reason = LinkError::kNone;
    CommandSet reply;
    Clock::Millis elapsed{0};
    bool finished = false;
};

// One exchange with a one-byte request, under a hang guard.
Outcome Exchange(LoopbackBed& bed, const Ipv4& ip, int code,
                 const std::vector<uint8_t>& payload = {0}, const StopSignal* stop = nullptr) {
    Outcome out;
    CommandSet request;
    request.code = code;
    request.payload = payload;
    const auto start = bed.clock().Now();
    out.finished = FinishesWithin(
        bed.link(),
        [&] {
            out.result = ExchangeCommand(bed.link(), ip, request, out.reply, code + 1, stop);
            out.reason = LastLinkError();
        },
        kHangGuard);
    out.elapsed = bed.clock().Now() - start;
    return out;
}

class ExchangeTest : public ::testing::Test {
protected:
    explicit ExchangeTest(LoopbackOptions options = {}) : bed_(std::move(options)) {}

    void SetUp() override {
        ASSERT_TRUE(bed_.Ready()) << bed_.Error();
        tx_ = bed_.Tx();
        bed_.simulator().WithDevice(tx_, [](sim::DeviceState& d) { d.groupId = kGroupId; });
    }

    LoopbackBed bed_;
    Ipv4 tx_{};
};

TEST(ExchangeAtOnce, OnePollNoTimeoutNoDiagnostic) {
    // A receive wait far longer than the device takes, so the first poll gets the reply.
    LoopbackOptions options;
    options.receiveWait = 5000ms;
    LoopbackBed bed(options);
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    bed.simulator().WithDevice(bed.Tx(), [](sim::DeviceState& d) { d.groupId = kGroupId; });

    const Outcome out = Exchange(bed, bed.Tx(), kGetGroupId);
    ASSERT_TRUE(out.finished);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.reply.code, kGetGroupId + 1);
    EXPECT_EQ(ToHex(out.reply.payload), kGroupIdReply);
    EXPECT_EQ(bed.CountDiagnostic("Select timeout"), 0);
    EXPECT_EQ(bed.CountDiagnostic("command result"), 0);
}

TEST_F(ExchangeTest, WrongCodeThenRightIsTheReply) {
    ASSERT_TRUE(bed_.simulator().SetFault(tx_, "foreign-code-first"));
    const Outcome out = Exchange(bed_, tx_, kGetGroupId);
    ASSERT_TRUE(out.finished);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.reply.code, kGetGroupId + 1);
    EXPECT_EQ(ToHex(out.reply.payload), kGroupIdReply);
    EXPECT_EQ(bed_.CountDiagnostic("command result"), 0);
    // The request went out once: a foreign frame renews the wait, it does not resend.
    EXPECT_EQ(bed_.simulator().Log().size(), 1u);
}

TEST_F(ExchangeTest, WrongCodesUntilTheDeviceStopsRunOut) {
    ASSERT_TRUE(bed_.simulator().SetFault(tx_, "foreign-codes"));
    const Outcome out = Exchange(bed_, tx_, kGetGroupId);
    ASSERT_TRUE(out.finished);
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(out.reply.code, kNoReplyCode);
    EXPECT_TRUE(out.reply.payload.empty());
    EXPECT_EQ(bed_.CountDiagnostic("command result: -1\n"), 1);
    // The foreign frame came early and renewed the wait: a whole wait ran out after it.
    EXPECT_GE(out.elapsed, kFullWait);
}

TEST_F(ExchangeTest, EndlessForeignFramesEndAtTheBound) {
    // The device itself stays silent; a peer on its address keeps delivering foreign frames.
    ASSERT_TRUE(bed_.simulator().SetFault(tx_, "no-reply"));
    std::atomic<bool> done{false};
    std::thread peer([&] {
        while (!done) {
            bed_.SendAsDevice(tx_, FrameBytes(0x0101, {0x00, 0x01}));
            bed_.clock().SleepFor(500ms);
        }
    });
    const Outcome out = Exchange(bed_, tx_, kGetGroupId);
    done = true;
    peer.join();
    ASSERT_TRUE(out.finished) << "the exchange outlived its bound";
    EXPECT_EQ(out.result, -1);
    EXPECT_TRUE(out.reply.payload.empty());
    EXPECT_EQ(bed_.CountDiagnostic("command result: -1\n"), 1);
    EXPECT_GE(out.elapsed, kExchangeBound);
    EXPECT_LT(out.elapsed, kExchangeBound + 30s);
}

TEST_F(ExchangeTest, BadPayloadChecksumThenSilenceFails) {
    ASSERT_TRUE(bed_.simulator().SetFault(tx_, "bad-payload-checksum"));
    const Outcome out = Exchange(bed_, tx_, kGetGroupId);
    ASSERT_TRUE(out.finished);
    EXPECT_EQ(out.result, -1);
    EXPECT_TRUE(out.reply.payload.empty());
    EXPECT_EQ(bed_.CountDiagnostic("command result: -1\n"), 1);
    EXPECT_EQ(bed_.CountDiagnostic("command result"), 1);
}

// A frame that ends badly, then the right one, each on a connection of its own from the device:
// only a wrong header checksum is a verdict; the other failures renew the wait.
TEST_F(ExchangeTest, FailedFrameThenTheReply) {
    struct Case {
        const char* first;
        int result;
        const char* diagnostic;
    };
    const Case cases[] = {
        {"74 00 14 00 04 18 00 01 02 04", 0, ""},                       // payload checksum wrong
        {"74 00 14 00 00 14", 0, ""},                                   // length 0
        {"74 00 14 00 04 19 00 01 02 03", -1, "command result: -3\n"},  // header checksum
        {"74 FF FE 00 02 FF 00 00", -1, "command result: -2\n"},        // device failure code
    };
    ASSERT_TRUE(bed_.simulator().SetFault(tx_, "no-reply"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        bed_.simulator().ClearLog();
        bed_.ClearDiagnostics();
        std::thread device([&] {
            if (bed_.simulator().WaitForLog(1, 10s)) {
                bed_.SendAsDevice(tx_, test::HexBytes(c.first));
                bed_.SendAsDevice(tx_, FrameBytes(kGetGroupId + 1, {0x00, 0x01, 0x02}));
            }
        });
        const Outcome out = Exchange(bed_, tx_, kGetGroupId);
        device.join();
        ASSERT_TRUE(out.finished);
        EXPECT_EQ(out.result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(ToHex(out.reply.payload), kGroupIdReply);
            EXPECT_EQ(bed_.CountDiagnostic("command result"), 0);
        } else {
            EXPECT_TRUE(out.reply.payload.empty());
            EXPECT_EQ(bed_.CountDiagnostic(c.diagnostic), 1);
        }
        // Whatever the exchange left unread must not reach the next case.
        bed_.clock().SleepFor(2s);
        CommandSet leftover;
        WaitReply(bed_.link(), tx_, leftover);
    }
}

TEST_F(ExchangeTest, ReplySplitOverTwoConnectionsIsJoined) {
    ASSERT_TRUE(bed_.simulator().SetFault(tx_, "split-connections"));
    const Outcome out = Exchange(bed_, tx_, kGetGroupId);
    ASSERT_TRUE(out.finished);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(ToHex(out.reply.payload), kGroupIdReply);
}

// A reply that comes after its wait ran out waits on the listener for the next exchange.
// The reply must miss its wait (9.9 s) and be queued before the next exchange starts: a slower
// clock keeps both margins wide when the machine is busy.
class LateReplyTest : public ExchangeTest {
protected:
    LateReplyTest() : ExchangeTest(SlowerClock()) {}

    static LoopbackOptions SlowerClock() {
        LoopbackOptions options;
        options.speedUp = 10.0;
        return options;
    }

    void MissOneReply() {
        ASSERT_TRUE(bed_.simulator().SetFault(tx_, "late-reply=13000"));
        const auto sent = bed_.clock().Now();
        const Outcome missed = Exchange(bed_, tx_, kGetGroupId);
        ASSERT_TRUE(missed.finished);
        ASSERT_EQ(missed.result, -1);
        // Let the late reply arrive and queue, then change what the device would say now.
        bed_.clock().SleepFor(sent + 22s - bed_.clock().Now());
        bed_.simulator().ClearFaults(tx_);
        bed_.simulator().WithDevice(tx_, [](sim::DeviceState& d) { d.groupId = 0x0909; });
        bed_.ClearDiagnostics();
    }
};

TEST_F(LateReplyTest, DroppedByAnExchangeAwaitingAnotherCode) {
    MissOneReply();
    bed_.simulator().WithDevice(tx_, [](sim::DeviceState& d) { d.link = 1; });
    const Outcome out = Exchange(bed_, tx_, kGetLinkStatus);
    ASSERT_TRUE(out.finished);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.reply.code, kGetLinkStatus + 1);
    EXPECT_EQ(ToHex(out.reply.payload), "00 01");
    // The late reply is gone: the next read of the group ID gets what the device holds now.
    const Outcome next = Exchange(bed_, tx_, kGetGroupId);
    EXPECT_EQ(next.result, 0);
    EXPECT_EQ(ToHex(next.reply.payload), "00 09 09");
}

TEST_F(LateReplyTest, NextExchangeForTheSameCodeGetsTheCurrentValue) {
    MissOneReply();
    const Outcome out = Exchange(bed_, tx_, kGetGroupId);
    ASSERT_TRUE(out.finished);
    EXPECT_EQ(out.result, 0);
    // What the device holds now: the late answer arrived when nothing awaited it.
    EXPECT_EQ(ToHex(out.reply.payload), "00 09 09");
    EXPECT_EQ(bed_.CountDiagnostic("command result"), 0);
}

TEST_F(ExchangeTest, ReplyNobodyAwaitsIsClosedUnread) {
    const Bytes stray = FrameBytes(kGetGroupId + 1, {0x00, 0x07, 0x07});
    ASSERT_TRUE(bed_.SendAsDevice(tx_, stray));
    // The acceptor closes it at once; give it a moment, then ask.
    bed_.clock().SleepFor(500ms);
    EXPECT_EQ(bed_.CountDiagnostic("closed a connection from 127.0.0.2 unread"), 1)
        << bed_.Diagnostics();
    const Outcome out = Exchange(bed_, tx_, kGetGroupId);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(ToHex(out.reply.payload), kGroupIdReply);
}

// The continuation of a reply split over two connections, written in pieces: the first piece
// holds a start byte followed by what would be a header with a wrong checksum. Read without
// the frame begun on the first connection, it looks like a whole (bad) frame and the read would
// stop there, losing the rest.
TEST_F(ExchangeTest, ContinuationInPiecesOnASecondConnectionIsReadWhole) {
    ASSERT_TRUE(bed_.simulator().SetFault(tx_, "no-reply"));
    const Bytes reply = FrameBytes(kGetGroupId + 1, {0x00, 0x74, 0x11, 0x22, 0x33, 0x44, 0x55});
    const Bytes head(reply.begin(), reply.begin() + 6);
    const std::vector<Bytes> pieces{Bytes(reply.begin() + 6, reply.begin() + 13),
                                    Bytes(reply.begin() + 13, reply.end() - 1),
                                    Bytes(reply.end() - 1, reply.end())};
    StopSignal done;
    std::thread device([&] {
        if (!bed_.simulator().WaitForLog(1, 10s)) {
            return;
        }
        bed_.SendAsDevice(tx_, head);
        bed_.clock().SleepFor(300ms);
        linkio::UniqueFd rest = test::ConnectFrom(tx_, test::kHostIp, bed_.link().TcpPort());
        for (const Bytes& piece : pieces) {
            test::SendBytes(rest.get(), piece);
            bed_.clock().SleepFor(100ms);  // well within the connection's receive wait
        }
        done.WaitFor(10s);  // the connection stays open: only the frame's end ends the read
    });
    const Outcome out = Exchange(bed_, tx_, kGetGroupId);
    done.Stop();
    device.join();
    ASSERT_TRUE(out.finished);
    EXPECT_EQ(out.result, 0) << bed_.Diagnostics();
    EXPECT_EQ(ToHex(out.reply.payload), "00 74 11 22 33 44 55");
}

TEST_F(ExchangeTest, TooLargeARequestFailsAtOnce) {
    const Outcome out = Exchange(bed_, tx_, kGetGroupId, std::vector<uint8_t>(kMaxFrameSize));
    ASSERT_TRUE(out.finished);
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(bed_.CountDiagnostic("does not fit"), 1);
    EXPECT_EQ(out.reason, LinkError::kFrameTooLarge);
    EXPECT_EQ(bed_.CountDiagnostic("Select timeout"), 0);  // no reply was waited for
    EXPECT_TRUE(bed_.simulator().Log().empty());
}

TEST(ExchangeThreads, ExchangeWithAnotherDeviceDoesNotWait) {
    LoopbackOptions options;
    options.txCount = 2;
    options.rxCount = 0;
    LoopbackBed bed(options);
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    const Ipv4 slow = bed.Tx(0);
    const Ipv4 quick = bed.Tx(1);
    ASSERT_TRUE(bed.simulator().SetFault(slow, "late-reply=3000"));

    Outcome first;
    Outcome second;
    std::thread one([&] { first = Exchange(bed, slow, kGetGroupId); });
    ASSERT_TRUE(bed.simulator().WaitForLog(1, 10s));
    std::thread two([&] { second = Exchange(bed, quick, kGetGroupId); });
    two.join();
    one.join();

    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(second.result, 0);
    const auto log = bed.simulator().Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].device, slow);
    EXPECT_EQ(log[1].device, quick);
    // The second request left while the first reply was still 3 s away, and its answer came
    // first.
    EXPECT_LT(log[1].timeMs - log[0].timeMs, 3000);
    EXPECT_LT(second.elapsed, first.elapsed);
}

TEST(ExchangeThreads, ExchangesWithOneDeviceTakeTurns) {
    LoopbackBed bed;
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    const Ipv4 tx = bed.Tx();
    ASSERT_TRUE(bed.simulator().SetFault(tx, "late-reply=400"));
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                failed += Exchange(bed, tx, kGetGroupId).result != 0;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failed, 0);
    const auto log = bed.simulator().Log();
    ASSERT_EQ(log.size(), 9u);
    // Each request left only after the reply to the one before (400 ms late) had come.
    for (size_t i = 1; i < log.size(); ++i) {
        EXPECT_GE(log[i].timeMs - log[i - 1].timeMs, 400) << "request " << i;
    }
}

TEST(ExchangeThreads, TheCapHoldsBackExchangesBeyondIt) {
    LoopbackOptions options;
    options.txCount = 3;
    options.rxCount = 0;
    options.maxExchangesInFlight = 2;
    LoopbackBed bed(options);
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(bed.simulator().SetFault(bed.Tx(i), "late-reply=2000"));
    }
    std::vector<Outcome> outcomes(3);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] { outcomes[i] = Exchange(bed, bed.Tx(i), kGetGroupId); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const Outcome& out : outcomes) {
        EXPECT_EQ(out.result, 0);
    }
    const auto log = bed.simulator().Log();
    ASSERT_EQ(log.size(), 3u);
    // Two went out together; the third only once one of them had its reply.
    EXPECT_LT(log[1].timeMs - log[0].timeMs, 1000);
    EXPECT_GE(log[2].timeMs - log[0].timeMs, 2000);
}

TEST_F(ExchangeTest, ManyThreadsEachGetTheirOwnReply) {
    bed_.simulator().WithDevice(bed_.Rx(), [](sim::DeviceState& d) { d.groupId = 0x0A0B; });
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const Ipv4 ip = t % 2 == 0 ? tx_ : bed_.Rx();
            const char* expected = t % 2 == 0 ? kGroupIdReply : "00 0A 0B";
            for (int i = 0; i < 5; ++i) {
                const Outcome out = Exchange(bed_, ip, kGetGroupId);
                if (out.result != 0 || ToHex(out.reply.payload) != expected) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(ExchangeTest, StopWakesAWaitingExchange) {
    ASSERT_TRUE(bed_.simulator().SetFault(tx_, "no-reply"));
    StopSignal stop;
    std::thread stopper([&] {
        if (bed_.simulator().WaitForLog(1, 10s)) {
            bed_.clock().SleepFor(1500ms);
        }
        stop.Stop();
    });
    const Outcome out = Exchange(bed_, tx_, kGetGroupId, {0}, &stop);
    stopper.join();
    ASSERT_TRUE(out.finished);
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(out.reason, LinkError::kStopped);
    EXPECT_EQ(bed_.CountDiagnostic("command result: -1\n"), 1);
    EXPECT_LT(out.elapsed, kFullWait);
}

TEST_F(ExchangeTest, ClosingTheLinkWakesAWaitingExchange) {
    ASSERT_TRUE(bed_.simulator().SetFault(tx_, "no-reply"));
    std::thread stopper([&] {
        if (bed_.simulator().WaitForLog(1, 10s)) {
            bed_.clock().SleepFor(1500ms);
        }
        bed_.link().RequestStop();
    });
    const Outcome out = Exchange(bed_, tx_, kGetGroupId);
    stopper.join();
    ASSERT_TRUE(out.finished);
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(bed_.CountDiagnostic("command result: -1\n"), 1);
    EXPECT_LT(out.elapsed, kFullWait);
}

TEST_F(ExchangeTest, StoppedExchangeSendsNothing) {
    StopSignal stop;
    stop.Stop();
    const Outcome out = Exchange(bed_, tx_, kGetGroupId, {0}, &stop);
    ASSERT_TRUE(out.finished);
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(bed_.CountDiagnostic("command result: -1\n"), 1);
    bed_.clock().SleepFor(1s);
    EXPECT_TRUE(bed_.simulator().Log().empty());
}

TEST_F(ExchangeTest, StaleReplyRecordCannotPassAsTheReply) {
    // A frame that fails its payload checksum leaves the record's code alone; a record that
    // came in already holding the awaited code must not turn that into a success.
    ASSERT_TRUE(bed_.simulator().SetFault(tx_, "bad-payload-checksum"));
    CommandSet request;
    request.code = kGetGroupId;
    request.payload = {0};
    CommandSet reply;
    reply.code = kGetGroupId + 1;
    reply.payload = {0x00, 0x07, 0x07};
    int result = 99;
    ASSERT_TRUE(FinishesWithin(bed_.link(), [&] {
        result = ExchangeCommand(bed_.link(), tx_, request, reply, kGetGroupId + 1);
    }));
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(reply.payload.empty());
}

// Every fault a simulated device can show, against one exchange: it ends within its bound, and
// succeeds only with the awaited reply, whole and good.
struct FaultCase {
    const char* fault;
    int result;
    const char* diagnostic;  // the exchange's verdict line, or "" for none
    LinkError reason;        // what the calling thread learns of the failure
};

const FaultCase kFaultCases[] = {
    {"no-reply", -1, "command result: -1\n", LinkError::kNoReply},
    {"late-reply=3000", 0, "", LinkError::kNone},
    {"late-reply=20000", -1, "command result: -1\n", LinkError::kNoReply},
    {"foreign-code-first", 0, "", LinkError::kNone},
    {"foreign-code-first=65534", -1, "command result: -2\n", LinkError::kDeviceFailure},
    {"foreign-codes", -1, "command result: -1\n", LinkError::kOtherReplies},
    {"bad-header-checksum", -1, "command result: -3\n", LinkError::kHeaderChecksum},
    {"bad-payload-checksum", -1, "command result: -1\n", LinkError::kPayloadChecksum},
    {"split-connections", 0, "", LinkError::kNone},
    {"split-connections=3000", 0, "", LinkError::kNone},
    {"split-connections=20000", -1, "command result: -1\n", LinkError::kNoReply},
    {"split-writes", 0, "", LinkError::kNone},
    // The second half comes after the link has stopped reading that connection.
    {"split-writes=3000", -1, "command result: -1\n", LinkError::kNoReply},
    {"device-failure", -1, "command result: -2\n", LinkError::kDeviceFailure},
    {"wrong-source", -1, "command result: -1\n", LinkError::kNoReply},
    {"wrong-source=127.0.0.9", -1, "command result: -1\n", LinkError::kNoReply},
    {"drop-queries=3", 0, "", LinkError::kNone},
    {"stay-upgrading", 0, "", LinkError::kNone},
};

TEST(ExchangeFaults, EachFaultEndsWithTheResultItsRulesGive) {
    for (const FaultCase& c : kFaultCases) {
        SCOPED_TRACE(c.fault);
        LoopbackBed bed;
        ASSERT_TRUE(bed.Ready()) << bed.Error();
        const Ipv4 tx = bed.Tx();
        bed.simulator().WithDevice(tx, [](sim::DeviceState& d) { d.groupId = kGroupId; });
        ASSERT_TRUE(bed.simulator().SetFault(tx, c.fault));

        const Outcome out = Exchange(bed, tx, kGetGroupId);
        ASSERT_TRUE(out.finished);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(LinkErrorText(out.reason), std::string(LinkErrorText(c.reason)));
        EXPECT_LE(out.elapsed, kExchangeBound);
        if (c.result == 0) {
            EXPECT_EQ(out.reply.code, kGetGroupId + 1);
            EXPECT_EQ(ToHex(out.reply.payload), kGroupIdReply);
            EXPECT_EQ(bed.CountDiagnostic("command result"), 0);
        } else {
            EXPECT_TRUE(out.reply.payload.empty());
            EXPECT_EQ(bed.CountDiagnostic(c.diagnostic), 1) << bed.Diagnostics();
            EXPECT_EQ(bed.CountDiagnostic("command result"), 1);
        }
        // A late reply goes out (at most 20 s after the request) before the simulator stops.
        if (std::string_view(c.fault).starts_with("late-reply")) {
            bed.clock().SleepFor(30s - out.elapsed);
        }
    }
}

// The upload faults shape what a device says, not how: the exchange delivers it as it came.
TEST(ExchangeFaults, UploadFaultsArriveAsTheDeviceSaidThem) {
    LoopbackOptions options;
    options.sim.upgradingTime = 500ms;
    LoopbackBed bed(options);
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    const Ipv4 tx = bed.Tx();
    // One piece of a 4-byte transmitter image: type 1, size 4, offset 0, length 4, bytes.
    const std::vector<uint8_t> piece = test::HexBytes("01 00000004 00000000 00000004 DEADBEEF");

    ASSERT_TRUE(bed.simulator().SetFault(tx, "reject-piece=1:242"));
    Outcome out = Exchange(bed, tx, 37, piece);
    ASSERT_TRUE(out.finished);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(ToHex(out.reply.payload), "F2");

    bed.simulator().ClearFaults(tx);
    ASSERT_TRUE(bed.simulator().SetFault(tx, "stay-upgrading"));
    out = Exchange(bed, tx, 37, piece);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(ToHex(out.reply.payload), "00");
    bed.clock().SleepFor(2s);
    out = Exchange(bed, tx, 39);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(ToHex(out.reply.payload), "01");
}

TEST(CheckReply, ReservedCodesFirstThenTheExpectedOne) {
    struct Case {
        int code;
        int expected;
        int check;
    };
    const Case cases[] = {
        {0xFFFD, 0xFFFD, -1},
        {0xFFFE, 0xFFFE, -2},
        {0xFFFF, 0xFFFF, -3},
        {20, 20, 0},
        {22, 20, -4},
        {0, 20, -4},
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        CommandSet reply;
        reply.code = c.code;
        EXPECT_EQ(CheckReply(reply, c.expected), c.check) << c.code << " vs " << c.expected;
    }
}

}  // namespace
}  // namespace kora

namespace kora {
namespace {

TEST(ExchangeReasons, EveryReasonHasItsOwnText) {
    std::set<std::string> texts;
    for (int e = 0; e <= static_cast<int>(LinkError::kStopped); ++e) {
        const std::string text = LinkErrorText(static_cast<LinkError>(e));
        EXPECT_NE(text, "unknown error") << e;
        EXPECT_TRUE(texts.insert(text).second) << "two reasons read \"" << text << '"';
    }
}

}  // namespace
}  // namespace kora
