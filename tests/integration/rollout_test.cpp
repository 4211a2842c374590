// Rollouts against simulated devices on loopback, on a fast clock: versions read before and
// after, how many uploads run at once, the canary group, retries, deadlines, a stop, the wait
// for a device to answer again, and the state file a resumed run continues from.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/SetupFormat.h"
#include "fleet/Rollout.h"
#include "fleet/WholeFile.h"
#include "tests/support/loopback_bed.h"
#include "upgrade/FirmwareUpload.h"

namespace kora::fleet {
namespace {

using namespace std::chrono_literals;
using test::LoopbackBed;
using test::LoopbackOptions;

// The default image is three of these, 3 * 8192 = 24576 bytes. The stop and deadline tests and the
// hand-written state file spell that total out as a literal, so a change here has to be carried
// into them.
constexpr int kPiece = 8192;
// This must differ from the versions the simulated devices start with. A version that reads the
// same before and after an upload is reported as unverified, not done.
constexpr const char* kNewVersion = "FW 3.0.0";

// An image that names its version the way the simulated devices read it.
std::vector<uint8_t> Image(size_t size, const std::string& version = kNewVersion) {
    std::vector<uint8_t> image(size);
    const std::string head = "KORA-VERSION=" + version + "\n";
    // The head is "KORA-VERSION=FW 3.0.0" and a newline, 22 bytes; after it each byte is its index
    // times 7, cut to 8 bits, so byte 22 holds 154. A size below the head's length would cut the
    // version short. The content depends on the arguments alone, so two calls with the same ones
    // give equal images.
    for (size_t i = 0; i < size; ++i) {
        image[i] = i < head.size() ? static_cast<uint8_t>(head[i]) : static_cast<uint8_t>(i * 7);
    }
    return image;
}

// Tests that need transmitter firmware start from this one and change both the transmitter flag
// and the firmware type. The resume tests build it anew for each run and rely on getting the same
// bytes, and so the same digest, each time.
RolloutFirmware RxFirmware(size_t size = 3 * kPiece) {
    RolloutFirmware firmware;
    firmware.transmitter = false;
    firmware.firmwareType = kRxFirmware;
    firmware.fileName = "rx.pkg";
    firmware.image = Image(size);
    return firmware;
}

// Requests the devices took over TCP with `code`, per device.
int CountRequests(const sim::Simulator& simulator, const Ipv4& device, int code) {
    int count = 0;
    for (const sim::LogEntry& e : simulator.Log()) {
        // The && chain binds tighter than the ?:, so an entry adds 1 only when protocol, device
        // and code all match. Tests pass 269, the version read, and expect 0 for a device the
        // rollout must not have touched at all.
        count += e.proto == "tcp" && e.device == device && e.code == code ? 1 : 0;
    }
    return count;
}

// Uploads started: pieces at offset 0.
int UploadsStarted(const sim::Simulator& simulator, const Ipv4& device) {
    int count = 0;
    for (const sim::LogEntry& e : simulator.Log()) {
        // The size check comes first so that a short payload is never indexed. Bytes 5 to 8 hold
        // the offset, and comparing all four with zero works for either byte order: offset 8192 is
        // 0x2000, so one of the bytes is not zero and the piece is not counted. Each retry begins
        // again at offset 0 and so adds one.
        if (e.proto == "tcp" && e.device == device && e.code == 37 && e.payload.size() >= 9 &&
            e.payload[5] == 0 && e.payload[6] == 0 && e.payload[7] == 0 && e.payload[8] == 0) {
            ++count;
        }
    }
    return count;
}

// A test calls Open before anything that uses the bed, and may call it again for a fresh set of
// devices. Rollouts are locals of the test body, so they are gone before the fixture's members,
// whose link they run on, are destroyed.
class RolloutTest : public ::testing::Test {
protected:
    // Each call replaces the simulator, so faults, the request log and upgraded versions from an
    // earlier pass do not carry over. The new bed is built before the old one is destroyed, and
    // anything taken from the old one is invalid afterwards. The one second default for the
    // upgrading state is what the checks for more than 0.5 seconds and the closing window test
    // count on.
    void Open(int txCount, int rxCount, Clock::Millis upgradingTime = 1000ms) {
        LoopbackOptions options;
        options.txCount = txCount;
        options.rxCount = rxCount;
        options.sim.upgradingTime = upgradingTime;
        bed_ = std::make_unique<LoopbackBed>(options);
        ASSERT_TRUE(bed_->Ready()) << bed_->Error();
    }
    void TearDown() override {
        // An empty name means Path was never called and there is no directory to remove. TearDown
        // also runs after a fatal assertion, so a failed test leaves no directory behind.
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }

    // The count must not exceed the receivers given to Open. The order matters: entry i here is
    // device i of the rollout's summary, callbacks and state file, which is why tests use one
    // index for both.
    std::vector<Ipv4> Receivers(size_t count) const {
        std::vector<Ipv4> ips;
        for (size_t i = 0; i < count; ++i) {
            ips.push_back(bed_->Rx(i));
        }
        return ips;
    }
    std::string Path(const std::string& name) {
        if (dir_.empty()) {
            // mkdtemp overwrites the six X characters in place, so it needs a writable array and
            // not a string literal. The directory is made on the first call and shared by later
            // names of the same test, so a second rollout can find the first one's state file.
            char pattern[] = "/tmp/kora_rollout_XXXXXX";
            EXPECT_NE(mkdtemp(pattern), nullptr);
            dir_ = pattern;
        }
        return dir_ + "/" + name;
    }

    // Runs the rollout with a bound against hangs; a hang stops the link and fails the test.
    RolloutSummary Run(Rollout& rollout, const StopSignal& stop = StopSignal()) {
        // The summary is filled through the reference the lambda captures, so it keeps its default
        // contents unless the rollout returns. The default stop signal is a temporary that nobody
        // can fire; it lives until the call to Run is over.
        RolloutSummary summary;
        EXPECT_TRUE(test::FinishesWithin(bed_->link(), [&] { summary = rollout.Run(stop); }));
        return summary;
    }

    // Everything but the number of parallel uploads stays at its default. A test sets the canary,
    // retry, group, window or state options it is about on the returned copy.
    RolloutOptions Options(int parallel) const {
        RolloutOptions options;
        options.parallel = parallel;
        return options;
    }

    std::unique_ptr<LoopbackBed> bed_;
    std::string dir_;
};

// The version of the firmware being loaded is read before and after: a receiver's own, a
// transmitter's own, or its encoder's.
TEST_F(RolloutTest, ReadsTheVersionOfTheFirmwareItLoadsBeforeAndAfter) {
    struct Case {
        const char* name;
        bool transmitter;
        int32_t type;
        const char* oldVersion;
    };
    const Case cases[] = {
        {"rx", false, kRxFirmware, "RX-FW 2.4.1 (2024-05-14)"},
        {"tx", true, kTxFirmware, "TX-FW 2.4.1 (2024-05-14)"},
        {"encoder", true, kEncoderFirmware, "ENC-FW 1.9.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh bed is needed for each case because a device keeps the new version after its
        // upgrade; on the same bed a second upload of the same firmware type would find the new
        // version as its old one.
        Open(1, 1);
        // The image is 8192 + 5 = 8197 bytes, not a multiple of kPiece. The comparison of the
        // stored upload with the image at the end would notice a tail that was lost or padded.
        RolloutFirmware firmware = RxFirmware(kPiece + 5);
        firmware.transmitter = c.transmitter;
        firmware.firmwareType = c.type;
        const Ipv4 device = c.transmitter ? bed_->Tx() : bed_->Rx();
        Rollout rollout(bed_->link(), {device}, firmware, Options(1));
        const RolloutSummary summary = Run(rollout);
        ASSERT_EQ(summary.devices.size(), 1u);
        const DeviceReport& report = summary.devices[0];
        EXPECT_EQ(report.result, DeviceResult::kDone) << report.reason;
        EXPECT_EQ(report.reason, "Firmware Upgrade Is Success!");
        EXPECT_EQ(report.oldVersion, c.oldVersion);
        EXPECT_EQ(report.newVersion, kNewVersion);
        EXPECT_EQ(report.attempts, 1);
        EXPECT_GT(report.seconds, 0.5);  // the device's upgrading state lasts 1 s
        EXPECT_TRUE(summary.AllDone());
        // Success as reported by the device is not enough here: the bytes it collected must be
        // equal to the image in length and content.
        EXPECT_EQ(bed_->simulator().Device(device)->upload.image, firmware.image);
    }
}

TEST_F(RolloutTest, RunsAtMostTheGivenNumberOfUploadsAtOnce) {
    Open(0, 7);
    Rollout rollout(bed_->link(), Receivers(7), RxFirmware(), Options(3));
    std::atomic<bool> finished{false};
    size_t mostRunning = 0;
    std::thread watch([&] {
        // The watcher samples the progress from its own thread about every millisecond while Run
        // is working. A device counts as running in each phase other than waiting and ended, the
        // bool adding 0 or 1. The upgrading state alone lasts a second of the bed's clock, which
        // gives the samples time to see uploads side by side.
        while (!finished.load()) {
            size_t running = 0;
            for (const DeviceProgress& p : rollout.Progress()) {
                running += p.phase != DevicePhase::kWaiting && p.phase != DevicePhase::kEnded;
            }
            mostRunning = std::max(mostRunning, running);
            std::this_thread::sleep_for(1ms);
        }
    });
    const RolloutSummary summary = Run(rollout);
    // The flag has to be set before the join, as the watcher loops until it sees it. The join in
    // turn has to come before the rollout goes out of scope, because the watcher calls Progress on
    // it.
    finished = true;
    watch.join();
    EXPECT_TRUE(summary.AllDone());
    // Equality checks two things: no sample saw more than three devices running, and the limit was
    // really reached, which a rollout working one by one would not do.
    EXPECT_EQ(mostRunning, 3u);
}

// A failure in the canary group stops the rollout with no device beyond it touched; a
// failure after it does not stop the others.
TEST_F(RolloutTest, OnlyACanaryFailureStopsTheRollout) {
    struct Case {
        size_t failing;
        bool stops;
    };
    // With a canary of 2 the group is devices 0 and 1. Device 1 failing is therefore a canary
    // failure that stops the rollout, while device 3 fails after the group has passed and the
    // others go on.
    for (const Case c : {Case{1, true}, Case{3, false}}) {
        SCOPED_TRACE(c.failing);
        Open(0, 6);
        ASSERT_TRUE(bed_->simulator().SetFault(bed_->Rx(c.failing), "reject-piece=2:242"));
        // Four parallel uploads are more than the two canary devices, so there are free places for
        // devices 2 and 3 from the start. That they stay untouched is due to the canary alone.
        RolloutOptions options = Options(4);
        options.canary = 2;
        Rollout rollout(bed_->link(), Receivers(6), RxFirmware(), options);
        const RolloutSummary summary = Run(rollout);
        EXPECT_EQ(summary.canaryFailed, c.stops);
        EXPECT_FALSE(summary.stopped);
        EXPECT_EQ(summary.devices[c.failing].result, DeviceResult::kFailed);
        EXPECT_EQ(summary.devices[c.failing].reason, "Wrong Upload Position!");
        for (size_t i = 0; i < 6; ++i) {
            if (i == c.failing) {
                continue;
            }
            SCOPED_TRACE(i);
            // When device 1 fails, devices 2 to 5 must be untouched, while device 0, the other
            // canary, still ends done. When device 3 fails, this is false for every device and the
            // other five must be done.
            const bool untouched = c.stops && i >= 2;
            EXPECT_EQ(summary.devices[i].result,
                      untouched ? DeviceResult::kNotStarted : DeviceResult::kDone);
            if (untouched) {
                EXPECT_EQ(summary.devices[i].reason, "the canary group failed");
                // Not even the version read that precedes an upload may have been sent, so the
                // check covers more than the absence of pieces.
                EXPECT_EQ(CountRequests(bed_->simulator(), bed_->Rx(i), 269), 0);
                EXPECT_EQ(UploadsStarted(bed_->simulator(), bed_->Rx(i)), 0);
            }
        }
    }
}

TEST_F(RolloutTest, AFailedUploadIsTriedAgainAsOftenAsAsked) {
    Open(0, 3);
    for (size_t i = 0; i < 3; ++i) {
        // The fault stays in place over repeated uploads until it is cleared, so a retry alone
        // does not help. The first receiver gets one attempt, the second uses up its retries, and
        // the third is healed by the callback.
        ASSERT_TRUE(bed_->simulator().SetFault(bed_->Rx(i), "reject-piece=1:241"));
    }
    // The third receiver (the second of the run with retries) heals before its third upload.
    RolloutCallbacks callbacks;
    // The index counts within the rollout's own device list, not within the bed: index 1 of the
    // second rollout is receiver 2. The callback fires before the attempt's upload, so clearing
    // the fault at attempt 3 lets that same attempt succeed.
    callbacks.onAttempt = [this](size_t index, int attempt) {
        if (index == 1 && attempt == 3) {
            bed_->simulator().ClearFaults(bed_->Rx(2));
        }
    };
    RolloutOptions options = Options(3);
    // Retries come on top of the first upload: 1 + 2 = 3 attempts, which is the number expected
    // both for the device that never heals and for the one that heals in time for its last.
    options.retries = 2;
    options.retryPause = 200ms;
    Rollout one(bed_->link(), {bed_->Rx(0)}, RxFirmware(), Options(1));
    const RolloutSummary once = Run(one);
    Rollout many(bed_->link(), {bed_->Rx(1), bed_->Rx(2)}, RxFirmware(), options, callbacks);
    const RolloutSummary retried = Run(many);

    EXPECT_EQ(once.devices[0].result, DeviceResult::kFailed);
    EXPECT_EQ(once.devices[0].attempts, 1);
    EXPECT_EQ(UploadsStarted(bed_->simulator(), bed_->Rx(0)), 1);
    EXPECT_EQ(retried.devices[0].result, DeviceResult::kFailed);
    EXPECT_EQ(retried.devices[0].reason, "Invalid Firmware Size!");
    EXPECT_EQ(retried.devices[0].attempts, 3);
    EXPECT_EQ(UploadsStarted(bed_->simulator(), bed_->Rx(1)), 3);
    EXPECT_EQ(retried.devices[1].result, DeviceResult::kDone) << retried.devices[1].reason;
    EXPECT_EQ(retried.devices[1].attempts, 3);
    EXPECT_EQ(UploadsStarted(bed_->simulator(), bed_->Rx(2)), 3);
}

TEST_F(RolloutTest, APassedDeadlineFailsItsDeviceOnly) {
    Open(0, 3);
    ASSERT_TRUE(bed_->simulator().SetFault(bed_->Rx(1), "stay-upgrading"));
    RolloutOptions options = Options(3);
    // Four seconds leave the two healthy devices room, as they spend about one second upgrading.
    // Receiver 1 never leaves that state and runs into the limit. The limit is also part of the
    // expected reason, as "4 s".
    options.deviceDeadline = 4000ms;
    options.retries = 2;  // a deadline is never retried
    Rollout rollout(bed_->link(), Receivers(3), RxFirmware(), options);
    const RolloutSummary summary = Run(rollout);
    EXPECT_EQ(summary.devices[0].result, DeviceResult::kDone);
    EXPECT_EQ(summary.devices[2].result, DeviceResult::kDone);
    const DeviceReport& late = summary.devices[1];
    EXPECT_EQ(late.result, DeviceResult::kFailed);
    EXPECT_EQ(late.attempts, 1);
    EXPECT_EQ(late.reason,
              "its deadline of 4 s passed while waiting for the final state; all 24576 bytes "
              "were sent, the device may still be upgrading");
    EXPECT_FALSE(summary.stopped);
}

// The first device ends, the stop fires: the one still upgrading is cancelled, none starts.
TEST_F(RolloutTest, AStopLeavesEveryDeviceInAStatedState) {
    Open(0, 6);
    // Only device 0 can reach its final state. Device 1, started beside it, is then certain to be
    // still upgrading when the stop fires, which makes the outcome the same on every run.
    for (size_t i = 1; i < 6; ++i) {
        ASSERT_TRUE(bed_->simulator().SetFault(bed_->Rx(i), "stay-upgrading"));
    }
    StopSignal stop;
    RolloutCallbacks callbacks;
    // The callback runs on the rollout's own path after a device ended, so firing the signal here
    // leaves no gap in which a third device could start. The signal is declared before the rollout
    // because the callback holds a reference to it.
    callbacks.onEnded = [&stop](size_t index, const DeviceReport&) {
        if (index == 0) {
            stop.Stop();  // before the first device's worker can take another
        }
    };
    RolloutOptions options = Options(2);
    options.statePath = Path("state.json");
    Rollout rollout(bed_->link(), Receivers(6), RxFirmware(), options, callbacks);
    const RolloutSummary summary = Run(rollout, stop);
    EXPECT_TRUE(summary.stopped);
    EXPECT_FALSE(summary.canaryFailed);
    EXPECT_EQ(summary.devices[0].result, DeviceResult::kDone);
    EXPECT_EQ(summary.devices[1].result, DeviceResult::kCancelled);
    EXPECT_EQ(summary.devices[1].reason,
              "stopped while waiting for the final state; all 24576 bytes were sent, the device "
              "may still be upgrading");
    for (size_t i = 2; i < 6; ++i) {
        EXPECT_EQ(summary.devices[i].result, DeviceResult::kNotStarted);
        EXPECT_EQ(summary.devices[i].reason, "the rollout was stopped before its turn");
        EXPECT_EQ(CountRequests(bed_->simulator(), bed_->Rx(i), 269), 0);
    }
    // The file has to tell the same story as the summary, including the devices that were
    // cancelled or never started, since a resumed run decides from it where to go.
    const auto state = ReadRolloutState(options.statePath, nullptr);
    ASSERT_TRUE(state.has_value());
    ASSERT_EQ(state->devices.size(), 6u);
    EXPECT_EQ(state->devices[0].result, DeviceResult::kDone);
    EXPECT_EQ(state->devices[1].result, DeviceResult::kCancelled);
    EXPECT_EQ(state->devices[2].result, DeviceResult::kNotStarted);
}

// After success the device is asked for its version until it answers; one that does not
// answer again within the bound has failed, and is not uploaded to again.
TEST_F(RolloutTest, WaitsForTheDeviceToAnswerAgainAfterItsUpgrade) {
    for (const bool comesBack : {true, false}) {
        SCOPED_TRACE(comesBack);
        Open(0, 1);
        const Ipv4 rx = bed_->Rx();
        sim::Simulator& simulator = bed_->simulator();
        // From the upload on, version reads get a reply too short to hold a version.
        RolloutCallbacks callbacks;
        // The attempt callback comes after the old version was read and before the upload. Setting
        // the override here spares that first read and breaks only the ones that follow the
        // upload.
        callbacks.onAttempt = [&](size_t, int) { simulator.SetReplyOverride(rx, 269, {}); };
        std::atomic<bool> done{false};
        // In the pass where the device stays away the loop condition is false at once and the
        // thread just ends. In the other, the done flag ends the loop should the rollout finish
        // before three reads were made, so the join below cannot wait forever.
        std::thread heal([&] {
            // Back once it has been asked twice after the upload (three reads in all).
            while (comesBack && !done.load() && CountRequests(simulator, rx, 269) < 3) {
                std::this_thread::sleep_for(1ms);
            }
            if (comesBack) {
                simulator.ClearReplyOverrides();
            }
        });
        RolloutOptions options = Options(1);
        options.returnLimit = 10'000ms;
        // One retry is allowed on purpose. The checks for one attempt and one started upload then
        // show that a device which took the firmware but stays silent is not uploaded to again,
        // although a retry was left.
        options.retries = 1;
        Rollout rollout(bed_->link(), {rx}, RxFirmware(), options, callbacks);
        const RolloutSummary summary = Run(rollout);
        done = true;
        heal.join();
        const DeviceReport& report = summary.devices[0];
        EXPECT_EQ(report.attempts, 1);
        EXPECT_EQ(UploadsStarted(simulator, rx), 1);
        if (comesBack) {
            EXPECT_EQ(report.result, DeviceResult::kDone) << report.reason;
            EXPECT_EQ(report.newVersion, kNewVersion);
            // One read comes before the upload, at least two get the short reply, and one more
            // brings the new version: 1 + 2 + 1 = 4. There may be more, because the healing thread
            // only looks about once a millisecond.
            EXPECT_GE(CountRequests(simulator, rx, 269), 4);
        } else {
            EXPECT_EQ(report.result, DeviceResult::kFailed);
            EXPECT_EQ(report.reason,
                      "the device reported success but did not answer again within 10 s "
                      "(reply too short)");
            EXPECT_FALSE(report.newVersion.has_value());
        }
    }
}

// The state file holds each device as soon as it ended; a resumed run skips the devices
// done, goes again to the others, and keeps what it was not asked about.
TEST_F(RolloutTest, AResumedRunSkipsTheDevicesDone) {
    Open(0, 4);
    ASSERT_TRUE(bed_->simulator().SetFault(bed_->Rx(2), "reject-piece=1:243"));
    RolloutOptions options = Options(2);
    options.statePath = Path("state.json");
    std::mutex seenMutex;
    std::vector<std::string> problems;
    RolloutCallbacks callbacks;
    // Reading the file inside the callback proves that a device's result is on disk before its end
    // is announced. With two devices at a time the callbacks can come from different threads, so
    // the shared list is locked and judged only after the run.
    callbacks.onEnded = [&](size_t index, const DeviceReport& report) {
        std::string problem;
        const auto state = ReadRolloutState(options.statePath, &problem);
        std::lock_guard lock(seenMutex);
        if (!state || state->devices.at(index).result != report.result) {
            problems.push_back("device " + std::to_string(index) + " missing: " + problem);
        }
    };
    // The first run leaves out the last receiver; the state of another run names it done.
    Rollout first(bed_->link(), Receivers(3), RxFirmware(), options, callbacks);
    // Preparing is a step of its own that can fail before any device is touched. It is not a must
    // for the caller: other tests with a state file go straight to Run and still find the file
    // written.
    ASSERT_TRUE(first.Prepare(nullptr));
    const RolloutSummary before = Run(first);
    // The message is evaluated only when the expectation fails, that is when the list is not
    // empty, so front() is never called on an empty vector.
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(before.Count(DeviceResult::kDone), 2u);

    auto state = ReadRolloutState(options.statePath, nullptr);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(ResumeProblem(*state, RxFirmware()), "");
    // This device is in the state but in neither rollout's list. The second run must carry its
    // entry over unchanged, behind its own four devices: 4 + 1 = 5 entries, the extra one at index
    // 4.
    DeviceReport elsewhere;
    elsewhere.address = {127, 0, 0, 200};
    elsewhere.result = DeviceResult::kDone;
    state->devices.push_back(elsewhere);

    // Without its fault receiver 2 can now succeed. Clearing the log as well makes the upload
    // counts below cover the second run alone; otherwise the pieces of the first run would count
    // for receivers 0 and 1.
    bed_->simulator().ClearFaults();
    bed_->simulator().ClearLog();
    std::vector<Ipv4> all = Receivers(4);
    Rollout second(bed_->link(), all, RxFirmware(), options);
    second.ResumeFrom(*state);
    const RolloutSummary after = Run(second);
    EXPECT_TRUE(after.AllDone());
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // Receivers 0 and 1 ended done in the first run. Receiver 2 failed there and receiver 3
        // was not part of it, so both get exactly one upload now.
        const bool doneBefore = i < 2;
        EXPECT_EQ(after.devices[i].earlier, doneBefore);
        EXPECT_EQ(UploadsStarted(bed_->simulator(), bed_->Rx(i)), doneBefore ? 0 : 1);
    }
    EXPECT_EQ(after.devices[0].newVersion, kNewVersion);  // carried over from the first run
    const auto kept = ReadRolloutState(options.statePath, nullptr);
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(kept->devices.size(), 5u);
    EXPECT_EQ(kept->devices[4].address, elsewhere.address);
}

TEST_F(RolloutTest, AStateFileIsResumedOnlyWhenItIsOneOfTheSameFirmware) {
    const std::string path = Path("state.json");
    struct Case {
        std::string text;
        const char* problem;  // empty: readable
    };
    // The digest is computed from the same firmware the test later resumes with, so the
    // well-formed file matches it. Size, kind and type are written out by hand and have to agree
    // with RxFirmware as well.
    const std::string firmware = R"("firmware": {"file": "rx.pkg", "size": 24576, "digest": ")" +
                                 FirmwareDigest(RxFirmware()) +
                                 R"(", "kind": "rx", "firmwareType": 0})";
    const std::string device =
        R"({"address": "127.0.0.2", "oldVersion": "a", "newVersion": null, "result": "done",)"
        R"( "reason": "", "attempts": 1, "seconds": 1.5})";
    const std::string good = R"({"format": "kora-rollout-state", "version": 1, )" + firmware +
                             R"(, "devices": [)" + device + "]}";
    // The cases get further into the file one by one: broken JSON, a foreign format, a wrong
    // version, no firmware, an address out of range, an address of the wrong type. The problem
    // text is searched for as a part of the message, so its full wording is free. The readable
    // file has to stay last, because the checks after the loop read what the loop left on disk.
    const Case cases[] = {
        {"", "it is not valid JSON"},
        {"{\"format\": \"kora-rollout-state\"", "it is not valid JSON"},
        {R"({"format": "kora-site", "version": 1})", "its format is not"},
        {R"({"format": "kora-rollout-state", "version": 2})", "its version is not 1"},
        {R"({"format": "kora-rollout-state", "version": 1, "devices": []})", "firmware"},
        {R"({"format": "kora-rollout-state", "version": 1, )" + firmware +
             R"(, "devices": [{"address": "127.0.0.300"}]})",
         "not a dotted IPv4 address"},
        {R"({"format": "kora-rollout-state", "version": 1, )" + firmware +
             R"(, "devices": [{"address": 7}]})",
         "is not a rollout state file"},
        {good, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string problem;
        ASSERT_TRUE(WriteWholeFile(path, c.text, &problem)) << problem;
        const auto state = ReadRolloutState(path, &problem);
        if (std::string(c.problem).empty()) {
            ASSERT_TRUE(state.has_value()) << problem;
            EXPECT_EQ(state->devices.size(), 1u);
            EXPECT_EQ(state->devices[0].oldVersion, "a");
            EXPECT_FALSE(state->devices[0].newVersion.has_value());
        } else {
            EXPECT_FALSE(state.has_value());
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        }
    }
    const auto state = ReadRolloutState(path, nullptr);
    ASSERT_TRUE(state.has_value());
    RolloutFirmware other = RxFirmware();
    // Flipping one bit at byte 100 changes neither the size nor the version in the head, so only
    // the digest can tell this image apart. The transmitter firmware below has the unchanged bytes
    // and differs in kind and type instead.
    other.image[100] ^= 1;
    RolloutFirmware transmitter = RxFirmware();
    transmitter.transmitter = true;
    transmitter.firmwareType = kTxFirmware;
    EXPECT_EQ(ResumeProblem(*state, RxFirmware()), "");
    EXPECT_NE(ResumeProblem(*state, other), "");
    EXPECT_NE(ResumeProblem(*state, transmitter), "");
    // A file that does not exist gives an empty result, as an unreadable one does, and the caller
    // may pass null when it does not want the reason.
    EXPECT_FALSE(ReadRolloutState(Path("missing.json"), nullptr).has_value());
}

TEST_F(RolloutTest, TheReportListsEveryDeviceWithItsOutcome) {
    Open(0, 2);
    ASSERT_TRUE(bed_->simulator().SetFault(bed_->Rx(1), "reject-piece=2:242"));
    Rollout rollout(bed_->link(), Receivers(2), RxFirmware(), Options(2));
    const RolloutSummary summary = Run(rollout);
    // The report is parsed and not compared as text, so key order and spacing are free. Malformed
    // JSON makes parse throw, which fails the test.
    const auto report = nlohmann::json::parse(RolloutReportJson(summary, rollout.firmware()));
    EXPECT_EQ(report["format"], "kora-rollout-report");
    EXPECT_EQ(report["firmware"]["size"], 3 * kPiece);
    EXPECT_EQ(report["counts"]["done"], 1);
    EXPECT_EQ(report["counts"]["failed"], 1);
    ASSERT_EQ(report["devices"].size(), 2u);
    const auto& done = report["devices"][0];
    EXPECT_EQ(done["address"], "127.0.0.2");
    EXPECT_EQ(done["oldVersion"], "RX-FW 2.4.1 (2024-05-14)");
    EXPECT_EQ(done["newVersion"], kNewVersion);
    EXPECT_EQ(done["result"], "done");
    EXPECT_EQ(done["attempts"], 1);
    EXPECT_GT(done["seconds"].get<double>(), 0.5);
    const auto& failed = report["devices"][1];
    EXPECT_EQ(failed["result"], "failed");
    EXPECT_EQ(failed["reason"], "Wrong Upload Position!");
    // A device that failed has no version read back after an upgrade. The report says so with a
    // null, not with an empty string or with the old version.
    EXPECT_TRUE(failed["newVersion"].is_null());
}

// "done" needs the version read back after the restart to differ from the one before: an
// image that leaves the version as it was ends "unverified" (not done, so a resumed run goes
// to it again), unless the same version is accepted on purpose.
TEST_F(RolloutTest, AnUnchangedVersionIsUnverifiedUnlessAccepted) {
    constexpr const char* kRunning = "RX-FW 2.4.1 (2024-05-14)";
    for (const bool accept : {false, true}) {
        SCOPED_TRACE(accept);
        Open(0, 1);
        RolloutFirmware firmware = RxFirmware();
        // The image names the version the receiver already runs, so the upload succeeds but
        // nothing visible changes. This is the one situation in which the device's success and the
        // version read back disagree.
        firmware.image = Image(3 * kPiece, kRunning);
        RolloutOptions options = Options(1);
        options.acceptSameVersion = accept;
        // Each pass gets its own file name because both share the test's directory; the second
        // pass would otherwise start with the state of the first in place.
        options.statePath = Path(accept ? "accepted.json" : "state.json");
        Rollout rollout(bed_->link(), {bed_->Rx()}, firmware, options);
        const RolloutSummary summary = Run(rollout);
        const DeviceReport& report = summary.devices.at(0);
        EXPECT_EQ(report.oldVersion, kRunning);
        EXPECT_EQ(report.newVersion, kRunning);
        EXPECT_EQ(summary.AllDone(), accept);
        const auto state = ReadRolloutState(options.statePath, nullptr);
        ASSERT_TRUE(state.has_value());
        if (accept) {
            EXPECT_EQ(report.result, DeviceResult::kDone) << report.reason;
            // The accepted pass ends here. What follows holds only for the unverified result: its
            // reason, its entry in the report and the state file, and the second upload after a
            // resume.
            continue;
        }
        EXPECT_EQ(report.result, DeviceResult::kUnverified);
        EXPECT_EQ(report.reason,
                  "Firmware Upgrade Is Success!, but the version read back after the restart is "
                  "the one before");
        const auto json = nlohmann::json::parse(RolloutReportJson(summary, firmware));
        EXPECT_EQ(json["devices"][0]["result"], "unverified");
        EXPECT_EQ(json["counts"]["unverified"], 1);
        EXPECT_EQ(state->devices.at(0).result, DeviceResult::kUnverified);

        Rollout again(bed_->link(), {bed_->Rx()}, firmware, options);
        again.ResumeFrom(*state);
        // The first upload is dropped from the log, so the count of 1 below belongs to the resumed
        // run. It shows that an unverified device is gone to again and not skipped as done
        // earlier.
        bed_->simulator().ClearLog();
        const RolloutSummary resumed = Run(again);
        EXPECT_FALSE(resumed.devices.at(0).earlier);
        EXPECT_EQ(UploadsStarted(bed_->simulator(), bed_->Rx()), 1);
    }
}

// The state file names each unit by the MAC address read before its upload. A resumed run
// skips a device done earlier only when that unit still answers at its address: a unit put
// in its place since is upgraded, and says why.
TEST_F(RolloutTest, AResumedRunGoesToAUnitSwappedInSinceAndSkipsTheSameOne) {
    Open(0, 2);
    RolloutOptions options = Options(2);
    options.statePath = Path("state.json");
    Rollout first(bed_->link(), Receivers(2), RxFirmware(), options);
    EXPECT_TRUE(Run(first).AllDone());
    const auto state = ReadRolloutState(options.statePath, nullptr);
    ASSERT_TRUE(state.has_value());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(state->devices.at(i).mac, bed_->simulator().Device(bed_->Rx(i))->mac);
    }

    const MacAddress spare = {0x02, 0x00, 0x5E, 0x00, 0x00, 0x09};
    // The swap is played by changing the simulated device in place: same address, other MAC. Its
    // version is set back too, because after the first run it is the new one, and an upgrade from
    // the new version to itself would not show as a change.
    ASSERT_TRUE(bed_->simulator().WithDevice(bed_->Rx(0), [&](sim::DeviceState& d) {
        d.mac = spare;
        d.firmwareVersion = "RX-FW 2.4.1 (2024-05-14)";
    }));
    bed_->simulator().ClearLog();
    Rollout second(bed_->link(), Receivers(2), RxFirmware(), options);
    second.ResumeFrom(*state);
    const RolloutSummary after = Run(second);
    EXPECT_TRUE(after.AllDone());
    const DeviceReport& swapped = after.devices.at(0);
    EXPECT_FALSE(swapped.earlier);
    EXPECT_EQ(swapped.mac, spare);
    EXPECT_EQ(swapped.newVersion, kNewVersion);
    // The reason joins the cause of the second upload with the device's own success text. The MAC
    // expected is the one from the state file; the one found is the spare's, printed as twelve hex
    // digits without separators.
    EXPECT_EQ(swapped.reason,
              "done in an earlier run for another unit (another unit answers at 127.0.0.2: MAC "
              "02005E000009, expected " +
                  FormatMac(*state->devices.at(0).mac) + "); Firmware Upgrade Is Success!");
    EXPECT_TRUE(after.devices.at(1).earlier);
    EXPECT_EQ(UploadsStarted(bed_->simulator(), bed_->Rx(0)), 1);
    EXPECT_EQ(UploadsStarted(bed_->simulator(), bed_->Rx(1)), 0);
    const auto kept = ReadRolloutState(options.statePath, nullptr);
    ASSERT_TRUE(kept.has_value());
    // The entry now names the unit that was upgraded last, so a further resume would compare with
    // the spare and not with the unit taken out.
    EXPECT_EQ(kept->devices.at(0).mac, spare);
}

// With the unit meant known (the Devices page's inventory), another unit at its address
// gets nothing.
TEST_F(RolloutTest, NothingIsSentWhenAnotherUnitAnswersAtTheAddress) {
    Open(0, 2);
    RolloutOptions options = Options(2);
    const MacAddress meant = {0x02, 0x00, 0x5E, 0x00, 0x00, 0x01};
    // Entries go by position, like the device list. The first names a MAC the simulated receiver
    // does not have, so that device must fail before its first piece; the second is unset, which
    // means that no particular unit is expected and the upgrade goes ahead.
    options.macs = {meant, std::nullopt};
    Rollout rollout(bed_->link(), Receivers(2), RxFirmware(), options);
    const RolloutSummary summary = Run(rollout);
    const DeviceReport& refused = summary.devices.at(0);
    EXPECT_EQ(refused.result, DeviceResult::kFailed);
    EXPECT_EQ(refused.reason, "another unit answers at 127.0.0.2: MAC " +
                                  FormatMac(bed_->simulator().Device(bed_->Rx(0))->mac) +
                                  ", expected 02005E000001");
    EXPECT_EQ(UploadsStarted(bed_->simulator(), bed_->Rx(0)), 0);
    EXPECT_EQ(summary.devices.at(1).result, DeviceResult::kDone);
}

}  // namespace
}  // namespace kora::fleet

namespace kora::fleet {
namespace {

// Per device, the log positions of its upload and restart: from its first piece (command 37)
// to its last request (the version read once it answered again).
struct Span {
    // Positions count in the log shared by all devices, which is what makes spans of different
    // devices comparable. Both stay 0 for a device that got no piece, and UploadSpans reports that
    // as a failure.
    size_t first = 0;
    size_t last = 0;
};

// Span d belongs to devices[d]. The whole log is searched, so it should hold a single run; the
// callers open a fresh bed for each rollout. Devices that are meant to stay untouched must not be
// passed, since a missing first piece fails the test.
std::vector<Span> UploadSpans(const sim::Simulator& simulator, const std::vector<Ipv4>& devices) {
    const std::vector<sim::LogEntry> log = simulator.Log();
    std::vector<Span> spans(devices.size());
    for (size_t d = 0; d < devices.size(); ++d) {
        bool started = false;
        for (size_t i = 0; i < log.size(); ++i) {
            if (log[i].proto != "tcp" || log[i].device != devices[d]) {
                continue;
            }
            // Requests before the first piece, such as the first version read, are left out, as
            // they do not interrupt the device. After it every request moves the end on: entries 4
            // (a version read), 9 (first piece), 12 and 30 of one device give the span 9 to 30.
            if (!started && log[i].code == 37) {
                started = true;
                spans[d].first = i;
            }
            if (started) {
                spans[d].last = i;
            }
        }
        EXPECT_TRUE(started) << "device " << d << " got no piece";
    }
    return spans;
}

bool Overlap(const Span& a, const Span& b) {
    // Spans 9 to 30 and 20 to 40 overlap, as 9 < 40 and 20 < 30. Spans 9 to 30 and 31 to 50 do
    // not, as 31 < 30 is false. A log entry belongs to one device, so ends of two devices' spans
    // never fall on the same position.
    return a.first < b.last && b.first < a.last;
}

// With at most one device of a group at a time, no two uploads of one group overlap, while
// groups run side by side; a device whose group is not known is a group of its own.
TEST_F(RolloutTest, AtMostTheGivenNumberOfAGroupUpgradeAtOnce) {
    Open(0, 8);
    const std::vector<std::optional<uint16_t>> groups = {1,           1, 1, 2, 2, 2, std::nullopt,
                                                         std::nullopt};
    // Four places match the four groups there are: group 1, group 2 and the two devices without a
    // group. With one device per group all four can be busy at once, so uploads that do not
    // overlap are held back by the group limit and not by a lack of places.
    RolloutOptions options = Options(4);
    options.maxPerGroup = 1;
    options.groups = groups;
    const std::vector<Ipv4> devices = Receivers(8);
    Rollout rollout(bed_->link(), devices, RxFirmware(), options);
    const RolloutSummary summary = Run(rollout);
    EXPECT_TRUE(summary.AllDone());
    const std::vector<Span> spans = UploadSpans(bed_->simulator(), devices);
    bool groupsSideBySide = false;
    bool unknownSideBySide = false;
    for (size_t a = 0; a < devices.size(); ++a) {
        for (size_t b = a + 1; b < devices.size(); ++b) {
            SCOPED_TRACE(std::to_string(a) + " and " + std::to_string(b));
            // Two unset optionals compare equal, so the first test is needed to keep devices 6 and
            // 7 from passing as one group. A pair with just one known group falls through all
            // branches and is not judged.
            const bool sameGroup = groups[a] && groups[a] == groups[b];
            if (sameGroup) {
                EXPECT_FALSE(Overlap(spans[a], spans[b]));
            } else if (groups[a] && groups[b]) {
                groupsSideBySide |= Overlap(spans[a], spans[b]);
            } else if (!groups[a] && !groups[b]) {
                unknownSideBySide |= Overlap(spans[a], spans[b]);
            }
        }
    }
    EXPECT_TRUE(groupsSideBySide);
    EXPECT_TRUE(unknownSideBySide);
    // Each device's wave: one after the latest wave ended when it started, as the report has it.
    const int waves[8] = {1, 2, 3, 1, 2, 3, 1, 1};
    const auto report = nlohmann::json::parse(RolloutReportJson(summary, RxFirmware()));
    for (size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(summary.devices[i].wave, waves[i]) << i;
        EXPECT_EQ(report["devices"][i]["wave"], waves[i]) << i;
    }
}

// A rollout of both kinds, each device of a group with its transmitter: receivers first
// (every receiver of a group ends before its transmitter's first piece), transmitters first
// (the reverse), or as given, where a transmitter still waits for the receivers of its group
// that are upgrading when its turn comes.
TEST_F(RolloutTest, BothKindsGoInTheOrderAskedAndATransmitterWaitsForItsReceivers) {
    struct Case {
        const char* name;
        RolloutOrder order;
        std::vector<int> given;  // below 0: transmitter -1-n; else receiver n
    };
    // In the first two cases the list is given in the reverse of the order asked for, so a rollout
    // that ignored the option would fail. In the third, the second transmitter stands between the
    // two receivers of its group, one started before it and one after.
    const Case cases[] = {
        {"receivers first", RolloutOrder::kReceiversFirst, {-1, -2, 0, 1, 2, 3}},
        {"transmitters first", RolloutOrder::kTransmittersFirst, {0, 1, 2, 3, -1, -2}},
        {"as given", RolloutOrder::kAsGiven, {0, 1, -1, 2, -2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(2, 4);
        std::vector<Ipv4> devices;
        std::vector<size_t> firmwareOf;
        // Six places for six devices: all could start together, so whatever waiting the spans show
        // comes from the order and the groups.
        RolloutOptions options = Options(6);
        for (const int d : c.given) {
            const bool transmitter = d < 0;
            // Transmitters are coded as negative numbers because 0 is already a receiver: -1 gives
            // 0 and -2 gives 1. The group line below then puts transmitter 0 with receivers 0 and
            // 1 (0 / 2 + 1 and 1 / 2 + 1 are both 1) and transmitter 1 with receivers 2 and 3 in
            // group 2.
            const int n = transmitter ? -1 - d : d;
            devices.push_back(transmitter ? bed_->Tx(static_cast<size_t>(n))
                                          : bed_->Rx(static_cast<size_t>(n)));
            // This is the position in the firmware list passed to the rollout, transmitter
            // firmware first, and has one entry per device in the same order. The checks below use
            // it to tell the two kinds apart.
            firmwareOf.push_back(transmitter ? 0 : 1);
            // Transmitter 0 and receivers 0 and 1 are one room, the others another.
            options.groups.push_back(static_cast<uint16_t>(transmitter ? n + 1 : n / 2 + 1));
        }
        options.order = c.order;
        RolloutFirmware tx = RxFirmware();
        tx.transmitter = true;
        tx.firmwareType = kTxFirmware;
        Rollout rollout(bed_->link(), devices, {tx, RxFirmware()}, firmwareOf, options);
        const RolloutSummary summary = Run(rollout);
        EXPECT_TRUE(summary.AllDone());
        const std::vector<Span> spans = UploadSpans(bed_->simulator(), devices);
        for (size_t t = 0; t < devices.size(); ++t) {
            for (size_t r = 0; r < devices.size(); ++r) {
                if (firmwareOf[t] != 0 || firmwareOf[r] != 1) {
                    continue;
                }
                SCOPED_TRACE(std::to_string(t) + " and " + std::to_string(r));
                const bool sameGroup = options.groups[t] == options.groups[r];
                // This is checked for every pair, also across groups: the last request to any
                // receiver comes before the first piece to any transmitter. The branch below asks
                // the same the other way round.
                if (c.order == RolloutOrder::kReceiversFirst) {
                    EXPECT_LT(spans[r].last, spans[t].first);
                } else if (c.order == RolloutOrder::kTransmittersFirst) {
                    EXPECT_LT(spans[t].last, spans[r].first);
                } else if (sameGroup) {
                    // A transmitter must not begin inside the span of a receiver of its group, as
                    // that would cut into a running upgrade. Beginning before the receiver's first
                    // piece is allowed, as for the receiver given last. Pairs of different groups
                    // are not judged here.
                    EXPECT_FALSE(spans[r].first < spans[t].first && spans[t].first < spans[r].last);
                }
            }
        }
    }
}

// A canary per group: the first device of every group goes first, and the others of its
// group start only once it succeeded; a failure there leaves the rest of that group alone.
TEST_F(RolloutTest, ACanaryPerGroupFailureStopsOnlyItsGroup) {
    struct Case {
        size_t failing;
        bool groupStops;
    };
    // With one canary per group the canaries are devices 0 and 3, the first of each group. Device
    // 0 failing leaves devices 1 and 2 alone; device 1 is an ordinary member, so its failure holds
    // up nobody.
    for (const Case c : {Case{0, true}, Case{1, false}}) {
        SCOPED_TRACE(c.failing);
        Open(0, 6);
        ASSERT_TRUE(bed_->simulator().SetFault(bed_->Rx(c.failing), "reject-piece=2:242"));
        RolloutOptions options = Options(4);
        options.groups = {1, 1, 1, 2, 2, 2};
        options.canaryPerGroup = 1;
        const std::vector<Ipv4> devices = Receivers(6);
        Rollout rollout(bed_->link(), devices, RxFirmware(), options);
        const RolloutSummary summary = Run(rollout);
        // A failed canary of one group is not a failure of the rollout's own canary group, which
        // would stop everything. It is listed by group number instead, and that list is empty when
        // an ordinary member fails.
        EXPECT_FALSE(summary.canaryFailed);
        EXPECT_EQ(summary.groupsFailed,
                  c.groupStops ? std::vector<int64_t>{1} : std::vector<int64_t>{});
        for (size_t i = 0; i < 6; ++i) {
            SCOPED_TRACE(i);
            const bool untouched = c.groupStops && (i == 1 || i == 2);
            const DeviceResult expected = i == c.failing ? DeviceResult::kFailed
                                          : untouched    ? DeviceResult::kNotStarted
                                                         : DeviceResult::kDone;
            EXPECT_EQ(summary.devices[i].result, expected);
            if (untouched) {
                EXPECT_EQ(summary.devices[i].reason, "the canary of its group failed");
                EXPECT_EQ(CountRequests(bed_->simulator(), bed_->Rx(i), 269), 0);
            }
        }
        // Group 2's others start after its canary, receiver 3, has answered again.
        const std::vector<Span> spans =
            UploadSpans(bed_->simulator(), {devices[3], devices[4], devices[5]});
        // Only group 2 is measured, because all its devices are upgraded in both cases. In the
        // first case devices 1 and 2 get no piece, and UploadSpans would fail the test for them.
        EXPECT_LT(spans[0].last, spans[1].first);
        EXPECT_LT(spans[0].last, spans[2].first);
    }
}

TEST(RolloutWindowTest, ParsesAndWrapsPastMidnight) {
    using std::chrono::hours;
    using std::chrono::minutes;
    // Times of day are milliseconds since midnight: 23:30 is 23 * 3600 + 30 * 60 = 84600 seconds,
    // or 84600000.
    const auto at = [](int h, int m) { return Clock::Millis(hours(h) + minutes(m)); };
    struct Case {
        const char* text;
        Clock::Millis time;
        bool inside;
    };
    // The start belongs to the window and the end does not: 22:00 is inside and 02:00 is outside.
    // A start later than the end wraps past midnight, so 22:00-02:00 holds both 23:30 and 01:59
    // but not noon.
    const Case cases[] = {
        {"22:00-02:00", at(23, 30), true},  {"22:00-02:00", at(1, 59), true},
        {"22:00-02:00", at(2, 0), false},   {"22:00-02:00", at(12, 0), false},
        {"22:00-02:00", at(22, 0), true},   {"09:00-17:30", at(17, 29), true},
        {"09:00-17:30", at(17, 30), false}, {"09:00-17:30", at(8, 59), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto window = ParseRolloutWindow(c.text);
        ASSERT_TRUE(window.has_value());
        EXPECT_EQ(RolloutWindowText(*window), c.text);
        EXPECT_EQ(window->Contains(c.time), c.inside) << c.time.count();
    }
    // Both hours need two digits, hours stop at 23 and minutes at 59, and nothing may follow the
    // second time. Equal start and end are refused too, so there is no window that could be read
    // as either empty or a full day.
    for (const char* bad : {"24:00-01:00", "9:00-10:00", "10:00-10:00", "10:00-10:60",
                            "10:00 11:00", "10:00-11:00x", ""}) {
        EXPECT_FALSE(ParseRolloutWindow(bad).has_value()) << bad;
    }
}

// The window closes while the rollout runs: the devices running finish, no other starts, and
// the state file holds them as not started; resumed in the next window, it finishes them.
TEST_F(RolloutTest, AClosingWindowLeavesTheRestNotStartedAndAResumeFinishesThem) {
    Open(0, 6);
    const Clock& clock = bed_->link().clock();
    const Clock::Millis origin = clock.Now();
    // Two devices at a time, each over 1 s (its upgrading state alone): the window closes
    // half a second in, while the first two run.
    const Clock::Millis closes = std::chrono::hours(23);
    RolloutOptions options = Options(2);
    options.window = ParseRolloutWindow("22:00-23:00");
    options.statePath = Path("state.json");
    // The time of day is driven by the link's clock, so it moves at the same pace as the simulated
    // upgrades. It starts at 22:59:59.5; when the first two devices are through, more than a
    // second later, it is past 23:00 and the next start is refused.
    options.timeOfDay = [&] { return closes - 500ms + (clock.Now() - origin); };
    std::mutex startsMutex;
    std::vector<Clock::Millis> starts;
    RolloutCallbacks callbacks;
    // The callback asks the test's own options by reference. After the time function is replaced
    // for the second run, the same callback records starts in the new time without being rebuilt.
    callbacks.onAttempt = [&](size_t, int) {
        std::lock_guard lock(startsMutex);
        starts.push_back(options.timeOfDay());
    };
    Rollout first(bed_->link(), Receivers(6), RxFirmware(), options, callbacks);
    ASSERT_TRUE(first.Prepare(nullptr));
    const RolloutSummary before = Run(first);
    EXPECT_TRUE(before.windowClosed);
    // Two places and a window that closes during the first pair make exactly two devices done and
    // 6 - 2 = 4 not started. The running ones are allowed to finish after closing time.
    EXPECT_EQ(before.Count(DeviceResult::kDone), 2u);
    EXPECT_EQ(before.Count(DeviceResult::kNotStarted), 4u);
    for (const Clock::Millis start : starts) {
        EXPECT_LT(start, closes);
    }
    const auto state = ReadRolloutState(options.statePath, nullptr);
    ASSERT_TRUE(state.has_value());
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(state->devices[i].result, before.devices[i].result);
        if (before.devices[i].result == DeviceResult::kNotStarted) {
            EXPECT_EQ(before.devices[i].reason, "the window 22:00-23:00 closed before its turn");
            EXPECT_EQ(UploadsStarted(bed_->simulator(), bed_->Rx(i)), 0);
        }
    }

    // The next evening, just before the window opens: it waits, then finishes the rest.
    bed_->simulator().ClearLog();
    const Clock::Millis resumedAt = clock.Now();
    // The second run begins at 21:59:50, ten seconds of the bed's clock before the window opens.
    // The starts checked below must all be at 22:00 or later, so the rollout has to wait and not
    // give up or start early.
    options.timeOfDay = [&] { return std::chrono::hours(22) - 10s + (clock.Now() - resumedAt); };
    // No lock is needed here: the first run has returned and the second has not begun, so no
    // callback can be adding to the list.
    starts.clear();
    Rollout second(bed_->link(), Receivers(6), RxFirmware(), options, callbacks);
    second.ResumeFrom(*state);
    const RolloutSummary after = Run(second);
    EXPECT_TRUE(after.AllDone());
    EXPECT_FALSE(after.windowClosed);
    for (const Clock::Millis start : starts) {
        EXPECT_GE(start, std::chrono::hours(22));
    }
    for (size_t i = 0; i < 6; ++i) {
        const bool doneBefore = before.devices[i].result == DeviceResult::kDone;
        EXPECT_EQ(UploadsStarted(bed_->simulator(), bed_->Rx(i)), doneBefore ? 0 : 1) << i;
    }
}

// The waves a dry run prints: per device its wave (from 1) and why it waited.
TEST(RolloutGroupWavesTest, PlansGroupsKindsAndCanariesPerGroup) {
    struct Case {
        const char* name;
        int parallel;
        int maxPerGroup;
        size_t canaryPerGroup;
        RolloutOrder order;
        std::vector<bool> transmitters;
        std::vector<int> waves;
        std::vector<std::string> waits;
    };
    const std::string full = "waits for its group (group 1: 1 at once)";
    // The groups are always 1, 1, 2, 2. A limit of one per group, or a canary per group, sends
    // devices 0 and 2 first and 1 and 3 after them. In the last case device 1, a transmitter,
    // waits for receiver 0 given before it, while transmitter 2 comes before its receiver 3 and so
    // starts in wave 1 with it. An empty wait text means the device did not have to wait.
    const Case cases[] = {
        {"one of a group at a time",
         4,
         1,
         0,
         RolloutOrder::kAsGiven,
         {},
         {1, 2, 1, 2},
         {"", full, "", "waits for its group (group 2: 1 at once)"}},
        {"a canary per group",
         8,
         0,
         1,
         RolloutOrder::kAsGiven,
         {},
         {1, 2, 1, 2},
         {"", "waits for the canary of group 1", "", "waits for the canary of group 2"}},
        {"receivers first",
         8,
         0,
         0,
         RolloutOrder::kReceiversFirst,
         {true, false, true, false},
         {2, 1, 2, 1},
         {"waits for the receivers", "", "waits for the receivers", ""}},
        {"a transmitter after its receivers as given",
         8,
         0,
         0,
         RolloutOrder::kAsGiven,
         {false, true, true, false},
         {1, 2, 1, 1},
         {"", "waits for the receivers of group 1", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RolloutOptions options;
        options.parallel = c.parallel;
        options.maxPerGroup = c.maxPerGroup;
        options.canaryPerGroup = c.canaryPerGroup;
        options.order = c.order;
        options.groups = {1, 1, 2, 2};
        // The plan is worked out from the options alone, without a bed or a link. An empty list of
        // transmitters, as in the first two cases, goes with orders that do not look at the kind.
        const auto waves = RolloutGroupWaves(4, options, {}, c.transmitters);
        std::vector<int> waveOf(4, 0);
        std::vector<std::string> waitOf(4);
        // The waves come as lists of device numbers, with the reasons in a second list at the same
        // positions. They are turned round into one wave and one reason per device. Waves count
        // from 1, so a device missing from the plan keeps 0 and fails the comparison.
        for (size_t w = 0; w < waves.size(); ++w) {
            for (size_t k = 0; k < waves[w].devices.size(); ++k) {
                waveOf[waves[w].devices[k]] = static_cast<int>(w + 1);
                waitOf[waves[w].devices[k]] = waves[w].waits[k];
            }
        }
        EXPECT_EQ(waveOf, c.waves);
        EXPECT_EQ(waitOf, c.waits);
    }
}

}  // namespace
}  // namespace kora::fleet
