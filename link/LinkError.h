#pragma once

#include <cstdint>

namespace kora {

// Why a device call failed, one value per reason, each with a text for the operator. The link
// keeps the reason of the calling thread's last device call (like errno): an exchange or a
// command function that fails sets it, one that succeeds clears it to kNone.
enum class LinkError : uint8_t {
    kNone = 0,
    kNoReply,          // the reply wait ran out without a frame from the device
    kConnectRefused,   // the device's port refused the request's connection
    kConnectTimedOut,  // the request's connection was not made within the connect wait
    kConnectFailed,    // the connection failed otherwise (no route, …)
    kSendFailed,       // the request could not be sent whole
    kFrameTooLarge,    // the request does not fit the envelope; nothing was sent
    kHeaderChecksum,   // the reply's header checksum was wrong
    kPayloadChecksum,  // only frames with a wrong payload checksum came, then nothing
    kOtherReplies,     // only replies to other commands came, then nothing
    kDeviceFailure,    // the device answered with its failure code
    kDeviceRefused,    // the reply's status byte said the device did not do it
    kReplyTooShort,    // the reply holds fewer bytes than its decoder reads
    kStopped,          // the call was stopped (window closed, Ctrl-C, …) before an answer
    kWrongKind,        // the device's kind has no such command; nothing was sent
    kNoDescriptor,     // this computer could not open a socket (out of descriptors, …)
};

// True when `error` lies with this computer rather than the device: the device was never
// asked, so it cannot be said not to answer.
bool IsLocalLinkError(LinkError error);

// The operator's text for `error`, e.g. "no reply within 10 s".
const char* LinkErrorText(LinkError error);

// The reason the calling thread's last device call failed; kNone after one that succeeded.
LinkError LastLinkError();
void SetLastLinkError(LinkError error);

}  // namespace kora
