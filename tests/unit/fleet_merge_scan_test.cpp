// Rescans merged into the inventory the monitor keeps: each device stays listed once, by its
// MAC, whether its reads fail, it moves, or it tells its MAC only at a later scan.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "config/SetupFormat.h"
#include "fleet/Inventory.h"

namespace kora::fleet {
namespace {

// A device as a scan found it: `mac` and `name` empty when its reads failed.
InventoryDevice Found(SetupKind kind, const char* address, const char* mac, const char* name) {
    InventoryDevice device;
    device.kind = kind;
    device.address = *ParseIpv4(address);
    device.scanName = "scan name";
    if (*mac != '\0') {
        device.settings["macAddress"] = *ParseMac(mac);
    }
    if (*name != '\0') {
        device.settings["deviceName"] = std::string(name);
    }
    return device;
}

constexpr SetupKind kTx = SetupKind::kTx;
constexpr SetupKind kRx = SetupKind::kRx;

// "address mac name" of every device kept, in order.
std::vector<std::string> Listed(const std::vector<InventoryDevice>& devices) {
    std::vector<std::string> lines;
    for (const auto& d : devices) {
        const auto mac = d.Mac();
        lines.push_back(FormatIpv4(d.address) + " " + (mac ? FormatMac(*mac) : "-") + " " +
                        d.Name());
    }
    return lines;
}

struct MergeCase {
    const char* what;
    std::vector<std::vector<InventoryDevice>> scans;
    std::vector<std::string> listed;
};

void PrintTo(const MergeCase& c, std::ostream* out) {
    *out << c.what;
}

class FleetMergeScan : public ::testing::TestWithParam<MergeCase> {};

TEST_P(FleetMergeScan, KeepsEveryDeviceOnce) {
    std::vector<InventoryDevice> kept;
    for (auto scan : GetParam().scans) {
        MergeScan(kept, std::move(scan));
    }
    EXPECT_EQ(Listed(kept), GetParam().listed);
}

const auto kStage = Found(kTx, "10.0.0.11", "0011223344A0", "Stage");
const auto kMonitor = Found(kRx, "10.0.0.20", "0011223344B0", "Monitor");

INSTANTIATE_TEST_SUITE_P(
    Scans, FleetMergeScan,
    ::testing::Values(
        MergeCase{"FoundAgainTakesItsNewReading",
                  {{kStage, kMonitor}, {Found(kTx, "10.0.0.11", "0011223344A0", "Stage left")}},
                  {"10.0.0.11 0011223344A0 Stage left", "10.0.0.20 0011223344B0 Monitor"}},
        // Reads fail at one scan and work at the next, again and again (faults that come
        // and go): still one device, with what was last read.
        MergeCase{"FailedReadsKeepTheLastReading",
                  {{kStage, kMonitor},
                   {Found(kTx, "10.0.0.11", "", ""), Found(kRx, "10.0.0.20", "", "")},
                   {kStage, kMonitor},
                   {Found(kTx, "10.0.0.11", "", ""), kMonitor},
                   {Found(kTx, "10.0.0.11", "", ""), kMonitor}},
                  {"10.0.0.11 0011223344A0 Stage", "10.0.0.20 0011223344B0 Monitor"}},
        MergeCase{"KnownByAddressThenByMac",
                  {{Found(kTx, "10.0.0.11", "", "")}, {kStage}, {Found(kTx, "10.0.0.11", "", "")}},
                  {"10.0.0.11 0011223344A0 Stage"}},
        MergeCase{"KnownByAddressOnlyTakesTheNextFailedReadingToo",
                  {{Found(kTx, "10.0.0.11", "", "")}, {Found(kTx, "10.0.0.11", "", "")}},
                  {"10.0.0.11 - scan name"}},
        // It moved to an address where a device had been known by address alone: that
        // was this one.
        MergeCase{"MovedWhereItWasKnownByAddress",
                  {{kStage, Found(kTx, "10.0.0.12", "", "")},
                   {Found(kTx, "10.0.0.12", "0011223344A0", "Stage")}},
                  {"10.0.0.12 0011223344A0 Stage"}},
        MergeCase{"NewDevicesJoinMissedOnesStay",
                  {{kStage}, {kMonitor}},
                  {"10.0.0.11 0011223344A0 Stage", "10.0.0.20 0011223344B0 Monitor"}},
        // The address now answers as the other kind: another device is there.
        MergeCase{"FailedReadOfAnotherKindReplaces",
                  {{kStage}, {Found(kRx, "10.0.0.11", "", "")}},
                  {"10.0.0.11 - scan name"}}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace kora::fleet
