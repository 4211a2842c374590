/*
 * Turns the texts of the command-line options into one filter and applies it to the inventory.
 * ParseSelection takes the options in turn and stops at the first one it cannot use, so a caller
 * gets a complete selection or none. Select then asks Matches about each device and returns
 * positions, not copies, which hold only while the device vector keeps its order.
 */
#include "fleet/Selection.h"

#include <fnmatch.h>

#include <algorithm>
#include <utility>

#include "config/SettingKeys.h"
#include "config/SetupFormat.h"

namespace kora::fleet {

bool Selection::Given() const {
    // The optional filters count by presence, not by value, so a filter on group ID 0 is a given
    // one.
    return !addresses.empty() || all || kind || nameGlob || group || mac;
}

// `all` is not looked at here. A selection without filters passes each test and matches any
// device, so a caller that must refuse an empty selection has to ask Given() first.
bool Selection::Matches(const InventoryDevice& device) const {
    if (!addresses.empty() &&
        std::find(addresses.begin(), addresses.end(), device.address) == addresses.end()) {
        return false;
    }
    if (kind && device.kind != *kind) {
        return false;
    }
    // fnmatch returns 0 for a match. Without flags, `*` also matches a slash or a leading dot, and
    // case matters.
    if (nameGlob && fnmatch(nameGlob->c_str(), device.Name().c_str(), 0) != 0) {
        return false;
    }
    // A value that could not be read matches no filter on it.
    if (group && device.Integer(settings::kGroupId) != std::optional<int64_t>(*group)) {
        return false;
    }
    if (mac && device.Mac() != mac) {
        return false;
    }
    return true;
}

std::vector<size_t> Select(const std::vector<InventoryDevice>& devices, const Selection& chosen) {
    std::vector<size_t> indexes;
    for (size_t i = 0; i < devices.size(); ++i) {
        if (chosen.Matches(devices[i])) {
            indexes.push_back(i);
        }
    }
    return indexes;
}

std::optional<MacAddress> ParseMacOption(std::string_view text) {
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // One separator between two pairs of digits, nowhere else.
        const auto separator = [](char s) { return s == ':' || s == '-'; };
        // Digits already present mean that i is above 0, so text[i - 1] exists. In "00-1A" the
        // dash follows two digits and is dropped; in "00--1A" the second dash follows a separator
        // and stays in the text given to ParseMac.
        if (separator(c) && digits.size() % 2 == 0 && !digits.empty() && !separator(text[i - 1]) &&
            i + 1 < text.size()) {
            continue;
        }
        digits += c;
    }
    return ParseMac(digits);
}

std::optional<SetupKind> ParseKindOption(std::string_view text) {
    if (text == "tx") {
        return SetupKind::kTx;
    }
    if (text == "rx") {
        return SetupKind::kRx;
    }
    return std::nullopt;
}

std::optional<uint16_t> ParseGroupOption(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Testing after each digit keeps the sum from overflowing: the largest value reached is
        // 65535 * 10 + 9 = 655359. For "65536" the last step gives 6553 * 10 + 6, which is
        // refused.
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<uint16_t>(value);
}

std::optional<Selection> ParseSelection(const SelectionOptions& options, std::string* problem) {
    // Callers that do not want the reason may pass a null `problem`.
    const auto refuse = [problem](std::string why) -> std::optional<Selection> {
        if (problem != nullptr) {
            *problem = std::move(why);
        }
        return std::nullopt;
    };
    Selection chosen;
    for (const std::string& text : options.addresses) {
        const auto ip = ParseIpv4(text);
        if (!ip) {
            return refuse("'" + text + "' is not a dotted IPv4 address (A.B.C.D)");
        }
        // The parsed addresses are compared, not their texts.
        if (std::find(chosen.addresses.begin(), chosen.addresses.end(), *ip) !=
            chosen.addresses.end()) {
            return refuse(text + " is given twice");
        }
        chosen.addresses.push_back(*ip);
    }
    chosen.all = options.all;
    if (!options.kind.empty()) {
        chosen.kind = ParseKindOption(options.kind);
        if (!chosen.kind) {
            return refuse("--kind '" + options.kind + "' is neither tx nor rx");
        }
    }
    if (!options.nameGlob.empty()) {
        chosen.nameGlob = options.nameGlob;
    }
    if (!options.group.empty()) {
        chosen.group = ParseGroupOption(options.group);
        if (!chosen.group) {
            return refuse("--group '" + options.group + "' is not a group ID from 0 to 65535");
        }
    }
    if (!options.mac.empty()) {
        chosen.mac = ParseMacOption(options.mac);
        if (!chosen.mac) {
            return refuse("--mac '" + options.mac +
                          "' is not a MAC address (12 hexadecimal digits)");
        }
    }
    return chosen;
}

}  // namespace kora::fleet
