/*
 * Compares and converts setting values held in one variant. SettingText and DeviceTextBytes bridge
 * its two text forms, device bytes and typed UTF-8, through the device text functions, and
 * SameSetting compares texts by that decoded form. The typed getters give nothing for another
 * alternative, so a caller tests and fetches in one step. IsUtf8 checks a text with its own
 * decoder.
 */
#include "config/SettingValue.h"

#include <algorithm>
#include <vector>

#include "common/DeviceText.h"

namespace kora {

bool SameSetting(const SettingValue& read, const SettingValue& wanted) {
    const bool readText =
        std::holds_alternative<DeviceText32>(read) || std::holds_alternative<std::string>(read);
    const bool wantedText =
        std::holds_alternative<DeviceText32>(wanted) || std::holds_alternative<std::string>(wanted);
    // Variants holding different alternatives are never equal, so a name in device bytes and the
    // same name as a string must be compared as text.
    if (readText && wantedText) {
        return SettingText(read) == SettingText(wanted);
    }
    return read == wanted;
}

std::string SettingText(const SettingValue& value) {
    if (const auto* bytes = std::get_if<DeviceText32>(&value)) {
        return DecodeDeviceText(bytes->data(), bytes->size());
    }
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    return {};
}

DeviceText32 DeviceTextBytes(const SettingValue& text) {
    if (const auto* bytes = std::get_if<DeviceText32>(&text)) {
        return *bytes;
    }
    DeviceText32 bytes{};
    // A value that is not a text comes out of SettingText as "" and so gives 32 zero bytes.
    const std::vector<uint8_t> encoded = EncodeDeviceText(SettingText(text), bytes.size());
    std::copy_n(encoded.begin(), std::min(encoded.size(), bytes.size()), bytes.begin());
    return bytes;
}

std::optional<int64_t> IntegerOf(const SettingValue& value) {
    if (const auto* number = std::get_if<int64_t>(&value)) {
        return *number;
    }
    return std::nullopt;
}

std::optional<Ipv4> Ipv4Of(const SettingValue& value) {
    if (const auto* address = std::get_if<Ipv4>(&value)) {
        return *address;
    }
    return std::nullopt;
}

std::optional<MacAddress> MacOf(const SettingValue& value) {
    if (const auto* mac = std::get_if<MacAddress>(&value)) {
        return *mac;
    }
    return std::nullopt;
}

bool IsUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t more = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + more, so a sequence cut short by the end fails.
        if (i + more >= text.size()) {
            return false;
        }
        for (size_t k = 1; k <= more; ++k) {
            const auto n = static_cast<unsigned char>(text[i + k]);
            if ((n & 0xC0) != 0x80) {
                return false;
            }
            // For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (n & 0x3F);
        }
        // Two-byte overlong forms are already out, as the leads C0 and C1 match no branch above.
        const bool overlong = (more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000);
        if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return false;
        }
        i += more + 1;
    }
    return true;
}

}  // namespace kora
