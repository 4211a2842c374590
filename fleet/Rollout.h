#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Clock.h"
#include "common/DeviceTypes.h"
#include "common/StopSignal.h"
#include "link/CommandSet.h"

namespace kora {
class Device;
class Link;
struct UploadProgress;
}  // namespace kora

// Firmware to many devices at once: a bounded number of uploads in parallel, an optional
// canary group, retries, a deadline per device, a state file to resume from, and after each
// success a wait for the device to answer again and a re-read of its firmware version.
// Nothing here prints: a display polls Progress() and listens to the callbacks.
namespace kora::fleet {

// The firmware of a rollout, the same for every device.
struct RolloutFirmware {
    bool transmitter = false;  // the devices are transmitters; else receivers
    int32_t firmwareType =
        0;                 // command 37's type byte (kTxFirmware, kEncoderFirmware, kRxFirmware)
    std::string fileName;  // as the operator named it, for the state file and the report
    std::vector<uint8_t> image;
};

// A fingerprint of the image and its type (16 hex digits), so that a state file is never
// resumed with other firmware.
std::string FirmwareDigest(const RolloutFirmware& firmware);

// Where a device is left when the rollout ends. kUnverified: the device reported success, but
// the version read back after its restart is the one it had before, so nothing shows that the
// image was taken.
enum class DeviceResult : uint8_t { kNotStarted, kDone, kFailed, kCancelled, kUnverified };

// "not started", "done", "failed", "cancelled", "unverified".
std::string_view DeviceResultName(DeviceResult result);

// One device as the report and the state file list it.
struct DeviceReport {
    Ipv4 address{};
    std::optional<std::string> oldVersion;  // as read before the upload; none when not read
    std::optional<std::string> newVersion;  // as read once the device answered again
    std::optional<MacAddress> mac;          // the unit, as read right before the upload
    DeviceResult result = DeviceResult::kNotStarted;
    std::string reason;    // the device's final message, or why it failed or stopped
    int attempts = 0;      // uploads started
    double seconds = 0;    // from its start to its result, on the link's clock
    bool earlier = false;  // done in an earlier run (from the state file); skipped in this one
    // The wave it started in: one more than the latest wave of the devices that had ended
    // by then (1: nothing had ended). 0: it did not start in this run.
    int wave = 0;
};

// What a device is doing now.
enum class DevicePhase : uint8_t {
    kWaiting,         // not started yet
    kReadingVersion,  // reading the firmware version before the upload
    kUploading,       // sending pieces
    kUpgrading,       // every piece accepted; asking for the device's final state
    kRetryPause,      // an attempt failed; the next one follows shortly
    kReturning,       // the device reported success; waiting for it to answer again
    kEnded,           // its result is known
};

// One device as a display shows it, taken at one moment.
struct DeviceProgress {
    DevicePhase phase = DevicePhase::kWaiting;
    int attempt = 0;                // the running attempt, from 1
    int32_t acceptedBytes = 0;      // of the running attempt
    int32_t uploadState = 0;        // the upload's state code (the device's own once upgrading)
    Clock::Millis attemptStart{0};  // on the link's clock
    DeviceResult result = DeviceResult::kNotStarted;
};

// The daily hours in which devices may start, local time; `end` before `start` wraps past
// midnight (22:00-02:00). Minutes since midnight.
struct RolloutWindow {
    int start = 0;
    int end = 0;
    bool Contains(Clock::Millis timeOfDay) const;
};
// "HH:MM-HH:MM" (00:00 to 23:59, not both the same). Nothing when it is not one.
std::optional<RolloutWindow> ParseRolloutWindow(std::string_view text);
std::string RolloutWindowText(const RolloutWindow& window);

// Which kind goes first in a rollout of both kinds.
enum class RolloutOrder : uint8_t { kAsGiven, kReceiversFirst, kTransmittersFirst };

struct RolloutOptions {
    int parallel = 1;                        // uploads at once
    size_t canary = 0;                       // the first K devices go first, alone
    int retries = 0;                         // further uploads after a failed one
    Clock::Millis deviceDeadline{0};         // per device, everything included; 0: none
    Clock::Millis completionLimit{900'000};  // per upload: the wait for the final state
    Clock::Millis returnLimit{120'000};      // the wait for the device to answer again
    Clock::Millis retryPause{1'000};         // between a failed upload and the next
    std::string statePath;                   // empty: no state file
    // A device counts as done when the version read back after its restart is not the one
    // before; this accepts the same version too (loading the same firmware again on purpose).
    bool acceptSameVersion = false;
    // Per device, in the order given: the unit meant, where it is known (from an inventory).
    // Nothing is sent to an address at which another MAC address answers.
    std::vector<std::optional<MacAddress>> macs;
    // Per device, in the order given: its group ID (the devices of a room or a video wall
    // share one); none when it could not be read, and then the device is a group of its own.
    std::vector<std::optional<uint16_t>> groups;
    // At most this many devices of one group upload or restart at once; 0: no limit. A device
    // that would exceed it waits, and one of another group further down starts in its place.
    int maxPerGroup = 0;
    // In a rollout of both kinds: the kind whose devices all end before the other's start.
    // Whatever the order, a transmitter does not start while a receiver of its group (one that
    // follows it) is upgrading.
    RolloutOrder order = RolloutOrder::kAsGiven;
    // The first K devices of every group (in the order given) go before the group's others;
    // when one of them does not succeed, the rest of its group is not started. 0: none.
    size_t canaryPerGroup = 0;
    // No device starts outside the window; one running when it closes finishes, and the
    // others stay not started (a resumed run continues them). None: always open.
    std::optional<RolloutWindow> window;
    // The local time of day, since midnight. Empty: the system's, taken through the link's
    // clock's Now() so that a test's fast clock moves it too.
    std::function<Clock::Millis()> timeOfDay;
};

// The group a rollout counts a device in: its group ID, or a group of its own (below zero)
// when the ID is not known.
int64_t RolloutGroupKey(const RolloutOptions& options, size_t index);

// Called on the worker threads, possibly several at once; they must not call Run().
struct RolloutCallbacks {
    // A device began an upload: `attempt` counts from 1.
    std::function<void(size_t index, int attempt)> onAttempt;
    // A device's result is known; the state file (when kept) already holds it.
    std::function<void(size_t index, const DeviceReport& report)> onEnded;
};

struct RolloutSummary {
    std::vector<DeviceReport> devices;  // in the order given
    bool canaryFailed = false;          // a canary device did not succeed: no other started
    bool stopped = false;               // the stop fired: no device started after it
    bool windowClosed = false;          // devices were left not started as the window closed
    std::vector<int64_t> groupsFailed;  // whose canary (per group) did not succeed
    std::string stateProblem;           // the last state file write that failed; empty: none
    double seconds = 0;                 // on the link's clock

    size_t Count(DeviceResult result) const;
    bool AllDone() const { return Count(DeviceResult::kDone) == devices.size(); }
};

// A state file as an earlier run left it.
struct RolloutState {
    std::string fileName;
    std::string digest;
    int64_t size = 0;
    bool transmitter = false;
    int32_t firmwareType = 0;
    std::vector<DeviceReport> devices;
};

// Reads a state file. Nothing, with one sentence in `problem`, when it cannot be read or is
// not a rollout state (malformed JSON, another format, a field of the wrong type).
std::optional<RolloutState> ReadRolloutState(const std::string& path, std::string* problem);
// The text of a state file as ReadRolloutState reads it. Nothing, with the reason in `problem`
// (for example "it is not valid JSON"), when it is not a rollout state; whole numbers must be
// whole and fit their field, the devices must be a list.
std::optional<RolloutState> ParseRolloutState(std::string_view text, std::string* problem);
// `state` in the state file's layout, as a run writes it: ParseRolloutState reads it back as
// the same state.
std::string RolloutStateJson(const RolloutState& state);
// Why `state` cannot be continued with `firmware` (other image, type or device kind); empty
// when it can.
std::string ResumeProblem(const RolloutState& state, const RolloutFirmware& firmware);

// The report as JSON: the firmware, the outcome, and every device with its address, old and
// new version, result, reason, attempts and seconds.
std::string RolloutReportJson(const RolloutSummary& summary, const RolloutFirmware& firmware);
// Writes the report whole or not at all. False with one sentence in `problem`.
bool WriteRolloutReport(const std::string& path, const RolloutSummary& summary,
                        const RolloutFirmware& firmware, std::string* problem);

// One wave of a rollout: devices (by index in the order given) that start together.
struct RolloutWave {
    bool canary = false;  // of the canary group
    std::vector<size_t> devices;
    // Per device of `devices`: why it did not start in an earlier wave; empty in the first
    // wave of its part (canary or not).
    std::vector<std::string> waits;
};

// The order in which a rollout starts its devices, as waves of at most `parallel`: first the
// canary group (the first `canary` devices given), then the others, each in the order given.
// A wave's devices start together; each device of the next wave starts as soon as one before
// it ends, and none after the canary group starts before the whole group has ended. Devices
// marked in `skipped` (done in an earlier run) are in no wave.
std::vector<RolloutWave> RolloutWaves(size_t count, size_t canary, int parallel,
                                      const std::vector<bool>& skipped = {});

// The waves of a rollout with a per-group limit, as they would go when every device took
// the same time: each wave takes, in the order given, up to `options.parallel` devices of
// groups with fewer than `options.maxPerGroup` in the wave (no limit at 0); the canary group
// first. With no limit they are RolloutWaves's.
// `transmitters` marks the transmitters of a rollout of both kinds: the order puts one kind
// first, and a transmitter does not share a wave with a receiver of its group before it.
std::vector<RolloutWave> RolloutGroupWaves(size_t count, const RolloutOptions& options,
                                           const std::vector<bool>& skipped = {},
                                           const std::vector<bool>& transmitters = {});

class Rollout {
public:
    Rollout(Link& link, std::vector<Ipv4> devices, RolloutFirmware firmware, RolloutOptions options,
            RolloutCallbacks callbacks = {});
    // A rollout of several firmware files (one per kind): device i gets
    // `firmwares[firmwareOf[i]]`. The state file and the report name the first.
    Rollout(Link& link, std::vector<Ipv4> devices, std::vector<RolloutFirmware> firmwares,
            std::vector<size_t> firmwareOf, RolloutOptions options,
            RolloutCallbacks callbacks = {});
    ~Rollout();
    Rollout(const Rollout&) = delete;
    Rollout& operator=(const Rollout&) = delete;

    // Takes over an earlier run's state: its devices that are done are skipped (once
    // ConfirmEarlierUnits found the same units at their addresses), and the ones of it that
    // this run does not address are kept in the state file. Call before Run, after checking
    // ResumeProblem.
    void ResumeFrom(const RolloutState& state);
    // Reads the MAC address at the address of every device done in an earlier run: one that
    // was done for another unit (swapped since), whose unit cannot be read, or whose state
    // holds no MAC address goes again as a device to upgrade. Run does it when it was not done
    // before; a display calls it first to count the devices skipped.
    void ConfirmEarlierUnits(const StopSignal& stop);
    // Writes the first state file (no device started yet), so that a file that cannot be
    // written stops the rollout before anything is sent. True without a state path.
    bool Prepare(std::string* problem);
    // Runs the rollout to its end: every device done, failed or cancelled, or not started
    // because `stop` fired or the canary group failed. Returns within the per-device bounds
    // once `stop` fires: running uploads end between two exchanges.
    RolloutSummary Run(const StopSignal& stop);

    // Whether a device may start now (always without a window).
    bool InWindow() const;
    // Every device's progress, in the order given. Safe from any thread at any time.
    std::vector<DeviceProgress> Progress() const;
    const std::vector<Ipv4>& devices() const { return devices_; }
    const RolloutFirmware& firmware() const { return firmwares_.front(); }
    const RolloutFirmware& FirmwareOf(size_t index) const { return firmwares_[firmwareOf_[index]]; }

private:
    // How a step of a device's work ended it, when it did.
    struct Ending {
        DeviceResult result;
        std::string reason;
    };

    // Runs the devices [first, end) within the per-group limit.
    void RunGrouped(size_t first, size_t end, const StopSignal& stop);
    bool BothKinds() const;
    Clock::Millis TimeOfDay() const;
    // 0 for the kind that goes first (both when the order is as given), 1 for the other.
    int StageOf(size_t index) const;
    void RunDevice(size_t index, const StopSignal& jobStop, const StopSignal& runStop);
    // Nothing once an upload succeeded (its message in `report.reason`).
    std::optional<Ending> UploadWithRetries(size_t index, const StopSignal& jobStop,
                                            const StopSignal& runStop, DeviceReport& report);
    Ending AwaitReturn(size_t index, Device& device, const StopSignal& jobStop,
                       const StopSignal& runStop, DeviceReport& report);
    void SetPhase(size_t index, DevicePhase phase, int attempt = 0);
    void End(size_t index, DeviceReport report);
    // A stop ended the device's work: cancelled when the run was stopped, failed when only
    // its deadline passed; and the words for it.
    DeviceResult Stopped(const StopSignal& runStop) const;
    std::string StopText(const StopSignal& runStop) const;
    bool WriteState(std::string* problem);

    Link& link_;
    std::vector<Ipv4> devices_;
    std::vector<RolloutFirmware> firmwares_;  // never empty
    std::vector<size_t> firmwareOf_;          // per device, into firmwares_
    RolloutOptions options_;
    RolloutCallbacks callbacks_;

    mutable std::mutex mutex_;  // guards what follows
    std::vector<DeviceReport> reports_;
    std::vector<DevicePhase> phases_;
    std::vector<int> attempts_;
    std::vector<Clock::Millis> attemptStarts_;
    std::vector<DeviceReport> keptFromState_;  // an earlier run's devices this run leaves alone
    std::vector<std::string> notes_;           // per device: why a resumed device goes again
    bool earlierConfirmed_ = false;
    bool windowClosed_ = false;
    int latestEndedWave_ = 0;
    std::vector<int64_t> groupsFailed_;
    std::string stateProblem_;
    std::unique_ptr<UploadProgress[]> uploads_;  // one per device, read without the lock

    std::mutex stateFileMutex_;  // one state file write at a time, the newest last
};

}  // namespace kora::fleet
