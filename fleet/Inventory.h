#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/Clock.h"
#include "common/StopSignal.h"
#include "config/DeviceStatus.h"
#include "config/SettingsTable.h"
#include "discovery/ScanTargets.h"
#include "fleet/Events.h"

namespace kora {
class Link;
}

namespace kora::fleet {

// Status polls in a row a device may miss before it counts as offline.
inline constexpr int kMissedPollsOffline = 3;

// The fields of a scan reply beyond the name, address and kind, as the device sent them: what
// a twin of the device answers a scan with.
struct ScanFields {
    uint16_t infoWord1 = 0;
    uint16_t infoWord2 = 0;
    std::array<uint8_t, 3> infoBytes{};

    bool operator==(const ScanFields&) const = default;
};

// One device of the site as the inventory knows it. Its key is its MAC address (addresses
// change); a device whose MAC could not be read is known by its address only.
struct InventoryDevice {
    SetupKind kind = SetupKind::kRx;
    Ipv4 address{};                  // where it answered the scan
    std::string scanName;            // the name of its scan reply, decoded
    std::optional<ScanFields> scan;  // the rest of its scan reply; nothing when not scanned
    SettingValues settings;          // every setting read (see ReadOrder); unread ones are missing
    DeviceStatus status;             // the last status round that was read
    std::string problem;             // why reading it failed; empty when everything was read
    // Read a second time, after the others, because the first read failed; `firstProblem`
    // says why it failed then.
    bool retried = false;
    std::string firstProblem;
    bool online = false;
    int missedPolls = 0;
    std::optional<std::chrono::system_clock::time_point> lastSeen;

    // The device as its scan reply alone tells it (kind, address, scan fields), for a read
    // of it afresh.
    InventoryDevice AsScanned() const;

    std::optional<MacAddress> Mac() const;
    // The name read, else the scan's.
    std::string Name() const;
    std::optional<int64_t> Integer(std::string_view key) const;
    // A receiver's followed transmitter: the last status round's, else the settings read.
    std::optional<Ipv4> FollowedTransmitter() const;
};

struct InventoryOptions {
    int scanMs = 1000;
    ScanOptions reach;  // unicast targets beyond the local networks
    int parallel = 16;
    Clock::Millis deadline{0};  // per device; 0 for none
    // Which devices found are read (all when not given). The others are listed with what
    // their scan reply told (kind, address, name), so a selection that the scan can decide
    // costs no reads of devices it does not take.
    std::function<bool(const InventoryDevice&)> shouldRead;
};

// Scans, then reads every device found in parallel: its settings (the kind's read order) and
// one status round. A device whose read failed (some value or the status missing) is read
// once more after every other read has ended, so a packet lost on the way costs that device
// one more turn instead of its row; values the second read misses keep what the first got.
// `found(i, device)` (optional) is called once per device as its read ends, never two at
// once: in scan order for the devices read once, then for those read again; other devices may
// still be being read meanwhile. A stop ends the scan and starts no further read. The devices
// come in the scan's order (transmitters, then receivers, each sorted as the registry sorts
// them).
std::vector<InventoryDevice> TakeInventory(
    Link& link, const InventoryOptions& options, const StopSignal& stop,
    const std::function<void(size_t, const InventoryDevice&)>& found = {},
    const Clock& clock = RealClock());

// Puts a fresh scan's devices into an inventory kept across scans (the monitor's). A device
// found again, by MAC or else by address, takes its new reading; a device known only by its
// address that now tells its MAC is that same device, not a new one. A device whose reads
// failed this time (no MAC) at the address of a known device of its kind leaves that device's
// last reading as it was: its status polls tell whether it is up. A device the scan missed
// stays, so its polls count it offline rather than it vanishing. So every device is kept once,
// however often its reads fail.
void MergeScan(std::vector<InventoryDevice>& kept, std::vector<InventoryDevice>&& found);

// Reads the settings and status of one device into `device` (its kind and address set).
void ReadInventoryDevice(Link& link, InventoryDevice& device, const StopSignal& jobStop);

// Reads `device`, whose first read failed, once more: values and status the second read
// gets replace the first's, those it misses keep the first's, and the device counts as read
// when nothing is missing after both.
void RereadInventoryDevice(Link& link, InventoryDevice& device, const StopSignal& jobStop);

// An event of `device` at `now`: its name, address and MAC with what happened.
Event MakeEvent(const InventoryDevice& device, std::chrono::system_clock::time_point now,
                EventKind what, std::string detail);

// The transmitter at `address` among `devices`; null when none.
const InventoryDevice* TransmitterAt(const std::vector<InventoryDevice>& devices,
                                     const Ipv4& address);
// "10.0.0.5 (Stage left)", or the address alone when no known transmitter is there.
std::string FollowedText(const std::vector<InventoryDevice>& devices, const Ipv4& address);
// The same with the transmitter at `address` already found (null: none).
std::string FollowedText(const Ipv4& address, const InventoryDevice* transmitter);

// Takes one status round of `device` into it (`read` is nothing when the round failed) and
// appends the events it makes to `events`. `devices` names followed transmitters.
void TakeStatus(InventoryDevice& device, const std::optional<DeviceStatus>& read,
                std::chrono::system_clock::time_point now,
                const std::vector<InventoryDevice>& devices, std::vector<Event>& events);

// One status round over every device, at most `parallel` at once: updates status, online,
// missed polls and last-seen, and returns what changed as events, in the devices' order. A
// device is offline after kMissedPollsOffline missed polls in a row and online again when it
// answers.
std::vector<Event> PollStatus(Link& link, std::vector<InventoryDevice>& devices, int parallel,
                              const StopSignal& stop, const Clock& clock = RealClock());

// Status reads of devices that missed their last poll running at once, at most, besides the
// `parallel` reads of the devices that answered. Together they stay under the link's cap on
// exchanges in flight (64), which every exchange of the program shares.
inline constexpr int kSilentReadsAtOnce = 32;

// Status polling that silent devices cannot slow down: every Round() starts a status read of
// each device whose previous read has ended, waits the period, and takes in the reads that
// ended meanwhile. Devices that answered their last poll are read on up to `parallel` threads
// of their own; devices that missed it (each read costs a whole reply wait) on up to
// kSilentReadsAtOnce others, those that missed fewest first. So a device that does not
// answer holds only its own reads, never the answering devices' one-second turn. Within a
// lane, reads are taken in the order their rounds queued them, so devices that answer slowly
// delay the others' reads but never starve them. Threads are started as reads need them. The
// devices are changed only by Round(), on the caller's thread. Destroying the watch stops the
// reads in flight and joins.
class StatusWatch {
public:
    StatusWatch(Link& link, std::vector<InventoryDevice>& devices, int parallel,
                const Clock& clock = RealClock());
    ~StatusWatch();
    StatusWatch(const StatusWatch&) = delete;
    StatusWatch& operator=(const StatusWatch&) = delete;

    // One period: the events of the reads that ended, in the devices' order. Returns early,
    // with nothing, once `stop` fired.
    std::vector<Event> Round(Clock::Millis period, const StopSignal& stop);
    // The reads that the last Round() took in, and how many of them answered.
    size_t LastEnded() const { return lastEnded_; }
    size_t LastAnswered() const { return lastAnswered_; }

private:
    // Reads waiting and the threads that take them. Waiting reads are taken fewest missed
    // polls first, then oldest round first, then in the devices' order: ordered by device
    // alone, the first devices, queued again every round, would keep the threads from the
    // last ones whenever slow replies keep every thread busy.
    struct Lane {
        std::set<std::tuple<int, uint64_t, size_t>> waiting;  // (missed polls, round, device)
        size_t threads = 0;
        size_t idle = 0;
        size_t maxThreads = 1;
    };

    void Queue(Lane& lane, size_t device, int missedPolls);  // caller holds mutex_
    void Work(Lane& lane);

    Link& link_;
    std::vector<InventoryDevice>& devices_;
    const Clock& clock_;
    StopSignal stop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Lane answering_;
    Lane silent_;
    std::vector<bool> inFlight_;
    std::vector<std::optional<std::optional<DeviceStatus>>> ended_;  // per device, when ended
    std::vector<std::thread> workers_;
    uint64_t rounds_ = 0;  // Round() calls so far, under mutex_
    size_t lastEnded_ = 0;
    size_t lastAnswered_ = 0;
};

}  // namespace kora::fleet
