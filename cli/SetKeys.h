#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/SettingsTable.h"

namespace kora::ctl {

// The settings `kora-ctl set` was asked to change, checked and converted, before anything is
// sent.
struct SetRequest {
    SettingValues values;           // by key
    std::vector<std::string> keys;  // as given, in order
};

// Parses KEY=VALUE arguments against the settings table. Nothing, with a one-line reason in
// `error`, for an unknown, read-only or repeated key, a missing '=', or a value its setting
// cannot take.
std::optional<SetRequest> ParseSetRequest(const std::vector<std::string>& assignments,
                                          std::string* error);
// A reason when a key does not belong to the device kind (kKindTx / kKindRx); else nothing.
std::optional<std::string> KindProblem(const SetRequest& request, uint8_t kind);

// The new values for Update: the ones given, and for an Update row that writes several
// settings at once (the address, netmask and gateway) the others of the row from the read.
// Nothing, with the reason in `error`, when some of such a row are given and the others
// were not read.
std::optional<SettingValues> CompleteRows(const SetRequest& request, SetupKind kind,
                                          const SettingValues& read, std::string* error);

// The key table for `kora-ctl set --help`.
std::string SetKeysHelp();

}  // namespace kora::ctl
