// Plan files: a plan written reads back the same; every malformed file, unknown key, bad
// value and inconsistent device is refused with a sentence naming it; the ages --max-age takes
// and the times a plan holds.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/SetupFormat.h"
#include "fleet/PlanFile.h"

namespace kora::fleet {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// For literals known to parse: the result is dereferenced without a check.
Ipv4 Ip(const char* text) {
    return *ParseIpv4(text);
}

// The two devices cover both shapes of a plan: a tx whose network rows call for a restart and a
// new place to find it, and an rx with one plain row and neither. The malformed cases below edit
// this plan by position, so reordering its devices, rows or checks changes what they test.
PlanData Sample() {
    PlanData plan;
    plan.made = "2026-12-16T06:00:00Z";
    PlannedDevice tx;
    tx.mac = *ParseMac("0011223344A0");
    tx.address = Ip("10.0.0.10");
    // The escape character in the name must come through the JSON text unchanged.
    tx.kind = SetupKind::kTx;
    tx.name = "Stage \x1b left";
    tx.readAt = "2026-12-16T05:59:58Z";
    tx.read = {{"groupId", int64_t{1}},
               {"ipAddress", Ip("10.0.0.10")},
               {"netmask", Ip("255.255.255.0")},
               {"gateway", Ip("10.0.0.1")},
               {"deviceName", std::string("Stage left")}};
    // Each row holds the setting, the value read and the value to write. The netmask row writes
    // what was read, and the gateway row has no read value, so both an unchanged and an unread
    // setting make the round trip.
    tx.rows = {{FindSetting("groupId"), int64_t{1}, int64_t{7}},
               {FindSetting("ipAddress"), Ip("10.0.0.10"), Ip("10.0.0.30")},
               {FindSetting("netmask"), Ip("255.255.255.0"), Ip("255.255.255.0")},
               {FindSetting("gateway"), std::nullopt, Ip("10.0.0.1")}};
    // Must be true beside the address rows: the same plan with false here is refused below.
    tx.restart = true;
    tx.findAt = Ip("10.0.0.30");
    PlannedDevice rx;
    rx.mac = *ParseMac("0011223344B0");
    rx.address = Ip("10.0.0.20");
    rx.kind = SetupKind::kRx;
    rx.name = "Monitor";
    rx.readAt = "2026-12-16T05:59:59Z";
    rx.rows = {{FindSetting("osdMode"), int64_t{1}, int64_t{0}}};
    plan.devices = {tx, rx};
    // The first check has no problems and so passed; the second has one and failed. The case that
    // marks checks[1] as passed relies on that.
    plan.checks = {{kCheckKind, {}}, {kCheckOneAddress, {"10.0.0.10 and 10.0.0.20 would both"}}};
    plan.notes = {"not found: 0011223344C0 rx"};
    return plan;
}

TEST(FleetPlanFile, WrittenTextReadsBackTheSamePlan) {
    const PlanData plan = Sample();
    const std::string text = PlanFileText(plan);
    EXPECT_EQ(FileFormatName(text), kPlanFormat);
    std::string error;
    const auto back = ParsePlanFile(text, &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->made, plan.made);
    EXPECT_EQ(back->notes, plan.notes);
    ASSERT_EQ(back->checks.size(), 2u);
    EXPECT_EQ(back->checks[1].name, kCheckOneAddress);
    // The checks themselves are compared only by count and by one name; this line covers the text
    // of their problems.
    EXPECT_EQ(back->Problems(), plan.Problems());
    ASSERT_EQ(back->devices.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const PlannedDevice& want = plan.devices[i];
        const PlannedDevice& got = back->devices[i];
        EXPECT_EQ(got.mac, want.mac);
        EXPECT_EQ(got.address, want.address);
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.readAt, want.readAt);
        EXPECT_EQ(got.restart, want.restart);
        EXPECT_EQ(got.findAt, want.findAt);
        // Equal sizes, with each wanted key found below, leave no room for an extra key in what
        // was read back.
        ASSERT_EQ(got.read.size(), want.read.size());
        for (const auto& [key, value] : want.read) {
            ASSERT_TRUE(got.read.count(key)) << key;
            EXPECT_TRUE(SameSetting(got.read.at(key), value)) << key;
        }
        ASSERT_EQ(got.rows.size(), want.rows.size());
        for (size_t r = 0; r < want.rows.size(); ++r) {
            EXPECT_EQ(got.rows[r].setting, want.rows[r].setting);
            // Whether there is a read value is compared first, so that both sides can be
            // dereferenced inside the if; the gateway row is the one without.
            EXPECT_EQ(got.rows[r].read.has_value(), want.rows[r].read.has_value());
            if (want.rows[r].read) {
                EXPECT_TRUE(SameSetting(*got.rows[r].read, *want.rows[r].read));
            }
            EXPECT_TRUE(SameSetting(got.rows[r].write, want.rows[r].write));
        }
    }
}

// Each case puts one fault into a plan or gives a broken text, and expects a refusal whose
// sentence names that fault.
TEST(FleetPlanFile, MalformedPlansAreRefusedWithTheReason) {
    const std::string good = PlanFileText(Sample());
    // Parses the good text afresh for each case, so no edit carries over to the next and the fault
    // under test is the one the case made.
    const auto edited = [&](const std::function<void(Json&)>& edit) {
        Json plan = Json::parse(good);
        edit(plan);
        return plan.dump();
    };
    // The return type must be spelled out as a reference: plain deduction would return a copy, and
    // the edits would never reach the plan.
    const auto device = [](Json& plan) -> Json& { return plan["devices"][0]; };
    // Edits through device() change the tx; the cases that need the rx name devices[1]. A restart
    // on the rx is refused because its only row, osdMode, is no network setting. The numbers probe
    // different limits: 70000 is too large for a group ID, 18446744073709551615 is 2^64 - 1 and
    // does not fit int64_t, and 1.5 is not whole.
    const struct {
        const char* what;
        std::string text;
        const char* says;
    } cases[] = {
        {"not JSON", good.substr(0, good.size() / 2), "not valid JSON"},
        {"a key twice", "{\"format\": \"kora-plan\", \"format\": \"kora-plan\"}", "given twice"},
        {"too deep", std::string(100, '[') + std::string(100, ']'), "nested deeper"},
        {"a site file", edited([](Json& p) { p["format"] = "kora-site"; }), "not a plan file"},
        {"another version", edited([](Json& p) { p["version"] = 2; }), "unsupported plan file"},
        {"a version as text", edited([](Json& p) { p["version"] = "1"; }), "unsupported"},
        {"an unknown key", edited([](Json& p) { p["extra"] = 1; }), "unknown key 'extra'"},
        {"no time made", edited([](Json& p) { p.erase("made"); }), "\"made\" is missing"},
        {"a time that is not", edited([](Json& p) { p["made"] = "2026-02-30T00:00:00Z"; }),
         "\"made\" is not a time"},
        {"devices not an array", edited([](Json& p) { p["devices"] = Json::object(); }),
         "must be arrays"},
        {"a bad MAC", edited([&](Json& p) { device(p)["macAddress"] = "00112233"; }),
         "device 1: has no \"macAddress\""},
        {"a MAC twice",
         edited([&](Json& p) { p["devices"][1]["macAddress"] = device(p)["macAddress"]; }),
         "is given twice"},
        {"a bad address", edited([&](Json& p) { device(p)["address"] = "10.0.0.256"; }),
         "no \"address\""},
        {"a bad kind", edited([&](Json& p) { device(p)["kind"] = "tv"; }), "no \"kind\""},
        {"a key of the other kind",
         edited([&](Json& p) { device(p)["rows"][0]["key"] = "osdMode"; }),
         "'osdMode' is not a setting a plan of a tx writes"},
        {"the MAC as a row", edited([&](Json& p) { device(p)["rows"][0]["key"] = "macAddress"; }),
         "'macAddress' is not a setting"},
        {"a row twice", edited([&](Json& p) { device(p)["rows"][1] = device(p)["rows"][0]; }),
         "'groupId' is given twice"},
        {"a value out of range", edited([&](Json& p) { device(p)["rows"][0]["write"] = 70000; }),
         "groupId: write '70000' is not"},
        {"a huge number",
         edited([&](Json& p) { device(p)["rows"][0]["write"] = 18446744073709551615ull; }),
         "groupId: write"},
        {"a negative number", edited([&](Json& p) { device(p)["rows"][0]["read"] = -1; }),
         "groupId: read"},
        {"a fraction", edited([&](Json& p) { device(p)["rows"][0]["write"] = 1.5; }),
         "is not a whole number"},
        {"a row without write", edited([&](Json& p) { device(p)["rows"][0].erase("write"); }),
         "needs \"read\" and \"write\""},
        {"a read value of another type",
         edited([&](Json& p) { device(p)["read"]["ipAddress"] = 7; }), "read: ipAddress"},
        {"an address row without restart", edited([&](Json& p) { device(p)["restart"] = false; }),
         "\"restart\" must be true"},
        {"a restart without network rows",
         edited([](Json& p) { p["devices"][1]["restart"] = true; }), "\"restart\" must be true"},
        {"a bad place to find it", edited([&](Json& p) { device(p)["findAt"] = 3; }),
         "\"findAt\" is not null or an address"},
        {"a passed check with problems", edited([](Json& p) { p["checks"][1]["passed"] = true; }),
         "\"passed\" must be true"},
        {"a note that is no text", edited([](Json& p) { p["notes"][0] = 1; }),
         "a note is not a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(ParsePlanFile(c.text, &error));
        // Only a part of the sentence is compared, so the words around it may change but the named
        // key, value or device may not.
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

TEST(FleetPlanFile, FormatNameIsFoundInAFileMalformedFurtherOn) {
    // The name stands before the fault, so the unclosed arrays after it do not matter.
    EXPECT_EQ(FileFormatName("{\"format\": \"kora-plan\", \"devices\": [[["), kPlanFormat);
    // Only a key of the outermost object counts: neither a format inside a device nor, on the next
    // line, one inside a top-level array is taken.
    EXPECT_EQ(FileFormatName("{\"devices\": [{\"format\": \"kora-plan\"}]}"), "");
    EXPECT_EQ(FileFormatName("[{\"format\": \"kora-plan\"}]"), "");
    // Any format name is returned as it stands, which lets a caller tell a site file from a plan.
    EXPECT_EQ(FileFormatName("{\"format\": \"kora-site\"}"), "kora-site");
    // A very long run of open braces must end in an empty name, not in a crash.
    EXPECT_EQ(FileFormatName(std::string(100000, '{')), "");
    EXPECT_EQ(FileFormatName(""), "");
}

TEST(FleetPlanFile, AgesAndTimes) {
    // A bare number is seconds, and s, m, h and d are the units taken. The longest age is 366
    // days, so 367d is refused, and so is 99999999999, which is over a million days in seconds.
    // Zero, signs, fractions, spaces and a unit without a number give no age.
    const struct {
        const char* text;
        std::optional<seconds> age;
    } ages[] = {
        {"90m", minutes(90)},     {"24h", hours(24)},
        {"3600s", seconds(3600)}, {"3600", seconds(3600)},
        {"2d", hours(48)},        {"366d", hours(366 * 24)},
        {"367d", std::nullopt},   {"0", std::nullopt},
        {"", std::nullopt},       {"m", std::nullopt},
        {"-5m", std::nullopt},    {"1.5h", std::nullopt},
        {"24 h", std::nullopt},   {"99999999999", std::nullopt},
        {"10w", std::nullopt},
    };
    for (const auto& c : ages) {
        EXPECT_EQ(ParseAge(c.text), c.age) << c.text;
    }
    // Each text breaks the form in one place: a space for the T, no Z, month 13, hour 24, minute
    // 60, a one-digit month, an offset instead of Z.
    for (const char* bad : {"2026-12-16 06:00:00Z", "2026-12-16T06:00:00", "2026-13-01T00:00:00Z",
                            "2026-12-16T24:00:00Z", "2026-12-16T06:60:00Z", "2026-1-16T06:00:00Z",
                            "2026-12-16T06:00:00+01"}) {
        EXPECT_FALSE(ParseIsoTime(bad)) << bad;
    }
    const auto made = ParseIsoTime("2026-12-16T06:00:00Z");
    ASSERT_TRUE(made);
    // 29 February is a real day in 2024, a leap year; 30 February is refused among the malformed
    // plans above.
    EXPECT_EQ(ParseIsoTime("2024-02-29T23:59:59Z").has_value(), true);

    PlanData plan;
    plan.made = "2026-12-16T06:00:00Z";
    // An empty text means the plan is young enough: 23 hours against a limit of 24.
    EXPECT_EQ(PlanAgeProblem(plan, *made + hours(23), hours(24)), "");
    const std::string old = PlanAgeProblem(plan, *made + hours(25), hours(24));
    EXPECT_NE(old.find("older than --max-age"), std::string::npos) << old;
    // The sentence must also tell when the plan was made.
    EXPECT_NE(old.find("2026-12-16T06:00:00Z"), std::string::npos) << old;
    // One minute over is already too old, so the age is not rounded to hours.
    EXPECT_NE(PlanAgeProblem(plan, *made + minutes(91), minutes(90)), "");
    // Here the clock reads an hour before the plan was made. The age is negative and would pass a
    // mere upper limit, so this needs a refusal of its own.
    EXPECT_NE(PlanAgeProblem(plan, *made - hours(1), hours(24)).find("future"), std::string::npos);
}

}  // namespace
}  // namespace kora::fleet
