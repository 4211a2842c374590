#include "link/Exchange.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include "common/Clock.h"
#include "common/StopSignal.h"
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
// However often foreign frames renew the wait, an exchange ends after this long.
constexpr Millis kExchangeBound{60000};

bool Stopped(const Link& link, const StopSignal* stop) {
    return link.Stopping().Stopped() || (stop != nullptr && stop->Stopped());
}

// Sleeps `d` on the link's clock; wakes early when the link or `stop` fires.
void Pause(const Link& link, Millis d, const StopSignal* stop) {
    if (stop == nullptr) {
        link.clock().SleepFor(d, &link.Stopping());
        return;
    }
    // Two signals: wait on both descriptors at once.
    std::array<pollfd, 2> fds{{{link.Stopping().Fd(), POLLIN, 0}, {stop->Fd(), POLLIN, 0}}};
    const auto real = link.clock().ToReal(d);
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(real.count() / 1'000'000'000);
    timeout.tv_nsec = static_cast<long>(real.count() % 1'000'000'000);
    while (::ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0 && errno == EINTR) {
        if (Stopped(link, stop)) {
            return;
        }
    }
}

// The reply wait, on the turn's own reply stream and parser. Without a deadline it is bounded
// by its poll budget; with one it also ends (as a wait that ran out) once the link's clock has
// passed it.
void WaitReplyUntil(Link& link, ReplyRouter::Turn& turn, CommandSet& reply, const StopSignal* stop,
                    std::optional<Millis> deadline) {
    std::array<uint8_t, kReceiveBufferSize> readBuffer{};
    int budget = kPollBudget;
    int idleCount = 0;
    bool frameEnded = false;
    while (--budget > 0) {
        if (Stopped(link, stop) || (deadline && link.clock().Now() >= *deadline)) {
            break;
        }
        const int got =
            link.ReadReply(turn, readBuffer.data(), static_cast<int>(readBuffer.size()));
        if (got != 0) {
            const int idleTime = idleCount * kIdleUnit;
            int readPos = 0;
            if (turn.Parse(readBuffer.data(), got, idleTime, reply, readPos) == 1) {
                frameEnded = true;
                break;
            }
            idleCount = 0;
        } else {
            ++idleCount;
        }
        Pause(link, kPollPause, stop);
    }
    if (!frameEnded) {
        reply.code = kNoReplyCode;
    }
    // No partial frame, nor bytes after a completed one, outlive this wait.
    turn.ResetParser();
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
    ReplyRouter::Turn turn(link.Replies(), deviceIp, stop);
    WaitReplyUntil(link, turn, reply, stop, std::nullopt);
}

int ExchangeCommand(Link& link, const Ipv4& deviceIp, const CommandSet& request, CommandSet& reply,
                    int expectedCode, const StopSignal* stop) {
    // Our turn with this device: earlier exchanges to it have ended, and from here on its
    // replies are awaited, so even a reply faster than the send's return is kept.
    ReplyRouter::Turn turn(link.Replies(), deviceIp, stop);
    const Millis deadline = link.clock().Now() + kExchangeBound;
    // A failed frame leaves the code that was there; a stale one must not pass as the reply.
    reply = CommandSet{};

    int check = kReplyNone;
    // Why a wait that ran out ran out: the send's failure, else what came instead.
    LinkError noReply = LinkError::kNoReply;
    // A stopped exchange sends nothing: its caller no longer wants the answer.
    if (!turn.Held() || Stopped(link, stop)) {
        reply.code = kNoReplyCode;
    } else {
        CommandStream stream;
        if (EncodeCommand(request, stream) != 0) {
            SetLastLinkError(LinkError::kFrameTooLarge);
            return -1;  // nothing sent, nothing to report
        }
        const bool sent = link.DataWrite(deviceIp, 1, stream.bytes.data(), stream.count(), stop);
        FreeCommandStream(stream);
        if (LastLinkError() != LinkError::kNone) {
            noReply = LastLinkError();
        }

        // A frame refused as too large leaves nothing to wait for.
        if (!sent) {
            reply.code = kNoReplyCode;
        }
        while (sent) {
            WaitReplyUntil(link, turn, reply, stop, deadline);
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
            if (Stopped(link, stop) || link.clock().Now() >= deadline) {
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
                     : Stopped(link, stop)           ? LinkError::kStopped
                                                     : noReply);
    link.DiagnosticF("command result: %d\n", check);
    DropPayload(reply);
    return -1;
}

}  // namespace kora
