#pragma once

#include <cstdint>
#include <span>

#include "link/CommandSet.h"
#include "link/FrameCodec.h"

namespace kora {

// What one exchange with one device needs from below it: the request goes out, and what comes
// back arrives poll by poll. The exchange's rules (nine polls, foreign codes, the overall
// bound, a stop) sit above this, so a test can drive them with a scripted channel; the link's
// channel holds the device's turn and moves the bytes over the sockets.
class ExchangeChannel {
public:
    virtual ~ExchangeChannel() = default;

    // Sends one encoded request frame. False only when it was refused unsent (too large for the
    // envelope); a send that failed on the way returns true with LastLinkError() set, and the
    // reply wait then runs out.
    virtual bool Send(std::span<const uint8_t> frame) = 0;
    // One poll: waits at most one receive wait for bytes from the device and places them in
    // `buffer`. Returns their count; 0 when nothing came (or a stop ended the wait).
    virtual int Poll(std::span<uint8_t> buffer) = 0;

    // The device's reply parser: its state carries a frame split over two polls.
    virtual int Parse(const uint8_t* bytes, int n, int idleTime, CommandSet& out, int& used) {
        return parser_.Parse(bytes, n, idleTime, out, used);
    }
    virtual void ResetParser() { parser_.Reset(); }

private:
    FrameParser parser_;
};

}  // namespace kora
