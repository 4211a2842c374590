// Plans from a site file against the devices found: the differences in Update's row order,
// the devices missing on either side, and the checks that refuse a plan before anything is
// written (two devices on one address, a gateway outside the new subnet, an address that
// already answers).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/SetupFormat.h"
#include "fleet/SitePlan.h"

namespace kora::fleet {
namespace {

// Tests how a saved site file is compared with devices found on the network, all in memory and
// with no device contacted. The fixture starts with three found devices and a site file built from
// the same values, so a plan made at that point is empty. Each fixture test then edits the file
// side, the found side or both, builds a plan with MakePlan, and looks at the differences, the
// unmatched devices or the texts that CheckPlan returns. The last test turns such a plan into
// PlanData and expects the same problems from both routes. Ip dereferences the parse result
// unchecked, so it takes only well-formed literals.
Ipv4 Ip(const char* text) {
    return *ParseIpv4(text);
}

// A null `mac` leaves macAddress out of the settings, which stands for a device whose MAC could
// not be read. Such a device must not be passed to Entry, which dereferences Mac().
InventoryDevice Found(SetupKind kind, const char* address, const char* mac) {
    InventoryDevice device;
    device.kind = kind;
    device.address = Ip(address);
    device.settings = {{"deviceName", std::string("dev")}, {"dhcpMode", int64_t{0}},
                       {"ipAddress", Ip(address)},         {"netmask", Ip("255.255.255.0")},
                       {"gateway", Ip("10.0.0.1")},        {"groupId", int64_t{1}},
                       {"uartBaudrate", int64_t{115200}}};
    if (mac != nullptr) {
        device.settings["macAddress"] = *ParseMac(mac);
    }
    return device;
}

SiteDevice Entry(const InventoryDevice& device) {
    SiteDevice entry{*device.Mac(), device.kind, device.settings, {}};
    // The entry carries the MAC in its own field, so the copied settings drop it and hold only
    // values a file may set.
    entry.settings.erase("macAddress");
    return entry;
}

// Index 0 is the transmitter at .10, 1 and 2 are the receivers at .20 and .21, in both vectors
// until a test edits one. GoogleTest builds a new fixture for each test, so edits never carry
// over.
class FleetSitePlan : public ::testing::Test {
protected:
    FleetSitePlan() {
        devices = {Found(SetupKind::kTx, "10.0.0.10", "0011223344A0"),
                   Found(SetupKind::kRx, "10.0.0.20", "0011223344B0"),
                   Found(SetupKind::kRx, "10.0.0.21", "0011223344B1")};
        for (const auto& d : devices) {
            site.devices.push_back(Entry(d));
        }
    }

    SettingValues& File(size_t i) { return site.devices[i].settings; }

    // Keeps the order of plan.changes, so a comparison with a literal list also pins the row
    // order.
    std::vector<std::string> Keys(const DevicePlan& plan) const {
        std::vector<std::string> keys;
        for (const auto& c : plan.changes) {
            keys.emplace_back(c.setting->key);
        }
        return keys;
    }

    // Builds a new plan on each call, so edits made to the file or the devices just before it
    // count. `answering` holds the addresses taken to reply already.
    std::vector<std::string> Check(const std::vector<Ipv4>& answering = {}) {
        return CheckPlan(MakePlan(site, devices, {}), devices, answering);
    }

    std::vector<InventoryDevice> devices;
    SiteFile site;
};

TEST_F(FleetSitePlan, SameSettingsPlanNothing) {
    const SitePlan plan = MakePlan(site, devices, {});
    EXPECT_FALSE(plan.AnyDifference());
    // A device without differences still gets its plan, with an empty change list.
    EXPECT_EQ(plan.devices.size(), 3u);
    EXPECT_TRUE(Check().empty());
}

TEST_F(FleetSitePlan, DifferencesComeInUpdateRowOrderWithBothValues) {
    File(0)["deviceName"] = std::string("Stage left");
    File(0)["groupId"] = int64_t{12};
    File(0)["dhcpMode"] = int64_t{1};
    File(0)["fHdKBitrate"] = int64_t{6000};               // never read from the device
    File(0)["txFirmwareVersion"] = std::string("other");  // read only: never planned
    const SitePlan plan = MakePlan(site, devices, {});
    ASSERT_EQ(plan.devices.size(), 3u);
    const DevicePlan& tx = plan.devices[0];
    // deviceName was assigned first and comes out last: the order is that of the setting rows, not
    // of the edits. txFirmwareVersion is absent although its value was given.
    EXPECT_EQ(Keys(tx),
              (std::vector<std::string>{"dhcpMode", "groupId", "fHdKBitrate", "deviceName"}));
    EXPECT_EQ(FormatSettingValue(*tx.changes[1].setting, *tx.changes[1].device), "1");
    EXPECT_EQ(FormatSettingValue(*tx.changes[1].setting, tx.changes[1].file), "12");
    // Found sets no fHdKBitrate, so there is no device value to show, yet the row is still
    // planned.
    EXPECT_FALSE(tx.changes[2].device.has_value());
    EXPECT_TRUE(tx.ChangesNetwork());
    EXPECT_TRUE(plan.devices[1].changes.empty());
    EXPECT_TRUE(plan.AnyDifference());
}

TEST_F(FleetSitePlan, MissingDevicesOnEitherSideAndTheSelection) {
    site.devices.erase(site.devices.begin() + 1);  // .20 not in the file
    site.devices.push_back(Entry(Found(SetupKind::kTx, "10.0.0.30", "0011223344C0")));
    devices.push_back(Found(SetupKind::kRx, "10.0.0.40", nullptr));  // MAC not read
    SitePlan plan = MakePlan(site, devices, {});
    // The lists hold indexes into different vectors. notInFile and unreadable count in `devices`;
    // notFound counts in site.devices, where the erase moved the .21 entry to 1 and the added
    // transmitter landed at 2.
    EXPECT_EQ(plan.notInFile, std::vector<size_t>{1});
    EXPECT_EQ(plan.notFound, std::vector<size_t>{2});
    EXPECT_EQ(plan.unreadable, std::vector<size_t>{3});
    EXPECT_TRUE(plan.AnyDifference());

    // Receivers only: the missing transmitter is outside the selection.
    plan = MakePlan(site, devices, {.kind = SetupKind::kRx});
    EXPECT_EQ(plan.notInFile, std::vector<size_t>{1});
    EXPECT_TRUE(plan.notFound.empty());
    // Of the receivers, only the one at .21 is both in the file and found.
    EXPECT_EQ(plan.devices.size(), 1u);
}

TEST_F(FleetSitePlan, AKindThatDiffersIsRefused) {
    // The MAC still matches, so the pair is planned together and the differing kind shows up as
    // that plan's problem.
    site.devices[1].kind = SetupKind::kTx;
    const SitePlan plan = MakePlan(site, devices, {});
    EXPECT_FALSE(plan.devices[1].problem.empty());
    const auto problems = Check();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("as a transmitter"), std::string::npos) << problems[0];
}

TEST_F(FleetSitePlan, TwoDevicesWithOneMacTakeNoEntry) {
    // The unit at .22 repeats the MAC of the one at .21, so the single file entry could belong to
    // either.
    devices.push_back(Found(SetupKind::kRx, "10.0.0.22", "0011223344B1"));
    const auto problems = Check();
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_NE(problems[0].find("same MAC address"), std::string::npos) << problems[0];
}

TEST_F(FleetSitePlan, ChecksRefuseUnsafeAddressPlans) {
    const struct {
        const char* what;
        std::vector<std::pair<const char*, const char*>> receiverFile;  // key, address
        std::vector<Ipv4> answering;
        const char* says;  // empty: the plan passes
    } cases[] = {
        {"a free address in the same subnet", {{"ipAddress", "10.0.0.50"}}, {}, ""},
        {"onto another device's address",
         {{"ipAddress", "10.0.0.21"}},
         {},
         "would both end on 10.0.0.21"},
        {"onto a transmitter's", {{"ipAddress", "10.0.0.10"}}, {}, "would both end on 10.0.0.10"},
        {"gateway outside the new subnet",
         {{"ipAddress", "10.0.1.50"}},
         {},
         "gateway 10.0.0.1 is outside the subnet of 10.0.1.50/255.255.255.0"},
        {"gateway moved with it", {{"ipAddress", "10.0.1.50"}, {"gateway", "10.0.1.1"}}, {}, ""},
        {"gateway only, outside", {{"gateway", "10.9.0.1"}}, {}, "is outside the subnet"},
        {"no gateway", {{"gateway", "0.0.0.0"}}, {}, ""},
        {"gateway is the address", {{"gateway", "10.0.0.20"}}, {}, "is outside the subnet"},
        {"a netmask with holes", {{"netmask", "255.0.255.0"}}, {}, "is not a netmask"},
        {"an address that already answers",
         {{"ipAddress", "10.0.0.50"}},
         {Ip("10.0.0.50")},
         "another device already answers at 10.0.0.50"},
        {"its own address answering is no conflict",
         {{"gateway", "10.0.0.2"}},
         {Ip("10.0.0.20")},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts again from the device's own values; otherwise the address from one row would
        // still be set in the next.
        File(1) = Entry(devices[1]).settings;
        for (const auto& [key, address] : c.receiverFile) {
            File(1)[key] = Ip(address);
        }
        const auto problems = Check(c.answering);
        if (std::string(c.says).empty()) {
            // The streamed text is evaluated only when the expectation fails, so front() is never
            // called on an empty vector.
            EXPECT_TRUE(problems.empty()) << problems.front();
        } else {
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_NE(problems[0].find(c.says), std::string::npos) << problems[0];
        }
    }
}

TEST_F(FleetSitePlan, SwapsAndDhcpLeases) {
    // Two devices that trade addresses: each ends on one the other holds now.
    File(1)["ipAddress"] = Ip("10.0.0.21");
    File(2)["ipAddress"] = Ip("10.0.0.20");
    EXPECT_FALSE(Check({Ip("10.0.0.20"), Ip("10.0.0.21")}).empty());
    // A device that goes to DHCP leaves its static address to be taken.
    File(1)["ipAddress"] = Ip("10.0.0.20");
    File(1)["dhcpMode"] = int64_t{1};
    File(2)["ipAddress"] = Ip("10.0.0.20");
    const auto problems = Check();
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(NewAddresses(MakePlan(site, devices, {}), devices),
              std::vector<Ipv4>{Ip("10.0.0.20")});
}

TEST(FleetReplacement, TakesTheUnitsMacAndNeverPlansOne) {
    // The old MAC is given twice, as the entry's field and as a setting, so the test shows the
    // first replaced and the second removed.
    SiteDevice saved{*ParseMac("0011223344A0"),
                     SetupKind::kTx,
                     {{"groupId", int64_t{9}}, {"macAddress", *ParseMac("0011223344A0")}},
                     {}};
    const SiteDevice entry = ForReplacement(saved, *ParseMac("AABBCCDDEEFF"));
    EXPECT_EQ(entry.mac, *ParseMac("AABBCCDDEEFF"));
    EXPECT_EQ(entry.settings.count("macAddress"), 0u);
    for (const Setting* setting : PlannedSettings(SetupKind::kTx)) {
        EXPECT_STRNE(setting->key, "macAddress");
        EXPECT_FALSE(setting->ReadOnly());
    }
}

// The plan as data: the rows in write order (an address change carries netmask and gateway
// along, network rows last), the restart and where to look, and each check by name.
TEST_F(FleetSitePlan, PlanDataHoldsTheRowsInWriteOrderAndEachCheck) {
    File(0)["ipAddress"] = Ip("10.0.0.30");
    File(0)["groupId"] = int64_t{7};
    File(1)["groupId"] = int64_t{9};
    File(2)["ipAddress"] = Ip("10.0.0.20");  // onto the first receiver
    const SitePlan plan = MakePlan(site, devices, {});
    const PlanData data = PlanDataOf(plan, site, devices, {}, "2026-12-16T06:00:00Z");
    ASSERT_EQ(data.devices.size(), 3u);
    const PlannedDevice& tx = data.devices[0];
    std::vector<std::string> keys;
    for (const PlannedRow& row : tx.rows) {
        keys.emplace_back(row.setting->key);
    }
    // Only groupId and ipAddress differ; netmask and gateway are added with the values they
    // already have.
    EXPECT_EQ(keys, (std::vector<std::string>{"groupId", "ipAddress", "netmask", "gateway"}));
    EXPECT_EQ(tx.rows[1].read, std::optional<SettingValue>(Ip("10.0.0.10")));
    EXPECT_TRUE(SameSetting(tx.rows[1].write, Ip("10.0.0.30")));
    EXPECT_TRUE(SameSetting(tx.rows[2].write, Ip("255.255.255.0")));
    EXPECT_TRUE(tx.restart);
    EXPECT_EQ(tx.findAt, std::optional(Ip("10.0.0.30")));
    EXPECT_EQ(tx.mac, *ParseMac("0011223344A0"));
    EXPECT_EQ(tx.readAt, "2026-12-16T06:00:00Z");
    // A groupId change alone needs no restart, unlike the transmitter's address change.
    EXPECT_FALSE(data.devices[1].restart);
    EXPECT_EQ(data.devices[1].rows.size(), 1u);

    ASSERT_EQ(data.checks.size(), 4u);
    EXPECT_EQ(data.checks[1].name, kCheckOneAddress);
    ASSERT_EQ(data.checks[1].problems.size(), 1u);
    // Both devices are named "dev", so the text tells them apart by their current addresses,
    // followed by the address they would share.
    EXPECT_NE(data.checks[1].problems[0].find("10.0.0.20 (dev) and 10.0.0.21 (dev) would both "
                                              "end on 10.0.0.20"),
              std::string::npos)
        << data.checks[1].problems[0];
    EXPECT_EQ(data.Problems(), Check());
}

}  // namespace
}  // namespace kora::fleet
