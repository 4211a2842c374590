// Text from devices and files on its way to a terminal or a spreadsheet: controls escaped,
// formulas defused, and the one CSV writer the command line and the window share.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/TerminalText.h"
#include "config/SettingsTable.h"
#include "fleet/DeviceRow.h"
#include "fleet/Events.h"
#include "fleet/PlanLines.h"
#include "fleet/SiteFile.h"
#include "fleet/SitePlan.h"

namespace kora {
namespace {

struct PrintableCase {
    const char* name;
    std::string text;
    std::string shown;
};

TEST(Printable, EscapesEveryControlAndNothingElse) {
    const PrintableCase cases[] = {
        {"Plain", "Stage left", "Stage left"},
        {"Empty", "", ""},
        {"Esc", "a\x1b[2Jb", "a\\x1b[2Jb"},
        {"NewlineAndTab", "a\nb\tc\r", "a\\x0ab\\x09c\\x0d"},
        {"Bell", "\a", "\\x07"},
        {"Del", "x\x7fy", "x\\x7fy"},
        {"C1Csi",
         "a\xc2\x9b"
         "31mb",
         "a\\u009b31mb"},
        {"C1First", "\xc2\x80", "\\u0080"},
        {"C1Osc",
         "\xc2\x9d"
         "0;x\xc2\x9c",
         "\\u009d0;x\\u009c"},
        // U+00A0 and above are characters, not controls.
        {"NoBreakSpace", "\xc2\xa0", "\xc2\xa0"},
        {"Accented", "Caf\xc3\xa9", "Caf\xc3\xa9"},
        {"ThreeByte", "\xe2\x82\xac", "\xe2\x82\xac"},
        {"FourByte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        // A raw 0x9B is no C1 control in UTF-8, but a Latin-1 terminal would read one.
        {"RawC1Byte",
         "a\x9b"
         "31m",
         "a\\x9b31m"},
        {"TruncatedSequence", "a\xc3", "a\\xc3"},
        {"Overlong", "\xc0\x9b", "\\xc0\\x9b"},
        {"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"PastUnicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const PrintableCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Printable(c.text), c.shown);
        // Escapes are printable themselves: filtering twice changes nothing.
        EXPECT_EQ(Printable(Printable(c.text)), c.shown);
    }
}

TEST(Printable, KeepsAZeroByteFromReachingTheTerminal) {
    // The length must be given: built from the bare literal, the string would end at the zero and
    // hold only "a".
    EXPECT_EQ(Printable(std::string("a\0b", 3)), "a\\x00b");
}

// `written` leaves out the line end, which the test adds.
struct CsvCase {
    const char* name;
    std::string field;
    std::string written;
};

TEST(CsvLine, QuotesAndGuardsFormulas) {
    // The apostrophe goes in before the quoting, so a guarded field that needs quotes has it
    // inside them. A carriage return at the front calls for both, a tab only for the apostrophe.
    const CsvCase cases[] = {
        {"Plain", "Stage left", "Stage left"},
        {"Empty", "", ""},
        {"Comma", "a,b", "\"a,b\""},
        {"Quote", "say \"hi\"", "\"say \"\"hi\"\"\""},
        {"Newline", "a\nb", "\"a\nb\""},
        {"Formula", "=1+2*3", "'=1+2*3"},
        {"Hyperlink", "=HYPERLINK(\"http://x\",\"y\")",
         "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        {"Plus", "+1", "'+1"},
        {"Minus", "-1+1", "'-1+1"},
        // The guard goes by the first character alone: a negative number is guarded too.
        {"NegativeNumber", "-5", "'-5"},
        {"At", "@SUM(A1)", "'@SUM(A1)"},
        {"Tab", "\t=1", "'\t=1"},
        {"CarriageReturn", "\r=1", "\"'\r=1\""},
        {"EqualsInside", "a=b", "a=b"},
    };
    for (const CsvCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fleet::CsvLine({c.field}), c.written + "\r\n");
    }
    // Guard and quotes go by field: the second gets the apostrophe, the third the quotes, and the
    // separating commas stay bare.
    EXPECT_EQ(fleet::CsvLine({"a", "=b", "c,d"}), "a,'=b,\"c,d\"\r\n");
}

// `last` is the final byte of the address, which lets a test tell rows apart even when the names
// are escaped.
fleet::InventoryDevice Named(const std::string& name, uint8_t last) {
    fleet::InventoryDevice device;
    device.kind = SetupKind::kRx;
    device.address = {10, 0, 0, last};
    device.settings["deviceName"] = SettingValue(name);
    return device;
}

TEST(DevicesCsv, HasTheTableColumnsAndGuardsEveryCell) {
    std::vector<fleet::InventoryDevice> devices = {
        Named("=1+2*3", 5), Named("=HYPERLINK(\"http://x\")", 6), Named("\x1b]0;owned\a", 7)};
    devices[2].problem = "does not answer";
    // The first list picks the rows and their order, here the third device, then the first and
    // second. Its pointers lead into `devices`, so that vector must not grow before the call
    // returns.
    const std::string csv = fleet::DevicesCsv({&devices[2], &devices[0], &devices[1]}, devices);
    std::vector<std::string> lines;
    size_t start = 0;
    // Splits at CR LF only, and text after the last one would be dropped. That works here because
    // none of the cells contains that pair.
    for (size_t end; (end = csv.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(csv.substr(start, end - start));
    }
    // The header and one line for each of the three devices.
    ASSERT_EQ(lines.size(), 4u) << csv;
    EXPECT_EQ(lines[0],
              "Kind,Name,Address,MAC,DHCP,Group ID,Firmware,Follows,Link,Video lock,HDCP,"
              "Last seen,Problem");
    // rfind with position 0 can match only at the very start, so this is a prefix test. The
    // escaped name begins with a backslash and therefore gets no apostrophe.
    EXPECT_EQ(lines[1].rfind("rx,\\x1b]0;owned\\x07,10.0.0.7,", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(",does not answer"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2].rfind("rx,'=1+2*3,10.0.0.5,", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("rx,\"'=HYPERLINK(\"\"http://x\"\")\",10.0.0.6,", 0), 0u) << lines[3];
    EXPECT_EQ(csv.find('\x1b'), std::string::npos);
}

TEST(EventLine, EscapesTheNameAndTheDetail) {
    // Name and detail carry different controls, a two-byte C1 and a plain ESC, so each has to pass
    // through the escaping on its own.
    fleet::Event event;
    event.deviceName =
        "a\xc2\x9b"
        "2Jb";
    event.address = {10, 0, 0, 5};
    event.what = fleet::EventKind::kFollowedTransmitter;
    event.detail = "10.0.0.1 (\x1b[31mred)";
    const std::string line = fleet::EventLine(event);
    EXPECT_NE(line.find("a\\u009b2Jb"), std::string::npos) << line;
    EXPECT_NE(line.find("(\\x1b[31mred)"), std::string::npos) << line;
}

TEST(PlanLines, EscapeTheDeviceAndTheFile) {
    fleet::InventoryDevice device = Named("Hall\x1b[8m", 5);
    // Gives Mac() a value, which is dereferenced below to put the same MAC into the site entry.
    device.settings["macAddress"] = MacAddress{0x00, 0x1B, 0x2C, 0x00, 0x01, 0x02};
    fleet::SiteFile site;
    // The site entry starts with the device's own settings, so the name changed next is the only
    // difference and the plan has exactly one line.
    site.devices.push_back({*device.Mac(), SetupKind::kRx, device.settings, {}});
    site.devices[0].settings["deviceName"] =
        SettingValue(std::string("Hall\xc2\x9b"
                                 "8m"));
    const std::vector<fleet::InventoryDevice> devices = {device};
    const fleet::SitePlan plan = fleet::MakePlan(site, devices, fleet::Selection{.all = true});
    const fleet::PlanData data = fleet::PlanDataOf(plan, site, devices, {}, "2027-01-01T00:00:00Z");
    const auto lines = fleet::PlanLines(data, true);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].device.rfind("10.0.0.5 (Hall\\x1b[8m)", 0), 0u) << lines[0].device;
    EXPECT_EQ(lines[0].what, "deviceName: Hall\\x1b[8m -> Hall\\u009b8m");
}

}  // namespace
}  // namespace kora
