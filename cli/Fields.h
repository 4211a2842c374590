#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/DeviceStatus.h"
#include "config/SettingsTable.h"
#include "discovery/DeviceRegistry.h"

namespace kora::ctl {

using Json = nlohmann::ordered_json;

// One value as kora-ctl shows it: its key, its JSON value (null when it was not read) and
// the text of the table form.
struct Field {
    std::string key;
    Json value;
    std::string text;
};

// Every setting of the kind, in the table's order: its value as read, or null.
std::vector<Field> SettingFields(SetupKind kind, const SettingValues& values);
// lanStatus, videoLockMode, videoHdcpMode (and txIp when `receiver`); all null when the
// round failed.
std::vector<Field> StatusFields(const DeviceStatus& status, bool receiver);

// The keys whose value was not read.
std::vector<std::string> MissingKeys(const std::vector<Field>& fields);

Json FieldsObject(const std::vector<Field>& fields);
// JSON text on one line; texts that are not valid UTF-8 cannot occur but would be replaced.
std::string JsonLine(const Json& value);
// "key   text" lines, keys padded to one column.
std::string FieldTable(const std::vector<Field>& fields);
// key=text pairs on one line.
std::string FieldLine(const std::vector<Field>& fields);

// A scan result entry: {"kind","deviceName","deviceIp","infoWord1","infoWord2","infoBytes"}.
Json DeviceObject(const DeviceInfo& device);

}  // namespace kora::ctl
