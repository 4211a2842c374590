// When DataRead may stop reading a reply connection: the end of the first whole frame.
#include <gtest/gtest.h>

#include <vector>

#include "link/LinkIo.h"

namespace kora::linkio {
namespace {

struct ExtentCase {
    const char* name;
    std::vector<uint8_t> bytes;
    int end;  // offset just past the first whole frame; 0 when the bytes never hold one
};

// A frame here is 0x74, two command bytes, a two-byte length with the high byte first, a checksum
// and the payload. In Command35 the checksum is 0x00 + 0x23 + 0x00 + 0x02 = 0x25 and the end is 6
// + 2 = 8. LengthFieldHighByte asks for 256 payload bytes, so reading just the low byte would
// wrongly end it at 6.
const ExtentCase kCases[] = {
    {"Empty", {}, 0},
    {"NoStartByte", {0x00, 0x23, 0x00, 0x02, 0x25, 0x00, 0x00}, 0},
    {"Command35", {0x74, 0x00, 0x23, 0x00, 0x02, 0x25, 0x00, 0x00}, 8},
    {"BytesBeforeTheStart", {0x01, 0x02, 0x74, 0x00, 0x23, 0x00, 0x02, 0x25, 0x00, 0x00}, 10},
    {"ZeroLength", {0x74, 0x00, 0x24, 0x00, 0x00, 0x24}, 6},
    {"BadHeaderChecksumEndsAtHeader", {0x74, 0x00, 0x24, 0x00, 0x15, 0x99, 0x01, 0x02}, 6},
    {"TwoFramesEndAtTheFirst",
     {0x74, 0x00, 0x23, 0x00, 0x02, 0x25, 0x00, 0x00, 0x74, 0x00, 0x23, 0x00, 0x02, 0x25},
     8},
    {"PayloadStillComing", {0x74, 0x01, 0x00, 0x01, 0x00, 0x02, 0xAA, 0xBB}, 0},
    {"LengthFieldHighByte", {0x74, 0x00, 0x24, 0x01, 0x00, 0x25, 0x00}, 0},
};

class FrameExtentTest : public ::testing::TestWithParam<ExtentCase> {};

TEST_P(FrameExtentTest, EveryPrefixShorterThanTheFrameAsksForMore) {
    const ExtentCase& c = GetParam();
    const int n = static_cast<int>(c.bytes.size());
    EXPECT_EQ(WholeFrameEnd(c.bytes.data(), n), c.end);
    for (int prefix = 0; prefix < n; ++prefix) {
        // Once the prefix reaches the end, more bytes must not move it: with
        // TwoFramesEndAtTheFirst, prefixes 0 to 7 give 0 and 8 to 13 give 8.
        const int expected = (c.end != 0 && prefix >= c.end) ? c.end : 0;
        EXPECT_EQ(WholeFrameEnd(c.bytes.data(), prefix), expected) << "prefix " << prefix;
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameExtentTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kora::linkio
