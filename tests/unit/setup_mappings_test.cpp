// The value lists of both setup pages, values outside them, and the address/MAC texts.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/SetupFormat.h"
#include "config/SetupMappings.h"

namespace kora {
namespace {

// Checks the conversions between what a device reports and what the setup pages display. The fixed
// lists are tested first, from list position to device value and back. ItemsShowing then builds on
// such a list by adding an item for an unlisted value, and SelectionFor finds that value's
// position in the result. Texts and Values split items into two parallel columns, so one
// comparison covers a whole list including its order. The last tests cover the status words and
// the address forms, where parsing is stricter than formatting and returns nullopt for a malformed
// text.
std::vector<std::string> Texts(const std::vector<ListItem>& items) {
    std::vector<std::string> texts;
    for (const auto& item : items)
        texts.push_back(item.text);
    return texts;
}

std::vector<int64_t> Values(const std::vector<ListItem>& items) {
    std::vector<int64_t> values;
    for (const auto& item : items)
        values.push_back(item.value);
    return values;
}

// Entry i of texts and entry i of values describe the same item, so both vectors must have the
// same length and order.
struct ListCase {
    const char* name;
    const ValueList& list;
    std::vector<std::string> texts;
    std::vector<int64_t> values;
};

// A position is not a device value: "HD" is item 0 with value 1, and "Screen On" is item 0 with
// value 1 while "Screen Off" is item 1 with value 0. Code that stores the position instead of the
// value would pass for the output path and fail for these two.
TEST(ValueLists, ItemTextsAndDeviceValuesInIndexOrder) {
    const ListCase cases[] = {
        {"baud rate",
         BaudRateList(),
         {"115200", "57600", "38400", "28800", "19200", "9600", "4800", "2400"},
         {115200, 57600, 38400, 28800, 19200, 9600, 4800, 2400}},
        {"output path",
         OutputPathList(),
         {"Loopthrough and Network Output", "Disable Network Output", "Disable Loopthrough Output",
          "Disable All Video Output"},
         {0, 1, 2, 3}},
        {"Full HD downscale",
         FullHdDownscaleList(),
         {"Full HD", "Full HD -> HD", "Full HD -> SD"},
         {0, 1, 2}},
        {"HD downscale", HdDownscaleList(), {"HD", "HD -> SD"}, {1, 2}},
        {"screen mode", ScreenModeList(), {"Screen On", "Screen Off"}, {1, 0}},
        {"OSD mode",
         OsdModeList(),
         {"Info Display Auto Mode", "Info Display On Mode", "Info Display Off Mode"},
         {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Texts(c.list.Items()), c.texts);
        EXPECT_EQ(Values(c.list.Items()), c.values);
        // Every item maps to its value and back.
        for (int i = 0; i < c.list.Count(); ++i) {
            // This also proves that no value occurs twice in a list, since IndexFor could return
            // only one of the two positions and the other would fail here.
            EXPECT_EQ(c.list.IndexFor(*c.list.ValueAt(i)), i);
        }
        // The positions just outside the range, -1 and Count(), give no value; they neither wrap
        // around nor clamp to an item.
        EXPECT_EQ(c.list.ValueAt(-1), std::nullopt);
        EXPECT_EQ(c.list.ValueAt(c.list.Count()), std::nullopt);
    }
}

struct ShownCase {
    const char* name;
    const ValueList& list;
    int64_t deviceValue;
    std::optional<int> index;  // nullopt: outside the list
};

// The same number can be valid in one list and not in another: 0 is the first Full HD downscale
// item but is outside the HD list, which starts at 1.
TEST(ValueLists, DeviceValueToItem) {
    const ShownCase cases[] = {
        {"baud 9600", BaudRateList(), 9600, 5},
        {"baud 1200", BaudRateList(), 1200, std::nullopt},
        {"baud 0", BaudRateList(), 0, std::nullopt},
        {"path 3", OutputPathList(), 3, 3},
        {"path 7", OutputPathList(), 7, std::nullopt},
        {"path -1", OutputPathList(), -1, std::nullopt},
        {"FHD 2", FullHdDownscaleList(), 2, 2},
        {"FHD 3", FullHdDownscaleList(), 3, std::nullopt},
        {"HD 2 is item 1", HdDownscaleList(), 2, 1},
        {"HD 1 is item 0", HdDownscaleList(), 1, 0},
        {"HD 0", HdDownscaleList(), 0, std::nullopt},
        {"screen 0 is Screen Off", ScreenModeList(), 0, 1},
        {"screen 1 is Screen On", ScreenModeList(), 1, 0},
        {"screen 2", ScreenModeList(), 2, std::nullopt},
        {"OSD 2", OsdModeList(), 2, 2},
        {"OSD 255", OsdModeList(), 255, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.list.IndexFor(c.deviceValue), c.index);
    }
}

// A value outside a list is shown as an extra item with that value, and picking it gives
// the same value back, so Update has nothing to write.
TEST(ItemsShowing, ValueOutsideTheListGetsAnExtraItemOfItsOwn) {
    // The list has eight rates, so the extra item makes nine and sits at position 8, after all the
    // fixed ones.
    const std::vector<ListItem> items = ItemsShowing(BaudRateList(), 1200);
    ASSERT_EQ(items.size(), 9u);
    EXPECT_EQ(items.back(), (ListItem{"1200", 1200}));
    const std::optional<int> selected = SelectionFor(items, 1200);
    ASSERT_EQ(selected, 8);
    EXPECT_EQ(items[*selected].value, 1200);

    // Four fixed items put the extra one at position 4. Its text is the bare number, as there is
    // no wording for it.
    const std::vector<ListItem> paths = ItemsShowing(OutputPathList(), 7);
    EXPECT_EQ(Texts(paths).back(), "7");
    EXPECT_EQ(SelectionFor(paths, 7), 4);
}

// Without a value read there is also no selection: the result is nullopt, not position 0, so the
// first item is not mistaken for the device's setting.
TEST(ItemsShowing, ValueInTheListOrNotReadAddsNothing) {
    EXPECT_EQ(ItemsShowing(HdDownscaleList(), 2), HdDownscaleList().Items());
    EXPECT_EQ(SelectionFor(ItemsShowing(HdDownscaleList(), 2), 2), 1);
    EXPECT_EQ(ItemsShowing(ScreenModeList(), std::nullopt), ScreenModeList().Items());
    EXPECT_EQ(SelectionFor(ScreenModeList().Items(), std::nullopt), std::nullopt);
}

// The two kinds of flag treat larger numbers differently. DHCP value 2 counts as unchecked, while
// link status 2 still reads "Link Up" and video lock 5 reads "Lock".
TEST(SetupTexts, DhcpAndStatus) {
    EXPECT_TRUE(DhcpChecked(1));
    EXPECT_FALSE(DhcpChecked(0));
    EXPECT_FALSE(DhcpChecked(2));
    EXPECT_EQ(DhcpValue(true), 1);
    EXPECT_EQ(DhcpValue(false), 0);
    EXPECT_STREQ(LanStatusText(1), "Link Up");
    EXPECT_STREQ(LanStatusText(2), "Link Up");
    EXPECT_STREQ(LanStatusText(0), "Link Down");
    EXPECT_STREQ(VideoLockText(5), "Lock");
    EXPECT_STREQ(VideoLockText(0), "Unlock");
    EXPECT_STREQ(HdcpText(1), "On");
    EXPECT_STREQ(HdcpText(0), "Off");
}

TEST(SetupFormat, Ipv4Texts) {
    EXPECT_EQ(FormatIpv4({192, 168, 1, 10}), "192.168.1.10");
    EXPECT_EQ(FormatIpv4({255, 255, 255, 255}), "255.255.255.255");
    EXPECT_EQ(ParseIpv4("10.231.1.1"), (Ipv4{10, 231, 1, 1}));
    EXPECT_EQ(ParseIpv4("0.0.0.0"), (Ipv4{0, 0, 0, 0}));
    // A leading zero does not switch to octal: "010" is 10, not 8. The length is still bounded, as
    // "0001" in the list below is refused.
    EXPECT_EQ(ParseIpv4("010.1.1.1"), (Ipv4{10, 1, 1, 1}));
    for (const char* bad :
         {"", "1.2.3", "1.2.3.4.", "1.2.3.4.5", "256.1.1.1", "1..2.3", " 1.2.3.4", "1.2.3.4 ",
          "a.b.c.d", "1.2.3.-4", "0001.2.3.4", "1.2.3.4x", "localhost"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ParseIpv4(bad), std::nullopt);
    }
}

TEST(SetupFormat, MacTexts) {
    const MacAddress mac{0x00, 0x1B, 0x2C, 0xAD, 0xEE, 0xFF};
    EXPECT_EQ(FormatMac(mac), "001B2CADEEFF");
    // Either letter case is accepted on input, while FormatMac writes upper case without
    // separators.
    EXPECT_EQ(ParseMac("001b2cADeeFF"), mac);
    // The last two texts have the right length of twelve, so a length check alone would let them
    // through. The leading plus matters because common number parsers accept a sign.
    for (const char* bad :
         {"", "001B2CADEEF", "001B2CADEEFF0", "00:1B:2C:AD:EE", "001B2CADEEFG", "+01B2CADEEFF"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ParseMac(bad), std::nullopt);
    }
}

}  // namespace
}  // namespace kora
