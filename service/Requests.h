#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/SettingsTable.h"
#include "fleet/Selection.h"

// The bodies and path parts the site service's API takes, checked before anything is sent.
// Each parser names what is wrong in `error` as the "error" of a 400 answer.
namespace kora::service {

using Json = nlohmann::ordered_json;

// The body as one JSON object: nothing for text that is not JSON, nests too deep, gives a key
// twice or is not an object.
std::optional<Json> ParseJsonObject(std::string_view body, std::string* error);

// A MAC address in a path: twelve hexadecimal digits in either case.
std::optional<MacAddress> ParseMacText(std::string_view text);

// PATCH .../settings: {"<setting key>": value, ...} for a device of `kind`. Each key must be
// a setting the kind writes (the MAC address is not one), each value one it can take, as a
// site file gives it. At least one key.
std::optional<SettingValues> ParseSettingsPatch(const Json& body, SetupKind kind,
                                                std::string* error);

// PUT /routes/{receiver}: {"transmitter": "<MAC>"}.
std::optional<MacAddress> ParseRouteBody(const Json& body, std::string* error);

// POST /rollouts, in the terms of `kora-ctl upgrade`'s rollout.
struct RolloutRequest {
    std::string firmware;  // a plain file name inside the service's firmware folder
    SetupKind kind = SetupKind::kRx;
    bool encoder = false;        // transmitters: the encoder's firmware, not the transmitter's
    fleet::Selection selection;  // over the inventory, within `kind`
    int parallel = 1;
    size_t canary = 0;
    int retries = 0;
    int deadlineSeconds = 3600;
    bool acceptSameVersion = false;
    int maxPerGroup = 0;
    size_t canaryPerGroup = 0;
};
std::optional<RolloutRequest> ParseRolloutBody(const Json& body, std::string* error);

// A file name that names a file inside a folder and nothing else: not empty, no '/', not "."
// or "..", no control characters, at most 255 bytes.
bool PlainFileName(std::string_view name);

}  // namespace kora::service
