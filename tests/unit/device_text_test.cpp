// Device texts: what the window shows for the bytes a device sent, and the bytes sent for a
// text the operator typed. Every field sits right before an unreadable page.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/DeviceText.h"
#include "tests/support/guarded_buffer.h"

namespace kora {
namespace {

using test::GuardedBuffer;
using test::HexBytes;
using test::ToHex;

struct DecodeCase {
    const char* name;
    const char* field;  // the whole field as received
    const char* shown;  // UTF-8 bytes of the text shown
};

// clang-format off
const DecodeCase kDecodeCases[] = {
    {"Ascii", "54 78 2D 30 31", "54 78 2D 30 31"},
    {"EndsAtFirstZero", "54 78 00 FF 41", "54 78"},
    {"EmptyName", "00 41 42", ""},
    {"ValidTwoByte", "43 61 66 C3 A9", "43 61 66 C3 A9"},
    {"ValidThreeByte", "E2 82 AC 31", "E2 82 AC 31"},
    {"ValidFourByte", "F0 9F 98 80", "F0 9F 98 80"},
    {"LargestCodePoint", "F4 8F BF BF", "F4 8F BF BF"},
    {"IncompleteAtFieldEndDropped", "41 E2 82", "41"},
    {"IncompleteBeforeZeroDropped", "41 C3 00 42", "41"},
    {"IncompleteFourByteDropped", "41 F0 9F 98", "41"},
    {"Latin1", "43 61 66 E9 21", "43 61 66 C3 A9 21"},
    // A Latin-1 text whose last byte is a lead byte reads as UTF-8 with its end dropped.
    {"Latin1EndingInALeadByte", "43 61 66 E9", "43 61 66"},
    {"IncompleteInTheMiddleIsLatin1", "C3 41", "C3 83 41"},
    {"LoneContinuation", "80 41", "C2 80 41"},
    {"OverlongTwoByte", "C0 AF", "C3 80 C2 AF"},
    {"OverlongThreeByte", "E0 80 AF", "C3 A0 C2 80 C2 AF"},
    {"OverlongFourByte", "F0 8F BF BF", "C3 B0 C2 8F C2 BF C2 BF"},
    {"OverlongPrefixAtEnd", "41 E0 80", "41 C3 A0 C2 80"},
    {"Surrogate", "ED A0 80", "C3 AD C2 A0 C2 80"},
    {"SurrogatePrefixAtEnd", "41 ED B0", "41 C3 AD C2 B0"},
    {"PastLargestCodePoint", "F4 90 80 80", "C3 B4 C2 90 C2 80 C2 80"},
    {"NeverALeadByte", "F5 80 80 80", "C3 B5 C2 80 C2 80 C2 80"},
    {"LeadByteFF", "41 FF", "41 C3 BF"},
};
// clang-format on

TEST(DecodeDeviceText, ShowsUtf8OrLatin1) {
    for (const DecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        GuardedBuffer field(HexBytes(c.field));
        const std::string shown = DecodeDeviceText(field.data(), field.size());
        EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(shown.data()), shown.size()), c.shown);
    }
}

TEST(DecodeDeviceText, FullFieldWithoutZeroIsReadToItsEndOnly) {
    std::vector<uint8_t> name(32, 'N');
    name[31] = 0xC3;  // half a character in the last byte: dropped
    GuardedBuffer field(name);
    EXPECT_EQ(DecodeDeviceText(field.data(), 32), std::string(31, 'N'));
    name[31] = 'Z';
    GuardedBuffer full(name);
    EXPECT_EQ(DecodeDeviceText(full.data(), 32), std::string(31, 'N') + "Z");
}

TEST(DecodeDeviceText, NoField) {
    GuardedBuffer empty(nullptr, 0);
    EXPECT_EQ(DecodeDeviceText(empty.data(), 0), "");
    EXPECT_EQ(DecodeDeviceText(nullptr, 32), "");
}

struct EncodeCase {
    const char* name;
    std::string text;
    size_t field;
    const char* bytes;
};

TEST(EncodeDeviceText, CutsOnACharacterBoundaryAndPads) {
    const std::string a28(28, 'a');
    const std::string a32(32, 'a');
    const std::string hexA28 = ToHex(std::vector<uint8_t>(28, 'a'));
    const EncodeCase cases[] = {
        {"Short", "Tx", 4, "54 78 00 00"},
        {"Empty", "", 3, "00 00 00"},
        {"ExactlyFits", "abcd", 4, "61 62 63 64"},
        {"TooLong", "abcdef", 4, "61 62 63 64"},
        {"TwoByteDoesNotFit", "abc\xC3\xA9", 4, "61 62 63 00"},
        {"TwoByteFits", "ab\xC3\xA9", 4, "61 62 C3 A9"},
        {"ThreeByteDoesNotFit", "ab\xE2\x82\xAC", 4, "61 62 00 00"},
        {"FourByteDoesNotFit", "a\xF0\x9F\x98\x80", 4, "61 00 00 00"},
        {"FourByteFits", "\xF0\x9F\x98\x80z", 4, "F0 9F 98 80"},
        {"EndsAtZero", std::string("A\0B", 3), 4, "41 00 00 00"},
        {"InvalidBytesKeptOneByOne", "a\xE9\xE2\x82", 3, "61 E9 E2"},
        {"NoField", "abc", 0, ""},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToHex(EncodeDeviceText(c.text, c.field)), c.bytes);
    }
    // A 32-byte name field: an emoji across the boundary is left out whole.
    const std::vector<uint8_t> cut = EncodeDeviceText(a28 + "b\xF0\x9F\x98\x80", 32);
    EXPECT_EQ(ToHex(cut), hexA28 + " 62 00 00 00");
    EXPECT_EQ(ToHex(EncodeDeviceText(a32 + "x", 32)), ToHex(std::vector<uint8_t>(32, 'a')));
}

TEST(DeviceText, WhatIsSentIsShownAgain) {
    for (const char* text :
         {"Lobby Tx", "Caf\xC3\xA9 \xE2\x82\xAC", "\xF0\x9F\x8E\xA5 cam 2", ""}) {
        SCOPED_TRACE(text);
        const std::vector<uint8_t> field = EncodeDeviceText(text, 32);
        GuardedBuffer guarded(field);
        EXPECT_EQ(DecodeDeviceText(guarded.data(), guarded.size()), text);
    }
}

}  // namespace
}  // namespace kora
