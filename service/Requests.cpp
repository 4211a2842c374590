/*
 * Turns the text of a request into checked values before a handler acts on it. ParseJsonObject
 * takes the raw body first and yields an object, which the parser for the route then reads;
 * ParseMacText serves path parts and body members alike. Each parser stops at the first fault,
 * writes its message to `error` and returns nothing, so `error` has to point to a string. Text
 * that came from the client goes through Printable before it enters a message.
 */
#include "service/Requests.h"

#include <algorithm>

#include "common/TerminalText.h"
#include "config/SetupFormat.h"
#include "fleet/JsonInput.h"
#include "fleet/SettingJson.h"
#include "fleet/SitePlan.h"

namespace kora::service {
namespace {

// The whole number at `key` within [low, high]; `value` keeps its default when the key is
// missing.
template <class T>
bool Whole(const Json& body, const char* key, int64_t low, int64_t high, T& value,
           std::string* error) {
    // A missing key counts as success, which is how the defaults of RolloutRequest survive.
    const auto it = body.find(key);
    if (it == body.end()) {
        return true;
    }
    // A number such as 8.0 is a float to the JSON library and is refused. An unsigned number too
    // large for int64_t turns negative in get() and falls below `low`, since the callers pass 0 or
    // 1 there.
    if (!it->is_number_integer() || it->get<int64_t>() < low || it->get<int64_t>() > high) {
        *error = std::string(key) + ": not a whole number from " + std::to_string(low) + " to " +
                 std::to_string(high);
        return false;
    }
    value = static_cast<T>(it->get<int64_t>());
    return true;
}

// Leaves `value` empty when the key is missing, so the caller can tell that from an empty text. A
// JSON null is refused like another wrong type.
bool Text(const Json& body, const char* key, std::optional<std::string>& value,
          std::string* error) {
    const auto it = body.find(key);
    if (it == body.end()) {
        return true;
    }
    if (!it->is_string()) {
        *error = std::string(key) + ": not a text";
        return false;
    }
    value = it->get<std::string>();
    return true;
}

}  // namespace

std::optional<Json> ParseJsonObject(std::string_view body, std::string* error) {
    // Runs before the parser because a parsed object no longer shows that a key was given twice.
    if (const std::string shape = fleet::JsonShapeProblem(body); !shape.empty()) {
        *error = "malformed JSON: " + shape;
        return std::nullopt;
    }
    // The last argument turns exceptions off; broken text comes back as a discarded value, tested
    // next.
    Json json = Json::parse(body, nullptr, false);
    if (json.is_discarded()) {
        *error = "malformed JSON";
        return std::nullopt;
    }
    if (!json.is_object()) {
        *error = "the body must be a JSON object";
        return std::nullopt;
    }
    return json;
}

std::optional<MacAddress> ParseMacText(std::string_view text) {
    if (text.size() != 12 || !std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        })) {
        return std::nullopt;
    }
    // ParseMac gets upper-case digits whatever the client sent: "00aabbccddee" becomes
    // "00AABBCCDDEE". The 32 is the distance between the cases in ASCII, 'a' 97 to 'A' 65.
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
    return ParseMac(upper);
}

std::optional<SettingValues> ParseSettingsPatch(const Json& body, SetupKind kind,
                                                std::string* error) {
    // Without this an empty object would pass as a patch that changes nothing.
    if (body.empty()) {
        *error = "no setting given";
        return std::nullopt;
    }
    // The settings a site file may write for this kind are the ones a patch may write, so both
    // ways in accept the same keys.
    const auto planned = fleet::PlannedSettings(kind);
    SettingValues values;
    for (const auto& item : body.items()) {
        const std::string& key = item.key();
        const Json& value = item.value();
        const auto it = std::find_if(planned.begin(), planned.end(),
                                     [&](const Setting* s) { return key == s->key; });
        if (it == planned.end()) {
            // Separates a key nobody knows from a real setting that this kind of device cannot be
            // given. In the second case the key equals a name in the settings table, so it goes
            // into the message as it is.
            const Setting* setting = FindSetting(key);
            *error = setting == nullptr ? "unknown setting key '" + Printable(key) + "'"
                     : setting->ReadOnly() || !setting->Has(kind) || key == "macAddress"
                         ? "the device does not take a write of " + key
                         : "unknown setting key '" + Printable(key) + "'";
            return std::nullopt;
        }
        std::string why;
        const auto parsed = fleet::SettingFromJson(**it, value, &why);
        if (!parsed) {
            *error = key + ": " + Printable(why);
            return std::nullopt;
        }
        values[key] = *parsed;
    }
    return values;
}

std::optional<MacAddress> ParseRouteBody(const Json& body, std::string* error) {
    // Unknown keys are refused first, so a misspelt "transmiter" is named in the answer and not
    // reported as a missing transmitter.
    for (const auto& [key, value] : body.items()) {
        if (key != "transmitter") {
            *error = "unknown key '" + Printable(key) + "'";
            return std::nullopt;
        }
    }
    const auto it = body.find("transmitter");
    if (it == body.end() || !it->is_string()) {
        *error = "transmitter: give the transmitter's MAC address as a text";
        return std::nullopt;
    }
    const auto mac = ParseMacText(it->get<std::string>());
    if (!mac) {
        *error = "transmitter: '" + Printable(it->get<std::string>()) +
                 "' is not a MAC address (12 hexadecimal digits)";
        return std::nullopt;
    }
    return mac;
}

bool PlainFileName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as below
        // 0x20. The cast keeps names with such bytes acceptable.
        const auto byte = static_cast<unsigned char>(c);
        return c == '/' || byte < 0x20 || byte == 0x7f;
    });
}

std::optional<RolloutRequest> ParseRolloutBody(const Json& body, std::string* error) {
    // A key read below has to stand in this list as well, or the loop refuses the body before it
    // is read.
    static const char* const kKeys[] = {"firmware",
                                        "kind",
                                        "type",
                                        "name",
                                        "group",
                                        "mac",
                                        "parallel",
                                        "canary",
                                        "retries",
                                        "deadlineSeconds",
                                        "acceptSameVersion",
                                        "maxPerGroup",
                                        "canaryPerGroup"};
    for (const auto& [key, value] : body.items()) {
        if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
            *error = "unknown key '" + Printable(key) + "'";
            return std::nullopt;
        }
    }
    RolloutRequest request;
    std::optional<std::string> firmware, kind, type, name, mac;
    if (!Text(body, "firmware", firmware, error) || !Text(body, "kind", kind, error) ||
        !Text(body, "type", type, error) || !Text(body, "name", name, error) ||
        !Text(body, "mac", mac, error)) {
        return std::nullopt;
    }
    if (!firmware || !PlainFileName(*firmware)) {
        *error = "firmware: give the name of a file in the firmware folder (no '/')";
        return std::nullopt;
    }
    request.firmware = *firmware;
    // Settled before "type", whose check depends on the kind. A missing kind and an unknown one
    // get the same answer.
    const auto parsedKind = kind ? fleet::ParseKindOption(*kind) : std::nullopt;
    if (!parsedKind) {
        *error = "kind: give tx or rx";
        return std::nullopt;
    }
    request.kind = *parsedKind;
    if (type) {
        if (request.kind != SetupKind::kTx || (*type != "tx" && *type != "encoder")) {
            *error = "type: tx or encoder, for transmitters only";
            return std::nullopt;
        }
        // Without "type" a transmitter rollout keeps the default, the transmitter's own firmware.
        request.encoder = *type == "encoder";
    }
    // Starts from the whole inventory of the kind; name, MAC address and group then narrow it.
    request.selection.all = true;
    request.selection.kind = request.kind;
    if (name) {
        request.selection.nameGlob = *name;
    }
    if (mac) {
        request.selection.mac = ParseMacText(*mac);
        if (!request.selection.mac) {
            *error = "mac: not a MAC address (12 hexadecimal digits)";
            return std::nullopt;
        }
    }
    // Asked for separately because Whole cannot report a missing key, and group 0 is a valid
    // choice that differs from no group. The range is that of uint16_t, so the cast keeps the
    // value.
    if (body.contains("group")) {
        int value = 0;
        if (!Whole(body, "group", 0, 65535, value, error)) {
            return std::nullopt;
        }
        request.selection.group = static_cast<uint16_t>(value);
    }
    const auto accept = body.find("acceptSameVersion");
    if (accept != body.end()) {
        if (!accept->is_boolean()) {
            *error = "acceptSameVersion: true or false";
            return std::nullopt;
        }
        request.acceptSameVersion = accept->get<bool>();
    }
    // The limits apply to values given in the body; a missing key keeps its default from
    // RolloutRequest.
    if (!Whole(body, "parallel", 1, 64, request.parallel, error) ||
        !Whole(body, "canary", 0, 100000, request.canary, error) ||
        !Whole(body, "retries", 0, 10, request.retries, error) ||
        !Whole(body, "deadlineSeconds", 1, 86400, request.deadlineSeconds, error) ||
        !Whole(body, "maxPerGroup", 0, 64, request.maxPerGroup, error) ||
        !Whole(body, "canaryPerGroup", 0, 100000, request.canaryPerGroup, error)) {
        return std::nullopt;
    }
    return request;
}

}  // namespace kora::service
