/*
 * Keeps a formatted copy of the site's devices along with counters of scans and status rounds, and
 * renders both as Prometheus metric families on each scrape. Publish builds its rows without the
 * lock and puts them in place whole; CountScan and CountStatusRound change the counters under the
 * same mutex that Collect holds while it renders. A scrape therefore sees one complete set of
 * rows. A device's link, lock, HDCP or last-seen value that is not known yet gives no sample, not
 * a zero.
 */
#include "cli/SiteMetrics.h"

#include <malloc.h>

#include <utility>

#include "config/SettingKeys.h"
#include "config/SettingValue.h"
#include "config/SetupFormat.h"
#include "fleet/DeviceRow.h"

namespace kora::ctl {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The type must be that of the family the sample goes into, because the Prometheus serializer
// reads only the value field that belongs to the family's type. Everything except a counter is
// stored as a gauge.
ClientMetric Sample(std::vector<ClientMetric::Label> labels, double value, MetricType type) {
    ClientMetric metric;
    metric.label = std::move(labels);
    if (type == MetricType::Counter) {
        metric.counter.value = value;
    } else {
        metric.gauge.value = value;
    }
    return metric;
}

MetricFamily Family(const char* name, const char* help, MetricType type) {
    return {name, help, type, {}};
}

}  // namespace

void SiteMetrics::Publish(const std::vector<fleet::InventoryDevice>& devices) {
    std::vector<Row> rows;
    rows.reserve(devices.size());
    for (const auto& device : devices) {
        Row row;
        const auto mac = device.Mac();
        // A device whose MAC could not be read has an empty mac label and is told apart by its
        // address alone.
        row.mac = mac ? FormatMac(*mac) : std::string();
        row.address = FormatIpv4(device.address);
        row.name = device.Name();
        row.kind = DeviceKindName(device.kind);
        row.firmware = fleet::FirmwareText(device);
        if (const auto group = device.Integer(settings::kGroupId)) {
            row.group = std::to_string(*group);
        }
        row.up = device.online;
        // The three readings are set together or not at all. Collect relies on this: it tests only
        // link before it dereferences all three.
        if (device.status.read) {
            row.link = device.status.lanStatus == 1;
            row.videoLock = device.status.videoLockMode != 0;
            row.hdcp = device.status.videoHdcpMode != 0;
        }
        if (device.lastSeen) {
            // A double keeps the fraction of a second: 1500 ms after the epoch becomes 1.5.
            row.lastSeen =
                std::chrono::duration<double>(device.lastSeen->time_since_epoch()).count();
        }
        if (const auto followed = device.FollowedTransmitter()) {
            row.followedAddress = FormatIpv4(*followed);
            // The transmitter is looked up in the same list the rows come from, so its name and
            // the found flag belong to one state of the inventory. With no transmitter at the
            // address the name stays empty and followedKnown false.
            const fleet::InventoryDevice* tx = fleet::TransmitterAt(devices, *followed);
            row.followedName = tx != nullptr ? tx->Name() : std::string();
            row.followedKnown = tx != nullptr;
        }
        rows.push_back(std::move(row));
    }
    // The lock is taken only to put the finished rows in place, so a scrape does not wait for the
    // formatting above.
    std::lock_guard lock(mutex_);
    rows_ = std::move(rows);
}

void SiteMetrics::CountScan(std::chrono::duration<double> took, size_t found) {
    std::lock_guard lock(mutex_);
    // Only this count adds up; the duration and the number found are those of the latest scan.
    ++scans_;
    lastScanSeconds_ = took.count();
    lastScanFound_ = found;
}

void SiteMetrics::CountStatusRound(std::chrono::duration<double> took, size_t polled,
                                   size_t answered) {
    std::lock_guard lock(mutex_);
    ++rounds_;
    lastRoundSeconds_ = took.count();
    pollsAnswered_ += answered;
    // The numbers are unsigned, so answered must not exceed polled or the difference wraps around.
    // With 20 polled and 17 answered, 17 go to the answered count and 3 to the failed one.
    pollsFailed_ += polled - answered;
}

std::vector<MetricFamily> SiteMetrics::Collect() const {
    std::lock_guard lock(mutex_);
    auto up = Family("kora_device_up",
                     "1 while the device answers its status polls, 0 after "
                     "three missed polls",
                     MetricType::Gauge);
    auto link =
        Family("kora_device_link_up", "LAN link of the device (command 13)", MetricType::Gauge);
    // The trailing underscore keeps this family apart from the lock guard named lock in the same
    // scope.
    auto lock_ = Family("kora_device_video_locked", "1 while the device's video is locked",
                        MetricType::Gauge);
    auto hdcp = Family("kora_device_hdcp_active", "1 while the device's video is HDCP protected",
                       MetricType::Gauge);
    auto seen = Family("kora_device_last_seen_timestamp_seconds",
                       "when the device last answered, in seconds since 1970", MetricType::Gauge);
    auto info =
        Family("kora_device_info", "the device's name, kind, address, firmware and group ID",
               MetricType::Gauge);
    auto follows = Family("kora_receiver_followed_transmitter_info",
                          "the transmitter a receiver shows (command 263)", MetricType::Gauge);
    // The info above says which address; this says whether a transmitter is there, so an
    // alert needs no join against the transmitters' series.
    auto followsKnown = Family("kora_receiver_transmitter_found",
                               "1 while a found transmitter is at the address the receiver "
                               "shows; 0 when it shows none (0.0.0.0) or an unknown address",
                               MetricType::Gauge);
    for (const Row& row : rows_) {
        // Every device series carries these two labels, so a query can match series of one device
        // across the families.
        const std::vector<ClientMetric::Label> key = {{"mac", row.mac}, {"address", row.address}};
        up.metric.push_back(Sample(key, row.up ? 1 : 0, MetricType::Gauge));
        if (row.link) {
            link.metric.push_back(Sample(key, *row.link ? 1 : 0, MetricType::Gauge));
            lock_.metric.push_back(Sample(key, *row.videoLock ? 1 : 0, MetricType::Gauge));
            hdcp.metric.push_back(Sample(key, *row.hdcp ? 1 : 0, MetricType::Gauge));
        }
        if (row.lastSeen) {
            seen.metric.push_back(Sample(key, *row.lastSeen, MetricType::Gauge));
        }
        auto labels = key;
        labels.push_back({"name", row.name});
        labels.push_back({"kind", row.kind});
        labels.push_back({"firmware", row.firmware});
        labels.push_back({"group", row.group});
        // The value is constantly 1 and the facts are in the labels, so a new firmware version or
        // name shows as a new series.
        info.metric.push_back(Sample(std::move(labels), 1, MetricType::Gauge));
        if (row.followedAddress) {
            auto followed = key;
            followed.push_back({"tx_address", *row.followedAddress});
            followed.push_back({"tx_name", row.followedName});
            follows.metric.push_back(Sample(std::move(followed), 1, MetricType::Gauge));
            followsKnown.metric.push_back(
                Sample(key, row.followedKnown ? 1 : 0, MetricType::Gauge));
        }
    }

    auto scans = Family("kora_scans_total", "scans run", MetricType::Counter);
    // The counters start at 0 with the object, so a restart of the program resets them; Prometheus
    // rate functions allow for such resets.
    scans.metric.push_back(Sample({}, static_cast<double>(scans_), MetricType::Counter));
    auto scanTime = Family("kora_scan_duration_seconds",
                           "how long the last scan and the reads "
                           "of the devices it found took",
                           MetricType::Gauge);
    scanTime.metric.push_back(Sample({}, lastScanSeconds_, MetricType::Gauge));
    auto scanFound =
        Family("kora_scan_devices_found", "devices the last scan found", MetricType::Gauge);
    scanFound.metric.push_back(Sample({}, static_cast<double>(lastScanFound_), MetricType::Gauge));
    // No sample before the first scan ended: a scan still running has not failed.
    auto scanSuccess =
        Family("kora_scan_success", "1 when a device answered the last scan, 0 when none did",
               MetricType::Gauge);
    if (scans_ > 0) {
        scanSuccess.metric.push_back(Sample({}, lastScanFound_ > 0 ? 1 : 0, MetricType::Gauge));
    }
    auto rounds =
        Family("kora_status_rounds_total", "status rounds over every device", MetricType::Counter);
    rounds.metric.push_back(Sample({}, static_cast<double>(rounds_), MetricType::Counter));
    auto roundTime = Family("kora_status_round_duration_seconds",
                            "how long the last status round took", MetricType::Gauge);
    roundTime.metric.push_back(Sample({}, lastRoundSeconds_, MetricType::Gauge));
    auto polls = Family("kora_status_polls_total", "status polls of one device, by result",
                        MetricType::Counter);
    // The two results are series of one family, and their sum is the number of polls made.
    polls.metric.push_back(
        Sample({{"result", "answered"}}, static_cast<double>(pollsAnswered_), MetricType::Counter));
    polls.metric.push_back(
        Sample({{"result", "missed"}}, static_cast<double>(pollsFailed_), MetricType::Counter));
    // Bytes held by the program's allocations, freed pages and fragments left out: a leak
    // shows here even while the resident size still settles.
    const struct mallinfo2 heap = mallinfo2();
    auto heapInUse = Family("kora_process_heap_bytes",
                            "bytes the monitor has allocated and not yet freed", MetricType::Gauge);
    // The second term adds the blocks that malloc mapped directly, which is how it serves large
    // requests; uordblks alone would leave them out.
    heapInUse.metric.push_back(
        Sample({}, static_cast<double>(heap.uordblks + heap.hblkhd), MetricType::Gauge));

    // A vector built from a braced list copies its elements out of the list. The moves save the
    // further copy that filling the list would cost.
    return {std::move(up),     std::move(link),      std::move(lock_),     std::move(hdcp),
            std::move(seen),   std::move(info),      std::move(follows),   std::move(followsKnown),
            std::move(scans),  std::move(scanTime),  std::move(scanFound), std::move(scanSuccess),
            std::move(rounds), std::move(roundTime), std::move(polls),     std::move(heapInUse)};
}

}  // namespace kora::ctl
