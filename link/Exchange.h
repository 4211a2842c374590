#pragma once

#include "link/CommandSet.h"

namespace kora {

class Link;
class StopSignal;

// Exchange results of CheckReply.
inline constexpr int kReplyOk = 0;
inline constexpr int kReplyNone = -1;
inline constexpr int kReplyDeviceFailure = -2;
inline constexpr int kReplyHeaderChecksum = -3;
inline constexpr int kReplyOtherCode = -4;

// One request/reply exchange with one device, holding the link's DataIo for its whole length.
// Returns 0 with `reply` holding the awaited reply (code == expectedCode), or -1 with `reply`
// holding no payload. Ends early (-1) when `stop` or the link's Stopping() fires, and gives up
// 60 s (on the link's clock) after it started even when foreign frames keep renewing the wait.
int ExchangeCommand(Link& link, const Ipv4& deviceIp, const CommandSet& request,
                    CommandSet& reply, int expectedCode, const StopSignal* stop = nullptr);

// Waits for the first frame that completes on the TCP side from `deviceIp` (code 0xFFFD when
// none within the poll budget); always resets the TCP-side parser before returning.
void WaitReply(Link& link, const Ipv4& deviceIp, CommandSet& reply,
               const StopSignal* stop = nullptr);

int CheckReply(const CommandSet& reply, int expectedCode);

}  // namespace kora
