#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/SettingsTable.h"
#include "fleet/Inventory.h"

namespace kora::fleet {

// Which devices a bulk command works on: explicit addresses, or filters over the inventory.
// Everything given must hold (AND); `all` alone selects every device found.
struct Selection {
    std::vector<Ipv4> addresses{};  // any of these (none given: any address)
    bool all = false;
    std::optional<SetupKind> kind{};
    std::optional<std::string> nameGlob{};  // fnmatch pattern over the device name
    std::optional<uint16_t> group{};
    std::optional<MacAddress> mac{};

    // Whether anything at all was given (a bulk command refuses an empty selection).
    bool Given() const;
    // Whether it needs more than a scan tells (the name and kind come with the scan reply).
    bool NeedsSettings() const { return group.has_value() || mac.has_value(); }
    bool Matches(const InventoryDevice& device) const;
};

// The indexes of the devices the selection takes, in the inventory's order.
std::vector<size_t> Select(const std::vector<InventoryDevice>& devices, const Selection& chosen);

// "--mac" as given: twelve hexadecimal digits, with or without one ':' or '-' between pairs.
std::optional<MacAddress> ParseMacOption(std::string_view text);
// "--kind": "tx" or "rx".
std::optional<SetupKind> ParseKindOption(std::string_view text);
// "--group": a group ID in decimal digits, 0 to 65535; no sign, space or base prefix (010 is
// ten, not an octal eight).
std::optional<uint16_t> ParseGroupOption(std::string_view text);

// A selection as the command line gives it, each option as its text; an empty text: not given.
struct SelectionOptions {
    std::vector<std::string> addresses{};  // dotted IPv4 addresses
    bool all = false;
    std::string kind{};
    std::string nameGlob{};
    std::string group{};
    std::string mac{};
};

// The selection that `options` give. Nothing, with one sentence naming the text at fault in
// `problem`, when an option does not parse or an address is given twice.
std::optional<Selection> ParseSelection(const SelectionOptions& options, std::string* problem);

}  // namespace kora::fleet
