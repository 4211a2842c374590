/*
 * Turns the text of an address or CIDR range into an inclusive span of 32-bit host addresses, and
 * turns an index into that span back into four octets. Parsing takes the octets first, then the
 * prefix length, then the width bound, and computes the span only once all three have passed. Each
 * failure leaves through one helper that fills the caller's error text if there is one.
 */
#include "discovery/ScanTargets.h"

#include <charconv>

namespace kora {

namespace {

// Writes `out` before the check for trailing text, so the value counts only when the result is
// true.
bool ParseOctets(std::string_view text, uint32_t& out) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (text.empty() || text.front() != '.') {
                return false;
            }
            text.remove_prefix(1);
        }
        unsigned octet = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), octet);
        const size_t digits = static_cast<size_t>(end - text.data());
        if (error != std::errc{} || digits == 0 || digits > 3 || octet > 255) {
            return false;
        }
        value = (value << 8) | octet;
        text.remove_prefix(digits);
    }
    out = value;
    return text.empty();
}

std::optional<ScanTarget> Refuse(std::string* error, std::string sentence) {
    if (error != nullptr) {
        *error = std::move(sentence);
    }
    return std::nullopt;
}

}  // namespace

Ipv4 ScanTarget::Host(uint64_t index) const {
    // The index must be below HostCount(); it is not checked here.
    const uint32_t address = first + static_cast<uint32_t>(index);
    return Ipv4{static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
}

std::optional<ScanTarget> ParseScanTarget(std::string_view text, std::string* error) {
    const std::string given(text);
    const size_t slash = text.find('/');
    uint32_t address = 0;
    // Without a slash the length is npos, and substr then takes the whole text.
    if (!ParseOctets(text.substr(0, slash), address)) {
        return Refuse(error, "'" + given + "' is not an IPv4 address or range (A.B.C.D[/N])");
    }
    int prefix = 32;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const auto [end, failure] =
            std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        if (failure != std::errc{} || end != digits.data() + digits.size() || digits.empty() ||
            prefix < 0 || prefix > 32) {
            return Refuse(error, "'" + given + "' has no prefix length from 0 to 32");
        }
    }
    if (prefix < kWidestScanPrefix) {
        return Refuse(error, "'" + given + "' is wider than a /" +
                                 std::to_string(kWidestScanPrefix) + "; give smaller ranges");
    }
    ScanTarget target;
    target.text = given;
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    target.first = address & mask;
    target.last = target.first | ~mask;
    if (prefix <= 30) {  // the network and broadcast addresses are no hosts
        ++target.first;
        --target.last;
    }
    return target;
}

}  // namespace kora
