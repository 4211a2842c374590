#include "fleet/Inventory.h"

#include <algorithm>

#include "common/DeviceText.h"
#include "config/SettingKeys.h"
#include "config/SetupFormat.h"
#include "config/SetupRead.h"
#include "discovery/DeviceRegistry.h"
#include "discovery/Scan.h"
#include "fleet/KnownUnit.h"
#include "fleet/OneDevice.h"
#include "fleet/ParallelRunner.h"

namespace kora::fleet {

namespace {

// Decodes the scan's name bytes the same way as a name read from the settings, so both look alike.
// The copy has no bounds check: the scan's field must fit a DeviceText32.
std::string ScanName(const DeviceInfo& info) {
    DeviceText32 bytes{};
    std::copy(info.deviceName.begin(), info.deviceName.end(), bytes.begin());
    return SettingText(SettingValue(bytes));
}

}  // namespace

Event MakeEvent(const InventoryDevice& device, std::chrono::system_clock::time_point now,
                EventKind what, std::string detail) {
    return {now, device.Name(), device.address, device.Mac(), what, std::move(detail)};
}

InventoryDevice InventoryDevice::AsScanned() const {
    InventoryDevice scanned;
    scanned.kind = kind;
    scanned.address = address;
    scanned.scanName = scanName;
    scanned.scan = scan;
    return scanned;
}

std::optional<MacAddress> InventoryDevice::Mac() const {
    const auto it = settings.find(settings::kMacAddress);
    return it != settings.end() ? MacOf(it->second) : std::nullopt;
}

std::string InventoryDevice::Name() const {
    const auto it = settings.find(settings::kDeviceName);
    return it != settings.end() ? SettingText(it->second) : scanName;
}

std::optional<int64_t> InventoryDevice::Integer(std::string_view key) const {
    const auto it = settings.find(key);
    return it != settings.end() ? IntegerOf(it->second) : std::nullopt;
}

std::optional<Ipv4> InventoryDevice::FollowedTransmitter() const {
    if (kind != SetupKind::kRx) {
        return std::nullopt;
    }
    if (status.read) {
        return status.txIp;
    }
    const auto it = settings.find(settings::kTxIp);
    return it != settings.end() ? Ipv4Of(it->second) : std::nullopt;
}

void MergeScan(std::vector<InventoryDevice>& kept, std::vector<InventoryDevice>&& found) {
    for (auto& device : found) {
        const auto mac = device.Mac();
        const Ipv4 address = device.address;
        const auto at = [&](const InventoryDevice& old) { return old.address == address; };
        auto same = kept.end();
        if (mac) {
            same = std::find_if(kept.begin(), kept.end(),
                                [&](const auto& old) { return old.Mac() == mac; });
            if (same == kept.end()) {
                same = std::find_if(kept.begin(), kept.end(),
                                    [&](const auto& old) { return !old.Mac() && at(old); });
            }
        } else {
            same = std::find_if(kept.begin(), kept.end(), at);
            if (same != kept.end() && same->Mac() && same->kind == device.kind) {
                continue;  // a failed read says nothing new of a device read before
            }
        }
        if (same == kept.end()) {
            kept.push_back(std::move(device));
            continue;
        }
        *same = std::move(device);
        if (!mac) {
            continue;
        }
        // Found by its MAC after it moved here, where it had been known by address alone.
        const size_t keep = static_cast<size_t>(same - kept.begin());
        for (size_t i = kept.size(); i-- > 0;) {
            if (i != keep && !kept[i].Mac() && at(kept[i])) {
                kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
}

void ReadInventoryDevice(Link& link, InventoryDevice& device, const StopSignal& jobStop) {
    DeviceHandle handle(link, device.address, device.kind, jobStop, kFleetSilence);
    const int failed = ReadSettings(handle, device.settings);
    const DeviceStatus status = ReadStatus(handle);
    if (status.read) {
        device.status = status;
    }
    device.online = handle.Answered();
    device.missedPolls = handle.Answered() ? 0 : 1;
    if (handle.Answered()) {
        device.lastSeen = std::chrono::system_clock::now();
    }
    if (!handle.Answered()) {
        // Out of descriptors here is no fault of the device: it was never asked.
        device.problem =
            (handle.FailedHere() ? "not read: " : "does not answer: ") + handle.FirstFailureText();
    } else if (failed != 0 || !status.read) {
        device.problem = "some values could not be read: " + handle.LastFailureText();
    }
}

void RereadInventoryDevice(Link& link, InventoryDevice& device, const StopSignal& jobStop) {
    InventoryDevice second = device.AsScanned();
    ReadInventoryDevice(link, second, jobStop);
    for (auto& [key, value] : device.settings) {
        second.settings.try_emplace(key, value);
    }
    if (!second.status.read) {
        second.status = device.status;
    }
    device.firstProblem = std::move(device.problem);
    device.retried = true;
    device.settings = std::move(second.settings);
    device.status = second.status;
    if (second.online) {
        device.online = true;
        device.missedPolls = 0;
        device.lastSeen = second.lastSeen;
    }
    bool complete = device.status.read;
    for (const Setting* setting : ReadOrder(device.kind)) {
        complete = complete && device.settings.count(setting->key) != 0;
    }
    device.problem = complete ? std::string() : std::move(second.problem);
}

std::vector<InventoryDevice> TakeInventory(
    Link& link, const InventoryOptions& options, const StopSignal& stop,
    const std::function<void(size_t, const InventoryDevice&)>& found, const Clock& clock) {
    DeviceInfoDb db;
    ScanDevices(link, db, ScanScope::All, options.scanMs, &stop, options.reach);
    std::vector<InventoryDevice> devices;
    for (const int kind : {int{kKindTx}, int{kKindRx}}) {
        DeviceList list;
        db.CopyDeviceList(kind, &list);
        for (const DeviceInfo& info : list.items) {
            InventoryDevice device;
            device.kind = SetupKindOf(info.deviceKind);
            device.address = info.deviceIp;
            device.scanName = ScanName(info);
            device.scan = ScanFields{info.infoWord1, info.infoWord2, info.infoBytes};
            // A device renamed during the scan answers twice: keep its first record.
            bool known = false;
            for (const auto& d : devices) {
                known = known || (d.address == device.address && d.kind == device.kind);
            }
            if (!known) {
                devices.push_back(std::move(device));
            }
        }
    }
    if (stop.Stopped()) {
        return devices;
    }
    std::vector<size_t> again;
    RunJobs(
        devices.size(), {options.parallel, options.deadline}, stop,
        [&](size_t i, const StopSignal& jobStop) {
            if (!options.shouldRead || options.shouldRead(devices[i])) {
                ReadInventoryDevice(link, devices[i], jobStop);
            }
        },
        [&](size_t i) {
            // A read ended by the stop is no failure of the device: it is not read again.
            if (!devices[i].problem.empty() && !stop.Stopped()) {
                again.push_back(i);
            } else if (found) {
                found(i, devices[i]);
            }
        },
        clock);
    if (again.empty()) {
        return devices;
    }
    RunJobs(
        again.size(), {options.parallel, options.deadline}, stop,
        [&](size_t k, const StopSignal& jobStop) {
            if (!stop.Stopped()) {
                RereadInventoryDevice(link, devices[again[k]], jobStop);
            }
        },
        [&](size_t k) {
            if (found) {
                found(again[k], devices[again[k]]);
            }
        },
        clock);
    return devices;
}

const InventoryDevice* TransmitterAt(const std::vector<InventoryDevice>& devices,
                                     const Ipv4& address) {
    for (const auto& device : devices) {
        if (device.kind == SetupKind::kTx && device.address == address) {
            return &device;
        }
    }
    return nullptr;
}

std::string FollowedText(const std::vector<InventoryDevice>& devices, const Ipv4& address) {
    return FollowedText(address, TransmitterAt(devices, address));
}

std::string FollowedText(const Ipv4& address, const InventoryDevice* transmitter) {
    std::string text = FormatIpv4(address);
    if (transmitter != nullptr) {
        text += " (" + transmitter->Name() + ")";
    }
    return text;
}

void TakeStatus(InventoryDevice& device, const std::optional<DeviceStatus>& read,
                std::chrono::system_clock::time_point now,
                const std::vector<InventoryDevice>& devices, std::vector<Event>& events) {
    if (!read) {
        ++device.missedPolls;
        // With a limit of 3, misses 1 and 2 only count and miss 3 makes the event. Miss 4 makes
        // none, because `online` is already false.
        if (device.online && device.missedPolls >= kMissedPollsOffline) {
            device.online = false;
            events.push_back(MakeEvent(device, now, EventKind::kOffline,
                                       std::to_string(device.missedPolls) + " polls missed"));
        }
        return;
    }
    // Copied before the new status replaces it, since the comparisons below need both.
    const DeviceStatus before = device.status;
    const bool wasOnline = device.online;
    device.missedPolls = 0;
    device.online = true;
    device.lastSeen = now;
    device.status = *read;
    if (!wasOnline) {
        events.push_back(MakeEvent(device, now, EventKind::kOnline, ""));
    }
    // Changes against the last status that was read; a device read for the first time has
    // nothing to compare with.
    if (!before.read) {
        return;
    }
    // Compares up with not up, not the raw values: a change from 0 to 2 makes no event, one from 0
    // to 1 says "up".
    if ((before.lanStatus == 1) != (read->lanStatus == 1)) {
        events.push_back(
            MakeEvent(device, now, EventKind::kLink, read->lanStatus == 1 ? "up" : "down"));
    }
    if ((before.videoLockMode != 0) != (read->videoLockMode != 0)) {
        events.push_back(MakeEvent(device, now, EventKind::kVideoLock,
                                   read->videoLockMode != 0 ? "Lock" : "Unlock"));
    }
    if ((before.videoHdcpMode != 0) != (read->videoHdcpMode != 0)) {
        events.push_back(
            MakeEvent(device, now, EventKind::kHdcp, read->videoHdcpMode != 0 ? "On" : "Off"));
    }
    if (device.kind == SetupKind::kRx && before.txIp != read->txIp) {
        events.push_back(MakeEvent(device, now, EventKind::kFollowedTransmitter,
                                   FollowedText(devices, read->txIp)));
    }
}

std::vector<Event> PollStatus(Link& link, std::vector<InventoryDevice>& devices, int parallel,
                              const StopSignal& stop, const Clock& clock) {
    std::vector<std::optional<DeviceStatus>> reads(devices.size());
    RunJobs(
        devices.size(), {parallel, {}}, stop,
        [&](size_t i, const StopSignal& jobStop) {
            DeviceHandle handle(link, devices[i].address, devices[i].kind, jobStop, kFleetSilence);
            const DeviceStatus status = ReadStatus(handle);
            if (status.read) {
                reads[i] = status;
            }
        },
        {}, clock);
    std::vector<Event> events;
    if (stop.Stopped()) {
        return events;  // a round cut short says nothing of the devices it did not reach
    }
    const auto now = std::chrono::system_clock::now();
    for (size_t i = 0; i < devices.size(); ++i) {
        TakeStatus(devices[i], reads[i], now, devices, events);
    }
    return events;
}

// Holds `devices` by reference and sizes its slots once, so the vector must outlive the watch and
// keep its size and order.
StatusWatch::StatusWatch(Link& link, std::vector<InventoryDevice>& devices, int parallel,
                         const Clock& clock)
    : link_(link),
      devices_(devices),
      clock_(clock),
      inFlight_(devices.size(), false),
      ended_(devices.size()) {
    // At least one thread: with a `parallel` of 0 the queued reads would never be taken.
    answering_.maxThreads = static_cast<size_t>(std::max(parallel, 1));
    silent_.maxThreads = kSilentReadsAtOnce;
}

StatusWatch::~StatusWatch() {
    {
        // Stopping under the lock keeps a worker from missing the wake-up between testing its
        // condition and going to sleep. The joins come after the lock is released, because workers
        // need it to leave.
        std::lock_guard lock(mutex_);
        stop_.Stop();
    }
    changed_.notify_all();
    for (auto& worker : workers_) {
        worker.join();
    }
}

void StatusWatch::Queue(Lane& lane, size_t device, int missedPolls) {
    lane.waiting.emplace(missedPolls, rounds_, device);
    if (lane.idle < lane.waiting.size() && lane.threads < lane.maxThreads) {
        ++lane.threads;
        workers_.emplace_back([this, &lane] { Work(lane); });
    }
}

void StatusWatch::Work(Lane& lane) {
    std::unique_lock lock(mutex_);
    while (true) {
        ++lane.idle;
        changed_.wait(lock, [&] { return stop_.Stopped() || !lane.waiting.empty(); });
        --lane.idle;
        if (stop_.Stopped()) {
            return;
        }
        const size_t i = std::get<2>(*lane.waiting.begin());
        lane.waiting.erase(lane.waiting.begin());
        // The devices themselves belong to Round()'s thread; these two do not change.
        const Ipv4 address = devices_[i].address;
        const SetupKind kind = devices_[i].kind;
        lock.unlock();
        std::optional<DeviceStatus> read;
        {
            DeviceHandle handle(link_, address, kind, stop_, kFleetSilence);
            const DeviceStatus status = ReadStatus(handle);
            if (status.read) {
                read = status;
            }
        }
        lock.lock();
        ended_[i] = read;
    }
}

std::vector<Event> StatusWatch::Round(Clock::Millis period, const StopSignal& stop) {
    {
        std::lock_guard lock(mutex_);
        ++rounds_;
        for (size_t i = 0; i < devices_.size(); ++i) {
            if (!inFlight_[i]) {
                inFlight_[i] = true;
                const int missed = devices_[i].missedPolls;
                Queue(missed == 0 ? answering_ : silent_, i, missed);
            }
        }
    }
    changed_.notify_all();
    std::vector<Event> events;
    if (!clock_.SleepFor(period, &stop)) {
        return events;
    }
    std::vector<std::optional<std::optional<DeviceStatus>>> ended(devices_.size());
    {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < devices_.size(); ++i) {
            if (ended_[i]) {
                ended[i] = std::move(ended_[i]);
                ended_[i].reset();
                inFlight_[i] = false;
            }
        }
    }
    const auto now = std::chrono::system_clock::now();
    lastEnded_ = 0;
    lastAnswered_ = 0;
    for (size_t i = 0; i < devices_.size(); ++i) {
        if (ended[i]) {
            ++lastEnded_;
            lastAnswered_ += ended[i]->has_value() ? 1 : 0;
            TakeStatus(devices_[i], *ended[i], now, devices_, events);
        }
    }
    return events;
}

}  // namespace kora::fleet
