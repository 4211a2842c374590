// Scan targets as `--target` and the Devices page give them (ParseScanTarget). Checked against
// a plain reading of the grammar "A.B.C.D[/N]" (one to three digits per octet, N from 16 to
// 32): the same texts are taken; a range taken never holds more hosts than a /16; its hosts
// are those of the subnet named, less the network and broadcast addresses up to a /30; the
// range written back as network/prefix, and each of its ends alone, read back the same.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/ScanTargets.h"

namespace {

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

bool Digit(char c) {
    return c >= '0' && c <= '9';
}

struct Reading {
    uint32_t address = 0;
    int prefix = 32;
};

// The grammar read character by character, with no number parser.
std::optional<Reading> Read(std::string_view text) {
    Reading r;
    size_t i = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (i == text.size() || text[i] != '.') {
                return std::nullopt;
            }
            ++i;
        }
        uint32_t value = 0;
        size_t digits = 0;
        for (; i < text.size() && Digit(text[i]); ++i, ++digits) {
            value = value * 10 + static_cast<uint32_t>(text[i] - '0');
            if (digits == 3) {
                return std::nullopt;
            }
        }
        if (digits == 0 || value > 255) {
            return std::nullopt;
        }
        r.address = r.address << 8 | value;
    }
    if (i == text.size()) {
        return r;
    }
    if (text[i] != '/' || i + 1 == text.size()) {
        return std::nullopt;
    }
    uint32_t prefix = 0;
    for (++i; i < text.size(); ++i) {
        if (!Digit(text[i])) {
            return std::nullopt;
        }
        prefix = std::min<uint32_t>(prefix * 10 + static_cast<uint32_t>(text[i] - '0'), 1000);
    }
    if (prefix < static_cast<uint32_t>(kora::kWidestScanPrefix) || prefix > 32) {
        return std::nullopt;
    }
    r.prefix = static_cast<int>(prefix);
    return r;
}

uint32_t Value(const kora::Ipv4& ip) {
    return uint32_t{ip[0]} << 24 | uint32_t{ip[1]} << 16 | uint32_t{ip[2]} << 8 | ip[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto target = kora::ParseScanTarget(text, &error);
    const auto expected = Read(text);
    Check(target.has_value() == expected.has_value());
    if (!target) {
        Check(!error.empty());
        return 0;
    }
    Check(target->text == text);

    const int prefix = expected->prefix;
    const uint32_t mask = ~uint32_t{0} << (32 - prefix);
    const uint64_t span = uint64_t{1} << (32 - prefix);
    const uint64_t hosts = prefix <= 30 ? span - 2 : span;
    Check(target->HostCount() == hosts);
    Check(hosts >= 1 && hosts <= (uint64_t{1} << (32 - kora::kWidestScanPrefix)) - 2);
    const uint32_t network = expected->address & mask;
    const uint32_t first = Value(target->Host(0));
    const uint32_t last = Value(target->Host(hosts - 1));
    Check(first <= last && (first & mask) == network && (last & mask) == network);
    Check(first == network + (prefix <= 30 ? 1 : 0));

    const kora::Ipv4 networkIp = {
        static_cast<uint8_t>(network >> 24), static_cast<uint8_t>(network >> 16),
        static_cast<uint8_t>(network >> 8), static_cast<uint8_t>(network)};
    const auto written =
        kora::ParseScanTarget(kora::FormatIpv4(networkIp) + "/" + std::to_string(prefix));
    Check(written && written->first == target->first && written->last == target->last);
    for (const uint64_t end : {uint64_t{0}, hosts - 1}) {
        const auto alone = kora::ParseScanTarget(kora::FormatIpv4(target->Host(end)));
        Check(alone && alone->HostCount() == 1 && alone->Host(0) == target->Host(end));
    }
    return 0;
}
