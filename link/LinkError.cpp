/*
 * Turns link failure reasons into operator text and keeps the latest reason for each thread.
 * SetLastLinkError overwrites the calling thread's slot and LastLinkError reads it without
 * clearing it, so a reason must be read on the thread that made the call, before that thread's
 * next one replaces it.
 */
#include "link/LinkError.h"

namespace kora {

namespace {
// A slot per thread needs no lock, and parallel exchanges cannot overwrite each other's reason; a
// new thread starts at kNone.
thread_local LinkError lastError = LinkError::kNone;
}  // namespace

const char* LinkErrorText(LinkError error) {
    switch (error) {
        case LinkError::kNone:
            return "no error";
        case LinkError::kNoReply:
            // The 10 s is fixed text, not derived from a wait setting, so changing the waits
            // leaves it as it is.
            return "no reply within 10 s";
        case LinkError::kConnectRefused:
            return "connection refused";
        case LinkError::kConnectTimedOut:
            return "connect timed out";
        case LinkError::kConnectFailed:
            return "could not connect";
        case LinkError::kSendFailed:
            return "request not sent";
        case LinkError::kFrameTooLarge:
            return "request too large to send";
        case LinkError::kHeaderChecksum:
            return "bad header checksum";
        case LinkError::kPayloadChecksum:
            return "bad payload checksum";
        case LinkError::kOtherReplies:
            return "only replies to other commands came";
        case LinkError::kDeviceFailure:
            return "device reported failure";
        case LinkError::kDeviceRefused:
            return "device refused the command";
        case LinkError::kReplyTooShort:
            return "reply too short";
        case LinkError::kStopped:
            return "stopped";
        case LinkError::kWrongKind:
            return "no such command on this kind of device";
        case LinkError::kNoDescriptor:
            return "no socket could be opened on this computer (too many open files)";
    }
    // Reached only by a value that is no enumerator, such as one cast from an integer.
    return "unknown error";
}

bool IsLocalLinkError(LinkError error) {
    return error == LinkError::kNoDescriptor;
}

LinkError LastLinkError() {
    return lastError;
}

void SetLastLinkError(LinkError error) {
    lastError = error;
}

}  // namespace kora
