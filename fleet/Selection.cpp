#include "fleet/Selection.h"

#include <fnmatch.h>

#include <algorithm>

#include "config/SetupFormat.h"

namespace kora::fleet {

bool Selection::Given() const {
    return !addresses.empty() || all || kind || nameGlob || groupId || mac;
}

bool Selection::Matches(const InventoryDevice& device) const {
    if (!addresses.empty() &&
        std::find(addresses.begin(), addresses.end(), device.address) == addresses.end()) {
        return false;
    }
    if (kind && device.kind != *kind) {
        return false;
    }
    if (nameGlob && fnmatch(nameGlob->c_str(), device.Name().c_str(), 0) != 0) {
        return false;
    }
    // A value that could not be read matches no filter on it.
    if (groupId && device.Integer("groupId") != std::optional<int64_t>(*groupId)) {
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
        // Separators only between pairs of digits.
        if ((c == ':' || c == '-') && digits.size() % 2 == 0 && !digits.empty() &&
            i + 1 < text.size()) {
            continue;
        }
        digits += c;
    }
    return ParseMac(digits);
}

}  // namespace kora::fleet
