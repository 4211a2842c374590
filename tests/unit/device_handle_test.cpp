// How a device handle gives up a silent device, over a scripted channel on a manual clock:
// what each way of giving up still sends, what its stop() says and which reasons it keeps.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "common/Clock.h"
#include "common/StopSignal.h"
#include "link/DeviceHandle.h"
#include "link/ExchangeChannel.h"
#include "link/LinkError.h"
#include "tests/support/loopback_bed.h"

namespace kora {
namespace {

using namespace std::chrono_literals;
using Silence = DeviceHandle::Silence;

// A device that answers the requests the script marks and lets the others go unanswered.
class ScriptedChannel : public ExchangeChannel {
public:
    ScriptedChannel(ManualClock& clock, std::vector<bool> answers)
        : clock_(clock), answers_(std::move(answers)) {}

    int sent = 0;

    bool Send(std::span<const uint8_t>) override {
        ++sent;
        pending_ = static_cast<size_t>(sent - 1) < answers_.size() && answers_[sent - 1];
        return true;
    }

    int Poll(std::span<uint8_t> buffer) override {
        if (pending_) {
            pending_ = false;
            // The reply to command 5 (set group ID), whose payload a setter does not read.
            const auto frame = test::FrameBytes(6, {0});
            std::copy(frame.begin(), frame.end(), buffer.begin());
            return static_cast<int>(frame.size());
        }
        clock_.Advance(1000ms);
        return 0;
    }

private:
    ManualClock& clock_;
    std::vector<bool> answers_;
    bool pending_ = false;
};

struct Case {
    const char* name;
    Silence silence;
    std::vector<bool> answers;  // per request sent
    int sent;                   // of three commands asked for
    bool givenUp;
    LinkError first;
    LinkError last;
};

TEST(DeviceHandle, GivesUpASilentDeviceAsItsSilenceSays) {
    const std::vector<Case> cases = {
        // The device's first command fails: nothing more goes out, the others stop unsent.
        {"end exchanges, silent",
         Silence::kEndExchanges,
         {},
         1,
         true,
         LinkError::kNoReply,
         LinkError::kStopped},
        // Only the stop is marked: commands called directly still go out.
        {"mark stop, silent",
         Silence::kMarkStop,
         {},
         3,
         true,
         LinkError::kNoReply,
         LinkError::kNoReply},
        {"keep asking, silent",
         Silence::kKeepAsking,
         {},
         3,
         false,
         LinkError::kNoReply,
         LinkError::kNoReply},
        {"keep asking, back",
         Silence::kKeepAsking,
         {false, true, false},
         3,
         false,
         LinkError::kNoReply,
         LinkError::kNoReply},
        // A device that answered once is never given up, whatever fails after.
        {"end exchanges, answered first",
         Silence::kEndExchanges,
         {true, false, false},
         3,
         false,
         LinkError::kNoReply,
         LinkError::kNoReply},
        {"mark stop, answered first",
         Silence::kMarkStop,
         {true, false, true},
         3,
         false,
         LinkError::kNoReply,
         LinkError::kNoReply},
        {"end exchanges, all answered",
         Silence::kEndExchanges,
         {true, true, true},
         3,
         false,
         LinkError::kNone,
         LinkError::kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        ScriptedChannel channel(clock, c.answers);
        StopSignal outer;
        DeviceHandle handle(channel, clock, Ipv4{{10, 0, 0, 9}}, SetupKind::kRx, outer, c.silence);
        for (int i = 0; i < 3; ++i) {
            (void)handle.commands().SetGroupId(7);
        }
        EXPECT_EQ(channel.sent, c.sent);
        EXPECT_EQ(handle.stop().Stopped(), c.givenUp);
        EXPECT_EQ(handle.FirstFailure(), c.first);
        EXPECT_EQ(handle.LastFailure(), c.last);
        EXPECT_FALSE(outer.Stopped());
    }
}

TEST(DeviceHandle, StopFiresWithTheOuterSignal) {
    for (const Silence silence : {Silence::kEndExchanges, Silence::kKeepAsking}) {
        ManualClock clock;
        ScriptedChannel channel(clock, {true});
        StopSignal outer;
        DeviceHandle handle(channel, clock, Ipv4{{10, 0, 0, 9}}, SetupKind::kRx, outer, silence);
        outer.Stop();
        EXPECT_TRUE(handle.stop().Stopped());
        EXPECT_NE(handle.commands().SetGroupId(7), 0);
        EXPECT_EQ(channel.sent, 0);
    }
    // Marking alone learns of the outer stop at the next result.
    ManualClock clock;
    ScriptedChannel channel(clock, {true});
    StopSignal outer;
    DeviceHandle handle(channel, clock, Ipv4{{10, 0, 0, 9}}, SetupKind::kRx, outer,
                        Silence::kMarkStop);
    outer.Stop();
    EXPECT_FALSE(handle.stop().Stopped());
    EXPECT_NE(handle.commands().SetGroupId(7), 0);
    EXPECT_TRUE(handle.stop().Stopped());
}

}  // namespace
}  // namespace kora
