// The exchange's rules over a scripted channel on a manual clock: what each poll brings is
// written down, so the nine polls, the wait that starts over after a foreign frame, the 60 s
// bound and a stop are shown exactly, without sockets and in no time.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/StopSignal.h"
#include "link/Exchange.h"
#include "link/ExchangeChannel.h"
#include "link/LinkError.h"
#include "tests/support/loopback_bed.h"

namespace kora {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using test::FrameBytes;

// Requests go out with code 19 and the tests wait for reply code 20. Foreign frames are built with
// kReplyCode + 2, that is 22, so they match neither.
constexpr int kCode = 19;
constexpr int kReplyCode = kCode + 1;
// Both the scripted channel's clock step and the expected times derive from this value, so
// changing it moves them together.
constexpr auto kReceiveWait = 1000ms;

// What one poll brings: nothing (after a whole receive wait), bytes, or a stop that fires
// while the poll waits.
struct Step {
    // kNothing is the default, so an empty Step{} stands for a poll that brings nothing.
    enum Kind { kNothing, kBytes, kStop } kind = kNothing;
    // Read for kBytes only; the other kinds ignore it.
    Bytes bytes;
};

Step Nothing() {
    return {};
}
// The default payload is the one the table test expects in every successful reply, so the two have
// to change together.
Step Frame(int code, const Bytes& payload = {0, 1, 2}) {
    return {Step::kBytes, FrameBytes(code, payload)};
}
// Takes the bytes as they are, which lets a script deliver damaged frames or just a piece of one.
Step Raw(Bytes bytes) {
    return {Step::kBytes, std::move(bytes)};
}
Step StopNow() {
    return {Step::kStop, {}};
}

// The frame comes in by value, so the caller's copy stays intact. XOR with 0xFF flips all eight
// bits, so the last byte is certain to differ; the frame must not be empty.
Bytes WithPayloadChecksumWrong(Bytes frame) {
    frame.back() ^= 0xFF;
    return frame;
}
// Needs a frame of at least six bytes. Unlike a wrong last byte, a wrong byte 5 has to end the
// exchange with -3 instead of being dropped.
Bytes WithHeaderChecksumWrong(Bytes frame) {
    frame[5] ^= 0xFF;
    return frame;
}

// Zero times gives an empty script, which the channel plays as silence.
std::vector<Step> Repeat(const std::vector<Step>& round, int times) {
    std::vector<Step> out;
    for (int i = 0; i < times; ++i) {
        out.insert(out.end(), round.begin(), round.end());
    }
    return out;
}

// The count must not be negative: the cast to size_t would turn it into a huge length.
std::vector<Step> Silent(int polls) {
    return std::vector<Step>(static_cast<size_t>(polls), Nothing());
}

std::vector<Step> Then(std::vector<Step> first, const std::vector<Step>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// A device that answers as the script says; past the script's end it stays silent.
class ScriptedChannel : public ExchangeChannel {
public:
    // The clock and the stop are held by reference, so both must outlive the channel. They have to
    // be the same objects the exchange gets, or it would see neither the time that passes here nor
    // a stop fired by the script.
    ScriptedChannel(const ManualClock& clock, StopSignal& stop, std::vector<Step> script)
        : clock_(clock), stop_(stop), script_(std::move(script)) {}

    bool refuse = false;                   // the send is refused unsent
    std::optional<LinkError> sendFailure;  // the send failed on the way
    // Holds every frame handed to Send, a refused one included, so an empty list proves that Send
    // was not called at all.
    std::vector<Bytes> sent;
    int polls = 0;

    // The two switches act separately. With sendFailure alone the reason is set but true is
    // returned, so the exchange goes on to wait; with refuse the answer is false and no poll may
    // follow.
    bool Send(std::span<const uint8_t> frame) override {
        sent.emplace_back(frame.begin(), frame.end());
        if (sendFailure) {
            SetLastLinkError(*sendFailure);
        }
        return !refuse;
    }

    // Returns the number of bytes delivered, or 0 for none. Time moves only when a poll brings
    // nothing: bytes and a stop come back with the clock untouched, which is why an immediate
    // answer is expected at 0 ms.
    int Poll(std::span<uint8_t> buffer) override {
        ++polls;
        // The position advances only while steps are left, so any number of further polls past the
        // end stay silent.
        const Step step = next_ < script_.size() ? script_[next_++] : Nothing();
        switch (step.kind) {
            case Step::kBytes: {
                // What does not fit the buffer is not kept for the next poll, so a step has to fit
                // to arrive whole.
                const size_t n = std::min(step.bytes.size(), buffer.size());
                std::copy_n(step.bytes.begin(), n, buffer.begin());
                return static_cast<int>(n);
            }
            case Step::kStop:
                // The stop fires inside the poll, after the exchange has already decided to wait.
                // Returning without an advance lets the test see whether anything is waited for
                // after the stop.
                stop_.Stop();
                return 0;
            case Step::kNothing:
                break;
        }
        // Only the receive wait is added here. The 100 ms pause between polls has to come from the
        // exchange itself, on the same clock.
        clock_.Advance(kReceiveWait);
        return 0;
    }

private:
    const ManualClock& clock_;
    StopSignal& stop_;
    std::vector<Step> script_;
    size_t next_ = 0;
};

// One script and everything it must lead to. Polls and elapsed time are checked separately because
// a poll that delivers bytes counts as a poll but takes no receive wait.
struct Case {
    const char* name;
    std::vector<Step> script;
    int result;
    LinkError reason;
    int polls;
    std::chrono::milliseconds elapsed;
    const char* diagnostic;  // nullptr: nothing written
};

// A poll that brings nothing costs the receive wait and the 100 ms pause after it.
constexpr auto kEmptyPoll = kReceiveWait + 100ms;

// The times follow from 1100 ms for each empty poll. Silence takes 9 * 1100 = 9900 ms. A foreign
// frame at the ninth poll comes after 8 empty ones and is followed by 9 more: 18 polls, but 17 *
// 1100 = 18700 ms, as the frame itself costs nothing.
TEST(ExchangeRules, EachScriptEndsAsTheRulesSay) {
    // Cut after four bytes, the first piece ends before byte 5, which the header check covers, so
    // not even the header is complete. The expected 1200 ms are a 100 ms pause after that piece
    // and 1100 ms for the empty poll.
    const Bytes splitFrame = FrameBytes(kReplyCode, {0, 1, 2});
    const Case cases[] = {
        {"answer at once: one poll, no pause after it",
         {Frame(kReplyCode)},
         0,
         LinkError::kNone,
         1,
         0ms,
         nullptr},
        {"silent: nine polls, then no reply",
         {},
         -1,
         LinkError::kNoReply,
         9,
         9 * kEmptyPoll,
         "command result: -1\n"},
        {"answer at the ninth poll", Then(Silent(8), {Frame(kReplyCode)}), 0, LinkError::kNone, 9,
         8 * kEmptyPoll, nullptr},
        {"answer after the ninth poll is not waited for", Then(Silent(9), {Frame(kReplyCode)}), -1,
         LinkError::kNoReply, 9, 9 * kEmptyPoll, "command result: -1\n"},
        {"a foreign code starts the wait over without a resend",
         Then(Silent(5), {Frame(kReplyCode + 2), Frame(kReplyCode)}), 0, LinkError::kNone, 7,
         5 * kEmptyPoll, nullptr},
        {"after a foreign code the new wait has nine polls of its own",
         Then(Silent(8), {Frame(kReplyCode + 2)}), -1, LinkError::kOtherReplies, 9 + 9,
         17 * kEmptyPoll, "command result: -1\n"},
        {"a bad payload checksum is dropped like a foreign frame",
         {Raw(WithPayloadChecksumWrong(FrameBytes(kReplyCode, {0, 1, 2})))},
         -1,
         LinkError::kPayloadChecksum,
         1 + 9,
         9 * kEmptyPoll,
         "command result: -1\n"},
        {"a bad header checksum ends the exchange",
         {Raw(WithHeaderChecksumWrong(FrameBytes(kReplyCode, {0, 1, 2})))},
         -1,
         LinkError::kHeaderChecksum,
         1,
         0ms,
         "command result: -3\n"},
        {"the device's failure code ends the exchange",
         {Frame(kDeviceFailureCode, {0, 19})},
         -1,
         LinkError::kDeviceFailure,
         1,
         0ms,
         "command result: -2\n"},
        {"a frame split over two polls joins",
         {Raw(Bytes(splitFrame.begin(), splitFrame.begin() + 4)), Nothing(),
          Raw(Bytes(splitFrame.begin() + 4, splitFrame.end()))},
         0,
         LinkError::kNone,
         3,
         kEmptyPoll + 100ms,
         nullptr},
        {"a stop during the wait ends it at once", Then(Silent(2), {StopNow()}), -1,
         LinkError::kStopped, 3, 2 * kEmptyPoll, "command result: -1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new clock for each case, since its reading is compared directly with the elapsed time.
        ManualClock clock;
        StopSignal stop;
        ScriptedChannel channel(clock, stop, c.script);
        std::vector<std::string> diagnostics;
        CommandSet request;
        request.code = kCode;
        request.payload = {0};
        CommandSet reply;
        reply.payload = {9, 9};  // what an earlier call left must not survive
        const int result = ExchangeOver(channel, clock, request, reply, kReplyCode, &stop,
                                        [&](const std::string& t) { diagnostics.push_back(t); });
        EXPECT_EQ(result, c.result);
        // The reason is checked on success too: a case that follows a failed one must end with
        // kNone, so an exchange may not leave the earlier reason standing.
        EXPECT_EQ(LastLinkError(), c.reason) << LinkErrorText(LastLinkError());
        EXPECT_EQ(channel.polls, c.polls);
        EXPECT_EQ(clock.Now(), c.elapsed);
        // Exactly one send in every case, which also proves that a foreign or damaged frame causes
        // no resend. It is an assertion because the next line reads the first entry.
        ASSERT_EQ(channel.sent.size(), 1u);
        EXPECT_EQ(channel.sent[0], FrameBytes(kCode, {0}));
        if (c.result == 0) {
            EXPECT_EQ(reply.code, kReplyCode);
            EXPECT_EQ(reply.payload, (Bytes{0, 1, 2}));
        } else {
            EXPECT_TRUE(reply.payload.empty());
        }
        // The whole list is compared, so a second message fails the case as well as a wrong one.
        EXPECT_EQ(diagnostics, c.diagnostic != nullptr ? std::vector<std::string>{c.diagnostic}
                                                       : std::vector<std::string>{});
    }
}

// Foreign frames that keep coming before each wait runs out would renew it forever; the
// exchange ends 60 s after it started instead.
TEST(ExchangeRules, ForeignFramesCannotHoldTheExchangeBeyondItsBound) {
    ManualClock clock;
    StopSignal stop;
    // A round is 8 empty polls, 8.8 s, and then a foreign frame just before the wait would run
    // out. Six rounds take 52.8 s and the seventh crosses 60 s, so fifty rounds cannot run dry and
    // end the exchange by silence.
    ScriptedChannel channel(clock, stop, Repeat(Then(Silent(8), {Frame(kReplyCode + 2)}), 50));
    CommandSet request;
    request.code = kCode;
    request.payload = {0};
    CommandSet reply;
    EXPECT_EQ(ExchangeOver(channel, clock, request, reply, kReplyCode, &stop, nullptr), -1);
    EXPECT_EQ(LastLinkError(), LinkError::kOtherReplies);
    EXPECT_GE(clock.Now(), kExchangeBound);
    // The bound may be overrun by less than one empty poll, so the end lies between 60 s and 61.1
    // s.
    EXPECT_LT(clock.Now(), kExchangeBound + kEmptyPoll);
    EXPECT_EQ(channel.sent.size(), 1u);
}

TEST(ExchangeRules, NothingGoesOutWhenStoppedOrRefused) {
    ManualClock clock;
    {
        StopSignal stop;
        stop.Stop();
        // An answer is ready in the script, so an exchange that polled despite the stop would
        // succeed and be noticed.
        ScriptedChannel channel(clock, stop, {Frame(kReplyCode)});
        CommandSet request{kCode, {0}, 0};
        CommandSet reply;
        EXPECT_EQ(ExchangeOver(channel, clock, request, reply, kReplyCode, &stop, nullptr), -1);
        EXPECT_EQ(LastLinkError(), LinkError::kStopped);
        EXPECT_TRUE(channel.sent.empty());
        EXPECT_EQ(channel.polls, 0);
    }
    {
        StopSignal stop;
        ScriptedChannel channel(clock, stop, {Frame(kReplyCode)});
        channel.refuse = true;
        // The reason set by the refused send must survive to the caller rather than be replaced by
        // a general one.
        channel.sendFailure = LinkError::kFrameTooLarge;
        CommandSet request{kCode, {0}, 0};
        CommandSet reply;
        EXPECT_EQ(ExchangeOver(channel, clock, request, reply, kReplyCode, &stop, nullptr), -1);
        EXPECT_EQ(LastLinkError(), LinkError::kFrameTooLarge);
        EXPECT_EQ(channel.polls, 0);  // nothing was sent, so nothing is awaited
    }
}

// A send that failed on the way (the connection was refused) still runs the wait out, and
// the reason is the send's.
TEST(ExchangeRules, AFailedSendIsTheReasonOfTheEmptyWait) {
    ManualClock clock;
    StopSignal stop;
    ScriptedChannel channel(clock, stop, {});
    // Since refuse stays false, Send returns true and all nine polls run. The same silence without
    // this reason would end as kNoReply.
    channel.sendFailure = LinkError::kConnectRefused;
    CommandSet request{kCode, {0}, 0};
    CommandSet reply;
    EXPECT_EQ(ExchangeOver(channel, clock, request, reply, kReplyCode, &stop, nullptr), -1);
    EXPECT_EQ(LastLinkError(), LinkError::kConnectRefused);
    EXPECT_EQ(channel.polls, 9);
}

// An encoded request's work runs once, after the frame went out and before the first poll;
// an exchange that sends nothing does not run it.
TEST(ExchangeRules, AnEncodedRequestsWorkRunsOnceBetweenTheSendAndTheWait) {
    struct HookCase {
        const char* name;
        std::vector<Step> script;
        bool stopped;
        bool refused;
        int runs;
        int result;
    };
    const HookCase cases[] = {
        {"answered", {Frame(kReplyCode)}, false, false, 1, 0},
        {"foreign first", {Frame(kReplyCode + 2), Frame(kReplyCode)}, false, false, 1, 0},
        {"silent", {}, false, false, 1, -1},
        {"stopped", {Frame(kReplyCode)}, true, false, 0, -1},
        {"refused", {Frame(kReplyCode)}, false, true, 0, -1},
    };
    for (const HookCase& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        StopSignal stop;
        if (c.stopped) {
            stop.Stop();
        }
        ScriptedChannel channel(clock, stop, c.script);
        channel.refuse = c.refused;
        const Bytes frame = FrameBytes(kCode, {0});
        int runs = 0;
        size_t sentAtRun = 0;
        // Starts at -1 so that a recorded 0 can only come from the work having run before the
        // first poll.
        int pollsAtRun = -1;
        const EncodedRequest request{frame, [&] {
                                         ++runs;
                                         sentAtRun = channel.sent.size();
                                         pollsAtRun = channel.polls;
                                     }};
        CommandSet reply;
        EXPECT_EQ(ExchangeOver(channel, clock, request, reply, kReplyCode, &stop, nullptr),
                  c.result);
        EXPECT_EQ(runs, c.runs);
        // The stopped and refused cases never ran the work, so there is no order to check. For the
        // others, one frame sent and no poll made at that moment place the work between the two.
        if (runs > 0) {
            EXPECT_EQ(sentAtRun, 1u);
            EXPECT_EQ(pollsAtRun, 0);
            ASSERT_EQ(channel.sent.size(), 1u);
            EXPECT_EQ(channel.sent.front(), frame);
        }
    }
}

}  // namespace
}  // namespace kora
