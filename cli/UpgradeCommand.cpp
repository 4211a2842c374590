// upgrade: the upload procedures of the upgrade dialogs, with a progress line on the
// terminal and a summary when several devices are upgraded in turn.

#include "cli/UpgradeCommand.h"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "cli/Confirm.h"
#include "cli/RolloutCommand.h"
#include "common/DeviceText.h"
#include "config/SetupFormat.h"
#include "fleet/OneDevice.h"
#include "fleet/ParallelRunner.h"
#include "fleet/Rollout.h"
#include "fleet/WholeFile.h"
#include "link/Device.h"
#include "link/LinkError.h"
#include "upgrade/FirmwareFile.h"
#include "upgrade/FirmwareType.h"
#include "upgrade/FirmwareUpload.h"
#include "upgrade/UploadVerdict.h"

namespace kora::ctl {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Pace at which UpgradeOne reads the upload's progress, however quickly the device accepts pieces.
constexpr auto kRefresh = std::chrono::milliseconds(200);
constexpr int kBarWidth = 24;

// How one device's upgrade ended. The same text goes into the line printed when the device ends
// and into the summary, so it has to make sense in both places.
struct Outcome {
    std::string ip;
    bool success = false;
    std::string text;  // the final state's message, or what stopped the upgrade
};

// Shows one device's upload: on a terminal one line redrawn in place (bar, bytes, rate,
// then the device's state); elsewhere a line for each step, so logs stay readable.
class ProgressLine {
public:
    // Whether standard output is a terminal is decided once, here. The clock starts here too, so
    // the line has to be built as the upload starts: every rate shown is the average since this
    // moment, not the current speed.
    ProgressLine(std::string ip, int32_t size)
        : ip_(std::move(ip)),
          size_(size),
          tty_(isatty(STDOUT_FILENO) == 1),
          start_(SteadyClock::now()) {}

    // Runs on the thread that prints, and reads the atomics which the upload thread fills. There
    // are two phases: while bytes are missing it draws the bar, on a terminal only; once all are
    // accepted it fixes the "bytes sent" text and follows the device's state. The end state is
    // left to the text from Judge.
    void Update(const UploadProgress& progress) {
        const int32_t accepted = progress.acceptedBytes.load();
        const int32_t state = progress.uploadState.load();
        if (accepted < size_) {
            if (tty_) {
                Redraw(Bar(accepted));
            }
            return;
        }
        if (!sent_) {
            // The text is made once, at the first update that sees all bytes accepted. Building it
            // again later would count the wait for the device's upgrade as sending time and let
            // the rate fall.
            sent_ = true;
            sentText_ = std::to_string(size_) + " bytes sent in " + Seconds() + " (" +
                        RateText(size_, Elapsed()) + ")";
            if (!tty_) {
                std::cout << ip_ << ": " << sentText_ << std::endl;
            }
        }
        // Until the device has answered a state query the state is still the 0 the upload
        // set itself: nothing to show as the device's.
        const bool fromDevice = state != UploadState::Uploading || shownState_ >= 0;
        // A state is printed when it changes, not on each refresh. With 1 not an end state, the
        // readings 0, 0, 1, 1, 0 show nothing twice, then 1, nothing, and 0: after the first state
        // from the device a 0 counts as its own.
        if (fromDevice && state != shownState_ && !IsUploadEndState(state)) {
            shownState_ = state;
            if (!tty_) {
                std::cout << ip_ << ": device state " << UploadStateName(state) << std::endl;
            }
        }
        if (tty_) {
            Redraw(sentText_ + (shownState_ < 0
                                    ? "; asking the device for its state"
                                    : "; device state " + UploadStateName(shownState_)));
        }
    }

    // Ends the line drawn in place.
    void Finish() {
        // When nothing was drawn there is no open line, and a line break would only leave an empty
        // one.
        if (tty_ && drawn_) {
            std::cout << std::endl;
        }
    }

private:
    double Elapsed() const {
        return std::chrono::duration<double>(SteadyClock::now() - start_).count();
    }
    std::string Seconds() const {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f s", Elapsed());
        return text;
    }
    std::string Bar(int32_t accepted) const {
        // For 6000 of 8000 bytes the part is 0.75, which gives 18 '#' signs, 6 dots and 75%.
        // Update calls this only while accepted is below the size, so the casts round down to
        // fewer than 24 signs and less than 100%.
        const double part = size_ > 0 ? static_cast<double>(accepted) / size_ : 1.0;
        const int filled = static_cast<int>(part * kBarWidth);
        char text[96];
        std::snprintf(text, sizeof text, "[%s%s] %3d%%  %d/%d bytes  ",
                      std::string(static_cast<size_t>(filled), '#').c_str(),
                      std::string(static_cast<size_t>(kBarWidth - filled), '.').c_str(),
                      static_cast<int>(part * 100), static_cast<int>(accepted),
                      static_cast<int>(size_));
        return text + RateText(accepted, Elapsed());
    }
    void Redraw(const std::string& text) {
        std::string line = ip_ + "  " + text;
        // The width is taken before the padding, so the next call compares with the visible text.
        // After a line of 60 characters one of 45 gets 15 blanks, and 45 is remembered; a
        // following one of 50 needs none. Without the blanks the end of the longer line would stay
        // on the screen, because '\r' only moves the cursor back.
        const size_t width = line.size();
        if (line.size() < lastWidth_) {
            line.append(lastWidth_ - line.size(), ' ');  // wipe the longer line before
        }
        lastWidth_ = width;
        std::cout << '\r' << line << std::flush;
        drawn_ = true;
    }

    std::string ip_;
    int32_t size_;
    bool tty_;
    SteadyClock::time_point start_;
    bool sent_ = false;
    std::string sentText_;
    // -1 until a state from the device has been shown. Update uses this to tell the upload's own
    // initial 0 from a 0 the device reports.
    int32_t shownState_ = -1;
    size_t lastWidth_ = 0;
    bool drawn_ = false;
};

// What the device's final state, or the way the upload ended, means for the operator.
Outcome Judge(const std::string& ip, const UploadVerdict& verdict, int32_t size,
              const UpgradeOptions& options) {
    // An interruption or a timeout gets a text of its own, since the device has given no final
    // state then. Only the two ends that rest on a device state leave the switch and are worded
    // from that state below.
    switch (verdict.end) {
        case UploadEnd::kStoppedSending:
            return {ip, false, "interrupted: the upload stopped " + StoppedAtText(verdict)};
        case UploadEnd::kStoppedWaiting:
            return {ip, false,
                    "interrupted while waiting for the device's final state: all " +
                        std::to_string(size) +
                        " bytes were sent; the device may still be upgrading"};
        case UploadEnd::kTimedOut:
            return {ip, false,
                    NoFinalStateText(std::to_string(options.timeoutSeconds) + " s",
                                     UploadStateName(verdict.state))};
        case UploadEnd::kSucceeded:
        case UploadEnd::kFailed:
            break;
    }
    return {ip, verdict.end == UploadEnd::kSucceeded, EndStateText(verdict.state)};
}

// Uploads on a second thread while this one draws the progress. The thread works on references to
// the locals here, so it has to be joined before the function returns. The call lasts until the
// upload has ended by success, failure, timeout or interruption.
Outcome UpgradeOne(Session& session, const Ipv4& ip, const std::vector<uint8_t>& image,
                   const UpgradeOptions& options) {
    const std::string address = FormatIpv4(ip);
    const auto size = static_cast<int32_t>(image.size());
    const Clock::Millis limit{int64_t{options.timeoutSeconds} * 1000};
    UploadProgress progress;
    StopSignal finished;
    fleet::UploadRun run;
    std::thread upload([&] {
        const bool tx = options.kind == "tx";
        run = fleet::UploadFirmware(session.link(), ip, tx, FirmwareTypeFor(tx, options.type),
                                    image, progress, session.stop(), limit);
        finished.Stop();
    });
    ProgressLine line(address, size);
    // Each round waits up to one refresh period for the end of the upload, then draws. The upload
    // thread fires finished after it has stored its result.
    while (!finished.WaitFor(kRefresh)) {
        line.Update(progress);
    }
    upload.join();
    // The last progress may have come after the last round, and a very short upload may end before
    // the first. This call makes sure the "bytes sent" text still appears. The result in run is
    // read only after the join, so it needs no lock.
    line.Update(progress);
    line.Finish();
    return Judge(address, run.verdict, size, options);
}

// Devices read at once for the listing before an upgrade.
constexpr int kListingParallel = 16;

// A device as the listing before an upgrade shows it, read right then.
struct Listed {
    std::string name;     // printable; empty when it could not be read
    std::string version;  // of the firmware the file replaces, printable; or why it is not known
};

// Reads what the listing shows of one device and does not fail as a whole: an unread name stays
// empty, and an unread version is replaced by the reason. A row therefore exists for a silent
// device too.
Listed ReadListed(Session& session, const Ipv4& ip, const std::string& kind,
                  const std::string& type) {
    const bool tx = kind == "tx";
    // Opened with the default for silent devices: once the name cannot be read, the version is not
    // waited for as well.
    auto device = session.Device(ip, tx ? kKindTx : kKindRx);
    Device& commands = device->commands();
    Listed listed;
    DeviceText32 name{};
    if (commands.GetDeviceName(name) == 0) {
        listed.name = Printable(DecodeDeviceText(name.data(), name.size()));
    }
    if (const auto version = fleet::ReadFirmwareVersion(commands, tx, FirmwareTypeFor(tx, type))) {
        listed.version = Printable(*version);
    } else {
        // The first failure is shown because the version read may have failed merely since the
        // handle had already given the device up after the name read.
        listed.version = std::string("(not read: ") + LinkErrorText(device->FirstFailure()) + ")";
    }
    return listed;
}

// Only "rx" means a receiver here; any other kind, an empty one included, is looked up as a
// transmitter.
const char* FirmwareName(const std::string& kind, const std::string& type) {
    return FirmwareTypeOf(FirmwareTypeFor(kind != "rx", type)).text;
}

// The listing: what is loaded and how, one row per device in the order given (its wave, or
// that it is skipped), and what the waves mean.
std::vector<std::string> ListingLines(const UpgradeOptions& options, const std::vector<Ipv4>& ips,
                                      size_t imageSize, const std::vector<bool>& skipped,
                                      const std::vector<Listed>& listed,
                                      const DeviceGroups* groups) {
    // Outside a rollout RunUpgrade takes the devices in turn, so the plan is made with no canaries
    // and one device at a time, whatever the options hold.
    const bool rollout = options.rollout;
    const size_t canary = rollout ? static_cast<size_t>(options.canary) : 0;
    const int parallel = rollout ? options.parallel : 1;
    // Group limits count only in a rollout, and only when the group IDs are at hand.
    const bool grouped =
        rollout && (options.maxPerGroup > 0 || options.canaryPerGroup > 0) && groups != nullptr;
    const bool both = BothKinds(options);
    std::vector<fleet::RolloutWave> waves;
    // Waves that depend on groups or on kinds need the planner that knows both; the simpler one
    // goes by position, canary count and parallel count.
    if (grouped || both) {
        fleet::RolloutOptions plan;
        plan.parallel = parallel;
        plan.canary = canary;
        plan.maxPerGroup = grouped ? options.maxPerGroup : 0;
        plan.canaryPerGroup = grouped ? static_cast<size_t>(options.canaryPerGroup) : 0;
        if (groups != nullptr) {
            plan.groups = groups->ids;
        }
        plan.order = RolloutOrderOf(options);
        // One flag per device, at the same index as its address, because the planner works with
        // indexes only.
        std::vector<bool> transmitters;
        for (size_t i = 0; i < ips.size(); ++i) {
            transmitters.push_back(KindOf(options, i) == "tx");
        }
        waves = fleet::RolloutGroupWaves(ips.size(), plan, skipped, transmitters);
    } else {
        waves = fleet::RolloutWaves(ips.size(), canary, parallel, skipped);
    }
    // Both lists are indexed like ips. A device that turns up in no wave keeps "skipped".
    std::vector<std::string> waveOf(ips.size(), "skipped");
    std::vector<std::string> waitOf(ips.size());
    size_t going = 0;
    size_t canaryWaves = 0;
    size_t canaryDevices = 0;
    for (size_t w = 0; w < waves.size(); ++w) {
        canaryWaves += waves[w].canary ? 1 : 0;
        canaryDevices += waves[w].canary ? waves[w].devices.size() : 0;
        for (size_t k = 0; k < waves[w].devices.size(); ++k) {
            const size_t i = waves[w].devices[k];
            // Waves are numbered from 1 for the reader: device index 2 in waves[1] shows wave 2.
            waveOf[i] = std::to_string(w + 1);
            // The list of waits may be shorter than the list of devices; the cell then stays
            // empty.
            if (k < waves[w].waits.size()) {
                waitOf[i] = waves[w].waits[k];
            }
            ++going;
        }
    }

    std::string head = "upgrade of " + Printable(options.file) + " (" + std::to_string(imageSize) +
                       " bytes, " + FirmwareName(options.kind, options.type) + ") to " +
                       DevicesText(going);
    // One file and one type cannot describe a run of both kinds, so the head is built anew instead
    // of being extended.
    if (both) {
        const std::string txType = TypeFor(options, "tx");
        head = "upgrade of " + Printable(FileFor(options, "tx")) + " (" +
               FirmwareName("tx", txType) + ") and " + Printable(options.fileRx) + " (" +
               FirmwareName("rx", "") + ") to " + DevicesText(going) + ", " + options.order;
    }
    if (!rollout || parallel == 1) {
        head += ", one after another";
    } else {
        head += ", " + std::to_string(parallel) + " at once";
    }
    // The canary group can span several waves, so the number is the sum over them: canary waves of
    // 2 and 1 devices read "the first 3".
    if (canaryWaves > 0) {
        head += ", the first " + std::to_string(canaryDevices) + " as the canary group";
    }
    if (grouped && options.maxPerGroup > 0) {
        head += ", at most " + std::to_string(options.maxPerGroup) + " of a group at once";
    }
    if (grouped && options.canaryPerGroup > 0) {
        head += ", the first " + std::to_string(options.canaryPerGroup) + " of every group first";
    }
    if (rollout && !options.window.empty()) {
        head += ", starting devices only within " + options.window;
    }
    // Every address is either in a wave or skipped, so the difference is the number skipped: 5
    // addresses with 3 in waves give "2 done in an earlier run".
    if (going < ips.size()) {
        head += "; " + std::to_string(ips.size() - going) + " done in an earlier run are skipped";
    }

    std::vector<std::vector<std::string>> rows = {{"WAVE", "ADDRESS", "KIND", "NAME", "VERSION"}};
    if (grouped || both) {
        rows.front().insert(rows.front().end(), {"GROUP", "WAITS"});
    }
    // With groups or both kinds the waves are not the order given: rows go wave by wave.
    std::vector<size_t> rowOrder;
    for (size_t i = 0; i < ips.size(); ++i) {
        rowOrder.push_back(i);
    }
    if (grouped || both) {
        // Waves are compared as numbers, since as text "10" would sort before "2". Skipped devices
        // count as wave 0 and come first. The stable sort keeps the order given within a wave.
        const auto waveNumber = [&](size_t i) {
            return waveOf[i] == "skipped" ? size_t{0} : std::stoul(waveOf[i]);
        };
        std::stable_sort(rowOrder.begin(), rowOrder.end(),
                         [&](size_t a, size_t b) { return waveNumber(a) < waveNumber(b); });
    }
    for (const size_t i : rowOrder) {
        rows.push_back(
            {waveOf[i], FormatIpv4(ips[i]), KindOf(options, i), listed[i].name, listed[i].version});
        if (grouped || both) {
            // A run of both kinds also gets here, so its caller has to pass the groups, with one
            // entry in ids and problems for each address.
            const auto& id = groups->ids[i];
            rows.back().push_back(id ? std::to_string(*id)
                                     : "not read (" + groups->problems[i] +
                                           "), a group of its own");
            rows.back().push_back(waitOf[i]);
        }
    }
    // The header row sets the number of columns, so no row may have more cells than it; this is
    // why the header and the device rows gain GROUP and WAITS under the same condition.
    std::vector<size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows) {
        for (size_t c = 0; c < row.size(); ++c) {
            widths[c] = std::max(widths[c], row[c].size());
        }
    }
    std::vector<std::string> lines = {head};
    for (const auto& row : rows) {
        std::string line = " ";
        for (size_t c = 0; c < row.size(); ++c) {
            // Each cell is preceded by one blank and, except in the last column, filled up to its
            // column's width plus one. In a column 4 wide the cell "1" gets 4 blanks, and the next
            // cell brings a fifth, so the widest cell still has two blanks after it.
            line += " " + row[c];
            if (c + 1 < row.size()) {
                line.append(widths[c] - row[c].size() + 1, ' ');
            }
        }
        // An empty last cell, such as a device with nothing to wait for, would leave blanks at the
        // end of the line.
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    if (canaryWaves > 0) {
        // The range is built from the count alone, which holds as long as the canary waves come
        // before all others.
        lines.push_back((canaryWaves == 1 ? std::string("wave 1 is")
                                          : "waves 1-" + std::to_string(canaryWaves) + " are") +
                        " the canary group: the others start once all of it has succeeded");
    }
    // The note explains how waves overlap, so it is left out when one device runs at a time or no
    // more than one is going.
    if (rollout && parallel > 1 && going > 1 && (grouped || both)) {
        lines.push_back(
            "the devices of a wave start together; each of the next wave starts as soon as its "
            "group and its kind allow (the waves are as if every device took the same time)");
    } else if (rollout && parallel > 1 && going > 1) {
        lines.push_back(
            "the devices of a wave start together; each of the next wave starts as soon as one "
            "before it ends");
    }
    return lines;
}

// Printed as it stands below the option list. It repeats option names, defaults and behaviour that
// are set in code, so a change to those has to be made here as well.
const char* const kFooter =
    "Sends FILE in pieces of 8192 bytes (command 37), then asks the device for its upgrade\n"
    "state (command 39) every 200 ms until it reports success or failure. On a terminal a\n"
    "line shows the bytes sent and the rate, then the device's state.\n"
    "Exit status 0 only when every device reported success; otherwise 1, and the message of\n"
    "each device's final state is written to standard error. Ctrl-C stops between two\n"
    "exchanges and says where the upload stopped; the device is not told to abandon it.\n"
    "A rollout (any of --parallel, --canary, --retries, --deadline, --state, --report,\n"
    "--max-per-group, --canary-per-group, --window):\n"
    "up to N uploads at once; the first K devices first, and when one of them fails no other\n"
    "starts; a failed upload is tried again R times; each device has its deadline. After a\n"
    "success kora-ctl waits for the device to answer again and reads its firmware version.\n"
    "--state FILE is rewritten after every device; --resume skips the devices it holds as\n"
    "done (the firmware must be the same). --report FILE gets every device's old and new\n"
    "version, result and reason, attempts and seconds (JSON). Ctrl-C starts no further device,\n"
    "stops the running uploads between two exchanges and lists where each device was left.\n"
    "--canary-per-group K: the first K devices of every group go before the group's others;\n"
    "when one of them fails, the rest of its group is not started (the other groups go on).\n"
    "--window HH:MM-HH:MM (local time, may wrap past midnight, as 22:00-02:00): no device\n"
    "starts outside it; a device running when it closes finishes, the others stay not started\n"
    "in --state, and --resume continues them (a run started outside the window waits for it).\n"
    "--dry-run lists the waves in order, each device with its group and why it waits; the\n"
    "report gives the wave each device ran in.\n"
    "Without --kind, a selection holds both kinds: --file-tx (or --file-encoder) goes to the\n"
    "transmitters, --file-rx to the receivers, in the --order asked; a transmitter never starts\n"
    "while a receiver of its group is upgrading.\n"
    "--max-per-group N: at no moment do more than N devices of one group ID (a room, a video\n"
    "wall) upload or restart; a device waits while its group is full and one of another group\n"
    "starts in its place. The group IDs are read before anything is sent (from the inventory\n"
    "for a selection); a device whose group cannot be read counts as a group of its own.\n"
    "Several devices, or a selection: the devices are listed first (wave, address, kind, name and\n"
    "firmware version as read) and the upgrade asks on the terminal; --yes skips the question, "
    "and\n"
    "without a terminal it is needed (else nothing is sent: exit status 2). --dry-run lists them\n"
    "with the waves the rollout would start them in and sends nothing that changes a device.\n"
    "Examples:\n"
    "  kora-ctl upgrade 192.168.1.20 --kind tx --type encoder --file encoder.bin\n"
    "  kora-ctl upgrade 192.168.1.21 192.168.1.22 --kind rx --file rx.pkg --yes\n"
    "  kora-ctl upgrade --all --kind rx --file rx.pkg --parallel 4 --canary 1 --dry-run\n"
    "  kora-ctl upgrade --all --file-tx tx.pkg --file-rx rx.pkg --order receivers-first \\\n"
    "      --parallel 8 --max-per-group 1 --canary-per-group 1 --yes\n"
    "  kora-ctl upgrade 192.168.1.21 192.168.1.22 192.168.1.23 --kind rx --file rx.pkg \\\n"
    "      --parallel 8 --canary 1 --retries 1 --state rollout.json --report report.json --yes";

}  // namespace

// 3145728 bytes in 2 seconds are 1572864 a second, shown as 1.5 MiB/s; 512000 bytes in 1 second
// stay below one MiB and show as 500.0 KiB/s. With no time elapsed the rate is 0 instead of a
// division by zero.
std::string RateText(double bytes, double seconds) {
    char text[32];
    const double perSecond = seconds > 0 ? bytes / seconds : 0;
    if (perSecond >= 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f MiB/s", perSecond / (1024 * 1024));
    } else {
        std::snprintf(text, sizeof text, "%.1f KiB/s", perSecond / 1024);
    }
    return text;
}

std::string UploadStateName(int32_t state) {
    switch (state) {
        case UploadState::Uploading:
            return "0 (Uploading)";
        case UploadState::Upgrading:
            return "1 (Upgrading)";
        // A state without a name here is shown as its bare number, so an unexpected one is still
        // visible.
        default:
            return std::to_string(state);
    }
}

// The parser keeps references to the fields of options and writes to them while it parses, so
// options has to outlive the app. Single values are checked here; combinations of options are left
// to UpgradeOptionsProblem.
CLI::App* AddUpgradeCommand(CLI::App& app, UpgradeOptions& options) {
    auto* sub = app.add_subcommand("upgrade",
                                   "load a firmware file into devices, one by one or in a rollout");
    sub->add_option("IP", options.ips,
                    "the devices' IPv4 addresses, upgraded in this order (or a selection)")
        ->type_name("A.B.C.D...")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // For CLI11 an empty string means the value is accepted and any other text is the
                // error message. UpgradeAddresses depends on this check when it dereferences the
                // parsed address.
                return ParseIpv4(text) ? std::string()
                                       : "'" + text + "' is not a dotted IPv4 address (A.B.C.D)";
            },
            "", "IPv4"));
    sub->add_option("--kind", options.kind,
                    "tx or rx: the kind of every device given (without it: a rollout of both "
                    "kinds over a selection, with --file-tx or --file-encoder and --file-rx)")
        ->check(CLI::IsMember({"tx", "rx"}));
    sub->add_option("--type", options.type,
                    "transmitters only: tx (transmitter firmware, *.pkg) or encoder "
                    "(encoder firmware, *.bin)")
        ->check(CLI::IsMember({"tx", "encoder"}));
    sub->add_option("--file", options.file, "the firmware file, sent unchanged (with --kind)")
        ->type_name("FILE");
    sub->add_option("--file-tx", options.fileTx,
                    "both kinds: the transmitters' firmware file (*.pkg)")
        ->type_name("FILE");
    sub->add_option("--file-encoder", options.fileEncoder,
                    "both kinds: the transmitters' encoder firmware file (*.bin), in place of "
                    "--file-tx")
        ->type_name("FILE");
    sub->add_option("--file-rx", options.fileRx, "both kinds: the receivers' firmware file")
        ->type_name("FILE");
    sub->add_option("--order", options.order,
                    "both kinds: receivers-first, transmitters-first or as-given (default); a "
                    "transmitter never starts while a receiver of its group is upgrading")
        ->check(CLI::IsMember({"receivers-first", "transmitters-first", "as-given"}))
        ->type_name("ORDER");
    // The upper bound of 2147483 seconds is 2147483000 ms, the largest whole number of seconds
    // whose milliseconds fit a signed 32-bit integer.
    sub->add_option("--timeout", options.timeoutSeconds,
                    "seconds to wait for each device's final state after the last piece "
                    "(default 900)")
        ->check(CLI::Range(1, 2147483))
        ->type_name("SECONDS");
    // The options are collected so that the callback below can ask whether one of them was given.
    // Their order matters: --resume refers to --state by its position.
    const std::vector<CLI::Option*> rolloutOptions = {
        sub->add_option("--parallel", options.parallel,
                        "rollout: upload to at most N devices at once (default 1, at most 64)")
            ->check(CLI::Range(1, kMaxParallel))
            ->type_name("N"),
        sub->add_option("--canary", options.canary,
                        "rollout: upgrade the first K devices first; if one fails, no other "
                        "starts")
            ->check(CLI::Range(0, 1 << 20))
            ->type_name("K"),
        sub->add_option("--retries", options.retries,
                        "rollout: try a failed upload again up to R times (default 0)")
            ->check(CLI::Range(0, 100))
            ->type_name("R"),
        sub->add_option("--deadline", options.deadlineSeconds,
                        "rollout: seconds each device may take in all (default 3600)")
            ->check(CLI::Range(1, 2147483))
            ->type_name("SECONDS"),
        sub->add_option("--state", options.statePath,
                        "rollout: keep the state in FILE, rewritten after every device")
            ->type_name("FILE"),
        sub->add_option("--report", options.reportPath, "rollout: write the report (JSON) to FILE")
            ->type_name("FILE"),
        sub->add_option("--canary-per-group", options.canaryPerGroup,
                        "rollout: the first K devices of every group ID go first; if one fails, "
                        "the rest of its group does not start")
            ->check(CLI::Range(0, 1 << 20))
            ->type_name("K"),
        sub->add_option("--window", options.window,
                        "rollout: start devices only between these local times (may wrap past "
                        "midnight); the rest waits for --resume in the next window")
            ->type_name("HH:MM-HH:MM"),
        sub->add_option("--max-per-group", options.maxPerGroup,
                        "rollout: at most N devices of one group ID upload or restart at once "
                        "(default: no limit)")
            ->check(CLI::Range(1, kMaxParallel))
            ->type_name("N"),
    };
    AddChangeFlags(sub, options.yes, options.dryRun);
    // Index 4 is --state, after --parallel, --canary, --retries and --deadline. An option inserted
    // before it would make --resume depend on the wrong one.
    sub->add_flag("--resume", options.resume,
                  "rollout: continue the --state FILE, skipping the devices done")
        ->needs(rolloutOptions[4]);
    auto* sameVersion = sub->add_flag(
        "--accept-same-version", options.acceptSameVersion,
        "rollout: count a device as done when it restarts on the version it had (loading the "
        "same firmware again on purpose); else it is unverified");
    // Runs once the parsing is done and decides between a rollout and the plain run. What counts
    // is that an option was given, not its value, so "--parallel 1" asks for a rollout although 1
    // is the default. The list and the pointer are captured by value because these locals are gone
    // by the time it runs.
    sub->final_callback([&options, rolloutOptions, sameVersion] {
        options.rollout = options.resume || sameVersion->count() > 0 || BothKinds(options);
        for (const CLI::Option* option : rolloutOptions) {
            options.rollout |= option->count() > 0;
        }
    });
    sub->footer(kFooter);
    return sub;
}

// With one kind the index does not matter. With both kinds options.kinds runs parallel to the
// addresses, and an index beyond its end counts as a receiver.
std::string KindOf(const UpgradeOptions& options, size_t index) {
    if (!BothKinds(options)) {
        return options.kind;
    }
    return index < options.kinds.size() ? options.kinds[index] : std::string("rx");
}

// With one kind the same file is returned whatever kind is asked for. With both, --file-tx goes
// before --file-encoder; UpgradeOptionsProblem accepts only one of the two, so the choice is clear
// after that check.
std::string FileFor(const UpgradeOptions& options, const std::string& kind) {
    if (!BothKinds(options)) {
        return options.file;
    }
    if (kind == "rx") {
        return options.fileRx;
    }
    return options.fileTx.empty() ? options.fileEncoder : options.fileTx;
}

// In a run of both kinds --type is refused, so the transmitters' type follows from which file was
// given: "encoder" for --file-encoder, "tx" for --file-tx. Receivers have no type.
std::string TypeFor(const UpgradeOptions& options, const std::string& kind) {
    if (!BothKinds(options)) {
        return options.type;
    }
    if (kind == "rx") {
        return {};
    }
    return options.fileTx.empty() ? "encoder" : "tx";
}

fleet::RolloutOrder RolloutOrderOf(const UpgradeOptions& options) {
    if (options.order == "receivers-first") {
        return fleet::RolloutOrder::kReceiversFirst;
    }
    if (options.order == "transmitters-first") {
        return fleet::RolloutOrder::kTransmittersFirst;
    }
    // Any text other than the two above keeps the order given.
    return fleet::RolloutOrder::kAsGiven;
}

// Returns the first problem found, as a sentence, or an empty string. It looks at combinations the
// parser cannot judge, and the later code builds on it: FileFor and TypeFor expect exactly one
// transmitter file in a run of both kinds.
std::string UpgradeOptionsProblem(const UpgradeOptions& options) {
    const bool perKindFiles =
        !options.fileTx.empty() || !options.fileRx.empty() || !options.fileEncoder.empty();
    if (!BothKinds(options) && options.file.empty()) {
        return "--kind needs --file (see kora-ctl upgrade --help)";
    }
    if (!BothKinds(options) && perKindFiles) {
        return "--file-tx, --file-encoder and --file-rx are for a rollout of both kinds, without "
               "--kind; with --kind give --file (see kora-ctl upgrade --help)";
    }
    if (BothKinds(options)) {
        if (!options.file.empty() || !options.type.empty()) {
            return "--file and --type go with --kind; a rollout of both kinds takes --file-tx or "
                   "--file-encoder and --file-rx (see kora-ctl upgrade --help)";
        }
        // The comparison of the two empty() results is true when neither or both transmitter files
        // are given, so only exactly one passes.
        if (options.fileRx.empty() || options.fileTx.empty() == options.fileEncoder.empty()) {
            return "give --kind and --file, or for a rollout of both kinds --file-rx and one of "
                   "--file-tx, --file-encoder (see kora-ctl upgrade --help)";
        }
        if (!options.statePath.empty()) {
            return "--state is for a rollout of one kind (give --kind and --file)";
        }
    }
    if (!options.window.empty() && !fleet::ParseRolloutWindow(options.window)) {
        return "--window: '" + options.window +
               "' is not HH:MM-HH:MM (00:00 to 23:59, the start not the end)";
    }
    if (options.kind == "tx" && options.type.empty()) {
        return "--kind tx needs --type tx or --type encoder (see kora-ctl upgrade --help)";
    }
    if (options.kind == "rx" && !options.type.empty()) {
        return "--type is for transmitters only; a receiver has one firmware "
               "(see kora-ctl upgrade --help)";
    }
    // Written over whole: neither may be the firmware, nor the other.
    if (!options.statePath.empty()) {
        if (auto problem = fleet::OutputFileProblem(options.statePath, {options.file});
            !problem.empty()) {
            return "--state: " + problem;
        }
    }
    if (!options.reportPath.empty()) {
        // The report is compared with the state file here, so the check of --state above does not
        // have to look at the report. Options that were not given are passed as empty names.
        if (auto problem = fleet::OutputFileProblem(
                options.reportPath, {options.file, options.statePath, options.fileTx,
                                     options.fileRx, options.fileEncoder});
            !problem.empty()) {
            return "--report: " + problem;
        }
    }
    return {};
}

// Returns the addresses in the order given, or nothing after a complaint, which the caller turns
// into the usage exit status. The other lists of a run (kinds, groups, skipped) are matched to
// this one by index, so its order must not change.
std::optional<std::vector<Ipv4>> UpgradeAddresses(Session&, const UpgradeOptions& options) {
    std::vector<Ipv4> ips;
    for (const std::string& text : options.ips) {
        const Ipv4 ip = *ParseIpv4(text);  // the parser checked every one
        // The parsed addresses are compared, not the texts. Only a rollout refuses a repeated
        // address, as it may upload to several devices at once; the plain run takes the address
        // twice, one after the other.
        if (options.rollout && std::find(ips.begin(), ips.end(), ip) != ips.end()) {
            Complain(text + " is given twice", kExitUsage);
            return std::nullopt;
        }
        ips.push_back(ip);
    }
    return ips;
}

// Gives every address either a group ID or the reason why it has none, at the index of the
// address. The vectors get their full size first and each task writes only to its own index, so
// the parallel reads need no lock.
DeviceGroups ReadDeviceGroups(Session& session, const UpgradeOptions& options,
                              const std::vector<Ipv4>& ips) {
    DeviceGroups groups;
    groups.ids.resize(ips.size());
    groups.problems.resize(ips.size());
    // The inventory's groups can be matched by index only when there is one entry for each
    // address. An entry without an ID is still read from the device.
    const bool fromSelection = options.groups.size() == ips.size();
    fleet::RunInOrder(
        ips.size(), kListingParallel,
        [&](size_t i) {
            if (fromSelection && options.groups[i]) {
                groups.ids[i] = options.groups[i];
                return;
            }
            Device device(session.link(), ips[i],
                          KindOf(options, i) == "tx" ? SetupKind::kTx : SetupKind::kRx,
                          session.stop());
            uint16_t id = 0;
            const int read = device.GetGroupId(id);
            if (read == 0) {
                groups.ids[i] = id;
            } else {
                groups.problems[i] = LinkErrorText(LastLinkError());
            }
        },
        [](size_t) {});
    return groups;
}

// Returns nothing when the upgrade may go ahead, else the exit status to end with. It is called
// before anything is uploaded, and its ways out are an interruption, no need to ask, the answer to
// the question, and the dry run.
std::optional<int> UpgradeGoAhead(Session& session, const UpgradeOptions& options,
                                  const std::vector<Ipv4>& ips, size_t imageSize,
                                  const std::vector<bool>& skipped, const DeviceGroups* groups) {
    if (session.Interrupted()) {
        return Complain("interrupted; nothing was sent");
    }
    size_t going = 0;
    for (size_t i = 0; i < ips.size(); ++i) {
        // The skipped list may be shorter than the addresses, and a device beyond its end counts
        // as going: the plain run passes an empty list, so all of its devices count.
        going += i < skipped.size() && skipped[i] ? 0 : 1;
    }
    // With every device skipped there is nothing to confirm, so no question is asked.
    const bool ask = !options.yes && going > 0 && NeedsConfirmation(going, options.selection);
    if (!options.dryRun && !ask) {
        return std::nullopt;
    }
    // The devices are read only when the listing is really shown, so a run with --yes and no
    // --dry-run goes on without these exchanges. The stream is a parameter because the dry run and
    // the question each choose their own.
    const auto show = [&](std::ostream& out) {
        std::vector<Listed> listed(ips.size());
        fleet::RunInOrder(
            ips.size(), kListingParallel,
            [&](size_t i) {
                const std::string kind = KindOf(options, i);
                // Each task fills only its own row of the presized list, so the rows keep the
                // order of the addresses whichever device answers first.
                listed[i] = ReadListed(session, ips[i], kind, TypeFor(options, kind));
            },
            [](size_t) {});
        for (const std::string& line :
             ListingLines(options, ips, imageSize, skipped, listed, groups)) {
            out << line << '\n';
        }
        out << std::flush;
    };
    // A dry run passes this by: it lists the devices and asks nothing, with or without --yes.
    if (!options.dryRun) {
        return Confirm(session, "upgrade", "Upgrade", going, show);
    }
    show(std::cout);
    // Ctrl-C during the reads leaves a listing with gaps, so it ends as interrupted and not as a
    // successful dry run.
    if (session.Interrupted()) {
        return Complain("interrupted; nothing was sent");
    }
    std::cout << going << " device(s); nothing was sent (--dry-run)" << std::endl;
    return kExitOk;
}

// Checks the addresses and loads the firmware before any device is contacted, so a bad file ends
// the run with nothing sent. Both kinds, or any rollout option, hand over to RunRollout; otherwise
// the devices are upgraded here one after another, once UpgradeGoAhead agrees.
int RunUpgrade(Session& session, const UpgradeOptions& options) {
    const auto ips = UpgradeAddresses(session, options);
    if (!ips) {
        return kExitUsage;
    }
    if (BothKinds(options)) {
        std::vector<uint8_t> tx;
        std::vector<uint8_t> rx;
        if (!ReadBothFiles(options, tx, rx)) {
            return kExitFailed;
        }
        // The images can be large, so they are moved into the rollout and must not be used here
        // afterwards.
        return RunRollout(session, options, *ips, std::move(tx), std::move(rx));
    }
    std::vector<uint8_t> image;
    std::string problem;
    if (!ReadFirmwareFile(options.file, image, problem)) {
        return Complain(problem);
    }
    if (options.rollout) {
        return RunRollout(session, options, *ips, std::move(image));
    }
    if (const auto end = UpgradeGoAhead(session, options, *ips, image.size(), {})) {
        return *end;
    }
    std::vector<Outcome> outcomes;
    for (const Ipv4& ip : *ips) {
        const std::string text = FormatIpv4(ip);
        // After an interruption the remaining devices still get an outcome. With Ctrl-C during the
        // second of three upgrades, the summary lists the third as not attempted and the exit
        // status is the failed one.
        if (session.Interrupted()) {
            outcomes.push_back({text, false, "not attempted (interrupted)"});
            continue;
        }
        std::cout << text << ": sending " << options.file << " (" << image.size() << " bytes)"
                  << std::endl;
        // A failed device does not end the loop; the next one is tried all the same, and the
        // failure shows in the summary and the exit status.
        outcomes.push_back(UpgradeOne(session, ip, image, options));
        const Outcome& last = outcomes.back();
        if (last.success) {
            std::cout << last.ip << ": " << last.text << std::endl;
        } else {
            Complain(last.ip + ": " + last.text);
        }
    }
    int upgraded = 0;
    for (const Outcome& o : outcomes) {
        upgraded += o.success ? 1 : 0;
    }
    // With a single device the line printed above already says everything.
    if (outcomes.size() > 1) {
        std::cout << "summary: " << upgraded << " of " << outcomes.size() << " upgraded\n";
        for (const Outcome& o : outcomes) {
            std::cout << "  " << o.ip << "  " << (o.success ? "ok" : "FAILED") << "  " << o.text
                      << '\n';
        }
        std::cout << std::flush;
    }
    // One device without success is enough for the failed status.
    return upgraded == static_cast<int>(outcomes.size()) ? kExitOk : kExitFailed;
}

// Reads the transmitters' file first and stops at the first failure, so the complaint names that
// one. On false tx may already be filled, and the caller must use neither buffer.
bool ReadBothFiles(const UpgradeOptions& options, std::vector<uint8_t>& tx,
                   std::vector<uint8_t>& rx) {
    std::string problem;
    if (!ReadFirmwareFile(FileFor(options, "tx"), tx, problem) ||
        !ReadFirmwareFile(options.fileRx, rx, problem)) {
        Complain(problem);
        return false;
    }
    return true;
}

}  // namespace kora::ctl
