// Status rounds into events: online, offline after three missed polls (and only then), the
// changes of link, video lock, HDCP and the followed transmitter, named by the transmitter's
// name when it is known.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/SetupFormat.h"
#include "fleet/Inventory.h"

namespace kora::fleet {
namespace {

DeviceStatus Status(int link, int lock, int hdcp, const char* tx = "10.0.0.10") {
    return {true, link, lock, hdcp, *ParseIpv4(tx)};
}

class FleetEvents : public ::testing::Test {
protected:
    FleetEvents() {
        InventoryDevice tx;
        tx.kind = SetupKind::kTx;
        tx.address = *ParseIpv4("10.0.0.11");
        tx.settings["deviceName"] = std::string("Stage right");
        InventoryDevice rx;
        rx.kind = SetupKind::kRx;
        rx.address = *ParseIpv4("10.0.0.20");
        rx.settings["deviceName"] = std::string("Monitor");
        rx.settings["macAddress"] = *ParseMac("0011223344B0");
        rx.online = true;
        // The stored status is the baseline: a first round that reads the same values has no
        // change to tell.
        rx.status = Status(1, 1, 0);
        // Order matters: Round() polls devices[1], the receiver; the transmitter is there only to
        // lend its name.
        devices = {tx, rx};
    }

    std::vector<std::string> Round(const std::optional<DeviceStatus>& read) {
        std::vector<Event> events;
        // What a round leaves in devices[1] is what the next one compares with, so the rounds
        // within a test build on each other.
        TakeStatus(devices[1], read, std::chrono::system_clock::now(), devices, events);
        std::vector<std::string> lines;
        for (const auto& e : events) {
            EXPECT_EQ(e.deviceName, "Monitor");
            EXPECT_EQ(FormatIpv4(e.address), "10.0.0.20");
            EXPECT_EQ(e.mac, ParseMac("0011223344B0"));
            // An event without a detail keeps its colon, as in "online:".
            lines.push_back(std::string(EventKindName(e.what)) + ":" + e.detail);
        }
        return lines;
    }

    std::vector<InventoryDevice> devices;
};

TEST_F(FleetEvents, ChangesOfStatusAreEvents) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(Round(Status(1, 1, 0)), Lines{});
    // Against the stored 1, 1, 0 all three values differ, while the transmitter is the same and
    // adds no line.
    EXPECT_EQ(Round(Status(0, 0, 1)), (Lines{"link:down", "video lock:Unlock", "hdcp:On"}));
    EXPECT_EQ(Round(Status(1, 0, 1, "10.0.0.11")),
              (Lines{"link:up", "followed transmitter:10.0.0.11 (Stage right)"}));
    EXPECT_EQ(Round(Status(1, 0, 1, "10.0.0.99")), Lines{"followed transmitter:10.0.0.99"});
    EXPECT_TRUE(devices[1].lastSeen.has_value());
}

TEST_F(FleetEvents, OfflineAfterThreeMissedPollsOnlineWhenItAnswers) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(Round(std::nullopt), Lines{});
    EXPECT_EQ(Round(std::nullopt), Lines{});
    EXPECT_TRUE(devices[1].online);
    EXPECT_EQ(Round(std::nullopt), Lines{"offline:3 polls missed"});
    EXPECT_FALSE(devices[1].online);
    // A fourth miss in a row adds no second event.
    EXPECT_EQ(Round(std::nullopt), Lines{});  // said once
    // Back, with its link down meanwhile: both are said.
    EXPECT_EQ(Round(Status(0, 1, 0)), (Lines{"online:", "link:down"}));
    EXPECT_TRUE(devices[1].online);
    // With the count back at zero, a new outage needs three misses of its own.
    EXPECT_EQ(devices[1].missedPolls, 0);
}

TEST(FleetEventTime, IsUtcIso8601) {
    // The count is 22801 s past a UTC midnight: 21600 + 1200 + 1, which is 06:20:01.
    const auto time = std::chrono::system_clock::from_time_t(1797402001);
    EXPECT_EQ(FormatTime(time), "2026-12-16T06:20:01Z");
}

}  // namespace
}  // namespace kora::fleet
