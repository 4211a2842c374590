#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/SettingsTable.h"
#include "fleet/Inventory.h"

// A plan as data: everything apply needs to change a site, made once from a site file and the
// devices as they were read, shown to the operator, saved, and later applied exactly as it
// stands (refused when the devices no longer read as it says).
namespace kora::fleet {

inline constexpr const char* kPlanFormat = "kora-plan";
inline constexpr int kPlanVersion = 1;
// The largest plan file read.
inline constexpr size_t kMaxPlanFileBytes = size_t{64} << 20;

// One setting written: the value read when the plan was made (nothing when it could not be
// read) and the value to write.
struct PlannedRow {
    const Setting* setting = nullptr;
    std::optional<SettingValue> read;
    SettingValue write;
};

// One device of a plan, known by its MAC address.
struct PlannedDevice {
    MacAddress mac{};
    Ipv4 address{};  // where it answered when the plan was made
    SetupKind kind = SetupKind::kRx;
    std::string name;              // as read, for the operator
    std::string readAt;            // ISO-8601 time its settings were read
    SettingValues read;            // the settings a plan compares, as read
    std::vector<PlannedRow> rows;  // in write order: Update's, DHCP and the addresses last
    // The network rows take effect when the device restarts: apply reboots it and finds it
    // again by its MAC address (at `findAt`, or anywhere for a DHCP lease).
    bool restart = false;
    std::optional<Ipv4> findAt;

    bool Changes() const { return !rows.empty(); }
};

// One check of the plan and the problems it found (each a sentence naming the devices); it
// passed when there are none.
struct PlanCheck {
    std::string name;
    std::vector<std::string> problems;
};

// The names of the checks, in the order a plan holds them.
inline constexpr const char* kCheckKind = "device takes its entry";
inline constexpr const char* kCheckOneAddress = "one device per address";
inline constexpr const char* kCheckSubnet = "netmask and gateway";
inline constexpr const char* kCheckAddressFree = "new address free";

struct PlanData {
    std::string made;  // ISO-8601 time the plan was made
    std::vector<PlannedDevice> devices;
    std::vector<PlanCheck> checks;
    // What the plan leaves alone, for the operator: file entries not found, devices found
    // that the file does not hold, devices that could not be read.
    std::vector<std::string> notes;

    // Every problem of every check, in order; empty when apply may go ahead.
    std::vector<std::string> Problems() const;
    size_t Changing() const;
};

// The plan as JSON text: {"format", "version", "made", "devices": [{"macAddress", "address",
// "kind", "deviceName", "readAt", "read": {key: value}, "rows": [{"key", "read", "write"}],
// "restart", "findAt"}], "checks": [{"check", "passed", "problems"}], "notes"}.
std::string PlanFileText(const PlanData& plan);

// Parses a plan file with the site file's strictness: nothing, with a sentence naming what is
// wrong in `error`, for text that is not JSON, a key given twice, nesting too deep, another
// format or version, a time that is not ISO-8601 UTC, an unknown key, a device without a
// valid MAC address, address or kind, a MAC address given twice, a setting the kind does not
// write, a value its setting cannot take, a row given twice, or rows that do not fit the
// restart they ask for.
std::optional<PlanData> ParsePlanFile(std::string_view text, std::string* error);

// The "format" of the top object of `text`, to tell a plan file from a site file before
// either is parsed: read without building a tree, so that it is found in a file that is
// malformed further on. Empty when there is none.
std::string FileFormatName(std::string_view text);

// Reads the regular file at `path` (at most kMaxPlanFileBytes) and parses it.
std::optional<PlanData> ReadPlanFile(const std::string& path, std::string* error);
// Writes the file whole or not at all (WriteWholeFile).
bool WritePlanFile(const std::string& path, const PlanData& plan, std::string* error);

// "2026-12-16T06:00:00Z" as a time; nothing for any other form or a date that does not exist.
std::optional<std::chrono::system_clock::time_point> ParseIsoTime(std::string_view text);

// A duration as --max-age takes it: whole seconds, or a number with s, m, h or d ("90m",
// "24h", "3600s"); more than zero and at most 366 days. Nothing otherwise.
std::optional<std::chrono::seconds> ParseAge(std::string_view text);

// Why a plan made at `made` may not be applied at `now`: older than `maxAge`, or made more
// than a few minutes in the future (a clock that is off). Empty when it may.
std::string PlanAgeProblem(const PlanData& plan, std::chrono::system_clock::time_point now,
                           std::chrono::seconds maxAge);

}  // namespace kora::fleet
