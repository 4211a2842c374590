// Frame codec and stream parser: one table of frames, each fed whole, byte by byte and at random
// split points, every chunk ending right before an unreadable page.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "link/FrameCodec.h"
#include "tests/support/guarded_buffer.h"

namespace kora {
namespace {

using test::GuardedBuffer;
using test::HexBytes;
using test::ToHex;

// What the caller had in `out` before the call: a result 1 or 3 must leave code alone, and a
// failure must leave no payload behind.
constexpr int kCallerCode = 0x4242;
// Differs from the results 0 to 3 that the parser gives in these tests, so an untouched value
// cannot be mistaken for one it wrote.
constexpr uint8_t kCallerResult = 0xEE;
constexpr char kCallerPayload[] = "EE";

// Fills all three members with marker values, so a test can tell a member the parser set from one
// it left alone.
CommandSet CallerSet() {
    CommandSet set;
    set.code = kCallerCode;
    set.payload = HexBytes(kCallerPayload);
    set.result = kCallerResult;
    return set;
}

// The frames in the table are 0x74, a two-byte code, a two-byte length, a header checksum, the
// data and a payload checksum, high bytes first. The length counts the data plus its checksum. For
// "74 00 0E 00 03 11 00 01 01" the header sum is 00+0E+00+03 = 11, and the length 3 covers the
// data 00 01 and its sum 01. Sums keep their low eight bits, so FF+FF gives FE.
struct ParseCase {
    const char* name;
    const char* input;
    // It is 1 when a frame ended, whether good or bad, and 0 when more bytes are needed; `result`
    // tells good from bad.
    int ret;              // of the call that ends the feed
    // Garbage before the start byte counts as well: four such bytes before an eight-byte frame
    // give 12.
    int used;             // bytes consumed over all calls
    // A wrong header checksum sets 0xFFFF, since the code in that header cannot be relied on. A
    // zero length or a wrong payload checksum leaves the caller's value.
    int code;             // out.code afterwards
    int result;           // out.result afterwards
    const char* payload;  // out.payload afterwards
};

// clang-format off
const ParseCase kParseCases[] = {
    {"Command35", "74 00 23 00 02 25 00 00", 1, 8, 35, 0, "00"},
    {"Reply14", "74 00 0E 00 03 11 00 01 01", 1, 9, 14, 0, "00 01"},
    {"EmptyFrame", "74 01 02 00 01 04 00", 1, 7, 0x0102, 0, ""},
    {"HighCodeAndWrappingSums", "74 FF 10 00 03 12 FF FF FE", 1, 9, 0xFF10, 0, "FF FF"},
    {"StartBytesInsideFrame", "74 74 74 00 02 EA 74 74", 1, 8, 0x7474, 0, "74"},
    {"LeadingGarbageCounted", "00 FF 73 75 74 00 23 00 02 25 00 00", 1, 12, 35, 0, "00"},
    {"TrailingBytesNotConsumed", "74 00 0E 00 03 11 00 01 01 74 00 0E", 1, 9, 14, 0, "00 01"},
    {"HeaderChecksumWrong", "74 00 23 00 02 26 00 00", 1, 6, 0xFFFF, 2, ""},
    {"HeaderChecksumWrongNoResync", "74 74 00 23 00 02 25 00 00", 1, 6, 0xFFFF, 2, ""},
    {"PayloadChecksumWrong", "74 00 0E 00 03 11 00 01 02", 1, 9, kCallerCode, 3, ""},
    {"LengthZero", "74 00 23 00 00 23 00 00", 1, 6, kCallerCode, 1, ""},
    {"LengthOneGood", "74 00 0E 00 01 0F 00", 1, 7, 14, 0, ""},
    {"LengthOneBadChecksum", "74 00 0E 00 01 0F 05", 1, 7, kCallerCode, 3, ""},
    {"IncompletePayload", "74 00 23 00 02 25 00", 0, 7, kCallerCode, kCallerResult, "EE"},
    {"IncompleteHeader", "01 74 00 23", 0, 4, kCallerCode, kCallerResult, "EE"},
    {"OnlyGarbage", "00 01 02 75 FF", 0, 5, kCallerCode, kCallerResult, "EE"},
    {"Nothing", "", 0, 0, kCallerCode, kCallerResult, "EE"},
};
// clang-format on

struct FeedResult {
    int ret = 0;
    int used = 0;
    // Starts with the marker values, so a feed that ends no frame must hand exactly these back.
    CommandSet out = CallerSet();
};

// Feeds `input` in chunks of `sizes` (summing to its length) until a call returns 1. Every
// chunk is a guarded copy, and every call's contract is checked on the way.
FeedResult Feed(FrameParser& parser, const std::vector<uint8_t>& input,
                const std::vector<int>& sizes) {
    FeedResult fed;
    size_t pos = 0;
    for (int size : sizes) {
        // Each chunk is a new copy that is gone after its turn, so the parser has to carry a
        // partial frame in its own memory and cannot point back into earlier input.
        GuardedBuffer chunk(input.data() + pos, static_cast<size_t>(size));
        // A value no call may return, so a call that forgets to set it fails the range check
        // below.
        int used = -1;
        fed.ret = parser.Parse(chunk.data(), size, 0, fed.out, used);
        // Between calls the parser may rest only in one of these three states.
        const auto state = parser.state();
        EXPECT_TRUE(state == FrameParser::Hunting || state == FrameParser::Header ||
                    state == FrameParser::Payload)
            << "state " << state;
        EXPECT_GE(used, 0);
        EXPECT_LE(used, size);
        if (fed.ret == 0) {
            EXPECT_EQ(used, size) << "a call that ends no frame uses the whole chunk";
        }
        fed.used += used;
        // A call that returns 0 has used its whole chunk, so the next chunk starts where the sizes
        // say. After a 1 the loop ends, and the bytes behind the frame are not fed at all.
        pos += static_cast<size_t>(used);
        if (fed.ret == 1) {
            break;
        }
    }
    return fed;
}

// No bytes give no chunks instead of one empty chunk, so for the empty input Feed makes no call
// and returns its starting values.
std::vector<int> Whole(size_t n) {
    return n ? std::vector<int>{static_cast<int>(n)} : std::vector<int>{};
}
std::vector<int> PerByte(size_t n) {
    return std::vector<int>(n, 1);
}
std::vector<int> RandomSplits(size_t n, std::mt19937& rng) {
    std::vector<int> sizes;
    int left = static_cast<int>(n);
    while (left > 0) {
        // The lower bound of 1 rules out empty chunks and makes the loop end; the upper bound
        // keeps the sum at n. Nine bytes may become 4, 3 and 2.
        const int size = std::uniform_int_distribution<int>(1, left)(rng);
        sizes.push_back(size);
        left -= size;
    }
    return sizes;
}

void ExpectFed(const ParseCase& c, const FeedResult& fed) {
    EXPECT_EQ(fed.ret, c.ret);
    EXPECT_EQ(fed.used, c.used);
    EXPECT_EQ(fed.out.code, c.code);
    EXPECT_EQ(fed.out.result, c.result);
    // Compared as hex text so that a failure prints readable bytes. The expected text goes through
    // HexBytes first, which gives both sides the same spacing.
    EXPECT_EQ(ToHex(fed.out.payload), ToHex(HexBytes(c.payload)));
}

class FrameParserTable : public ::testing::TestWithParam<ParseCase> {
protected:
    // The parser is ready before each test body, with a limit that does not matter to these tests
    // because Feed reports no idle time.
    FrameParserTable() { parser.Init(kDefaultStaleLimit); }
    FrameParser parser;
    std::vector<uint8_t> input = HexBytes(GetParam().input);
};

TEST_P(FrameParserTable, Whole) {
    ExpectFed(GetParam(), Feed(parser, input, Whole(input.size())));
}

TEST_P(FrameParserTable, ByteByByte) {
    ExpectFed(GetParam(), Feed(parser, input, PerByte(input.size())));
}

TEST_P(FrameParserTable, RandomSplits) {
    // The fixed seed makes a failing round come up again on the next run.
    std::mt19937 rng(12345);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Cases that end no frame leave a partial one behind; without this the next round would
        // start in the middle of it.
        parser.Init(kDefaultStaleLimit);
        ExpectFed(GetParam(), Feed(parser, input, RandomSplits(input.size(), rng)));
    }
}

TEST_P(FrameParserTable, LeavesInstanceReadyForTheNextFrame) {
    if (GetParam().ret != 1) {
        GTEST_SKIP() << "no frame ends in this input";
    }
    Feed(parser, input, Whole(input.size()));
    const std::vector<uint8_t> next = HexBytes("74 00 0E 00 03 11 00 01 01");
    // There is no Init between the two feeds, so this fails if the first frame, good or bad,
    // leaves a sum, a count or a state behind.
    const FeedResult fed = Feed(parser, next, Whole(next.size()));
    EXPECT_EQ(fed.ret, 1);
    EXPECT_EQ(fed.out.code, 14);
    EXPECT_EQ(fed.used, 9);
}

// The link stops reading a reply connection where the parser would end the frame.
TEST_P(FrameParserTable, CompleteFrameSizeAgreesOnEveryPrefix) {
    // Both ends are included, the empty prefix and the whole input. With a frame of 9 bytes in 12,
    // the prefixes 0 to 8 give 0 and those from 9 to 12 all give 9, so extra bytes do not change
    // the answer.
    for (size_t k = 0; k <= input.size(); ++k) {
        GuardedBuffer prefix(input.data(), k);
        const int expected =
            GetParam().ret == 1 && static_cast<int>(k) >= GetParam().used ? GetParam().used : 0;
        EXPECT_EQ(CompleteFrameSize(prefix.data(), prefix.count()), expected) << "prefix " << k;
    }
}

// The case names become parts of the test names, so they must be unique and made of letters and
// digits without spaces.
INSTANTIATE_TEST_SUITE_P(Frames, FrameParserTable, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameParser, GoodFramePayloadIsTheFramesOwnBlock) {
    FrameParser parser;
    parser.Init(kDefaultStaleLimit);
    const std::vector<uint8_t> input = HexBytes("74 00 0E 00 03 11 00 01 01");
    const FeedResult fed = Feed(parser, input, PerByte(input.size()));
    ASSERT_EQ(fed.out.result, kParseGood);
    // Allocated once at the frame's length field (data + checksum), handed over as is.
    EXPECT_EQ(fed.out.payload.capacity(), 3u);
}

TEST(FrameParser, StreamOfFramesParsesOneAtATime) {
    const std::vector<uint8_t> stream = HexBytes(
        "FF 74 00 23 00 02 25 00 00"   // command 35
        " 74 00 23 00 02 26"           // wrong header checksum
        " 74 00 23 00 00 23"           // length 0
        " 74 00 0E 00 03 11 00 01 02"  // wrong payload checksum
        " 74 00 0E 00 03 11 00 01 01"  // reply 14
        " 00");
    // The first count includes the garbage byte before the frame. A wrong header checksum or a
    // zero length ends the frame after its six header bytes, so the next call starts right behind
    // them.
    const int expectedUsed[] = {9, 6, 6, 9, 9};
    const int expectedResult[] = {0, 2, 1, 3, 0};
    FrameParser parser;
    parser.Init(kDefaultStaleLimit);
    GuardedBuffer bytes(stream);
    int pos = 0;
    for (int i = 0; i < 5; ++i) {
        CommandSet out;
        int used = -1;
        // One call ends at most one frame, even with more of them in the buffer; the caller moves
        // on by `used` and calls again.
        ASSERT_EQ(parser.Parse(bytes.data() + pos, bytes.count() - pos, 0, out, used), 1);
        EXPECT_EQ(used, expectedUsed[i]) << "frame " << i;
        EXPECT_EQ(out.result, expectedResult[i]) << "frame " << i;
        pos += used;
    }
    CommandSet out;
    int used = -1;
    EXPECT_EQ(parser.Parse(bytes.data() + pos, bytes.count() - pos, 0, out, used), 0);
    // The last byte is no start byte, so it is used up as garbage and not left for the caller to
    // offer again.
    EXPECT_EQ(used, 1);
}

TEST(FrameParser, LargestLengthFieldInChunksOfAReceiveBuffer) {
    CommandSet request;
    request.code = 0x00FF;
    // With the payload checksum this makes a length of 65535, the largest that two bytes hold.
    request.payload.resize(65534);
    for (size_t i = 0; i < request.payload.size(); ++i) {
        // The pattern repeats only after 256 bytes, and 1500 is no multiple of that, so a chunk
        // stored at the wrong place changes the payload.
        request.payload[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    CommandStream stream;
    ASSERT_EQ(EncodeCommand(request, stream), 0);
    // 65534 bytes of data plus six header bytes and one checksum byte.
    ASSERT_EQ(stream.count(), 65541);
    EXPECT_EQ(stream.bytes[3], 0xFF);
    EXPECT_EQ(stream.bytes[4], 0xFF);
    EXPECT_EQ(CompleteFrameSize(stream.bytes.data(), stream.count()), 65541);

    FrameParser parser;
    parser.Init(kDefaultStaleLimit);
    // This gives 43 chunks of 1500 bytes, which is 64500, and the last chunk below takes the
    // remaining 1041.
    std::vector<int> sizes(stream.bytes.size() / 1500, 1500);
    sizes.push_back(static_cast<int>(stream.bytes.size() % 1500));
    const FeedResult fed = Feed(parser, stream.bytes, sizes);
    EXPECT_EQ(fed.ret, 1);
    EXPECT_EQ(fed.used, 65541);
    EXPECT_EQ(fed.out.result, kParseGood);
    EXPECT_EQ(fed.out.code, 0xFF);
    EXPECT_EQ(fed.out.payload, request.payload);
}

// The limit itself already counts as stale: with a limit of 5000, an idle time of 4999 keeps the
// partial frame and 5000 drops it.
struct StaleCase {
    int idleTime;
    bool dropsPartialFrame;
};

// Half of command 35 arrives, then silence of `idleTime`, then the rest of it and reply 14.
TEST(FrameParser, StaleResetDropsAPartialFrameAfterSilence) {
    const StaleCase cases[] = {{0, false}, {4999, false}, {5000, true}, {60000, true}};
    const std::vector<uint8_t> first = HexBytes("74 00 23 00");
    const std::vector<uint8_t> second = HexBytes("02 25 00 00 74 00 0E 00 03 11 00 01 01");
    for (const StaleCase& c : cases) {
        SCOPED_TRACE("idleTime " + std::to_string(c.idleTime));
        FrameParser parser;
        parser.Init(5000);
        GuardedBuffer a(first);
        GuardedBuffer b(second);
        CommandSet out;
        int used = -1;
        ASSERT_EQ(parser.Parse(a.data(), a.count(), 0, out, used), 0);
        ASSERT_EQ(parser.Parse(b.data(), b.count(), c.idleTime, out, used), 1);
        EXPECT_EQ(out.code, c.dropsPartialFrame ? 14 : 35);
        // If the partial frame is kept, its last 4 bytes complete it. If it is dropped, those same
        // 4 bytes hold no start byte and are skipped as garbage, and the 9 bytes of reply 14
        // follow, 13 in all.
        EXPECT_EQ(used, c.dropsPartialFrame ? 13 : 4);
        EXPECT_EQ(out.result, kParseGood);
    }
}

TEST(FrameParser, NoBytesLeavesThePartialFrameAlone) {
    FrameParser parser;
    parser.Init(5000);
    const std::vector<uint8_t> frame = HexBytes("74 00 23 00 02 25 00 00");
    GuardedBuffer head(frame.data(), 3);
    GuardedBuffer tail(frame.data() + 3, 5);
    GuardedBuffer empty(nullptr, 0);
    CommandSet out = CallerSet();
    int used = -1;
    ASSERT_EQ(parser.Parse(head.data(), 3, 0, out, used), 0);
    // Negative counts are treated like zero, so a caller may pass on the result of a failed
    // receive without losing the partial frame.
    for (int n : {0, -1, -1500}) {
        used = -1;
        EXPECT_EQ(parser.Parse(empty.data(), n, 0, out, used), 0) << n;
        EXPECT_EQ(used, 0) << n;
        EXPECT_EQ(parser.state(), FrameParser::Header) << n;
    }
    // A null pointer is accepted as long as the count is zero.
    EXPECT_EQ(parser.Parse(nullptr, 0, 0, out, used), 0);
    EXPECT_EQ(out.code, kCallerCode);
    // The frame completes from its fourth byte on, which shows that none of the empty calls
    // touched the stored header.
    ASSERT_EQ(parser.Parse(tail.data(), 5, 0, out, used), 1);
    EXPECT_EQ(out.code, 35);
    EXPECT_EQ(used, 5);

    // The stale check still applies to an empty call.
    ASSERT_EQ(parser.Parse(head.data(), 3, 0, out, used), 0);
    // Silence is judged before the byte count, so a caller can drop an old partial frame without
    // having new bytes to offer.
    EXPECT_EQ(parser.Parse(empty.data(), 0, 5000, out, used), 0);
    EXPECT_EQ(parser.state(), FrameParser::Hunting);
}

TEST(FrameParsers, InstancesAreIndependent) {
    FrameParsers parsers;
    parsers.InitFrameParsers(5000);
    const std::vector<uint8_t> tcpFrame = HexBytes("74 00 0E 00 03 11 00 01 01");
    const std::vector<uint8_t> udpFrame = HexBytes("74 00 23 00 02 25 00 00");
    // Six header bytes and one byte of data, so this instance waits inside the payload while the
    // other one works.
    GuardedBuffer tcpHead(tcpFrame.data(), 7);
    GuardedBuffer tcpTail(tcpFrame.data() + 7, 2);
    GuardedBuffer udpHead(udpFrame.data(), 4);
    GuardedBuffer udpWhole(udpFrame);
    CommandSet out;
    int used = -1;

    ASSERT_EQ(parsers.ParseFrame(1, tcpHead.data(), 7, 0, out, used), 0);
    EXPECT_EQ(parsers.Instance(1).state(), FrameParser::Payload);
    // A whole frame goes through instance 0 while instance 1 holds half of another. State shared
    // between them would break one of the two.
    ASSERT_EQ(parsers.ParseFrame(0, udpWhole.data(), udpWhole.count(), 0, out, used), 1);
    EXPECT_EQ(out.code, 35);
    ASSERT_EQ(parsers.ParseFrame(0, udpHead.data(), 4, 0, out, used), 0);
    parsers.ResetFrameParser(0);
    EXPECT_EQ(parsers.Instance(0).state(), FrameParser::Hunting);
    EXPECT_EQ(parsers.Instance(1).state(), FrameParser::Payload);
    ASSERT_EQ(parsers.ParseFrame(2, tcpTail.data(), 2, 0, out, used), 1);  // any nonzero: TCP
    EXPECT_EQ(out.code, 14);
    EXPECT_EQ(used, 2);

    ASSERT_EQ(parsers.ParseFrame(0, udpHead.data(), 4, 0, out, used), 0);
    parsers.ResetFrameParser(1);
    // The same check the other way round: a reset of instance 1 leaves the partial header in
    // instance 0.
    EXPECT_EQ(parsers.Instance(0).state(), FrameParser::Header);
}

TEST(FrameParsers, InitDropsPartialFramesAndSetsTheLimit) {
    FrameParsers parsers;
    const std::vector<uint8_t> head = HexBytes("74 00 23 00 02 25");
    GuardedBuffer bytes(head);
    CommandSet out;
    int used = -1;
    // The header is complete and asks for two more bytes, so both instances are inside a frame
    // when Init is called.
    parsers.ParseFrame(1, bytes.data(), bytes.count(), 0, out, used);
    parsers.ParseFrame(0, bytes.data(), bytes.count(), 0, out, used);
    parsers.InitFrameParsers(300);
    for (int side : {0, 1}) {
        EXPECT_EQ(parsers.Instance(side).state(), FrameParser::Hunting);
        EXPECT_EQ(parsers.Instance(side).staleLimit(), 300);
    }
}

// A null `frame` marks a case too long to write out; for it only the size and the header bytes are
// compared.
struct EncodeCase {
    const char* name;
    int code;
    const char* payload;
    const char* frame;
};

TEST(EncodeCommand, EncodesTheFrame) {
    // Two hex digits for each of the 255 bytes. The string must outlive the table, which keeps
    // only a pointer to its characters.
    const std::string zeros255(255 * 2, '0');
    const EncodeCase cases[] = {
        {"Command35", 35, "00", "74 00 23 00 02 25 00 00"},
        {"Reply14", 14, "00 01", "74 00 0E 00 03 11 00 01 01"},
        {"NoData", 0x0102, "", "74 01 02 00 01 04 00"},
        {"OnlyLow16BitsOfCode", 0x12345, "FF FF", "74 23 45 00 03 6B FF FF FE"},
        {"LengthCarriesIntoHighByte", 7, zeros255.c_str(), nullptr},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        CommandSet set;
        set.code = c.code;
        set.payload = HexBytes(c.payload);
        set.result = 0x55;  // not read
        CommandStream stream;
        ASSERT_EQ(EncodeCommand(set, stream), 0);
        if (c.frame != nullptr) {
            EXPECT_EQ(ToHex(stream.bytes), c.frame);
        } else {
            ASSERT_EQ(stream.count(), 255 + 7);
            // The length is 255 + 1 = 256, written 01 00, so the header sum is 00+07+01+00 = 08.
            // An encoder that dropped the high byte would write 00 00 here.
            EXPECT_EQ(ToHex(stream.bytes.data(), 6), "74 00 07 01 00 08");
        }
        // And back: the parser yields what was encoded.
        FrameParser parser;
        parser.Init(kDefaultStaleLimit);
        const FeedResult fed = Feed(parser, stream.bytes, Whole(stream.bytes.size()));
        EXPECT_EQ(fed.used, stream.count());
        EXPECT_EQ(fed.out.result, kParseGood);
        // Only the low 16 bits travel: 0x12345 comes back as 0x2345.
        EXPECT_EQ(fed.out.code, c.code & 0xFFFF);
        EXPECT_EQ(fed.out.payload, set.payload);
    }
}

// The length field holds data + 1 in 16 bits: 65534 bytes is the most a frame carries.
TEST(EncodeCommand, RefusesAPayloadItsLengthFieldCannotHold) {
    CommandSet set;
    set.code = 37;
    set.payload.assign(kMaxFramePayload, 0xAB);
    CommandStream stream;
    ASSERT_EQ(EncodeCommand(set, stream), 0);
    EXPECT_EQ(ToHex(stream.bytes.data(), 5), "74 00 25 FF FF");

    // One byte more would need a length of 65536, which would wrap to 0 in the two-byte field.
    set.payload.push_back(0xAB);
    CommandStream untouched;
    // Known content in the output shows that a refused call neither clears it nor writes a partial
    // frame into it.
    untouched.bytes = {1, 2, 3};
    EXPECT_EQ(EncodeCommand(set, untouched), 1);
    EXPECT_EQ(untouched.bytes, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(EncodeCommand, FreeCommandStreamTwiceIsHarmless) {
    CommandSet set;
    set.code = 35;
    set.payload = {0};
    CommandStream stream;
    ASSERT_EQ(EncodeCommand(set, stream), 0);
    FreeCommandStream(stream);
    EXPECT_EQ(stream.count(), 0);
    // The capacity is checked as well as the count, because clearing a vector empties it but keeps
    // its memory.
    EXPECT_EQ(stream.bytes.capacity(), 0u);
    FreeCommandStream(stream);
    EXPECT_EQ(stream.count(), 0);
}

TEST(Sum8, WrapsAtEightBits) {
    const std::vector<uint8_t> bytes = HexBytes("FF 01 80 80 03");
    GuardedBuffer guarded(bytes);
    EXPECT_EQ(Sum8(guarded.data(), 0), 0);
    // FF+01 is 0x100, which leaves 00. The two 0x80 that follow add another 0x100, so the sum over
    // four bytes is 00 again and the last byte gives 03.
    EXPECT_EQ(Sum8(guarded.data(), 2), 0x00);
    EXPECT_EQ(Sum8(guarded.data(), 4), 0x00);
    EXPECT_EQ(Sum8(guarded.data(), 5), 0x03);
    EXPECT_EQ(Sum8(guarded.data() + 2, 1), 0x80);
    // A null pointer gives 0 even with a count above zero, so nothing is read through it.
    EXPECT_EQ(Sum8(nullptr, 3), 0);
}

struct CompleteSizeCase {
    const char* name;
    const char* bytes;
    // The number of bytes up to the end of the first frame, garbage before it included, or 0 while
    // no frame is complete.
    int size;
};

// Cases the parser table does not reach: leading garbage before a short header, and a wrong
// header checksum ending the frame whatever its length field claims.
TEST(CompleteFrameSize, EndsWhereTheParserWould) {
    // In the bad header with length FF FF the sum is 00+23+FF+FF = 21 in its low eight bits, not
    // 00, so the frame ends after 6 bytes. A reader that went by the length would wait for 65535
    // more. With garbage in front the count grows by it: 1 + 6 = 7.
    const CompleteSizeCase cases[] = {
        {"Empty", "", 0},
        {"NoStartByte", "00 01 02 03 04 05 06 07", 0},
        {"GarbageThenPartialHeader", "00 00 74 00 23 00 02", 0},
        {"BadHeaderLongLength", "74 00 23 FF FF 00", 6},
        {"BadHeaderAfterGarbage", "AA 74 00 23 FF FF 00 01 02", 7},
        {"LengthZeroAfterGarbage", "AA BB 74 00 23 00 00 23", 8},
        {"PayloadChecksumIsNotItsBusiness", "74 00 0E 00 03 11 00 01 7F 74", 9},
    };
    for (const CompleteSizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        GuardedBuffer bytes(HexBytes(c.bytes));
        EXPECT_EQ(CompleteFrameSize(bytes.data(), bytes.count()), c.size);
    }
    // The count claims eight bytes, but the null pointer is tested first and gives 0, the same as
    // for a frame still incomplete.
    EXPECT_EQ(CompleteFrameSize(nullptr, 8), 0);
}

}  // namespace
}  // namespace kora
