// A source of link/ that includes what it may use: its own headers, the frame codec and
// common/. Builds with the link's include root.
#include "common/Clock.h"
#include "link/FrameCodec.h"
#include "link/Link.h"

int LinkLayeringProbeRightWay() {
    return sizeof(kora::FrameParser) > sizeof(kora::CommandSet) ? 1 : 0;
}
