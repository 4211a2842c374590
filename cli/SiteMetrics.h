#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fleet/Inventory.h"

namespace kora::ctl {

// The site as Prometheus metrics: what `kora-ctl monitor` serves at /metrics. The monitor's
// loop publishes the inventory after every scan and status round; a scrape renders the last
// one published, so a scrape never waits for a device.
class SiteMetrics : public prometheus::Collectable {
public:
    // Replaces the devices shown by `devices` (their last status, online state, last seen).
    void Publish(const std::vector<fleet::InventoryDevice>& devices);
    // One scan that took `took` and found `found` devices. A scan that no device answered
    // counts as failed: at a site with devices it means the scan did not reach them.
    void CountScan(std::chrono::duration<double> took, size_t found);
    // One status round over `polled` devices of which `answered` answered.
    void CountStatusRound(std::chrono::duration<double> took, size_t polled, size_t answered);

    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    // One device as a scrape shows it; copied out of the inventory under the lock.
    struct Row {
        std::string mac;  // twelve hexadecimal digits; empty when it could not be read
        std::string address;
        std::string name;
        std::string kind;  // "tx" or "rx"
        std::string firmware;
        std::string group;  // its group ID; empty until read
        bool up = false;
        std::optional<bool> link, videoLock, hdcp;  // unknown until a status round answered
        std::optional<double> lastSeen;             // seconds since the epoch
        std::optional<std::string> followedAddress;
        std::string followedName;
        bool followedKnown = false;  // a transmitter of the inventory is at followedAddress
    };

    mutable std::mutex mutex_;
    std::vector<Row> rows_;
    uint64_t scans_ = 0;
    double lastScanSeconds_ = 0;
    size_t lastScanFound_ = 0;
    uint64_t rounds_ = 0;
    double lastRoundSeconds_ = 0;
    uint64_t pollsAnswered_ = 0;
    uint64_t pollsFailed_ = 0;
};

}  // namespace kora::ctl
