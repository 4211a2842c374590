// Selections over the inventory: every filter alone and combined as AND, unread values that
// match no filter on them, and the --mac spellings.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/SetupFormat.h"
#include "fleet/Selection.h"

namespace kora::fleet {
namespace {

// A missing group or a null MAC leaves its key out of the settings, which is how a value that was
// not read looks to the filters. The address and MAC texts must be valid, because the parse
// results are dereferenced unchecked.
InventoryDevice Found(SetupKind kind, const char* address, const char* name,
                      std::optional<int64_t> group, const char* mac) {
    InventoryDevice device;
    device.kind = kind;
    device.address = *ParseIpv4(address);
    device.scanName = "scan-name";
    device.settings["deviceName"] = std::string(name);
    if (group) {
        device.settings["groupId"] = *group;
    }
    if (mac != nullptr) {
        device.settings["macAddress"] = *ParseMac(mac);
    }
    return device;
}

// The tests name these devices by position, 0 to 3, so reordering or inserting one changes the
// expected results. The last has neither group nor MAC.
const std::vector<InventoryDevice> kSite = {
    Found(SetupKind::kTx, "10.0.0.10", "Stage left", 1, "0011223344A0"),
    Found(SetupKind::kTx, "10.0.0.11", "Stage right", 2, "0011223344A1"),
    Found(SetupKind::kRx, "10.0.0.20", "Stage monitor", 1, "0011223344B0"),
    Found(SetupKind::kRx, "10.0.0.21", "Lobby", std::nullopt, nullptr),  // read failed
};

TEST(FleetSelection, FiltersCombineAsAnd) {
    const struct {
        const char* what;
        Selection selection;
        std::vector<size_t> chosen;
    } cases[] = {
        {"all", {.all = true}, {0, 1, 2, 3}},
        {"kind tx", {.kind = SetupKind::kTx}, {0, 1}},
        {"kind rx", {.kind = SetupKind::kRx}, {2, 3}},
        {"name glob", {.nameGlob = "Stage*"}, {0, 1, 2}},
        {"name glob with class", {.nameGlob = "Stage [lm]*"}, {0, 2}},
        {"name exact, case matters", {.nameGlob = "lobby"}, {}},
        {"group", {.group = 1}, {0, 2}},
        {"mac", {.mac = *ParseMac("0011223344b0")}, {2}},
        {"addresses", {.addresses = {*ParseIpv4("10.0.0.21"), *ParseIpv4("10.0.0.10")}}, {0, 3}},
        {"kind and group", {.kind = SetupKind::kRx, .group = 1}, {2}},
        {"name and group", {.nameGlob = "Stage*", .group = 2}, {1}},
        {"address and kind that disagree",
         {.addresses = {*ParseIpv4("10.0.0.10")}, .kind = SetupKind::kRx},
         {}},
        {"unread group matches no group", {.group = 0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.selection.Given());
        EXPECT_EQ(Select(kSite, c.selection), c.chosen);
    }
    // A selection without any filter is told apart from one that asks for all.
    EXPECT_FALSE(Selection{}.Given());
}

// This device has no settings at all, so only the scan name can satisfy the glob.
TEST(FleetSelection, NameFallsBackToTheScanReplyWhenUnread) {
    InventoryDevice silent;
    silent.scanName = "KORA-RX-009";
    const Selection byName{.nameGlob = "KORA-RX-*"};
    EXPECT_TRUE(byName.Matches(silent));
}

// Plain digits, colons and dashes are taken in either letter case. Refused are wrong digit counts,
// a separator missing, doubled or at either end, and a sign inside a byte.
TEST(FleetSelection, MacOptionSpellings) {
    const auto mac = ParseMac("0011223344AB");
    for (const char* text : {"0011223344AB", "00:11:22:33:44:ab", "00-11-22-33-44-AB"}) {
        EXPECT_EQ(ParseMacOption(text), mac) << text;
    }
    for (const char* text :
         {"", "0011223344A", "00112233445566", "0:011223344AB", "00:11:22:33:44:", ":0011223344AB",
          "0011223344AG", "00::11:22:33:44:AB", "00:-11:22:33:44:AB"}) {
        EXPECT_FALSE(ParseMacOption(text)) << text;
    }
}

// --group is decimal: a leading zero does not make it octal, and no sign, space or prefix is
// taken (the command line's own number reading once took 010 as eight).
TEST(FleetSelection, GroupOptionIsDecimalDigitsOnly) {
    // The value sets the limit, not the length: 0000065535 has ten digits and passes, while 65536
    // is one more than a uint16_t holds. An empty optional means the text is refused.
    const struct {
        const char* text;
        std::optional<uint16_t> group;
    } cases[] = {
        {"0", 0},      {"12", 12},          {"010", 10}, {"0000065535", 65535},
        {"65536", {}}, {"99999999999", {}}, {"", {}},    {"0x10", {}},
        {"+5", {}},    {"-1", {}},          {" 5", {}},  {"5 ", {}},
        {"1e3", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseGroupOption(c.text), c.group) << c.text;
    }
}

TEST(FleetSelection, OptionsParseIntoOneSelectionOrNameTheTextAtFault) {
    std::string problem;
    const auto chosen = ParseSelection({.addresses = {"10.0.0.20", "10.0.0.21"},
                                        .kind = "rx",
                                        .nameGlob = "Stage*",
                                        .group = "01",
                                        .mac = "00-11-22-33-44-b0"},
                                       &problem);
    ASSERT_TRUE(chosen.has_value()) << problem;
    EXPECT_EQ(Select(kSite, *chosen), std::vector<size_t>{2});
    EXPECT_FALSE(chosen->all);

    const struct {
        SelectionOptions options;
        const char* problem;
    } refused[] = {
        {{.addresses = {"10.0.0.20", "10.0.0.20"}}, "10.0.0.20 is given twice"},
        {{.addresses = {"10.0.0.256"}}, "'10.0.0.256' is not a dotted IPv4 address"},
        {{.kind = "TX"}, "--kind 'TX' is neither tx nor rx"},
        {{.group = "010x"}, "--group '010x' is not a group ID"},
        {{.mac = "0011223344"}, "--mac '0011223344' is not a MAC address"},
    };
    // The problem text is shared by all cases, so each refusal has to write its own sentence for
    // the search to succeed.
    for (const auto& c : refused) {
        EXPECT_FALSE(ParseSelection(c.options, &problem).has_value()) << c.problem;
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
    // Nothing given is a selection that selects nothing: a bulk command refuses it.
    const auto nothing = ParseSelection({}, &problem);
    // Parsing succeeds with no options given; a caller has to ask Given() before acting on the
    // result.
    ASSERT_TRUE(nothing.has_value());
    EXPECT_FALSE(nothing->Given());
}

}  // namespace
}  // namespace kora::fleet
