#include "link/Exchange.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>

#include "common/Clock.h"
#include "common/StopSignal.h"
#include "link/ExchangeChannel.h"
#include "link/FrameCodec.h"
#include "link/Link.h"
#include "link/LinkError.h"
#include "link/ReplyRouter.h"

namespace kora {

namespace {

using Millis = Clock::Millis;

constexpr int kPollBudget = 10;  // taking one before each poll leaves at most 9 polls
constexpr Millis kPollPause{100};
constexpr int kIdleUnit = 100;  // idleTime per empty poll, in the parser's stale-limit unit

bool Stopped(const StopSignal* stop) {
    return stop != nullptr && stop->Stopped();
}

// The link under one exchange: the device's turn, the sockets and the device's parser.
class LinkChannel : public ExchangeChannel {
public:
    LinkChannel(Link& link, ReplyRouter::Turn& turn, const Ipv4& deviceIp, const StopSignal* stop)
        : link_(link), turn_(turn), deviceIp_(deviceIp), stop_(stop) {}

    bool Send(std::span<const uint8_t> frame) override {
        return link_.DataWrite(deviceIp_, 1, frame.data(), static_cast<int>(frame.size()), stop_);
    }
    int Poll(std::span<uint8_t> buffer) override {
        return link_.ReadReply(turn_, buffer.data(), static_cast<int>(buffer.size()));
    }
    int Parse(const uint8_t* bytes, int n, int idleTime, CommandSet& out, int& used) override {
        return turn_.Parse(bytes, n, idleTime, out, used);
    }
    void ResetParser() override { turn_.ResetParser(); }

private:
    Link& link_;
    ReplyRouter::Turn& turn_;
    const Ipv4& deviceIp_;
    const StopSignal* stop_;
};

// The reply wait. Without a deadline it is bounded by its poll budget; with one it also ends
// (as a wait that ran out) once `clock` has passed it.
void WaitReplyOn(ExchangeChannel& channel, const Clock& clock, CommandSet& reply,
                 const StopSignal* stop, std::optional<Millis> deadline) {
    std::array<uint8_t, kReceiveBufferSize> readBuffer{};
    int budget = kPollBudget;
    int idleCount = 0;
    bool frameEnded = false;
    while (--budget > 0) {
        if (Stopped(stop) || (deadline && clock.Now() >= *deadline)) {
            break;
        }
        const int got = channel.Poll(readBuffer);
        if (got != 0) {
            const int idleTime = idleCount * kIdleUnit;
            int readPos = 0;
            if (channel.Parse(readBuffer.data(), got, idleTime, reply, readPos) == 1) {
                frameEnded = true;
                break;
            }
            idleCount = 0;
        } else {
            ++idleCount;
        }
        clock.SleepFor(kPollPause, stop);
    }
    if (!frameEnded) {
        reply.code = kNoReplyCode;
    }
    // No partial frame, nor bytes after a completed one, outlive this wait.
    channel.ResetParser();
}

// The frame of a request; false when no frame can hold it (`reply` cleared, kFrameTooLarge set).
// A stopped exchange sends nothing and is not encoded. Encoded before `reply` is cleared, as
// `payload` may be the caller's previous reply.
bool Encode(int code, std::span<const uint8_t> payload, bool stopped, CommandStream& frame,
            CommandSet& reply) {
    if (stopped || EncodeCommand(code, payload, frame) == 0) {
        return true;
    }
    reply = CommandSet{};
    SetLastLinkError(LinkError::kFrameTooLarge);
    return false;  // nothing sent, nothing to report
}

void DropPayload(CommandSet& reply) {
    reply.payload.clear();
    reply.payload.shrink_to_fit();
}

}  // namespace

int CheckReply(const CommandSet& reply, int expectedCode) {
    if (reply.code == kNoReplyCode) {
        return kReplyNone;
    }
    if (reply.code == kDeviceFailureCode) {
        return kReplyDeviceFailure;
    }
    if (reply.code == kHeaderChecksumCode) {
        return kReplyHeaderChecksum;
    }
    return reply.code == expectedCode ? kReplyOk : kReplyOtherCode;
}

void WaitReply(Link& link, const Ipv4& deviceIp, CommandSet& reply, const StopSignal* stop) {
    const StopSignal either = StopSignal::ChildOf({&link.Stopping(), stop});
    // The link's waits watch its own stop besides `stop`: polled there, `either` would open a
    // descriptor for every wait.
    ReplyRouter::Turn turn(link.Replies(), deviceIp, stop);
    LinkChannel channel(link, turn, deviceIp, stop);
    WaitReplyOn(channel, link.clock(), reply, &either, std::nullopt);
}

int ExchangeOver(ExchangeChannel& channel, const Clock& clock, const CommandSet& request,
                 CommandSet& reply, int expectedCode, const StopSignal* stop,
                 const std::function<void(const std::string&)>& diagnostic) {
    return ExchangeOver(channel, clock, request.code, request.payload, reply, expectedCode, stop,
                        diagnostic);
}

int ExchangeOver(ExchangeChannel& channel, const Clock& clock, int code,
                 std::span<const uint8_t> payload, CommandSet& reply, int expectedCode,
                 const StopSignal* stop,
                 const std::function<void(const std::string&)>& diagnostic) {
    CommandStream frame;
    if (!Encode(code, payload, Stopped(stop), frame, reply)) {
        return -1;
    }
    return ExchangeOver(channel, clock, EncodedRequest{frame.bytes, {}}, reply, expectedCode, stop,
                        diagnostic);
}

int ExchangeOver(ExchangeChannel& channel, const Clock& clock, const EncodedRequest& request,
                 CommandSet& reply, int expectedCode, const StopSignal* stop,
                 const std::function<void(const std::string&)>& diagnostic) {
    const Millis deadline = clock.Now() + kExchangeBound;
    // A failed frame leaves the code that was there; a stale one must not pass as the reply.
    reply = CommandSet{};

    int check = kReplyNone;
    // Why a wait that ran out ran out: the send's failure, else what came instead.
    LinkError noReply = LinkError::kNoReply;
    // A stopped exchange sends nothing: its caller no longer wants the answer.
    if (Stopped(stop)) {
        reply.code = kNoReplyCode;
    } else {
        SetLastLinkError(LinkError::kNone);
        const bool sent = channel.Send(request.frame);
        if (LastLinkError() != LinkError::kNone) {
            noReply = LastLinkError();
        }
        if (sent && request.whileWaiting) {
            request.whileWaiting();
        }

        // A frame refused as too large leaves nothing to wait for.
        if (!sent) {
            reply.code = kNoReplyCode;
        }
        while (sent) {
            WaitReplyOn(channel, clock, reply, stop, deadline);
            check = CheckReply(reply, expectedCode);
            if (check != kReplyOtherCode) {
                break;
            }
            // Another code (a late reply, a foreign frame, a frame that failed its payload
            // checksum): drop it and wait again without resending.
            if (noReply == LinkError::kNoReply || noReply == LinkError::kOtherReplies) {
                noReply = reply.result == kParsePayloadChecksum ? LinkError::kPayloadChecksum
                                                                : LinkError::kOtherReplies;
            }
            reply = CommandSet{};
            if (Stopped(stop) || clock.Now() >= deadline) {
                reply.code = kNoReplyCode;
                check = kReplyNone;
                break;
            }
        }
    }
    if (check == kReplyOk) {
        SetLastLinkError(LinkError::kNone);
        return 0;
    }
    SetLastLinkError(check == kReplyDeviceFailure    ? LinkError::kDeviceFailure
                     : check == kReplyHeaderChecksum ? LinkError::kHeaderChecksum
                     : Stopped(stop)                 ? LinkError::kStopped
                                                     : noReply);
    if (diagnostic) {
        char line[40];
        std::snprintf(line, sizeof line, "command result: %d\n", check);
        diagnostic(line);
    }
    DropPayload(reply);
    return -1;
}

int ExchangeCommand(Link& link, const Ipv4& deviceIp, const CommandSet& request, CommandSet& reply,
                    int expectedCode, const StopSignal* stop) {
    return ExchangeCommand(link, deviceIp, request.code, request.payload, reply, expectedCode,
                           stop);
}

int ExchangeCommand(Link& link, const Ipv4& deviceIp, int code, std::span<const uint8_t> payload,
                    CommandSet& reply, int expectedCode, const StopSignal* stop) {
    CommandStream frame;
    if (!Encode(code, payload, Stopped(stop) || link.Stopping().Stopped(), frame, reply)) {
        return -1;
    }
    return ExchangeCommand(link, deviceIp, EncodedRequest{frame.bytes, {}}, reply, expectedCode,
                           stop);
}

int ExchangeCommand(Link& link, const Ipv4& deviceIp, const EncodedRequest& request,
                    CommandSet& reply, int expectedCode, const StopSignal* stop) {
    // One signal for every wait of this exchange: the caller's and the link's closing.
    const StopSignal either = StopSignal::ChildOf({&link.Stopping(), stop});
    // Our turn with this device: earlier exchanges to it have ended, and from here on its
    // replies are awaited, so even a reply faster than the send's return is kept. A turn
    // that is not held was stopped, and a stopped exchange sends nothing.
    // The turn and the sends watch the link's stop themselves, so they take `stop` alone
    // and `either` never needs a descriptor of its own.
    ReplyRouter::Turn turn(link.Replies(), deviceIp, stop);
    LinkChannel channel(link, turn, deviceIp, stop);
    return ExchangeOver(channel, link.clock(), request, reply, expectedCode, &either,
                        [&link](const std::string& text) { link.Diagnostic(text); });
}

}  // namespace kora
