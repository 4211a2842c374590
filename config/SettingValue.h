#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "link/CommandSet.h"
#include "link/DeviceCommands.h"

namespace kora {

// One setting's value, whatever its type: a number, a text as a device holds it (32 bytes,
// zero-padded), a text the operator typed (UTF-8, written cut at 32 bytes), an address or a
// MAC address.
using SettingValue = std::variant<int64_t, DeviceText32, std::string, Ipv4, MacAddress>;

// Settings by key: as read from one device, or the new values of an Update. A key that is
// missing was not read, or has no new value.
using SettingValues = std::map<std::string, SettingValue, std::less<>>;

// Whether a new value is what the device already holds. Texts compare as text (the device's
// bytes decoded as device text), so a name whose bytes decode to the operator's text is the
// same name; everything else compares by value.
bool SameSetting(const SettingValue& read, const SettingValue& wanted);

// A text value as a device reads it (its bytes decoded); "" for a value that is not a text.
std::string SettingText(const SettingValue& value);

// The 32 bytes a text value is written as: UTF-8, cut at 32 bytes on a character boundary,
// zero-padded. Device bytes are written as they are.
DeviceText32 DeviceTextBytes(const SettingValue& text);

// The value as one type; nothing when it holds another type.
std::optional<int64_t> IntegerOf(const SettingValue& value);
std::optional<Ipv4> Ipv4Of(const SettingValue& value);
std::optional<MacAddress> MacOf(const SettingValue& value);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool IsUtf8(std::string_view text);

}  // namespace kora
