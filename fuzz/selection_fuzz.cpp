// Selections as kora-ctl's bulk commands take them: --kind, --name, --group, --mac and device
// addresses, each option parser alone and ParseSelection over all of them, then the selection
// matched against a small fixed site. The input is one option per line: kind, name pattern,
// group ID, MAC address, "--all" when the fifth line is not empty, then addresses.
// Checked: what an option parser takes has the documented spelling and prints as text that
// reads back as the same value; a selection taken equals the one read back from its printed
// options; a refusal says why; the filters combine as AND (the devices a selection takes are
// those that each of its filters takes alone), and a MAC address takes at most one device.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/SetupFormat.h"
#include "fleet/Selection.h"

namespace {

using kora::SetupKind;
using kora::fleet::Selection;
using kora::fleet::SelectionOptions;

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

bool Hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool Separator(char c) {
    return c == ':' || c == '-';
}

kora::fleet::InventoryDevice Found(SetupKind kind, const char* address, const char* name,
                                   std::optional<int64_t> group, const char* mac) {
    kora::fleet::InventoryDevice device;
    device.kind = kind;
    device.address = *kora::ParseIpv4(address);
    device.scanName = "KORA-SCAN";
    if (name != nullptr) {
        device.settings["deviceName"] = std::string(name);
    }
    if (group) {
        device.settings["groupId"] = *group;
    }
    if (mac != nullptr) {
        device.settings["macAddress"] = *kora::ParseMac(mac);
    }
    return device;
}

const std::vector<kora::fleet::InventoryDevice>& Site() {
    static const std::vector<kora::fleet::InventoryDevice> site = {
        Found(SetupKind::kTx, "10.0.0.10", "Stage left", 1, "0011223344A0"),
        Found(SetupKind::kTx, "10.0.0.11", "[Rack 2] *cam*?", 0, "0011223344A1"),
        Found(SetupKind::kRx, "10.0.0.20", "Stage monitor", 1, "0011223344B0"),
        Found(SetupKind::kRx, "10.0.0.21", nullptr, std::nullopt, nullptr),  // read failed
        Found(SetupKind::kRx, "192.168.1.5", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 65535,
              "FFFFFFFFFFFF"),
        Found(SetupKind::kTx, "192.168.1.6", "B\xC3\xBChne \\ 7", 12, "00000000000C"),
    };
    return site;
}

// Twelve hexadecimal digits, with one ':' or '-' between pairs or none.
bool MacSpelling(std::string_view text) {
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        if (Hex(text[i])) {
            digits += text[i];
        } else if (!Separator(text[i]) || digits.size() % 2 != 0 || digits.empty() ||
                   Separator(text[i - 1]) || i + 1 == text.size()) {
            return false;
        }
    }
    return digits.size() == 12;
}

// Each option parser alone: what it takes, it prints back as itself.
void CheckOptionParsers(const SelectionOptions& o) {
    if (const auto kind = kora::fleet::ParseKindOption(o.kind)) {
        Check(o.kind == (*kind == SetupKind::kTx ? "tx" : "rx"));
    }
    if (const auto group = kora::fleet::ParseGroupOption(o.group)) {
        Check(!o.group.empty() && std::all_of(o.group.begin(), o.group.end(),
                                              [](char c) { return c >= '0' && c <= '9'; }));
        const size_t lead = std::min(o.group.find_first_not_of('0'), o.group.size() - 1);
        Check(o.group.substr(lead) == std::to_string(*group));
    }
    if (const auto mac = kora::fleet::ParseMacOption(o.mac)) {
        Check(MacSpelling(o.mac));
        std::string digits;
        std::copy_if(o.mac.begin(), o.mac.end(), std::back_inserter(digits), Hex);
        Check(kora::ParseMac(digits) == mac);
        Check(kora::fleet::ParseMacOption(kora::FormatMac(*mac)) == mac);
    }
    for (const std::string& text : o.addresses) {
        if (const auto ip = kora::ParseIpv4(text)) {
            Check(kora::ParseIpv4(kora::FormatIpv4(*ip)) == ip);
        }
    }
}

// The options that print `s`.
SelectionOptions Printed(const Selection& s) {
    SelectionOptions o;
    for (const kora::Ipv4& ip : s.addresses) {
        o.addresses.push_back(kora::FormatIpv4(ip));
    }
    o.all = s.all;
    if (s.kind) {
        o.kind = *s.kind == SetupKind::kTx ? "tx" : "rx";
    }
    o.nameGlob = s.nameGlob.value_or("");
    if (s.group) {
        o.group = std::to_string(*s.group);
    }
    if (s.mac) {
        o.mac = kora::FormatMac(*s.mac);
    }
    return o;
}

bool Same(const Selection& a, const Selection& b) {
    return a.addresses == b.addresses && a.all == b.all && a.kind == b.kind &&
           a.nameGlob == b.nameGlob && a.group == b.group && a.mac == b.mac;
}

// The devices taken are those that every filter takes alone.
void CheckMatching(const Selection& s) {
    const auto& site = Site();
    std::vector<Selection> alone;
    if (!s.addresses.empty()) {
        alone.push_back({.addresses = s.addresses});
    }
    if (s.kind) {
        alone.push_back({.kind = s.kind});
    }
    if (s.nameGlob) {
        alone.push_back({.nameGlob = s.nameGlob});
    }
    if (s.group) {
        alone.push_back({.group = s.group});
    }
    if (s.mac) {
        alone.push_back({.mac = s.mac});
    }
    std::vector<size_t> expected;
    for (size_t i = 0; i < site.size(); ++i) {
        if (std::all_of(alone.begin(), alone.end(),
                        [&](const Selection& f) { return f.Matches(site[i]); })) {
            expected.push_back(i);
        }
    }
    Check(kora::fleet::Select(site, s) == expected);
    if (s.mac) {
        Check(kora::fleet::Select(site, {.mac = s.mac}).size() <= 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) {
        return 0;
    }
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            lines.emplace_back();
        } else {
            lines.back() += static_cast<char>(data[i]);
        }
    }
    lines.resize(std::max<size_t>(lines.size(), 5));
    SelectionOptions options{
        .kind = lines[0], .nameGlob = lines[1], .group = lines[2], .mac = lines[3]};
    options.all = !lines[4].empty();
    options.addresses.assign(lines.begin() + 5, lines.end());

    CheckOptionParsers(options);
    std::string problem;
    const auto selection = kora::fleet::ParseSelection(options, &problem);
    if (!selection) {
        Check(!problem.empty());
        return 0;
    }
    Check(selection->Given() == (options.all || !options.addresses.empty() ||
                                 !options.kind.empty() || !options.nameGlob.empty() ||
                                 !options.group.empty() || !options.mac.empty()));
    const auto reread = kora::fleet::ParseSelection(Printed(*selection), nullptr);
    Check(reread && Same(*reread, *selection));
    CheckMatching(*selection);
    return 0;
}
