// Reply decoders: one table of payloads per layout, each decoded from a copy that ends right
// before an unreadable page, so any read past a payload's end crashes. Every good case is also
// decoded from each of its prefixes (too short ones fail with the destination untouched) and
// with bytes appended (no change).

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "link/ReplyDecoders.h"
#include "tests/support/guarded_buffer.h"

namespace kora {
namespace {

using test::GuardedBuffer;
using test::HexBytes;
using test::ToHex;

// A decoder run on a destination filled with a sentinel; the destination is shown as text so
// one table can hold every layout. "untouched" is how the sentinel itself shows.
struct Layout {
    // Returns the decoder's own result, passes its needed length through, and writes the
    // destination as text whether or not decoding succeeded, so a failed decode can be compared
    // with the sentinel.
    std::function<int(ReplyBytes, int*, std::string&)> run;
    std::string untouched;
};

// None of the good payloads below contains this byte, so a destination byte that still holds it
// was not written.
constexpr uint8_t kFill = 0xEE;

// Going through c_str() drops the zero padding. A text that fills the whole field still ends
// properly, because the std::string adds its own terminator.
std::string Text(const DeviceText32& t) {
    return std::string(t.begin(), t.end()).c_str();  // up to the first zero byte
}

std::string Dotted(const Ipv4& a) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return text;
}

std::string Show(const IpSetup& s) {
    return Dotted(s.ipAddress) + "/" + Dotted(s.netmask) + "/" + Dotted(s.gateway);
}

template <typename T>
T Filled() {
    T value;
    value.fill(kFill);
    return value;
}

IpSetup FilledSetup() {
    return {Filled<Ipv4>(), Filled<Ipv4>(), Filled<Ipv4>()};
}

// Wraps a decoder that stores a single byte in an int. The sentinel -7 lies outside 0 to 255, so
// no decoded byte can be mistaken for it; it also exposes sign extension, since FF has to show as
// 255 and not -1.
template <typename Decode>
Layout IntLayout(Decode decode) {
    return {[decode](ReplyBytes p, int* needed, std::string& shown) {
                int out = -7;
                const int r = decode(p, out, needed);
                shown = std::to_string(out);
                return r;
            },
            "-7"};
}

const std::map<std::string, Layout>& Layouts() {
    // Built on the first call and kept for the whole run, so the references the tests take from it
    // stay valid. The keys are the names used in DecodeCase::layout; at() throws for a name that
    // is missing here.
    static const std::map<std::string, Layout> layouts = {
        {"Byte", IntLayout(&DecodeByteValue)},
        {"FirstByte", IntLayout(&DecodeFirstByteValue)},
        {"Word",
         {[](ReplyBytes p, int* needed, std::string& shown) {
              // 0xBEEF is 48879, the untouched text below. No Word case expects that value, so the
              // sentinel stays distinguishable although it is a valid 16-bit number.
              uint16_t out = 0xBEEF;
              const int r = DecodeWordValue(p, out, needed);
              shown = std::to_string(out);
              return r;
          },
          "48879"}},
        {"Long",
         {[](ReplyBytes p, int* needed, std::string& shown) {
              // 0xDEADBEEF is 3735928559 in decimal. Printing it unsigned also lets LongHighBit
              // check that 0x80000001 comes out as 2147483649 and not as a negative number.
              uint32_t out = 0xDEADBEEF;
              const int r = DecodeLongValue(p, out, needed);
              shown = std::to_string(out);
              return r;
          },
          "3735928559"}},
        {"IpConfig",
         {[](ReplyBytes p, int* needed, std::string& shown) {
              IpSetup out = FilledSetup();
              const int r = DecodeIpConfig(p, out, needed);
              shown = Show(out);
              return r;
          },
          Show(FilledSetup())}},
        {"IpBlock",
         {[](ReplyBytes p, int* needed, std::string& shown) {
              IpSetup out = FilledSetup();
              const int r = DecodeIpSetupBlock(p, out, needed);
              shown = Show(out);
              return r;
          },
          Show(FilledSetup())}},
        {"Mac",
         {[](ReplyBytes p, int* needed, std::string& shown) {
              MacAddress out = Filled<MacAddress>();
              const int r = DecodeMacAddress(p, out, needed);
              shown = ToHex(out.data(), out.size());
              return r;
          },
          "EE EE EE EE EE EE"}},
        {"Text32",
         {[](ReplyBytes p, int* needed, std::string& shown) {
              DeviceText32 out = Filled<DeviceText32>();
              const int r = DecodeText32(p, out, needed);
              shown = ToHex(out.data(), out.size());
              return r;
          },
          ToHex(std::vector<uint8_t>(32, kFill))}},
        {"Address",
         {[](ReplyBytes p, int* needed, std::string& shown) {
              Ipv4 out = Filled<Ipv4>();
              const int r = DecodeAddress(p, out, needed);
              shown = Dotted(out);
              return r;
          },
          "238.238.238.238"}},
        {"Downscale",
         {[](ReplyBytes p, int* needed, std::string& shown) {
              // Two different sentinels, so that a failure which stored one value, or copied one
              // into the other, changes the text.
              int fullHd = -7;
              int hd = -8;
              const int r = DecodeDownscale(p, fullHd, hd, needed);
              shown = std::to_string(fullHd) + "," + std::to_string(hd);
              return r;
          },
          "-7,-8"}},
        {"Versions",
         {[](ReplyBytes p, int* needed, std::string& shown) {
              // Holds readable old text instead of the fill byte, since Text would show 32 fill
              // bytes as unprintable characters. The remaining elements are zero, so it shows as
              // "old".
              DeviceText32 tx{'o', 'l', 'd'};
              DeviceText32 encoder{'o', 'l', 'd'};
              const int r = DecodeFirmwareVersions(p, tx, encoder, needed);
              shown = Text(tx) + "|" + Text(encoder);
              return r;
          },
          "old|old"}},
    };
    return layouts;
}

struct DecodeCase {
    const char* name;
    // Key into Layouts(). The same payload can appear under two layouts: 02 00 gives 0 as Byte,
    // which takes the second byte, and 2 as FirstByte.
    const char* layout;
    std::string payload;  // hex
    int result;
    std::string shown;  // the destination afterwards; "" = untouched
    // The total payload length the decoder asks for, not the number of missing bytes. It is 0
    // after a success and also after a refusal that more bytes would not cure.
    int bytesNeeded;
};

// Each byte brings its own leading space, so the result can be appended directly to ToHex output.
std::string Zeros(int n) {
    std::string hex;
    for (int i = 0; i < n; ++i) {
        hex += " 00";
    }
    return hex;
}

// Pads a text to a 32-byte field: "TX 2.1.0" is 8 bytes, so 24 zeros follow. The text must not
// exceed 32 characters; a longer one gets no padding and makes the field too long, shifting
// whatever comes after it.
std::string TextHex(const std::string& text) {
    return ToHex(reinterpret_cast<const uint8_t*>(text.data()), text.size()) +
           Zeros(32 - static_cast<int>(text.size()));
}

const std::vector<DecodeCase>& Cases() {
    // Multi-byte numbers arrive high byte first: 01 02 is 1 * 256 + 2 = 258, and 00 01 C2 00 is
    // 115200. Byte, Word and Long skip a leading status byte, and Byte does so even when it is FF.
    // IpConfig does check it, and before the length: a lone FF is refused with bytesNeeded 0,
    // while a good status with too few bytes asks for 1 + 3 * 4 = 13.
    static const std::vector<DecodeCase> cases = {
        {"LinkUp", "Byte", "00 01", 0, "1", 0},
        {"ByteIsUnsigned", "Byte", "00 FF", 0, "255", 0},
        {"ByteIgnoresStatus", "Byte", "FF 03", 0, "3", 0},
        {"ByteFromStatusOnly", "Byte", "00", -1, "", 2},
        {"ByteFromNothing", "Byte", "", -1, "", 2},
        {"Tx267ReadsSecondByte", "Byte", "02 00", 0, "0", 0},
        {"Rx267ReadsFirstByte", "FirstByte", "02 00", 0, "2", 0},
        {"FirstByteFromNothing", "FirstByte", "", -1, "", 1},
        {"GroupId258", "Word", "00 01 02", 0, "258", 0},
        {"WordMax", "Word", "00 FF FF", 0, "65535", 0},
        {"WordShort", "Word", "00 01", -1, "", 3},
        {"Baud115200", "Long", "00 00 01 C2 00", 0, "115200", 0},
        {"LongHighBit", "Long", "00 80 00 00 01", 0, "2147483649", 0},
        {"LongShort", "Long", "00 00 01 C2", -1, "", 5},
        {"IpConfig", "IpConfig", "00 C0 A8 01 0A FF FF FF 00 C0 A8 01 01", 0,
         "192.168.1.10/255.255.255.0/192.168.1.1", 0},
        {"IpConfigStatusRefuses", "IpConfig", "01 C0 A8 01 0A FF FF FF 00 C0 A8 01 01", -1, "", 0},
        {"IpConfigStatusFFRefuses", "IpConfig", "FF", -1, "", 0},
        {"IpConfigShortAfterGoodStatus", "IpConfig", "00 C0 A8 01 0A", -1, "", 13},
        {"IpBlockFromFirstByte", "IpBlock", "0A 00 00 02 FF 00 00 00 0A 00 00 01", 0,
         "10.0.0.2/255.0.0.0/10.0.0.1", 0},
        {"IpBlockShort", "IpBlock", "0A 00 00 02 FF 00 00 00 0A 00 00", -1, "", 12},
        {"Mac", "Mac", "00 00 1B 21 3A 4C 5D", 0, "00 1B 21 3A 4C 5D", 0},
        {"MacShort", "Mac", "00 00 1B 21 3A 4C", -1, "", 7},
        {"Name", "Text32", TextHex("KORA-TX-001"), 0, TextHex("KORA-TX-001"), 0},
        {"NameShort", "Text32", "41 42 43", -1, "", 32},
        {"SourceTx", "Address", "7F 00 00 02", 0, "127.0.0.2", 0},
        {"SourceTxShort", "Address", "7F 00 00", -1, "", 4},
        {"Downscale", "Downscale", "00 02 01", 0, "2,1", 0},
        {"DownscaleOneValueOnly", "Downscale", "00 02", -1, "", 3},
        {"Versions", "Versions", TextHex("TX 2.1.0") + TextHex("ENC 1.4"), 0, "TX 2.1.0|ENC 1.4",
         0},
        {"VersionsOnlyFirst", "Versions", TextHex("TX 2.1.0"), -1, "", 64},
    };
    return cases;
}

struct Decoded {
    int result = 0;
    // Starts at a value no case expects, so a decoder that forgets to set it fails the comparison,
    // on success as well.
    int bytesNeeded = -1;
    std::string shown;
};

Decoded Decode(const Layout& layout, const std::vector<uint8_t>& payload) {
    // The guarded copy has to outlive the run call, because ReplyBytes is built from its pointer.
    // What is returned holds just numbers and text, so nothing refers to the buffer afterwards.
    GuardedBuffer guarded(payload);
    Decoded d;
    d.result = layout.run(ReplyBytes(guarded.data(), guarded.size()), &d.bytesNeeded, d.shown);
    return d;
}

TEST(ReplyDecoders, TableOfLayouts) {
    for (const DecodeCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Layout& layout = Layouts().at(c.layout);
        const Decoded d = Decode(layout, HexBytes(c.payload));
        EXPECT_EQ(d.result, c.result);
        // An empty expectation stands for the layout's own sentinel text, which differs from
        // layout to layout.
        EXPECT_EQ(d.shown, c.shown.empty() ? layout.untouched : c.shown);
        EXPECT_EQ(d.bytesNeeded, c.bytesNeeded);
    }
}

TEST(ReplyDecoders, PrefixesFailUntouchedUntilLongEnough) {
    for (const DecodeCase& c : Cases()) {
        // Failing cases are left out because a status refusal reports bytesNeeded 0, which would
        // break the check below that a failure asks for more than it was given.
        if (c.result != 0) {
            continue;
        }
        SCOPED_TRACE(c.name);
        const Layout& layout = Layouts().at(c.layout);
        const std::vector<uint8_t> payload = HexBytes(c.payload);
        bool decoded = false;
        // Runs up to and including the full size. LinkUp, for example, fails at 0 and 1 bytes,
        // asking for 2, and decodes at 2.
        for (size_t size = 0; size <= payload.size(); ++size) {
            const Decoded d =
                Decode(layout, std::vector<uint8_t>(payload.begin(), payload.begin() + size));
            if (d.result == 0) {
                decoded = true;
                EXPECT_EQ(d.shown, c.shown) << size << " bytes";
                continue;
            }
            // Success must be monotonic: after one length has decoded, a longer prefix of the same
            // payload may not fail.
            EXPECT_FALSE(decoded) << "failed again at " << size << " bytes";
            EXPECT_EQ(d.shown, layout.untouched) << size << " bytes";
            // A needed length no larger than the current one would be useless to a caller waiting
            // for more data.
            EXPECT_GT(d.bytesNeeded, static_cast<int>(size));
        }
    }
}

TEST(ReplyDecoders, TrailingBytesChangeNothing) {
    for (const DecodeCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Layout& layout = Layouts().at(c.layout);
        std::vector<uint8_t> payload = HexBytes(c.payload);
        const Decoded plain = Decode(layout, payload);
        // Three bytes are enough to complete some short cases: WordShort, 00 01, becomes 00 01 5A
        // and decodes as 346. Cases like that are skipped by the condition below, while status
        // refusals, which report 0 needed bytes, are still compared.
        payload.insert(payload.end(), {0x5A, 0xA5, 0x00});
        const Decoded longer = Decode(layout, payload);
        // A short payload may become long enough; a complete one must decode the same.
        if (plain.bytesNeeded == 0) {
            EXPECT_EQ(longer.result, plain.result);
            EXPECT_EQ(longer.shown, plain.shown);
        }
    }
}

// Command 259 on a transmitter: status, head, count, then 128-byte entries.

std::vector<uint8_t> Tx259Payload(uint8_t status, uint8_t count, int entries) {
    // Six bytes come before the entries. The count byte is written as given, independently of how
    // many entries follow, so a test can make the two disagree.
    std::vector<uint8_t> p = {status, 0x11, 0x22, 0x33, 0x44, count};
    for (int e = 0; e < entries; ++e) {
        for (int i = 0; i < 128; ++i) {
            // Entry 0 is filled with A0, entry 1 with A1 and so on, so a single byte value tells
            // which entry landed in a slot.
            p.push_back(static_cast<uint8_t>(0xA0 + e));
        }
    }
    return p;
}

// Fills the further entries too, so slots beyond the decoded count can be checked for stray
// writes. The count of -7 cannot come from a real reply.
Tx259Record UntouchedRecord() {
    Tx259Record r;
    r.head.fill(kFill);
    r.firstEntry.fill(kFill);
    r.furtherCount = -7;
    for (auto& entry : r.furtherEntries) {
        entry.fill(kFill);
    }
    return r;
}

bool Uniform(const std::array<uint8_t, 128>& entry, uint8_t value) {
    for (uint8_t b : entry) {
        if (b != value) {
            return false;
        }
    }
    return true;
}

struct Tx259Decoded {
    int result = 0;
    int bytesNeeded = -1;
    // Prefilled for each decode, so nothing left from an earlier call can pass for a result.
    Tx259Record record = UntouchedRecord();
};

Tx259Decoded DecodeTx259(const std::vector<uint8_t>& payload) {
    GuardedBuffer guarded(payload);
    Tx259Decoded d;
    d.result =
        DecodeTx259Record(ReplyBytes(guarded.data(), guarded.size()), d.record, &d.bytesNeeded);
    return d;
}

TEST(ReplyDecoders, Tx259TakesFirstEntryAndAtMostFourFurther) {
    struct Case {
        uint8_t count;
        int entriesSent;
        int further;
    };
    // The count includes the first entry, so further is min(count, 5) - 1: a count of 3 gives 2,
    // and 7 gives 4. With 7 or 255 announced, five sent entries are enough, because those beyond
    // the fifth are not required.
    const Case cases[] = {{1, 1, 0}, {3, 3, 2}, {5, 5, 4}, {7, 7, 4}, {7, 5, 4}, {255, 5, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "count " << int{c.count} << ", " << c.entriesSent << " entries sent");
        const Tx259Decoded d = DecodeTx259(Tx259Payload(0, c.count, c.entriesSent));
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(d.bytesNeeded, 0);
        EXPECT_EQ(ToHex(d.record.head.data(), 4), "11 22 33 44");
        EXPECT_TRUE(Uniform(d.record.firstEntry, 0xA0));
        EXPECT_EQ(d.record.furtherCount, c.further);
        for (int k = 0; k < 4; ++k) {
            // Further slot k holds sent entry k + 1, hence A1 + k. With a count of 3, slots 0 and
            // 1 hold A1 and A2, and slots 2 and 3 must keep the fill byte.
            const uint8_t expected = k < c.further ? static_cast<uint8_t>(0xA1 + k) : kFill;
            EXPECT_TRUE(Uniform(d.record.furtherEntries[static_cast<size_t>(k)], expected)) << k;
        }
    }
}

TEST(ReplyDecoders, Tx259Failures) {
    const Tx259Record untouched = UntouchedRecord();
    // A status byte refuses whatever follows.
    Tx259Decoded d = DecodeTx259(Tx259Payload(1, 7, 7));
    EXPECT_EQ(d.result, -1);
    // Zero although the result is -1: the status caused the refusal, so waiting for more bytes
    // would not help.
    EXPECT_EQ(d.bytesNeeded, 0);
    EXPECT_EQ(d.record.head, untouched.head);
    EXPECT_EQ(d.record.firstEntry, untouched.firstEntry);

    // A count of 0 fails, with the head already stored and nothing else.
    d = DecodeTx259(Tx259Payload(0, 0, 0));
    EXPECT_EQ(d.result, -1);
    EXPECT_EQ(d.bytesNeeded, 0);
    EXPECT_EQ(ToHex(d.record.head.data(), 4), "11 22 33 44");
    EXPECT_EQ(d.record.firstEntry, untouched.firstEntry);
    EXPECT_EQ(d.record.furtherCount, -7);

    // Fewer entries than the count promises (up to five): too short, nothing stored.
    d = DecodeTx259(Tx259Payload(0, 3, 2));
    EXPECT_EQ(d.result, -1);
    // Asks for 390 bytes where 6 + 2 * 128 = 262 were sent. The head was complete in this reply,
    // yet it stays unstored, unlike with a count of 0.
    EXPECT_EQ(d.bytesNeeded, 6 + 3 * 128);
    EXPECT_EQ(d.record.head, untouched.head);
    EXPECT_EQ(d.record.furtherCount, -7);

    // Every prefix of a good reply fails without storing anything.
    const std::vector<uint8_t> good = Tx259Payload(0, 2, 2);
    // The full reply is 262 bytes. Below 6 the count byte itself has not arrived, so just a lower
    // bound on the needed length is checked, not an exact value.
    for (size_t size = 0; size < good.size(); ++size) {
        d = DecodeTx259(std::vector<uint8_t>(good.begin(), good.begin() + size));
        EXPECT_EQ(d.result, -1) << size;
        EXPECT_GT(d.bytesNeeded, static_cast<int>(size)) << size;
        EXPECT_EQ(d.record.head, untouched.head) << size;
    }
}

}  // namespace
}  // namespace kora
