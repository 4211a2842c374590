#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/SettingsTable.h"

// One setting's value in our JSON files (site files, plan files): whole numbers as numbers,
// texts, addresses and MAC addresses as text.
namespace kora::fleet {

using FileJson = nlohmann::ordered_json;

FileJson SettingJson(const Setting& setting, const SettingValue& value);

// The value of `setting` in `json`, checked as `kora-ctl set` checks a typed value; read-only
// settings (versions, the followed transmitter) only by their type. Nothing, with the reason
// in `error` ("is not a whole number", "'x' is not ..."), when it cannot take it.
std::optional<SettingValue> SettingFromJson(const Setting& setting, const FileJson& json,
                                            std::string* error);

}  // namespace kora::fleet
