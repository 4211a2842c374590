// upgrade as a rollout: the fleet's rollout with progress on the terminal (one line per
// running device and an overall line, redrawn in place) or plain lines in a log, a result
// line per device as it ends, and a summary that says where every device was left.

#include "cli/RolloutCommand.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "config/SetupFormat.h"
#include "fleet/Rollout.h"
#include "upgrade/FirmwareType.h"
#include "upgrade/UploadState.h"

namespace kora::ctl {

namespace {

using fleet::DevicePhase;
using fleet::DeviceProgress;
using fleet::DeviceReport;
using fleet::DeviceResult;

constexpr auto kRefresh = std::chrono::milliseconds(200);
constexpr size_t kMostDeviceLines = 16;  // running devices drawn at once on a terminal
constexpr int kBarWidth = 20;

std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

double SecondsSince(const Clock& clock, Clock::Millis start) {
    return static_cast<double>((clock.Now() - start).count()) / 1000.0;
}

// Quotes keep an empty version, shown as '', apart from one that was never read.
std::string VersionText(const std::optional<std::string>& version) {
    return version ? "'" + Printable(*version) + "'" : "(not read)";
}

std::string AttemptsText(int attempts) {
    return std::to_string(attempts) + (attempts == 1 ? " attempt" : " attempts");
}

// "2 unverified, " when any is; a summary of runs without any keeps its shape.
std::string UnverifiedText(size_t count) {
    return count > 0 ? std::to_string(count) + " unverified, " : std::string();
}

// The line that says how a device ended.
std::string ResultLine(const DeviceReport& device) {
    std::string line = FormatIpv4(device.address) + ": " +
                       std::string(fleet::DeviceResultName(device.result)) + ": " +
                       Printable(device.reason);
    if (device.result == DeviceResult::kDone || device.result == DeviceResult::kUnverified) {
        line +=
            "; version " + VersionText(device.oldVersion) + " -> " + VersionText(device.newVersion);
    }
    return line + " (" + AttemptsText(device.attempts) + ", " + SecondsText(device.seconds) + ")";
}

// Shows a rollout as it runs. On a terminal a block at the bottom (one line per running
// device and an overall line) is redrawn in place, and result lines are written above it; in
// a log each step is one plain line. Callbacks come from the rollout's workers, ticks from the
// caller's thread: one lock keeps their output whole.
class RolloutDisplay {
public:
    RolloutDisplay(const std::vector<Ipv4>& ips, std::vector<int32_t> sizes, const Clock& clock)
        : ips_(ips),
          sizes_(std::move(sizes)),
          clock_(clock),
          tty_(isatty(STDOUT_FILENO) == 1),
          start_(clock.Now()),
          seen_(ips.size()) {}

    // The callbacks capture this, so the display must exist for as long as the rollout may call
    // them; RunRollout therefore builds it first.
    fleet::RolloutCallbacks Callbacks() {
        fleet::RolloutCallbacks callbacks;
        callbacks.onAttempt = [this](size_t index, int attempt) { Attempt(index, attempt); };
        callbacks.onEnded = [this](size_t, const DeviceReport& report) {
            Print(ResultLine(report));
        };
        return callbacks;
    }

    // A line that stays, above the block on a terminal.
    void Print(const std::string& line) {
        std::lock_guard lock(mutex_);
        if (!tty_) {
            std::cout << line << std::endl;
            return;
        }
        // Erase() must run before Block(): it reads and zeroes drawnLines_, which Block() sets
        // anew. C++17 evaluates a chain of << from left to right, and the line relies on that. The
        // block redrawn is the one of the last tick.
        std::cout << Erase() << line << '\n' << Block(lastBlock_) << std::flush;
    }

    // Takes a snapshot of every device, indexed like ips. A terminal gets a new block; a log gets
    // lines only for what changed since the last snapshot, which LogSteps works out from seen_.
    void Tick(const std::vector<DeviceProgress>& progress) {
        std::lock_guard lock(mutex_);
        if (tty_) {
            lastBlock_ = BlockLines(progress);
            std::cout << Erase() << Block(lastBlock_) << std::flush;
            return;
        }
        for (size_t i = 0; i < progress.size(); ++i) {
            LogSteps(i, progress[i]);
        }
    }

    // Removes the block: the summary follows in plain lines.
    void Finish() {
        std::lock_guard lock(mutex_);
        if (tty_) {
            std::cout << Erase() << std::flush;
        }
        lastBlock_.clear();
    }

private:
    // What a log has been told of one device.
    struct Seen {
        int attempt = 0;
        bool sent = false;
        int32_t state = UploadState::Uploading;
        bool returning = false;
    };

    // On a terminal the block shows it; a log gets a line.
    void Attempt(size_t index, int attempt) {
        if (tty_) {
            return;
        }
        const std::string ip = FormatIpv4(ips_[index]);
        Print(ip + ": sending " + std::to_string(sizes_[index]) + " bytes" +
              (attempt > 1 ? ", attempt " + std::to_string(attempt) : std::string()));
    }

    void LogSteps(size_t index, const DeviceProgress& p) {
        Seen& seen = seen_[index];
        const std::string ip = FormatIpv4(ips_[index]);
        const int32_t size_ = sizes_[index];
        if (p.attempt != seen.attempt) {
            seen = Seen{};
            seen.attempt = p.attempt;
        }
        if (p.phase == DevicePhase::kUpgrading && !seen.sent) {
            seen.sent = true;
            const double took = SecondsSince(clock_, p.attemptStart);
            std::cout << ip << ": " << size_ << " bytes sent in " << SecondsText(took) << " ("
                      << RateText(size_, took) << ")" << std::endl;
        }
        // State 0 is the upload's own until the device answers with another.
        if (p.phase == DevicePhase::kUpgrading && p.uploadState != seen.state &&
            !IsUploadEndState(p.uploadState)) {
            seen.state = p.uploadState;
            std::cout << ip << ": device state " << UploadStateName(p.uploadState) << std::endl;
        }
        if (p.phase == DevicePhase::kReturning && !seen.returning) {
            seen.returning = true;
            std::cout << ip << ": upgraded; waiting for it to answer again" << std::endl;
        }
    }

    std::string DeviceLine(size_t index, const DeviceProgress& p) const {
        const int32_t size_ = sizes_[index];
        std::string line = FormatIpv4(ips_[index]);
        line.resize(17, ' ');
        if (p.attempt > 1) {
            line += "attempt " + std::to_string(p.attempt) + "  ";
        }
        switch (p.phase) {
            case DevicePhase::kReadingVersion:
                return line + "reading its firmware version";
            case DevicePhase::kUploading: {
                const double part = size_ > 0 ? static_cast<double>(p.acceptedBytes) / size_ : 1;
                const int filled = static_cast<int>(part * kBarWidth);
                char bar[96];
                std::snprintf(bar, sizeof bar, "[%s%s] %3d%%  %d/%d bytes  ",
                              std::string(static_cast<size_t>(filled), '#').c_str(),
                              std::string(static_cast<size_t>(kBarWidth - filled), '.').c_str(),
                              static_cast<int>(part * 100), static_cast<int>(p.acceptedBytes),
                              static_cast<int>(size_));
                const double took = SecondsSince(clock_, p.attemptStart);
                return line + bar + RateText(p.acceptedBytes, took);
            }
            case DevicePhase::kUpgrading:
                return line + "all sent; " +
                       (p.uploadState == UploadState::Uploading
                            ? std::string("asking the device for its state")
                            : "device state " + UploadStateName(p.uploadState));
            case DevicePhase::kRetryPause:
                return line + "failed; trying again";
            case DevicePhase::kReturning:
                return line + "upgraded; waiting for it to answer again";
            case DevicePhase::kWaiting:
            case DevicePhase::kEnded:
                break;
        }
        return line;
    }

    std::vector<std::string> BlockLines(const std::vector<DeviceProgress>& progress) const {
        std::vector<std::string> lines;
        size_t running = 0;
        size_t waiting = 0;
        // Indexed by the numeric value of DeviceResult, so every result must be below 5; a new one
        // needs a larger array.
        size_t counts[5] = {};
        for (size_t i = 0; i < progress.size(); ++i) {
            const DeviceProgress& p = progress[i];
            if (p.phase == DevicePhase::kWaiting) {
                ++waiting;
            } else if (p.phase == DevicePhase::kEnded) {
                ++counts[static_cast<size_t>(p.result)];
            } else if (++running <= kMostDeviceLines) {
                lines.push_back("  " + DeviceLine(i, p));
            }
        }
        // running is counted past the limit too: with 20 devices running, 16 get a line and this
        // one says 4 more.
        if (running > kMostDeviceLines) {
            lines.push_back("  ... and " + std::to_string(running - kMostDeviceLines) +
                            " more running");
        }
        const auto count = [&counts](DeviceResult result) {
            return std::to_string(counts[static_cast<size_t>(result)]);
        };
        lines.push_back(
            "rollout: " + count(DeviceResult::kDone) + " of " + std::to_string(progress.size()) +
            " done, " + UnverifiedText(counts[static_cast<size_t>(DeviceResult::kUnverified)]) +
            count(DeviceResult::kFailed) + " failed, " + count(DeviceResult::kCancelled) +
            " cancelled, " + std::to_string(running) + " running, " + std::to_string(waiting) +
            " waiting  " + SecondsText(SecondsSince(clock_, start_)));
        return lines;
    }

    // Back to the first line of the block drawn last, everything from there on erased.
    std::string Erase() {
        // The cursor rests on the row below the block, because every drawn line ends in a newline.
        // After three lines the text is a carriage return, ESC[3A to go up three rows, then ESC[J
        // to clear to the end of the screen.
        std::string out = "\r";
        if (drawnLines_ > 0) {
            out += "\x1b[" + std::to_string(drawnLines_) + "A";
        }
        // Zeroed so that a second Erase without a new Block does not climb into lines meant to
        // stay.
        drawnLines_ = 0;
        return out + "\x1b[J";
    }

    // A line wider than the terminal would wrap and take two rows, and the next redraw would
    // go up one row too few: each line is cut to the width (the lines are ASCII).
    std::string Block(const std::vector<std::string>& lines) {
        winsize size{};
        // One column is left free: an 80-column terminal allows 79 characters. 79 is also used
        // when the size cannot be read or is useless, as with a column count of 0.
        const size_t width =
            ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1 : 79;
        std::string out;
        for (const std::string& line : lines) {
            out += line.substr(0, width) + '\n';
        }
        // Counts rows as well as lines, which holds only because each line was cut to fit; Erase
        // goes up by this number.
        drawnLines_ = lines.size();
        return out;
    }

    const std::vector<Ipv4>& ips_;
    const std::vector<int32_t> sizes_;  // per device, of its image
    const Clock& clock_;
    const bool tty_;
    const Clock::Millis start_;
    // Guards seen_, lastBlock_ and drawnLines_; the members above are fixed at construction.
    std::mutex mutex_;
    std::vector<Seen> seen_;
    std::vector<std::string> lastBlock_;
    size_t drawnLines_ = 0;
};

fleet::RolloutFirmware FirmwareFor(const UpgradeOptions& options, const std::string& kind,
                                   std::vector<uint8_t> image) {
    fleet::RolloutFirmware firmware;
    firmware.transmitter = kind == "tx";
    firmware.firmwareType = FirmwareTypeFor(firmware.transmitter, TypeFor(options, kind));
    firmware.fileName = FileFor(options, kind);
    firmware.image = std::move(image);
    return firmware;
}

fleet::RolloutOptions RolloutOptionsFor(const UpgradeOptions& options) {
    fleet::RolloutOptions rollout;
    rollout.parallel = options.parallel;
    rollout.canary = static_cast<size_t>(options.canary);
    rollout.retries = options.retries;
    rollout.deviceDeadline = Clock::Millis{int64_t{options.deadlineSeconds} * 1000};
    rollout.completionLimit = Clock::Millis{int64_t{options.timeoutSeconds} * 1000};
    rollout.statePath = options.statePath;
    rollout.acceptSameVersion = options.acceptSameVersion;
    rollout.macs = options.macs;
    rollout.maxPerGroup = options.maxPerGroup;
    rollout.order = RolloutOrderOf(options);
    rollout.canaryPerGroup = static_cast<size_t>(options.canaryPerGroup);
    if (!options.window.empty()) {
        rollout.window = fleet::ParseRolloutWindow(options.window);
    }
    return rollout;
}

void PrintSummary(const fleet::RolloutSummary& summary) {
    std::cout << "summary: " << summary.Count(DeviceResult::kDone) << " of "
              << summary.devices.size() << " done, "
              << UnverifiedText(summary.Count(DeviceResult::kUnverified))
              << summary.Count(DeviceResult::kFailed) << " failed, "
              << summary.Count(DeviceResult::kCancelled) << " cancelled, "
              << summary.Count(DeviceResult::kNotStarted) << " not started\n";
    for (const DeviceReport& device : summary.devices) {
        std::cout << "  " << FormatIpv4(device.address) << "  "
                  << fleet::DeviceResultName(device.result) << "  "
                  << (device.earlier ? "done in an earlier run" : Printable(device.reason));
        if (device.result == DeviceResult::kDone || device.result == DeviceResult::kUnverified) {
            std::cout << "; version " << VersionText(device.oldVersion) << " -> "
                      << VersionText(device.newVersion);
        }
        std::cout << '\n';
    }
    std::cout << std::flush;
}

}  // namespace

namespace {

int RunRolloutOf(Session& session, const UpgradeOptions& options, const std::vector<Ipv4>& ips,
                 std::vector<fleet::RolloutFirmware> firmwares, std::vector<size_t> firmwareOf) {
    const fleet::RolloutFirmware& firmware = firmwares.front();
    const auto size = static_cast<int32_t>(firmware.image.size());
    std::vector<int32_t> sizes;
    for (const size_t f : firmwareOf) {
        sizes.push_back(static_cast<int32_t>(firmwares[f].image.size()));
    }
    std::optional<fleet::RolloutState> earlier;
    std::string problem;
    if (options.resume) {
        earlier = fleet::ReadRolloutState(options.statePath, &problem);
        if (!earlier) {
            return Complain(problem, kExitUsage);
        }
        problem = fleet::ResumeProblem(*earlier, firmware);
        if (!problem.empty()) {
            return Complain(options.statePath + ": " + problem, kExitUsage);
        }
    }

    const Clock& clock = session.link().clock();
    RolloutDisplay display(ips, sizes, clock);
    fleet::RolloutOptions rolloutOptions = RolloutOptionsFor(options);
    DeviceGroups groups;
    const bool grouped =
        options.maxPerGroup > 0 || options.canaryPerGroup > 0 || BothKinds(options);
    if (grouped) {
        // Read before anything is sent: the limits hold from the first upload on.
        groups = ReadDeviceGroups(session, options, ips);
        rolloutOptions.groups = groups.ids;
    }
    fleet::Rollout rollout(session.link(), ips, std::move(firmwares), std::move(firmwareOf),
                           std::move(rolloutOptions), display.Callbacks());
    if (earlier) {
        rollout.ResumeFrom(*earlier);
        // A device is skipped only when the unit done earlier still answers at its address.
        rollout.ConfirmEarlierUnits(session.stop());
    }
    std::vector<bool> skipped;
    for (const DeviceProgress& p : rollout.Progress()) {
        skipped.push_back(p.phase == DevicePhase::kEnded);
    }
    if (const auto end = UpgradeGoAhead(session, options, ips, static_cast<size_t>(size), skipped,
                                        grouped ? &groups : nullptr)) {
        return *end;
    }
    // Both files are written once before anything is sent: one that cannot be written stops
    // the rollout here rather than after an hour of uploads.
    if (!rollout.Prepare(&problem)) {
        return Complain(problem);
    }
    fleet::RolloutSummary nothingYet;
    for (const Ipv4& ip : ips) {
        DeviceReport device;
        device.address = ip;
        nothingYet.devices.push_back(device);
    }
    if (!options.reportPath.empty() &&
        !fleet::WriteRolloutReport(options.reportPath, nothingYet, rollout.firmware(), &problem)) {
        return Complain(problem);
    }

    const auto skippedCount = static_cast<size_t>(std::count(skipped.begin(), skipped.end(), true));
    if (BothKinds(options)) {
        std::cout << "rollout of " << FileFor(options, "tx") << " to the transmitters and "
                  << options.fileRx << " to the receivers, " << options.order << ", to ";
    } else {
        std::cout << "rollout of " << options.file << " (" << size << " bytes) to ";
    }
    std::cout << ips.size() << (ips.size() == 1 ? " device" : " devices") << ", "
              << options.parallel << " at once";
    if (options.canary > 0) {
        std::cout << ", the first " << options.canary << " as the canary group";
    }
    if (options.maxPerGroup > 0) {
        std::cout << ", at most " << options.maxPerGroup << " of a group at once";
    }
    std::cout << std::endl;
    for (size_t i = 0; i < groups.problems.size(); ++i) {
        if (!groups.problems[i].empty()) {
            std::cout << FormatIpv4(ips[i]) << ": its group ID could not be read ("
                      << groups.problems[i] << "); it counts as a group of its own" << std::endl;
        }
    }
    if (!options.window.empty() && !rollout.InWindow()) {
        std::cout << "outside the window " << options.window
                  << ": waiting for it to open (Ctrl-C stops)" << std::endl;
    }
    if (skippedCount > 0) {
        std::cout << "resuming " << options.statePath << ": " << skippedCount
                  << " done in an earlier run, skipped" << std::endl;
    }

    fleet::RolloutSummary summary;
    StopSignal finished;
    std::thread worker([&] {
        summary = rollout.Run(session.stop());
        finished.Stop();
    });
    while (!finished.WaitFor(kRefresh)) {
        display.Tick(rollout.Progress());
    }
    worker.join();
    display.Tick(rollout.Progress());
    display.Finish();

    int status = summary.AllDone() ? kExitOk : kExitFailed;
    if (summary.canaryFailed) {
        Complain("the canary group failed: no other device was started");
    }
    for (const int64_t group : summary.groupsFailed) {
        Complain("the canary of " +
                 (group >= 0 ? "group " + std::to_string(group) : std::string("a device")) +
                 " failed: the rest of that group was not started");
    }
    if (summary.windowClosed) {
        Complain("the window " + options.window +
                 " closed: " + std::to_string(summary.Count(DeviceResult::kNotStarted)) +
                 " device(s) not started" +
                 (options.statePath.empty() ? std::string()
                                            : "; --resume continues them in the next window"));
    }
    if (session.Interrupted()) {
        Complain(
            "interrupted: no further device was started; running uploads were stopped "
            "between two exchanges");
    }
    PrintSummary(summary);
    if (!summary.stateProblem.empty()) {
        status = Complain("the state file is not up to date: " + summary.stateProblem);
    }
    if (!options.reportPath.empty() &&
        !fleet::WriteRolloutReport(options.reportPath, summary, rollout.firmware(), &problem)) {
        status = Complain(problem);
    }
    return status;
}

}  // namespace

int RunRollout(Session& session, const UpgradeOptions& options, const std::vector<Ipv4>& ips,
               std::vector<uint8_t> image) {
    return RunRolloutOf(session, options, ips,
                        {FirmwareFor(options, options.kind, std::move(image))},
                        std::vector<size_t>(ips.size(), 0));
}

int RunRollout(Session& session, const UpgradeOptions& options, const std::vector<Ipv4>& ips,
               std::vector<uint8_t> txImage, std::vector<uint8_t> rxImage) {
    std::vector<size_t> firmwareOf;
    for (size_t i = 0; i < ips.size(); ++i) {
        firmwareOf.push_back(KindOf(options, i) == "tx" ? 0 : 1);
    }
    return RunRolloutOf(session, options, ips,
                        {FirmwareFor(options, "tx", std::move(txImage)),
                         FirmwareFor(options, "rx", std::move(rxImage))},
                        std::move(firmwareOf));
}

}  // namespace kora::ctl
