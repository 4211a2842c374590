/*
 * Turns the KEY=VALUE arguments of the set command into checked values and fits them to a device.
 * ParseSetRequest needs no device and comes first; KindProblem then compares the keys with the
 * device's kind, and CompleteRows adds values read from the device where several settings are
 * written together. Each step depends on the settings table, which SetKeysHelp prints as well. A
 * failure comes back as an empty result with a text for the user, except in KindProblem, where an
 * empty result means all is well.
 */
#include "cli/SetKeys.h"

#include <set>
#include <string_view>

#include "config/SetupUpdate.h"
#include "discovery/DeviceRegistry.h"

namespace kora::ctl {

namespace {

// "a", "a and b", "a, b and c".
std::string Listing(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    return text;
}

const char* KindsText(const Setting& setting) {
    const bool tx = setting.Has(SetupKind::kTx);
    const bool rx = setting.Has(SetupKind::kRx);
    return tx && rx ? "tx, rx" : tx ? "tx" : "rx";
}

}  // namespace

std::optional<SetRequest> ParseSetRequest(const std::vector<std::string>& assignments,
                                          std::string* error) {
    SetRequest request;
    std::set<std::string> seen;
    for (const auto& assignment : assignments) {
        // The first '=' splits, so a value may hold more of them: "a=b=c" gives key "a" and text
        // "b=c".
        const size_t eq = assignment.find('=');
        if (eq == std::string::npos) {
            *error = "'" + assignment + "' is not KEY=VALUE";
            return std::nullopt;
        }
        const std::string key = assignment.substr(0, eq);
        // Views the argument itself, not a temporary copy, so it stays valid for the whole pass of
        // the loop.
        const std::string_view text = std::string_view(assignment).substr(eq + 1);
        const Setting* setting = FindSetting(key);
        if (setting == nullptr) {
            *error = "unknown key '" + key + "' (see kora-ctl set --help)";
            return std::nullopt;
        }
        if (setting->ReadOnly()) {
            *error = key + " is read only";
            return std::nullopt;
        }
        if (!seen.insert(key).second) {
            *error = "key " + key + " given twice";
            return std::nullopt;
        }
        auto value = ParseSettingValue(*setting, text);
        if (!value) {
            *error = key + ": '" + std::string(text) + "' is not " + setting->accepts;
            return std::nullopt;
        }
        request.values[key] = std::move(*value);
        request.keys.push_back(key);
    }
    // Reached with no keys only when there were no arguments, since each argument either adds a
    // key or returns an error.
    if (request.keys.empty()) {
        *error = "no KEY=VALUE given";
        return std::nullopt;
    }
    return request;
}

std::optional<std::string> KindProblem(const SetRequest& request, uint8_t kind) {
    const SetupKind device = SetupKindOf(kind);
    for (const auto& key : request.keys) {
        const Setting* setting = FindSetting(key);
        // Reports the first key that does not fit. The device has one of two kinds, so a key that
        // a receiver lacks is described as a transmitter setting, and the other way round.
        if (setting != nullptr && !setting->Has(device)) {
            return device == SetupKind::kRx
                       ? key + " is a transmitter setting; this device is a receiver"
                       : key + " is a receiver setting; this device is a transmitter";
        }
    }
    return std::nullopt;
}

std::optional<SettingValues> CompleteRows(const SetRequest& request, SetupKind kind,
                                          const SettingValues& read, std::string* error) {
    // Starts from the given values, and only keys absent from the request are filled in below, so
    // a value read from the device never replaces one the user gave.
    SettingValues wanted = request.values;
    for (const UpdateRow& row : UpdateRows(kind)) {
        std::vector<std::string> keys;
        std::vector<std::string> missing;
        for (const Setting* setting : row.settings) {
            keys.push_back(setting->key);
            if (request.values.count(setting->key) == 0) {
                missing.push_back(setting->key);
            }
        }
        // A row given in full needs nothing, and a row with none of its keys given is not being
        // changed. A row of one setting always ends here.
        if (missing.empty() || missing.size() == keys.size()) {
            continue;
        }
        std::vector<std::string> unread;
        for (const auto& key : missing) {
            if (const auto it = read.find(key); it != read.end()) {
                wanted[key] = it->second;
            } else {
                // For a row a, b, c with only a given, and b but not c in the read, b is filled in
                // and c lands here. The call then fails, naming c as unread and all three as
                // needed together.
                unread.push_back(key);
            }
        }
        if (!unread.empty()) {
            *error = "the device's " + Listing(unread) + " could not be read, so " + Listing(keys) +
                     " must be given together";
            return std::nullopt;
        }
    }
    return wanted;
}

std::string SetKeysHelp() {
    std::string help = "Keys (kinds: value):\n";
    for (const Setting& setting : Settings()) {
        if (setting.ReadOnly()) {
            continue;
        }
        const std::string key = setting.key;
        const std::string kinds = KindsText(setting);
        // Pads to fixed columns: two spaces, 18 for the key, 8 for the kinds. The subtraction is
        // unsigned, so a key must not exceed 18 characters or the count wraps to a huge number.
        // The longest kinds text, "tx, rx", takes 6 and leaves two spaces.
        help += "  " + key + std::string(18 - key.size(), ' ') + kinds +
                std::string(8 - kinds.size(), ' ') + setting.accepts + "\n";
    }
    return help;
}

}  // namespace kora::ctl
