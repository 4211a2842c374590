#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>

#include "link/CommandSet.h"

namespace kora {

class Clock;
class ExchangeChannel;
class Link;
class StopSignal;

// Exchange results of CheckReply.
inline constexpr int kReplyOk = 0;
inline constexpr int kReplyNone = -1;
inline constexpr int kReplyDeviceFailure = -2;
inline constexpr int kReplyHeaderChecksum = -3;
inline constexpr int kReplyOtherCode = -4;

// However often foreign frames renew the reply wait, an exchange ends this long after it
// started.
inline constexpr std::chrono::milliseconds kExchangeBound{60000};

// A request encoded already, and work to do once it went out and before the reply wait (the
// next request's encoding, say), done while the device answers rather than after.
struct EncodedRequest {
    std::span<const uint8_t> frame;
    std::function<void()> whileWaiting;
};

// One request/reply exchange with one device, in its turn with that device (exchanges to one
// device never overlap and keep their order; other devices' exchanges run meanwhile): encode,
// send over TCP, then wait for a frame from `deviceIp` with `expectedCode` (ExchangeOver's
// rules). Ends early (-1) when `stop` or the link's Stopping() fires.
[[nodiscard]] int ExchangeCommand(Link& link, const Ipv4& deviceIp, const CommandSet& request,
                                  CommandSet& reply, int expectedCode,
                                  const StopSignal* stop = nullptr);
// The same for a request whose payload is held elsewhere (read once, into the frame), and for
// one encoded already.
[[nodiscard]] int ExchangeCommand(Link& link, const Ipv4& deviceIp, int code,
                                  std::span<const uint8_t> payload, CommandSet& reply,
                                  int expectedCode, const StopSignal* stop = nullptr);
[[nodiscard]] int ExchangeCommand(Link& link, const Ipv4& deviceIp, const EncodedRequest& request,
                                  CommandSet& reply, int expectedCode,
                                  const StopSignal* stop = nullptr);

// The rules of one exchange over `channel`: the request is encoded and sent once, then the
// reply wait runs (WaitReply's polls). A frame with any other code (or one that failed its
// payload checksum) is dropped and the wait starts over; the request is not sent again.
// `reply` is cleared first. Returns 0 with `reply` holding the awaited reply, or -1 with
// `reply` holding no payload after writing "command result: %d\n" (-1 no reply, -2 device
// failure code, -3 header checksum) to `diagnostic`; LastLinkError() tells why. A stopped
// exchange sends nothing; a stop during the wait ends it. It gives up kExchangeBound (on
// `clock`) after it started even when foreign frames keep renewing the wait. A request frame
// too large for the envelope fails at once.
[[nodiscard]] int ExchangeOver(ExchangeChannel& channel, const Clock& clock,
                               const CommandSet& request, CommandSet& reply, int expectedCode,
                               const StopSignal* stop,
                               const std::function<void(const std::string&)>& diagnostic);
[[nodiscard]] int ExchangeOver(ExchangeChannel& channel, const Clock& clock, int code,
                               std::span<const uint8_t> payload, CommandSet& reply,
                               int expectedCode, const StopSignal* stop,
                               const std::function<void(const std::string&)>& diagnostic);
[[nodiscard]] int ExchangeOver(ExchangeChannel& channel, const Clock& clock,
                               const EncodedRequest& request, CommandSet& reply, int expectedCode,
                               const StopSignal* stop,
                               const std::function<void(const std::string&)>& diagnostic);

// Takes a turn with `deviceIp` and waits for the first frame that completes from it: at most 9
// polls of the link's receive wait, 100 ms apart on the link's clock. Sets code 0xFFFD when
// none completes (or `stop` / Stopping() fired); always resets the device's parser before
// returning.
void WaitReply(Link& link, const Ipv4& deviceIp, CommandSet& reply,
               const StopSignal* stop = nullptr);

// 0xFFFD -> -1, 0xFFFE -> -2, 0xFFFF -> -3, expectedCode -> 0, anything else -> -4.
int CheckReply(const CommandSet& reply, int expectedCode);

}  // namespace kora
