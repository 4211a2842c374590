/*
 * Upgrades the firmware of many devices, a few at a time, and keeps a state file from which a
 * later run can go on. Run confirms the devices an earlier run finished, sends the canary devices
 * and, if these succeed, the rest; RunDevice takes one device through version read, MAC check,
 * upload and return. Jobs share the reports and phases under mutex_, and End rewrites the state
 * file as each device ends. ResumeFrom has to come before Run, which skips only what is marked by
 * then. The wave functions forecast the order without touching a device.
 */
#include "fleet/Rollout.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/DeviceText.h"
#include "config/SetupFormat.h"
#include "fleet/JsonInput.h"
#include "fleet/KnownUnit.h"
#include "fleet/OneDevice.h"
#include "fleet/ParallelRunner.h"
#include "fleet/WholeFile.h"
#include "link/Device.h"
#include "link/Link.h"
#include "link/LinkError.h"
#include "upgrade/FirmwareFile.h"
#include "upgrade/FirmwareType.h"
#include "upgrade/FirmwareUpload.h"
#include "upgrade/UploadState.h"
#include "upgrade/UploadVerdict.h"

namespace kora::fleet {

namespace {

using Json = nlohmann::json;

// Each kind of file names its own format, so a report handed in as a state file is refused by
// ParseRolloutState at its first field.
constexpr const char* kStateFormat = "kora-rollout-state";
constexpr const char* kReportFormat = "kora-rollout-report";
// Shared by both files. Raising it makes ParseRolloutState refuse the state files written before,
// so rollouts under way could not be resumed.
constexpr int kFileVersion = 1;
// Between two version reads while waiting for a device to answer again after its upgrade.
constexpr Clock::Millis kReturnPoll{1000};
// Between two looks at the time of day while waiting for the window to open.
constexpr Clock::Millis kWindowPoll{10'000};

// Rounds to the nearest second instead of cutting off: 1499 ms gives "1 s" and 1500 ms gives "2
// s". A span of 400 ms shows as "0 s".
std::string Seconds(Clock::Millis span) {
    return std::to_string((span.count() + 500) / 1000) + " s";
}

// Keeps the milliseconds as decimals: from 1000 ms to 2250 ms is 1.25.
double SecondsBetween(Clock::Millis from, Clock::Millis to) {
    return std::round(static_cast<double>((to - from).count())) / 1000.0;
}

// The kind of device that runs the firmware.
SetupKind KindOf(const RolloutFirmware& firmware) {
    return firmware.transmitter ? SetupKind::kTx : SetupKind::kRx;
}

// The version of the firmware the rollout loads, as the device reports it.
std::optional<std::string> ReadVersion(Device& device, const RolloutFirmware& firmware) {
    return ReadFirmwareVersion(device, firmware.transmitter, firmware.firmwareType);
}

// The firmware as a state file and a report name it.
Json FirmwareJson(const std::string& fileName, int64_t size, const std::string& digest,
                  bool transmitter, int32_t firmwareType) {
    return {{"file", fileName},
            {"size", size},
            {"digest", digest},
            {"kind", transmitter ? "tx" : "rx"},
            {"firmwareType", firmwareType}};
}

// The digest is worked out over the whole image at each call, so every state write hashes the
// image once more.
Json FirmwareJson(const RolloutFirmware& firmware) {
    return FirmwareJson(firmware.fileName, static_cast<int64_t>(firmware.image.size()),
                        FirmwareDigest(firmware), firmware.transmitter, firmware.firmwareType);
}

Json StateJson(Json firmware, Json devices) {
    return {{"format", kStateFormat},
            {"version", kFileVersion},
            {"firmware", std::move(firmware)},
            {"devices", std::move(devices)}};
}

// A null, not an empty text, marks a version that was never read; TextOrNull turns it back into
// nothing.
Json OptionalText(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// The result comes in as a text and not from the report because WriteState also writes "running",
// which is no DeviceResult. The fields "earlier" and "wave" appear only when set, and
// DeviceFromJson does not read them back, so a resumed device does not bring its old wave along.
Json DeviceJson(const DeviceReport& device, std::string_view result) {
    Json entry = {{"address", FormatIpv4(device.address)},
                  {"macAddress", device.mac ? Json(FormatMac(*device.mac)) : Json(nullptr)},
                  {"oldVersion", OptionalText(device.oldVersion)},
                  {"newVersion", OptionalText(device.newVersion)},
                  {"result", result},
                  {"reason", device.reason},
                  {"attempts", device.attempts},
                  {"seconds", device.seconds}};
    if (device.earlier) {
        entry["earlier"] = true;
    }
    if (device.wave > 0) {
        entry["wave"] = device.wave;
    }
    return entry;
}

std::string Dump(const Json& json) {
    // Texts from the command line need not be UTF-8; never let one stop a write.
    return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<std::string> TextOrNull(const Json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    return value.get<std::string>();
}

// A whole number that fits T: an integer, or a number with nothing after its point (2.0).
// Throws std::invalid_argument naming `what` for anything else (a fraction, a number out of
// range, a text, true or false).
template <typename T>
T WholeNumber(const Json& value, const char* what) {
    // The unsigned test has to come first: is_number_integer also holds for unsigned values, and
    // reading 18446744073709551615 as int64_t would give -1, which would then pass as a valid int.
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        if (std::in_range<T>(number)) {
            return static_cast<T>(number);
        }
    } else if (value.is_number_integer()) {
        const auto number = value.get<int64_t>();
        if (std::in_range<T>(number)) {
            return static_cast<T>(number);
        }
    } else if (value.is_number_float()) {
        // Checked before the cast: a double outside T's range does not convert.
        const auto number = value.get<double>();
        // The upper bound is exclusive because the largest int64_t has no exact double: it rounds
        // up to 2^63, and a "less or equal" would let 2^63 through to the cast. For int the bound
        // is exactly 2147483648, so 2147483647.0 passes, while 2147483647.5 fails the test for a
        // fraction.
        constexpr auto least = static_cast<double>(std::numeric_limits<T>::min());
        constexpr auto beyond = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
        if (std::trunc(number) == number && number >= least && number < beyond) {
            return static_cast<T>(number);
        }
    }
    throw std::invalid_argument(std::string(what) + " is not a whole number from " +
                                std::to_string(std::numeric_limits<T>::min()) + " to " +
                                std::to_string(std::numeric_limits<T>::max()));
}

// One device of a state file. Throws nlohmann's exceptions on a wrong shape.
DeviceReport DeviceFromJson(const Json& entry) {
    // at() throws on a missing key, so every field read that way is required, and one bad entry
    // makes ParseRolloutState refuse the whole file. Only the MAC address may be absent or null.
    DeviceReport device;
    const auto address = ParseIpv4(entry.at("address").get<std::string>());
    if (!address) {
        throw std::invalid_argument("a device's address is not a dotted IPv4 address");
    }
    device.address = *address;
    device.oldVersion = TextOrNull(entry.at("oldVersion"));
    device.newVersion = TextOrNull(entry.at("newVersion"));
    // Written by every run that reads it; a state file without it names no unit.
    if (const auto mac = entry.find("macAddress"); mac != entry.end() && !mac->is_null()) {
        device.mac = ParseMac(mac->get<std::string>());
        if (!device.mac) {
            throw std::invalid_argument("a device's MAC address is not twelve hex digits");
        }
    }
    const auto result = entry.at("result").get<std::string>();
    // Only "done" is skipped on resume; a device left running or anything else goes again.
    device.result = DeviceResult::kNotStarted;
    // The results listed here come back as written. "running", "not started" and an unknown text
    // match none of them and keep the value set above.
    for (const auto known : {DeviceResult::kDone, DeviceResult::kFailed, DeviceResult::kCancelled,
                             DeviceResult::kUnverified}) {
        if (result == DeviceResultName(known)) {
            device.result = known;
        }
    }
    device.reason = entry.at("reason").get<std::string>();
    device.attempts = WholeNumber<int>(entry.at("attempts"), "a device's attempts");
    device.seconds = entry.at("seconds").get<double>();
    return device;
}

}  // namespace

std::string FirmwareDigest(const RolloutFirmware& firmware) {
    // FNV-1a over the type byte and the image: enough to tell firmware files apart.
    uint64_t hash = 14695981039346656037ull;
    const auto mix = [&hash](uint8_t byte) {
        // FNV-1a does the xor before the multiplication, and the product wraps modulo 2^64, which
        // unsigned arithmetic defines. Another order or another constant changes every digest, and
        // ResumeProblem would then refuse the state files already written.
        hash ^= byte;
        hash *= 1099511628211ull;
    };
    // Only the low byte of the type goes into the hash. ResumeProblem compares the full type as
    // well, so types that share a low byte are still told apart.
    mix(static_cast<uint8_t>(firmware.firmwareType));
    for (const uint8_t byte : firmware.image) {
        mix(byte);
    }
    // Room for sixteen hex digits and the closing zero. The padding keeps the length fixed: a hash
    // of 1 reads 0000000000000001.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// These names are also the spelling in the state file, and DeviceFromJson compares against them.
// Renaming "done" would make devices that finished under the old name go again after a resume.
std::string_view DeviceResultName(DeviceResult result) {
    switch (result) {
        case DeviceResult::kDone:
            return "done";
        case DeviceResult::kFailed:
            return "failed";
        case DeviceResult::kCancelled:
            return "cancelled";
        case DeviceResult::kUnverified:
            return "unverified";
        case DeviceResult::kNotStarted:
            break;
    }
    return "not started";
}

size_t RolloutSummary::Count(DeviceResult result) const {
    return static_cast<size_t>(std::count_if(
        devices.begin(), devices.end(), [result](const auto& d) { return d.result == result; }));
}

std::optional<RolloutState> ReadRolloutState(const std::string& path, std::string* problem) {
    std::string text;
    if (!ReadWholeFile(path, text, problem)) {
        return std::nullopt;
    }
    // Collected apart from `problem` so that the path can be put in front of the reason. A null
    // `problem` loses the text, not the refusal.
    std::string why;
    auto state = ParseRolloutState(text, &why);
    if (!state && problem != nullptr) {
        *problem = path + " is not a rollout state file: " + why;
    }
    return state;
}

std::optional<RolloutState> ParseRolloutState(std::string_view text, std::string* problem) {
    // Each refusal in this function goes through here: the reason is stored if the caller gave a
    // place for it, and the empty result can be returned directly.
    const auto refuse = [&](const std::string& why) -> std::optional<RolloutState> {
        if (problem != nullptr) {
            *problem = why;
        }
        return std::nullopt;
    };
    // An empty text means no complaint about the shape. Anything else ends the read before the
    // text is parsed.
    if (const std::string shape = JsonShapeProblem(text); !shape.empty()) {
        return refuse(shape);
    }
    // With exceptions switched off, bad syntax gives a discarded value and its own wording.
    // Missing keys and wrong types further down do throw, and the catch below turns them into
    // refusals too.
    const Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        return refuse("it is not valid JSON");
    }
    try {
        if (json.at("format").get<std::string>() != kStateFormat) {
            return refuse("its format is not \"" + std::string(kStateFormat) + "\"");
        }
        // Looked at before the other contents, so a file with another layout is refused for its
        // version and not for the first field it happens to lack. A version written as 1.0 passes
        // as 1.
        if (WholeNumber<int>(json.at("version"), "its version") != kFileVersion) {
            return refuse("its version is not " + std::to_string(kFileVersion));
        }
        RolloutState state;
        const Json& firmware = json.at("firmware");
        state.fileName = firmware.at("file").get<std::string>();
        state.size = WholeNumber<int64_t>(firmware.at("size"), "the firmware's size");
        state.digest = firmware.at("digest").get<std::string>();
        const auto kind = firmware.at("kind").get<std::string>();
        if (kind != "tx" && kind != "rx") {
            return refuse("its kind is neither tx nor rx");
        }
        state.transmitter = kind == "tx";
        state.firmwareType =
            WholeNumber<int32_t>(firmware.at("firmwareType"), "the firmware's type");
        const Json& devices = json.at("devices");
        if (!devices.is_array()) {
            return refuse("its devices are not a list");
        }
        for (const Json& entry : devices) {
            state.devices.push_back(DeviceFromJson(entry));
        }
        return state;
    } catch (const std::exception& e) {
        return refuse(e.what());
    }
}

// Writes the form that ParseRolloutState reads. A device whose entry said "running" in the file
// comes out as "not started" here, because that is what reading made of it.
std::string RolloutStateJson(const RolloutState& state) {
    Json devices = Json::array();
    for (const DeviceReport& device : state.devices) {
        devices.push_back(DeviceJson(device, DeviceResultName(device.result)));
    }
    return Dump(StateJson(FirmwareJson(state.fileName, state.size, state.digest, state.transmitter,
                                       state.firmwareType),
                          std::move(devices)));
}

// An empty text means the rollout may go on. The file name is not compared, so the same image
// under another name still resumes. The digest stands last because it walks the whole image, and a
// difference in kind, type or size settles the matter without it.
std::string ResumeProblem(const RolloutState& state, const RolloutFirmware& firmware) {
    if (state.transmitter != firmware.transmitter || state.firmwareType != firmware.firmwareType ||
        state.size != static_cast<int64_t>(firmware.image.size()) ||
        state.digest != FirmwareDigest(firmware)) {
        return "the state file belongs to a rollout of other firmware (" + state.fileName + ", " +
               std::to_string(state.size) + " bytes, for " + (state.transmitter ? "tx" : "rx") +
               "); start a new state file or give that firmware";
    }
    return {};
}

std::string RolloutReportJson(const RolloutSummary& summary, const RolloutFirmware& firmware) {
    Json devices = Json::array();
    for (const DeviceReport& device : summary.devices) {
        devices.push_back(DeviceJson(device, DeviceResultName(device.result)));
    }
    Json counts = Json::object();
    // A result that no device has is still written, with a count of 0, so a reader of the report
    // finds the same keys each time.
    for (const auto result : {DeviceResult::kDone, DeviceResult::kUnverified, DeviceResult::kFailed,
                              DeviceResult::kCancelled, DeviceResult::kNotStarted}) {
        counts[std::string(DeviceResultName(result))] = summary.Count(result);
    }
    const Json report = {{"format", kReportFormat},
                         {"version", kFileVersion},
                         {"firmware", FirmwareJson(firmware)},
                         {"canaryFailed", summary.canaryFailed},
                         {"stopped", summary.stopped},
                         {"seconds", summary.seconds},
                         {"counts", counts},
                         {"devices", devices}};
    return Dump(report);
}

bool WriteRolloutReport(const std::string& path, const RolloutSummary& summary,
                        const RolloutFirmware& firmware, std::string* problem) {
    return WriteWholeFile(path, RolloutReportJson(summary, firmware), problem);
}

// Fills waves in the order given, each with at most `parallel` devices and never mixing canaries
// with the rest. Five devices, one canary and two at once give {0}, {1, 2}, {3, 4}. The `waits` of
// these waves stay empty; RolloutGroupWaves fills them.
std::vector<RolloutWave> RolloutWaves(size_t count, size_t canary, int parallel,
                                      const std::vector<bool>& skipped) {
    const size_t perWave = static_cast<size_t>(std::max(parallel, 1));
    std::vector<RolloutWave> waves;
    const auto group = [&](size_t first, size_t end, bool isCanary) {
        for (size_t i = first; i < end; ++i) {
            // A list shorter than `count` is allowed; devices past its end are not skipped. A
            // skipped device takes no place: of four devices, two at once and device 1 skipped,
            // the waves are {0, 2} and {3}.
            if (i < skipped.size() && skipped[i]) {
                continue;
            }
            if (waves.empty() || waves.back().canary != isCanary ||
                waves.back().devices.size() == perWave) {
                waves.push_back({isCanary, {}, {}});
            }
            waves.back().devices.push_back(i);
        }
    };
    // Capped so that a canary count above the number of devices makes them all canaries. The
    // second range is then empty and adds no wave.
    const size_t canaryEnd = std::min(canary, count);
    group(0, canaryEnd, true);
    group(canaryEnd, count, false);
    return waves;
}

bool RolloutWindow::Contains(Clock::Millis timeOfDay) const {
    const int64_t minute = (timeOfDay.count() / 60'000) % (24 * 60);
    // The start minute is inside and the end minute outside. A start after the end means the
    // window runs over midnight: 22:00-02:00 is 1320 to 120, so 23:30 (1410) and 01:59 (119) are
    // inside, and 02:00 (120) is not.
    return start < end ? minute >= start && minute < end : minute >= start || minute < end;
}

std::optional<RolloutWindow> ParseRolloutWindow(std::string_view text) {
    const auto clock = [](std::string_view hhmm) -> std::optional<int> {
        // Two digits are required on both sides of the colon, so "9:00" is refused here. "24:00"
        // gets past this and fails the range check below.
        if (hhmm.size() != 5 || hhmm[2] != ':') {
            return std::nullopt;
        }
        for (const size_t i : {0, 1, 3, 4}) {
            if (hhmm[i] < '0' || hhmm[i] > '9') {
                return std::nullopt;
            }
        }
        const int hours = (hhmm[0] - '0') * 10 + (hhmm[1] - '0');
        const int minutes = (hhmm[3] - '0') * 10 + (hhmm[4] - '0');
        if (hours > 23 || minutes > 59) {
            return std::nullopt;
        }
        return hours * 60 + minutes;
    };
    // The exact length of "22:00-06:00" is required, which also keeps both substr calls below
    // inside the text.
    if (text.size() != 11 || text[5] != '-') {
        return std::nullopt;
    }
    const auto start = clock(text.substr(0, 5));
    const auto end = clock(text.substr(6));
    // Equal ends are refused because Contains would read them as the whole day: each minute is
    // either at or after the start, or before that same minute as the end.
    if (!start || !end || *start == *end) {
        return std::nullopt;
    }
    return RolloutWindow{*start, *end};
}

std::string RolloutWindowText(const RolloutWindow& window) {
    char text[64];
    // Padded to two digits so that ParseRolloutWindow can read the text again: a window of 540 to
    // 1020 gives "09:00-17:00".
    std::snprintf(text, sizeof text, "%02d:%02d-%02d:%02d", window.start / 60, window.start % 60,
                  window.end / 60, window.end % 60);
    return text;
}

// A device without a group gets a negative key from its index (index 0 gives -1, index 4 gives
// -5), so the group limits never tie it to another such device. This relies on the given group
// numbers being zero or more.
int64_t RolloutGroupKey(const RolloutOptions& options, size_t index) {
    if (index < options.groups.size() && options.groups[index]) {
        return *options.groups[index];
    }
    return -1 - static_cast<int64_t>(index);
}

// Forecasts a grouped rollout as waves and notes for each device what held it back. It treats a
// wave as ending all at once before the next one starts, whereas RunGrouped frees a place with
// each device that ends, so the real run need not fall into these waves.
std::vector<RolloutWave> RolloutGroupWaves(size_t count, const RolloutOptions& options,
                                           const std::vector<bool>& skipped,
                                           const std::vector<bool>& transmitters) {
    const size_t perWave = static_cast<size_t>(std::max(options.parallel, 1));
    // A device past the end of `transmitters` counts as a receiver.
    const auto isTx = [&](size_t i) { return i < transmitters.size() && transmitters[i]; };
    // With a single kind there is no order to keep between kinds: all devices then share stage 0,
    // and none is said to wait for the other kind.
    const bool bothKinds =
        std::find(transmitters.begin(), transmitters.end(), true) != transmitters.end() &&
        std::find(transmitters.begin(), transmitters.end(), false) != transmitters.end();
    const auto stageOf = [&](size_t i) {
        if (!bothKinds || options.order == RolloutOrder::kAsGiven) {
            return 0;
        }
        // The comparison covers both orders. With receivers first a transmitter gets stage 1 (true
        // == true), and with transmitters first a receiver does (false == false).
        return isTx(i) == (options.order == RolloutOrder::kReceiversFirst) ? 1 : 0;
    };
    const auto groupText = [](int64_t key) {
        return key >= 0 ? "group " + std::to_string(key) : std::string("its own");
    };
    std::vector<RolloutWave> waves;
    // The latest reason for which a device was held back. Each round may overwrite it, so the wave
    // that finally takes the device shows what kept it out of the wave before; it stays empty for
    // a device that never waited.
    std::vector<std::string> why(count);
    const auto part = [&](size_t first, size_t end, bool isCanary) {
        for (int stage = 0; stage < 2; ++stage) {
            std::vector<size_t> left;
            for (size_t i = first; i < end; ++i) {
                if ((i >= skipped.size() || !skipped[i]) && stageOf(i) == stage) {
                    left.push_back(i);
                }
            }
            const bool waitedForTheOthers = stage == 1 && !waves.empty();
            for (const size_t i : left) {
                // A reason set earlier, such as the wait for the canary group, is kept.
                if (waitedForTheOthers && why[i].empty()) {
                    why[i] = isTx(i) ? "waits for the receivers" : "waits for the transmitters";
                }
            }
            // Per group, its first canaryPerGroup devices of this part go before its others.
            std::vector<bool> groupCanary(count, false);
            std::map<int64_t, size_t> canariesLeft;
            for (const size_t i : left) {
                size_t& n = canariesLeft[RolloutGroupKey(options, i)];
                if (n < options.canaryPerGroup) {
                    ++n;
                    groupCanary[i] = true;
                }
            }
            // Stable, so canaries and others each keep the order given among themselves.
            std::stable_partition(left.begin(), left.end(),
                                  [&](size_t i) { return groupCanary[i]; });
            // Each round places at least the first device left: the wave is still empty, and after
            // the partition that device is either a canary or comes when no canaries are left.
            // This is what makes the loop end.
            while (!left.empty()) {
                RolloutWave wave{isCanary, {}, {}};
                std::map<int64_t, int> inWave;
                std::map<int64_t, int> receiversInWave;
                // Copied at the start of the round, so canaries placed in this wave still count as
                // outstanding. Their group's other devices therefore go into a later wave and not
                // beside them.
                std::map<int64_t, size_t> canariesLeftBefore = canariesLeft;
                std::vector<size_t> later;
                // Take one group with receivers 0 and 1 and transmitter 2, one canary per group,
                // four at once and no group limit. Round one takes 0 and holds the others for the
                // canary; round two takes 1 and holds 2 for the receivers; round three takes 2.
                // The waves are {0}, {1}, {2}.
                for (const size_t i : left) {
                    const int64_t key = RolloutGroupKey(options, i);
                    if (!groupCanary[i] && canariesLeftBefore[key] > 0) {
                        why[i] = "waits for the canary of " + groupText(key);
                    } else if (wave.devices.size() == perWave) {
                        why[i] = "waits for a free place (" + std::to_string(perWave) + " at once)";
                    } else if (options.maxPerGroup > 0 && inWave[key] >= options.maxPerGroup) {
                        why[i] = "waits for its group (" + groupText(key) + ": " +
                                 std::to_string(options.maxPerGroup) + " at once)";
                    } else if (isTx(i) && receiversInWave[key] > 0) {
                        why[i] = "waits for the receivers of " + groupText(key);
                    } else {
                        ++inWave[key];
                        receiversInWave[key] += isTx(i) ? 0 : 1;
                        canariesLeft[key] -= groupCanary[i] ? 1 : 0;
                        wave.devices.push_back(i);
                        wave.waits.push_back(why[i]);
                        continue;
                    }
                    later.push_back(i);
                }
                waves.push_back(std::move(wave));
                left = std::move(later);
            }
        }
    };
    const size_t canaryEnd = std::min(options.canary, count);
    part(0, canaryEnd, true);
    // Set between the two parts, so it reaches the second part only. Without a canary part nobody
    // has waited for one, and the texts stay empty.
    for (size_t i = canaryEnd; i < count && canaryEnd > 0; ++i) {
        why[i] = "waits for the canary group";
    }
    part(canaryEnd, count, false);
    return waves;
}

// One firmware is the general case with each device mapped to index 0. The device list is copied
// and not moved into the call, because its size is read in the same argument list and the order in
// which arguments are evaluated is not fixed.
Rollout::Rollout(Link& link, std::vector<Ipv4> devices, RolloutFirmware firmware,
                 RolloutOptions options, RolloutCallbacks callbacks)
    : Rollout(link, devices, std::vector<RolloutFirmware>{std::move(firmware)},
              std::vector<size_t>(devices.size(), 0), std::move(options), std::move(callbacks)) {}

Rollout::Rollout(Link& link, std::vector<Ipv4> devices, std::vector<RolloutFirmware> firmwares,
                 std::vector<size_t> firmwareOf, RolloutOptions options, RolloutCallbacks callbacks)
    : link_(link),
      devices_(std::move(devices)),
      firmwares_(std::move(firmwares)),
      firmwareOf_(std::move(firmwareOf)),
      options_(std::move(options)),
      callbacks_(std::move(callbacks)),
      reports_(devices_.size()),
      phases_(devices_.size(), DevicePhase::kWaiting),
      attempts_(devices_.size(), 0),
      attemptStarts_(devices_.size(), Clock::Millis{0}),
      notes_(devices_.size()),
      uploads_(std::make_unique<UploadProgress[]>(devices_.size())) {
    // An empty list gets one default firmware; otherwise size() - 1 below would wrap round to a
    // huge index.
    if (firmwares_.empty()) {
        firmwares_.emplace_back();
    }
    // A short mapping is filled up with 0, and an index too large is brought down to the last
    // firmware, so each device has a valid index from here on. With two firmwares and three
    // devices, {0, 5} becomes {0, 1, 0}.
    firmwareOf_.resize(devices_.size(), 0);
    for (size_t& f : firmwareOf_) {
        f = std::min(f, firmwares_.size() - 1);
    }
    for (size_t i = 0; i < devices_.size(); ++i) {
        reports_[i].address = devices_[i];
    }
}

Rollout::~Rollout() = default;

void Rollout::ResumeFrom(const RolloutState& state) {
    std::lock_guard lock(mutex_);
    for (const DeviceReport& earlier : state.devices) {
        // Devices are matched by address alone here. Whether the same unit still answers at that
        // address is settled later by ConfirmEarlierUnits.
        const auto at = std::find(devices_.begin(), devices_.end(), earlier.address);
        if (at == devices_.end()) {
            // A device that this run does not name is carried along, so that WriteState does not
            // drop its result from the file.
            keptFromState_.push_back(earlier);
            continue;
        }
        if (earlier.result != DeviceResult::kDone) {
            continue;  // goes again
        }
        const auto index = static_cast<size_t>(at - devices_.begin());
        reports_[index] = earlier;
        reports_[index].earlier = true;
        phases_[index] = DevicePhase::kEnded;
    }
}

// Reads the MAC address at each address marked as done earlier and sets a device back to waiting
// if another unit answers, if the read fails, or if the state names no unit. When in doubt a
// device is upgraded again, not skipped.
void Rollout::ConfirmEarlierUnits(const StopSignal& stop) {
    std::vector<size_t> earlier;
    {
        std::lock_guard lock(mutex_);
        if (earlierConfirmed_) {
            return;
        }
        // Set before the reads start, so a second call returns at once, even if a stop cut the
        // first one short.
        earlierConfirmed_ = true;
        for (size_t i = 0; i < reports_.size(); ++i) {
            if (reports_[i].earlier) {
                earlier.push_back(i);
            }
        }
    }
    const RunLimits limits{std::max(options_.parallel, 1), options_.deviceDeadline};
    RunJobs(
        earlier.size(), limits, stop,
        [&](size_t k, const StopSignal& jobStop) {
            // Job numbers count only the devices marked earlier; this leads back to the index in
            // devices_. With devices 2 and 5 marked, job 1 is device 5.
            const size_t index = earlier[k];
            std::optional<MacAddress> recorded;
            {
                std::lock_guard lock(mutex_);
                recorded = reports_[index].mac;
            }
            const Ipv4& ip = devices_[index];
            // Becomes the start of the reason that RunDevice reports in the end, which is why each
            // text closes with "; ".
            std::string note;
            if (!recorded) {
                note = "done in an earlier run, but its state names no unit; ";
            } else {
                Device device(link_, ip, KindOf(FirmwareOf(index)), jobStop);
                MacAddress mac{};
                const int read = device.GetMacAddress(mac);
                if (read != 0 && jobStop.Stopped()) {
                    return;  // the run is ending: it stays as it was
                }
                if (read != 0) {
                    note =
                        "done in an earlier run, but the unit at its address could not be "
                        "read (" +
                        std::string(LinkErrorText(LastLinkError())) + "); ";
                } else if (mac != *recorded) {
                    note = "done in an earlier run for another unit (" +
                           AnotherUnitText(ip, mac, *recorded) + "); ";
                } else {
                    return;  // the same unit: skipped
                }
            }
            std::lock_guard lock(mutex_);
            // The old report goes as a whole, with its versions, its attempts and above all the
            // `earlier` mark, which would make RunDevice and RunGrouped leave the device out.
            DeviceReport fresh;
            fresh.address = ip;
            reports_[index] = fresh;
            phases_[index] = DevicePhase::kWaiting;
            notes_[index] = note;
        },
        {}, link_.clock());
}

// Lets a caller learn before Run that the state file cannot be written. Without a state path there
// is nothing to write, and it succeeds.
bool Rollout::Prepare(std::string* problem) {
    return options_.statePath.empty() || WriteState(problem);
}

RolloutSummary Rollout::Run(const StopSignal& stop) {
    const Clock& clock = link_.clock();
    const Clock::Millis start = clock.Now();
    const size_t count = devices_.size();
    const size_t canary = std::min(options_.canary, count);
    const RunLimits limits{std::max(options_.parallel, 1), options_.deviceDeadline};
    // Has to come before the ranges below: it may set devices marked as done back to waiting, and
    // both ways of running a range go by that mark.
    ConfirmEarlierUnits(stop);
    const auto runRange = [&](size_t first, size_t n) {
        // Grouping is needed as soon as more than the parallel limit decides who may go next: a
        // group limit, both kinds of device, group canaries or a window. Otherwise the devices
        // simply go in the order given, job i of the range being device first + i.
        if (options_.maxPerGroup > 0 || BothKinds() || options_.canaryPerGroup > 0 ||
            options_.window) {
            RunGrouped(first, first + n, stop);
            return;
        }
        RunJobs(
            n, limits, stop,
            [&](size_t i, const StopSignal& jobStop) { RunDevice(first + i, jobStop, stop); }, {},
            clock);
    };

    // Started outside its window: wait for it to open (a resumed run in the next window).
    while (options_.window && !InWindow() && !stop.Stopped()) {
        clock.SleepFor(kWindowPoll, &stop);
    }
    RolloutSummary summary;
    if (canary > 0) {
        runRange(0, canary);
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < canary; ++i) {
            // Anything but kDone counts against the canaries, kUnverified included. A canary that
            // an earlier run finished and that was confirmed above passes.
            summary.canaryFailed |= reports_[i].result != DeviceResult::kDone;
        }
        // A stop leaves canaries unfinished without saying anything about the firmware, so it is
        // not reported as their failure.
        summary.canaryFailed &= !stop.Stopped();
    }
    if (!summary.canaryFailed && !stop.Stopped()) {
        runRange(canary, count - canary);
    }

    std::lock_guard lock(mutex_);
    summary.stopped = stop.Stopped();
    // If the window closed and the run was stopped as well, the summary names the stop alone.
    summary.windowClosed = windowClosed_ && !summary.stopped;
    summary.groupsFailed = groupsFailed_;
    for (size_t i = 0; i < count; ++i) {
        // Only devices that never started still need a reason. One left out because the canary of
        // its group failed already has its own, which is kept.
        if (phases_[i] != DevicePhase::kWaiting || !reports_[i].reason.empty()) {
            continue;
        }
        reports_[i].reason =
            summary.canaryFailed ? "the canary group failed"
            : summary.windowClosed
                ? "the window " + RolloutWindowText(*options_.window) + " closed before its turn"
                : "the rollout was stopped before its turn";
    }
    summary.devices = reports_;
    summary.stateProblem = stateProblem_;
    summary.seconds = SecondsBetween(start, clock.Now());
    return summary;
}

// Comparing each firmware with the first is enough: if none differs from it, none differ from each
// other.
bool Rollout::BothKinds() const {
    return std::any_of(firmwares_.begin(), firmwares_.end(), [&](const RolloutFirmware& f) {
        return f.transmitter != firmwares_.front().transmitter;
    });
}

// RunGrouped starts no device of stage 1 while one of stage 0 is pending or running. With kAsGiven
// all devices share stage 0, so the kinds put no order on the whole run.
int Rollout::StageOf(size_t index) const {
    const bool transmitter = FirmwareOf(index).transmitter;
    switch (options_.order) {
        case RolloutOrder::kReceiversFirst:
            return transmitter ? 1 : 0;
        case RolloutOrder::kTransmittersFirst:
            return transmitter ? 0 : 1;
        case RolloutOrder::kAsGiven:
            break;
    }
    return 0;
}

Clock::Millis Rollout::TimeOfDay() const {
    if (options_.timeOfDay) {
        return options_.timeOfDay();
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's own struct, where localtime would use a buffer shared between
    // threads. The window is thus in the machine's local time; 22:15:30 gives 80,130,000 ms.
    localtime_r(&now, &local);
    return Clock::Millis{((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000};
}

bool Rollout::InWindow() const {
    return !options_.window || options_.window->Contains(TimeOfDay());
}

// Runs the devices from `first` up to but not including `end`, choosing the next one only when a
// job can start. pick books a device into the counters below and ended takes it out again. Both
// change these counters without holding mutex_, so they must not be called at the same time.
void Rollout::RunGrouped(size_t first, size_t end, const StopSignal& stop) {
    std::vector<size_t> pending;  // in the order given
    int unended[2] = {0, 0};      // per stage: devices pending or running
    std::vector<bool> canary(devices_.size(), false);
    std::map<int64_t, size_t> canaryLeft;  // per group: its canaries not ended yet
    {
        std::lock_guard lock(mutex_);
        std::map<int64_t, size_t> taken;
        for (size_t i = first; i < end; ++i) {
            if (!reports_[i].earlier) {
                pending.push_back(i);
                ++unended[StageOf(i)];
                const int64_t key = RolloutGroupKey(options_, i);
                if (taken[key] < options_.canaryPerGroup) {
                    ++taken[key];
                    ++canaryLeft[key];
                    canary[i] = true;
                }
            }
        }
    }
    std::map<int64_t, int> busy;       // per group: devices uploading or restarting
    std::map<int64_t, int> receivers;  // per group: receivers among them
    std::set<int64_t> failed;          // groups whose canary did not succeed
    JobPicker picker;
    picker.pick = [&]() -> size_t {
        // The devices of a failed group are left out as they come up.
        std::erase_if(pending, [&](size_t i) {
            if (failed.count(RolloutGroupKey(options_, i)) == 0) {
                return false;
            }
            // These devices never reach ended, so they are counted out here. Left in, they would
            // keep stage 0 open and hold back stage 1 for good.
            --unended[StageOf(i)];
            std::lock_guard lock(mutex_);
            reports_[i].reason = "the canary of its group failed";
            return true;
        });
        if (pending.empty()) {
            return kNoJobLeft;
        }
        // The window is looked at only before a start. A device already under way goes on after
        // the window closes; no new one is begun.
        if (!InWindow()) {
            std::lock_guard lock(mutex_);
            windowClosed_ = true;
            return kNoJobLeft;
        }
        // Stage 0 is over only when its running devices have ended too, not as soon as none is
        // pending.
        const int stage = unended[0] > 0 ? 0 : 1;
        // Canaries first: a group's others wait for all of its canaries.
        for (const bool canaries : {true, false}) {
            // Searched from the front, so the first device free to go is taken, and one held back
            // by its group does not block those behind it. A maxPerGroup of 0 means no limit. A
            // transmitter also waits while a receiver of its own group is busy.
            for (auto at = pending.begin(); at != pending.end(); ++at) {
                const size_t index = *at;
                const int64_t key = RolloutGroupKey(options_, index);
                const bool transmitter = FirmwareOf(index).transmitter;
                if (canary[index] != canaries || StageOf(index) != stage ||
                    (!canary[index] && canaryLeft[key] > 0) ||
                    (options_.maxPerGroup > 0 && busy[key] >= options_.maxPerGroup) ||
                    (transmitter && receivers[key] > 0)) {
                    continue;
                }
                // Booked while picking and not when the job begins, so the next pick already sees
                // the place as taken.
                ++busy[key];
                receivers[key] += transmitter ? 0 : 1;
                pending.erase(at);
                return index;
            }
        }
        // Devices are still pending, but none may start now. Returning kNoJobLeft here would give
        // them up.
        return kNoJobYet;
    };
    // Mirrors what pick booked, so the two have to be changed together: a count missed here would
    // hold the group's place for the rest of the run.
    picker.ended = [&](size_t index) {
        const int64_t key = RolloutGroupKey(options_, index);
        --busy[key];
        receivers[key] -= FirmwareOf(index).transmitter ? 0 : 1;
        --unended[StageOf(index)];
        if (canary[index]) {
            --canaryLeft[key];
            std::lock_guard lock(mutex_);
            // A canary cut short by a stop does not condemn its group. The insert succeeds only
            // once per key, so a group with several failed canaries is listed once.
            if (reports_[index].result != DeviceResult::kDone && !stop.Stopped() &&
                failed.insert(key).second) {
                groupsFailed_.push_back(key);
            }
        }
    };
    const RunLimits limits{std::max(options_.parallel, 1), options_.deviceDeadline};
    RunPickedJobs(
        limits, stop, picker,
        [&](size_t index, const StopSignal& jobStop) { RunDevice(index, jobStop, stop); },
        link_.clock());
}

// Gives a snapshot for display. Phases and results are copied under the lock, while the byte count
// and the upload state are loaded singly, since an upload changes them without taking mutex_; they
// can be slightly newer than the phase.
std::vector<DeviceProgress> Rollout::Progress() const {
    std::lock_guard lock(mutex_);
    std::vector<DeviceProgress> all(devices_.size());
    for (size_t i = 0; i < all.size(); ++i) {
        const auto size = static_cast<int32_t>(FirmwareOf(i).image.size());
        DeviceProgress& p = all[i];
        p.phase = phases_[i];
        p.attempt = attempts_[i];
        p.attemptStart = attemptStarts_[i];
        p.result = reports_[i].result;
        p.acceptedBytes = uploads_[i].acceptedBytes.load();
        p.uploadState = uploads_[i].uploadState.load();
        // The upload runs on in one call; once every byte is in it waits for the verdict.
        if (p.phase == DevicePhase::kUploading && p.acceptedBytes >= size) {
            p.phase = DevicePhase::kUpgrading;
        }
    }
    return all;
}

void Rollout::RunDevice(size_t index, const StopSignal& jobStop, const StopSignal& runStop) {
    DeviceReport report;
    {
        std::lock_guard lock(mutex_);
        // In a range without groups a device done earlier still gets a job, which ends here with
        // no phase change, callback or state write.
        if (reports_[index].earlier) {
            return;
        }
        // The wave is one above the highest wave in which a device has ended. Devices begun while
        // none of wave 3 has ended belong to wave 3; the first one begun after such an ending
        // belongs to wave 4.
        reports_[index].wave = latestEndedWave_ + 1;
        // The work goes on in this copy without the lock, and End puts it back. Until then the
        // shared report does not show the versions or attempts gathered here.
        report = reports_[index];
    }
    const Clock& clock = link_.clock();
    const Clock::Millis start = clock.Now();
    std::string note;
    {
        std::lock_guard lock(mutex_);
        note = notes_[index];
    }
    // Called exactly once on each way out from here, because it moves the report away; apart from
    // the last, each call is followed by a return. The note tells why a device done earlier goes
    // again.
    const auto finish = [&](Ending ending) {
        report.result = ending.result;
        report.reason = note + std::move(ending.reason);
        report.seconds = SecondsBetween(start, clock.Now());
        End(index, std::move(report));
    };

    const RolloutFirmware& firmware = FirmwareOf(index);
    if (firmware.image.size() > static_cast<size_t>(kMaxFirmwareFileSize)) {
        // Sizes travel as signed 32-bit counts: such an image cannot even be announced.
        finish({DeviceResult::kFailed, "the image is 2 GiB or larger"});
        return;
    }
    SetPhase(index, DevicePhase::kReadingVersion);
    Device device(link_, report.address, KindOf(firmware), jobStop);
    // The reads before the upload are tried as often as the upload: a lost packet there is
    // no reason to leave the device out.
    const auto readAgain = [&](int tries) {
        // `tries` starts at 0, so two retries allow three reads. The stop is asked again after the
        // pause, so that a stop during it does not lead to one more read.
        return tries < options_.retries && !jobStop.Stopped() &&
               clock.SleepFor(options_.retryPause, &jobStop) && !jobStop.Stopped();
    };
    for (int tries = 0;; ++tries) {
        report.oldVersion = ReadVersion(device, firmware);
        if (report.oldVersion || !readAgain(tries)) {
            break;
        }
    }
    if (!report.oldVersion) {
        // Asked first because a stop can make the read fail as well, and the device would then be
        // blamed for it.
        if (jobStop.Stopped()) {
            finish({Stopped(runStop), StopText(runStop) + " before the upload started"});
        } else {
            const std::string why = LinkErrorText(LastLinkError());
            finish({DeviceResult::kFailed, "its firmware version could not be read (" + why + ")"});
        }
        return;
    }
    // Right before the first write: which unit answers at the address.
    MacAddress mac{};
    int macRead = 0;
    for (int tries = 0;; ++tries) {
        macRead = device.GetMacAddress(mac);
        if (macRead == 0 || !readAgain(tries)) {
            break;
        }
    }
    if (macRead != 0) {
        finish(jobStop.Stopped()
                   ? Ending{Stopped(runStop), StopText(runStop) + " before the upload started"}
                   : Ending{DeviceResult::kFailed, "its MAC address could not be read (" +
                                                       std::string(LinkErrorText(LastLinkError())) +
                                                       "); nothing sent"});
        return;
    }
    // Stored before the comparison, so the report names the unit that was found. It is also what
    // ConfirmEarlierUnits compares with after a resume.
    report.mac = mac;
    // The list may be short or hold no entry for a device; whichever unit answers is then
    // accepted. A mismatch ends the job while nothing has been sent yet.
    if (index < options_.macs.size() && options_.macs[index] && *options_.macs[index] != mac) {
        finish(
            {DeviceResult::kFailed, AnotherUnitText(report.address, mac, *options_.macs[index])});
        return;
    }
    if (auto failed = UploadWithRetries(index, jobStop, runStop, report)) {
        finish(std::move(*failed));
        return;
    }
    // AwaitReturn runs to its end before finish does, so the new version it stores in the report
    // is there when finish moves the report away.
    finish(AwaitReturn(index, device, jobStop, runStop, report));
}

// Returns nothing when the device reports success, leaving its text in report.reason for
// AwaitReturn to build on, or else the ending that closes the device.
std::optional<Rollout::Ending> Rollout::UploadWithRetries(size_t index, const StopSignal& jobStop,
                                                          const StopSignal& runStop,
                                                          DeviceReport& report) {
    const Clock& clock = link_.clock();
    const RolloutFirmware& firmware = FirmwareOf(index);
    const auto size = static_cast<int32_t>(firmware.image.size());
    const std::string total = std::to_string(size);
    UploadProgress& progress = uploads_[index];
    for (int attempt = 1;; ++attempt) {
        // Comes before the upload because it also clears the byte count of the last attempt;
        // clearing it later would wipe out new progress.
        SetPhase(index, DevicePhase::kUploading, attempt);
        report.attempts = attempt;
        if (callbacks_.onAttempt) {
            callbacks_.onAttempt(index, attempt);
        }
        const UploadRun run =
            UploadFirmware(link_, report.address, firmware.transmitter, firmware.firmwareType,
                           firmware.image, progress, jobStop, options_.completionLimit);
        const LinkError lastError = run.lastError;
        const UploadVerdict& verdict = run.verdict;
        if (verdict.end == UploadEnd::kStoppedSending) {
            // A stop is never retried: the run is ending or the device's time is up.
            return Ending{Stopped(runStop), StopText(runStop) + " " + StoppedAtText(verdict)};
        }
        if (verdict.end == UploadEnd::kStoppedWaiting) {
            return Ending{Stopped(runStop),
                          StopText(runStop) + " while waiting for the final state; all " + total +
                              " bytes were sent, the device may still be upgrading"};
        }
        if (verdict.end == UploadEnd::kSucceeded) {
            report.reason = EndStateText(verdict.state);
            // A device may report its final state before the count of accepted bytes reaches the
            // end. That still counts as success, and the text says how far the count was.
            if (verdict.accepted < size) {
                report.reason += " (reported after " + std::to_string(verdict.accepted) + " of " +
                                 total + " bytes)";
            }
            return std::nullopt;
        }
        // Built before the retry decision because its reason is needed either way: as the final
        // result, or in front of the stop text if a stop comes during the pause.
        Ending failed{
            DeviceResult::kFailed,
            verdict.end == UploadEnd::kTimedOut
                ? NoFinalStateText(Seconds(options_.completionLimit), std::to_string(verdict.state))
                : EndStateText(verdict.state, lastError)};
        // Retries come on top of the first attempt: with two retries, attempts 1 and 2 may be
        // followed by another, and attempt 3 is the last.
        if (attempt > options_.retries) {
            return failed;
        }
        SetPhase(index, DevicePhase::kRetryPause, attempt);
        if (!clock.SleepFor(options_.retryPause, &jobStop) || jobStop.Stopped()) {
            return Ending{Stopped(runStop), failed.reason + "; " + StopText(runStop) +
                                                " before attempt " + std::to_string(attempt + 1)};
        }
    }
}

Rollout::Ending Rollout::AwaitReturn(size_t index, Device& device, const StopSignal& jobStop,
                                     const StopSignal& runStop, DeviceReport& report) {
    SetPhase(index, DevicePhase::kReturning);
    const Clock& clock = link_.clock();
    // The limit runs from the reported success, so time spent on the upload does not count against
    // it.
    const Clock::Millis until = clock.Now() + options_.returnLimit;
    for (;;) {
        // The read comes before the look at the time, so there is one read even with a limit of
        // zero and a last one when the limit is reached. If reads fail at once, a limit of 2500 ms
        // gives reads at 0, 1000, 2000 and 2500 ms.
        report.newVersion = ReadVersion(device, FirmwareOf(index));
        if (report.newVersion) {
            // A device that says success but runs what it ran before proves nothing.
            if (report.newVersion == report.oldVersion && !options_.acceptSameVersion) {
                return {DeviceResult::kUnverified,
                        report.reason +
                            ", but the version read back after the restart is "
                            "the one before"};
            }
            return {DeviceResult::kDone, report.reason};
        }
        const LinkError lastError = LastLinkError();
        if (jobStop.Stopped()) {
            return {Stopped(runStop), "the device reported success; " + StopText(runStop) +
                                          " while waiting for it to answer again"};
        }
        const Clock::Millis left = until - clock.Now();
        if (left <= Clock::Millis{0}) {
            return {DeviceResult::kFailed,
                    "the device reported success but did not answer again within " +
                        Seconds(options_.returnLimit) + " (" + LinkErrorText(lastError) + ")"};
        }
        // Cut to the time left, so the wait does not run past the limit by up to a whole poll.
        clock.SleepFor(std::min(left, kReturnPoll), &jobStop);
    }
}

DeviceResult Rollout::Stopped(const StopSignal& runStop) const {
    // The run's stop cancels; a device's own stop without it is its deadline.
    return runStop.Stopped() || link_.Stopping().Stopped() ? DeviceResult::kCancelled
                                                           : DeviceResult::kFailed;
}

// Goes by Stopped, so the text follows the same rule as the result. It has a meaning only once the
// job's stop signal is set; before that it would speak of a deadline that has not passed.
std::string Rollout::StopText(const StopSignal& runStop) const {
    if (Stopped(runStop) == DeviceResult::kCancelled) {
        return "stopped";
    }
    return "its deadline of " + Seconds(options_.deviceDeadline) + " passed";
}

void Rollout::SetPhase(size_t index, DevicePhase phase, int attempt) {
    std::lock_guard lock(mutex_);
    phases_[index] = phase;
    // The attempt number is taken over only when an upload starts. In the other phases it is
    // ignored, and attempts_ goes on showing the latest upload.
    if (phase == DevicePhase::kUploading) {
        attempts_[index] = attempt;
        attemptStarts_[index] = link_.clock().Now();
        uploads_[index].Reset();  // never show the bytes of the attempt before
    }
}

// Publishes the result first, then writes the file and calls back. The lock is released in
// between, because WriteState takes mutex_ itself and a callback may ask for Progress, which takes
// it too.
void Rollout::End(size_t index, DeviceReport report) {
    {
        std::lock_guard lock(mutex_);
        // A slow device of an earlier wave can end after a later wave has begun; the maximum keeps
        // the number from falling back.
        latestEndedWave_ = std::max(latestEndedWave_, report.wave);
        reports_[index] = std::move(report);
        phases_[index] = DevicePhase::kEnded;
    }
    if (!options_.statePath.empty()) {
        std::string problem;
        if (!WriteState(&problem)) {
            std::lock_guard lock(mutex_);
            // A failed write does not stop the rollout. The problem is kept for the summary's
            // stateProblem.
            stateProblem_ = problem;
        }
    }
    if (callbacks_.onEnded) {
        DeviceReport copy;
        {
            std::lock_guard lock(mutex_);
            // Fetched again because `report` was moved into reports_ above, and copied so that the
            // callback runs without the lock.
            copy = reports_[index];
        }
        callbacks_.onEnded(index, copy);
    }
}

bool Rollout::WriteState(std::string* problem) {
    // Taken before the snapshot, so the file written last holds the newest results.
    std::lock_guard fileLock(stateFileMutex_);
    Json devices = Json::array();
    {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < reports_.size(); ++i) {
            // A device in the middle of its upgrade is written as "running", which DeviceFromJson
            // reads as not started. A run cut off at this point therefore sends it again when
            // resumed.
            const bool running =
                phases_[i] != DevicePhase::kWaiting && phases_[i] != DevicePhase::kEnded;
            devices.push_back(DeviceJson(
                reports_[i], running ? "running" : DeviceResultName(reports_[i].result)));
        }
        // Devices of the resumed file that this run does not name follow its own. Their place in
        // the list does not matter, since ResumeFrom looks devices up by address.
        for (const DeviceReport& kept : keptFromState_) {
            devices.push_back(DeviceJson(kept, DeviceResultName(kept.result)));
        }
    }
    const std::string text = Dump(StateJson(FirmwareJson(firmware()), std::move(devices)));
    // A state that could not be read back could not be resumed: keep the last one instead.
    if (text.size() > kMaxWholeFileBytes) {
        if (problem != nullptr) {
            *problem = options_.statePath + " is not written: the state would take " +
                       std::to_string(text.size()) + " bytes, more than the " +
                       std::to_string(kMaxWholeFileBytes >> 20) + " MiB a state file is read at";
        }
        return false;
    }
    return WriteWholeFile(options_.statePath, text, problem);
}

}  // namespace kora::fleet
