/*
 * Turns a site plan into JSON text and back, and judges the times and ages that decide whether a
 * plan may still be applied. Writing goes from PlanData through PlanFileText to WritePlanFile;
 * reading goes from ReadPlanFile through ParsePlanFile, which hands each device to ParseDevice and
 * the checks to ParseChecks. Both directions look settings up by device kind, so a device's kind
 * has to be known before its values can be read. Parsing stops at the first fault, and its
 * sentence is built from a prefix that names the place. The helpers share no state, so calls
 * depend only on their arguments.
 */
#include "fleet/PlanFile.h"

#include <ctime>
#include <set>

#include "common/Ipv4.h"
#include "config/SetupFormat.h"
#include "fleet/JsonInput.h"
#include "fleet/SettingJson.h"
#include "fleet/SitePlan.h"
#include "fleet/WholeFile.h"

namespace kora::fleet {

namespace {

using Json = FileJson;

// The settings a plan of `kind` may read and write.
const Setting* PlannedSetting(SetupKind kind, const std::string& key) {
    // A linear search by key text. The pointer found is kept in PlannedRow, so the Setting it
    // points to must outlive the plan.
    for (const Setting* setting : PlannedSettings(kind)) {
        if (key == setting->key) {
            return setting;
        }
    }
    // No match also covers a setting that exists for the other kind only; ParseDevice turns this
    // into an error that names the key and the kind.
    return nullptr;
}

// Builds the JSON that ParseDevice reads back. The "read" object follows the kind's list of
// planned settings, so an entry of `device.read` under another key is not written.
Json DeviceObject(const PlannedDevice& device) {
    Json read = Json::object();
    for (const Setting* setting : PlannedSettings(device.kind)) {
        const auto it = device.read.find(setting->key);
        // A setting with no value read is written as null rather than left out, so the file shows
        // that it was not read. ParseDevice skips the null, and the entry is absent again after a
        // round trip.
        read[setting->key] =
            it != device.read.end() ? SettingJson(*setting, it->second) : Json(nullptr);
    }
    Json rows = Json::array();
    // Rows are written in the order they are held, because that order is the order of the writes.
    for (const PlannedRow& row : device.rows) {
        Json object = Json::object();
        object["key"] = row.setting->key;
        object["read"] = row.read ? SettingJson(*row.setting, *row.read) : Json(nullptr);
        object["write"] = SettingJson(*row.setting, row.write);
        rows.push_back(std::move(object));
    }
    Json object = Json::object();
    object["macAddress"] = FormatMac(device.mac);
    object["address"] = FormatIpv4(device.address);
    object["kind"] = DeviceKindName(device.kind);
    object["deviceName"] = device.name;
    object["readAt"] = device.readAt;
    object["read"] = std::move(read);
    object["rows"] = std::move(rows);
    object["restart"] = device.restart;
    object["findAt"] = device.findAt ? Json(FormatIpv4(*device.findAt)) : Json(nullptr);
    return object;
}

// Parsing: each step names what is wrong in `error` and returns false.
bool Fail(std::string* error, std::string text) {
    *error = std::move(text);
    // The constant false lets a parsing step report and give up in one return statement. `error`
    // is written without a null test, so it must point to a string.
    return false;
}

// Refuses the first key that is not in `keys`, so a misspelt name is reported instead of being
// ignored. It does not check that the listed keys are present; the callers do that member by
// member.
bool OnlyKeys(const Json& object, std::initializer_list<const char*> keys, const std::string& at,
              std::string* error) {
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const char* k : keys) {
            known = known || key == k;
        }
        if (!known) {
            return Fail(error, at + "unknown key '" + key + "'");
        }
    }
    return true;
}

// Tells a missing key (null pointer) from a key whose value is JSON null (pointer to a null
// value); "findAt" and a row's "read" depend on the difference. The pointer leads into `object`
// and holds only while that object lives unchanged.
const Json* Member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() ? &*it : nullptr;
}

// An empty text passes, so a device may have an empty name. `out` is left as it was on failure.
bool TextMember(const Json& object, const char* key, const std::string& at, std::string& out,
                std::string* error) {
    const Json* value = Member(object, key);
    if (value == nullptr || !value->is_string()) {
        return Fail(error, at + "\"" + key + "\" is missing or not a text");
    }
    out = value->get<std::string>();
    return true;
}

// Takes the pointer from Member as it is, so a missing member, one that is not a text and a
// malformed address all give the same false. `out` changes only on success.
bool AddressOf(const Json* value, Ipv4& out) {
    if (value == nullptr || !value->is_string()) {
        return false;
    }
    const auto address = ParseIpv4(value->get<std::string>());
    if (address) {
        out = *address;
    }
    return address.has_value();
}

// Fills `device` as it goes, so after a false return it is half filled and has to be dropped, as
// ParsePlanFile does. The kind is read before "read" and "rows", since it decides which settings
// those may name.
bool ParseDevice(const Json& object, PlannedDevice& device, const std::string& at,
                 std::string* error) {
    if (!object.is_object()) {
        return Fail(error, at + "is not a JSON object");
    }
    if (!OnlyKeys(object,
                  {"macAddress", "address", "kind", "deviceName", "readAt", "read", "rows",
                   "restart", "findAt"},
                  at, error)) {
        return false;
    }
    const Json* mac = Member(object, "macAddress");
    if (mac == nullptr || !mac->is_string() || !ParseMac(mac->get<std::string>())) {
        return Fail(error, at + "has no \"macAddress\" of 12 hexadecimal digits");
    }
    // The condition above has already parsed this same text, so the optional holds a value here.
    device.mac = *ParseMac(mac->get<std::string>());
    if (!AddressOf(Member(object, "address"), device.address)) {
        return Fail(error, at + "has no \"address\" of the form A.B.C.D");
    }
    const Json* kind = Member(object, "kind");
    // A missing kind, or one that is not a text, becomes an empty optional and shares the error of
    // an unknown name.
    const auto named = kind != nullptr && kind->is_string()
                           ? DeviceKindNamed(kind->get<std::string>())
                           : std::nullopt;
    if (!named) {
        return Fail(error, at + "has no \"kind\" of \"tx\" or \"rx\"");
    }
    device.kind = *named;
    if (!TextMember(object, "deviceName", at, device.name, error) ||
        !TextMember(object, "readAt", at, device.readAt, error)) {
        return false;
    }
    // Only the form is tested here; the device keeps the time as text.
    if (!ParseIsoTime(device.readAt)) {
        return Fail(error, at + "\"readAt\" is not a time like 2026-12-16T06:00:00Z");
    }
    const Json* read = Member(object, "read");
    if (read == nullptr || !read->is_object()) {
        return Fail(error, at + "\"read\" is missing or not an object");
    }
    // Walks the keys the file gives, not the kind's full list. A setting left out of "read" is
    // therefore accepted and ends up like one given as null: with no entry in `device.read`.
    for (const auto& [key, json] : read->items()) {
        const Setting* setting = PlannedSetting(device.kind, key);
        if (setting == nullptr) {
            return Fail(error, at + "read: '" + key + "' is not a setting a plan of a " +
                                   DeviceKindName(device.kind) + " holds");
        }
        // Null stands for a setting that was not read. It must be skipped before SettingFromJson,
        // and it comes after the key check so that an unknown key is refused even when its value
        // is null.
        if (json.is_null()) {
            continue;
        }
        std::string why;
        auto value = SettingFromJson(*setting, json, &why);
        if (!value) {
            return Fail(error, at + "read: " + key + ": " + why);
        }
        device.read[key] = std::move(*value);
    }
    const Json* rows = Member(object, "rows");
    if (rows == nullptr || !rows->is_array()) {
        return Fail(error, at + "\"rows\" is missing or not an array");
    }
    // Keys of the rows so far, to refuse a second row for the same setting, which would give it
    // two values to write.
    std::set<std::string> keys;
    // Becomes true once any row writes a network setting; compared with "restart" after the loop.
    bool network = false;
    size_t number = 0;
    for (const Json& row : *rows) {
        const std::string rowAt = at + "row " + std::to_string(++number) + ": ";
        if (!row.is_object()) {
            return Fail(error, rowAt + "is not a JSON object");
        }
        if (!OnlyKeys(row, {"key", "read", "write"}, rowAt, error)) {
            return false;
        }
        std::string key;
        if (!TextMember(row, "key", rowAt, key, error)) {
            return false;
        }
        PlannedRow planned;
        planned.setting = PlannedSetting(device.kind, key);
        if (planned.setting == nullptr) {
            return Fail(error, rowAt + "'" + key + "' is not a setting a plan of a " +
                                   DeviceKindName(device.kind) + " writes");
        }
        // insert reports false in `second` when the key was already there.
        if (!keys.insert(key).second) {
            return Fail(error, rowAt + "'" + key + "' is given twice");
        }
        network = network || planned.setting->network;
        const Json* readValue = Member(row, "read");
        const Json* writeValue = Member(row, "write");
        if (readValue == nullptr || writeValue == nullptr) {
            return Fail(error, rowAt + "needs \"read\" and \"write\"");
        }
        std::string why;
        // Null leaves `planned.read` empty, meaning the old value is not known. "write" has no
        // such exception: whatever it holds goes through SettingFromJson.
        if (!readValue->is_null()) {
            planned.read = SettingFromJson(*planned.setting, *readValue, &why);
            if (!planned.read) {
                return Fail(error, rowAt + key + ": read " + why);
            }
        }
        auto write = SettingFromJson(*planned.setting, *writeValue, &why);
        if (!write) {
            return Fail(error, rowAt + key + ": write " + why);
        }
        planned.write = std::move(*write);
        // Appending keeps the file's row order, and with it the order of the writes.
        device.rows.push_back(std::move(planned));
    }
    const Json* restart = Member(object, "restart");
    if (restart == nullptr || !restart->is_boolean()) {
        return Fail(error, at + "\"restart\" is missing or not true or false");
    }
    device.restart = restart->get<bool>();
    // Must follow the row loop, which settles `network`. A single network row with "restart" false
    // is refused, and so is "restart" true with no rows or with only other settings.
    if (device.restart != network) {
        return Fail(error, at + "\"restart\" must be true exactly when DHCP or an address is "
                                "written");
    }
    // The member has to be present even when there is no fixed address to look at: a missing key
    // is an error, while null is accepted and leaves `device.findAt` empty.
    const Json* findAt = Member(object, "findAt");
    if (findAt == nullptr) {
        return Fail(error, at + "\"findAt\" is missing");
    }
    if (!findAt->is_null()) {
        Ipv4 address{};
        if (!AddressOf(findAt, address)) {
            return Fail(error, at + "\"findAt\" is not null or an address A.B.C.D");
        }
        device.findAt = address;
    }
    return true;
}

// Expects `checks` to be an array, which ParsePlanFile has tested. Check names are taken as they
// stand and are not compared with the kCheck constants.
bool ParseChecks(const Json& checks, PlanData& plan, std::string* error) {
    size_t number = 0;
    for (const Json& check : checks) {
        const std::string at = "plan file: check " + std::to_string(++number) + ": ";
        if (!check.is_object() || !OnlyKeys(check, {"check", "passed", "problems"}, at, error)) {
            // For an object, OnlyKeys has already put its sentence in `error`, so only false is
            // returned; calling Fail here as well would overwrite it.
            return check.is_object() ? false : Fail(error, at + "is not a JSON object");
        }
        PlanCheck parsed;
        if (!TextMember(check, "check", at, parsed.name, error)) {
            return false;
        }
        const Json* passed = Member(check, "passed");
        const Json* problems = Member(check, "problems");
        if (passed == nullptr || !passed->is_boolean() || problems == nullptr ||
            !problems->is_array()) {
            return Fail(error, at + "needs \"passed\" (true or false) and \"problems\" (an array)");
        }
        for (const Json& problem : *problems) {
            if (!problem.is_string()) {
                return Fail(error, at + "a problem is not a text");
            }
            parsed.problems.push_back(problem.get<std::string>());
        }
        // "passed" is not stored, because PlanCheck derives it from an empty problem list. With
        // "passed" true and one problem the test is true != false, so the file is refused as
        // contradicting itself.
        if (passed->get<bool>() != parsed.problems.empty()) {
            return Fail(error, at + "\"passed\" must be true exactly when it lists no problem");
        }
        plan.checks.push_back(std::move(parsed));
    }
    return true;
}

}  // namespace

// Copies the texts in check order without the check names, so a problem has to make sense by
// itself.
std::vector<std::string> PlanData::Problems() const {
    std::vector<std::string> problems;
    for (const PlanCheck& check : checks) {
        problems.insert(problems.end(), check.problems.begin(), check.problems.end());
    }
    return problems;
}

// Counts devices with at least one row: of five devices where two have rows, the result is 2.
size_t PlanData::Changing() const {
    size_t count = 0;
    for (const PlannedDevice& device : devices) {
        count += device.Changes() ? 1 : 0;
    }
    return count;
}

std::string PlanFileText(const PlanData& plan) {
    Json devices = Json::array();
    for (const PlannedDevice& device : plan.devices) {
        devices.push_back(DeviceObject(device));
    }
    Json checks = Json::array();
    for (const PlanCheck& check : plan.checks) {
        Json object = Json::object();
        object["check"] = check.name;
        // Derived here in the same way that ParseChecks verifies it, so the two must change
        // together.
        object["passed"] = check.problems.empty();
        object["problems"] = check.problems;
        checks.push_back(std::move(object));
    }
    Json file = Json::object();
    file["format"] = kPlanFormat;
    file["version"] = kPlanVersion;
    file["made"] = plan.made;
    file["devices"] = std::move(devices);
    file["checks"] = std::move(checks);
    file["notes"] = plan.notes;
    // Indents by two and leaves non-ASCII characters as they are. With `replace`, bytes that are
    // not valid UTF-8, for instance in a device name, become the replacement character; the
    // default handler would throw. Such a text reads back with those bytes changed.
    return file.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// An event handler that returns false ends the parse, both when the format is found and when the
// text cannot be a plan. In {"a": {"format": "x"}, "format": "kora-plan"} the first "format" is at
// depth 2 and is passed over; the second, at depth 1, is the result.
std::string FileFormatName(std::string_view text) {
    // Follows the parser's events down to the first level only.
    class FormatOnly : public nlohmann::json_sax<Json> {
    public:
        std::string format;

        bool null() override { return Value(); }
        bool boolean(bool) override { return Value(); }
        bool number_integer(number_integer_t) override { return Value(); }
        bool number_unsigned(number_unsigned_t) override { return Value(); }
        bool number_float(number_float_t, const string_t&) override { return Value(); }
        bool binary(binary_t&) override { return Value(); }
        bool string(string_t& value) override {
            if (depth_ == 1 && atFormat_) {
                format = value;
                return false;  // found: stop reading
            }
            return Value();
        }
        bool start_object(std::size_t) override { return Open(); }
        bool key(string_t& name) override {
            // Set anew for every key, so it is true only for the value directly after a top-level
            // "format".
            atFormat_ = depth_ == 1 && name == "format";
            return true;
        }
        bool end_object() override { return Close(); }
        bool start_array(std::size_t) override {
            // The top is an object, or this is no file of ours.
            return depth_ != 0 && Open();
        }
        bool end_array() override { return Close(); }
        bool parse_error(std::size_t, const std::string&,
                         const nlohmann::json::exception&) override {
            // Ends quietly on malformed text. A format found earlier has already stopped the
            // parse, so a fault further on is not reached.
            return false;
        }

    private:
        // Shared by the scalar events. At depth 0 the scalar is the whole text and there is no top
        // object to search, so reading stops.
        bool Value() {
            atFormat_ = false;
            return depth_ != 0;
        }
        bool Open() {
            atFormat_ = false;
            // Counts the new level first, then stops the parse if it goes beyond the limit.
            return ++depth_ <= kMaxJsonDepth;
        }
        bool Close() {
            --depth_;
            return true;
        }
        // Open objects and arrays around the current event: 0 outside the top object, 1 directly
        // inside it.
        int depth_ = 0;
        bool atFormat_ = false;
    };
    FormatOnly sax;
    // The result is not needed: false comes back for a format that was found as well as for bad
    // text, and `sax.format` tells them apart.
    Json::sax_parse(text.begin(), text.end(), &sax);
    return sax.format;
}

// Goes from the whole to the parts: text, format, version, keys, then contents. `error` is written
// without a null test, so it must point to a string.
std::optional<PlanData> ParsePlanFile(std::string_view text, std::string* error) {
    // Works on the raw text before the tree is built. The tree keeps one value per key, so a key
    // given twice could not be noticed afterwards.
    if (const std::string problem = JsonShapeProblem(text); !problem.empty()) {
        *error = "not a plan file: " + problem;
        return std::nullopt;
    }
    // The last argument turns exceptions off; a syntax error gives a discarded value instead,
    // which is tested next.
    const Json file = Json::parse(text.begin(), text.end(), nullptr, false);
    if (file.is_discarded()) {
        *error = "not a plan file: the text is not valid JSON";
        return std::nullopt;
    }
    if (!file.is_object()) {
        *error = "not a plan file: it is not a JSON object";
        return std::nullopt;
    }
    const Json* format = Member(file, "format");
    if (format == nullptr || *format != kPlanFormat) {
        *error = std::string("not a plan file: \"format\" is not \"") + kPlanFormat + "\"";
        return std::nullopt;
    }
    const Json* version = Member(file, "version");
    // Comes before the key check, so a file of another version with keys of its own is reported as
    // unsupported rather than as having an unknown key. 1.0 and "1" are refused too, since the
    // value must be an integer.
    if (version == nullptr || !version->is_number_integer() || *version != kPlanVersion) {
        *error = "unsupported plan file version (this program reads version " +
                 std::to_string(kPlanVersion) + ")";
        return std::nullopt;
    }
    if (!OnlyKeys(file, {"format", "version", "made", "devices", "checks", "notes"},
                  "plan file: ", error)) {
        return std::nullopt;
    }
    PlanData plan;
    if (!TextMember(file, "made", "plan file: ", plan.made, error)) {
        return std::nullopt;
    }
    if (!ParseIsoTime(plan.made)) {
        *error = "plan file: \"made\" is not a time like 2026-12-16T06:00:00Z";
        return std::nullopt;
    }
    const Json* devices = Member(file, "devices");
    const Json* checks = Member(file, "checks");
    const Json* notes = Member(file, "notes");
    // ParseChecks and the loops below iterate these without testing the type again.
    if (devices == nullptr || !devices->is_array() || checks == nullptr || !checks->is_array() ||
        notes == nullptr || !notes->is_array()) {
        *error = "plan file: \"devices\", \"checks\" and \"notes\" must be arrays";
        return std::nullopt;
    }
    std::set<MacAddress> macs;
    size_t number = 0;
    for (const Json& object : *devices) {
        // Prefixes nest: ParseDevice adds its own, so a fault can start with "plan file: device 3:
        // row 2: ". Numbers count from 1.
        const std::string at = "plan file: device " + std::to_string(++number) + ": ";
        PlannedDevice device;
        if (!ParseDevice(object, device, at, error)) {
            return std::nullopt;
        }
        // The MAC address identifies a device in a plan, so two entries with the same one would be
        // two sets of orders for one device.
        if (!macs.insert(device.mac).second) {
            *error = at + "MAC address " + FormatMac(device.mac) + " is given twice";
            return std::nullopt;
        }
        plan.devices.push_back(std::move(device));
    }
    // Checks that list problems still parse; the caller learns of them from PlanData::Problems.
    if (!ParseChecks(*checks, plan, error)) {
        return std::nullopt;
    }
    for (const Json& note : *notes) {
        if (!note.is_string()) {
            *error = "plan file: a note is not a text";
            return std::nullopt;
        }
        plan.notes.push_back(note.get<std::string>());
    }
    return plan;
}

// The size limit is handed to the reader, ahead of any parsing.
std::optional<PlanData> ReadPlanFile(const std::string& path, std::string* error) {
    std::string text;
    if (!ReadWholeFile(path, text, error, kMaxPlanFileBytes)) {
        return std::nullopt;
    }
    // Parse errors are collected here because ParsePlanFile knows no path; it is put in front of
    // them below.
    std::string why;
    auto plan = ParsePlanFile(text, &why);
    if (!plan) {
        *error = path + ": " + why;
    }
    return plan;
}

bool WritePlanFile(const std::string& path, const PlanData& plan, std::string* error) {
    return WriteWholeFile(path, PlanFileText(plan), error);
}

// Checks the shape character by character first, then lets the calendar functions decide whether
// the date exists.
std::optional<std::chrono::system_clock::time_point> ParseIsoTime(std::string_view text) {
    // Exactly YYYY-MM-DDTHH:MM:SSZ, as FormatTime writes it.
    static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != kShape.size()) {
        return std::nullopt;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // A 'd' in the shape stands for any digit; every other character must match exactly, so a
        // lower-case 't' or an offset in place of 'Z' is refused.
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) {
            return std::nullopt;
        }
    }
    // Reads `count` digits starting at `from`. The shape check has made sure they are digits, and
    // four at most cannot overflow an int.
    const auto number = [&](size_t from, size_t count) {
        int value = 0;
        for (size_t i = from; i < from + count; ++i) {
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    std::tm utc{};
    // std::tm counts years from 1900 and months from 0, so 2026-12 is stored as 126 and 11.
    utc.tm_year = number(0, 4) - 1900;
    utc.tm_mon = number(5, 2) - 1;
    utc.tm_mday = number(8, 2);
    utc.tm_hour = number(11, 2);
    utc.tm_min = number(14, 2);
    utc.tm_sec = number(17, 2);
    // A clock's time point holds nanoseconds: years far out would overflow it.
    if (utc.tm_year < 70 || utc.tm_year > 2200 - 1900) {
        return std::nullopt;
    }
    // timegm normalises its argument in place, so the fields as given are copied first for the
    // comparison. Hour 24 or second 60 would be carried into the next field and is refused by the
    // same test.
    const std::tm given = utc;
    const std::time_t seconds = timegm(&utc);
    // timegm carries an impossible date over (February 30th to March 2nd): refused.
    if (seconds == static_cast<std::time_t>(-1) || utc.tm_year != given.tm_year ||
        utc.tm_mon != given.tm_mon || utc.tm_mday != given.tm_mday ||
        utc.tm_hour != given.tm_hour || utc.tm_min != given.tm_min || utc.tm_sec != given.tm_sec) {
        return std::nullopt;
    }
    return std::chrono::system_clock::from_time_t(seconds);
}

// Takes the unit letter off the end, then reads what is left as a plain count.
std::optional<std::chrono::seconds> ParseAge(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    int64_t unit = 1;
    switch (text.back()) {
        case 's':
            text.remove_suffix(1);
            break;
        case 'm':
            unit = 60;
            text.remove_suffix(1);
            break;
        case 'h':
            unit = 3600;
            text.remove_suffix(1);
            break;
        case 'd':
            unit = 86400;
            text.remove_suffix(1);
            break;
        // A digit at the end means seconds. Any other letter stays in the text and fails the digit
        // test below, as in "90x".
        default:
            break;
    }
    constexpr int64_t kMaxSeconds = int64_t{366} * 86400;
    // Empty here means a unit with no number, such as "h". Nine digits at most, leading zeros
    // included, keep the arithmetic within int64_t: 999999999 days is about 8.6e13 seconds.
    if (text.empty() || text.size() > 9) {
        return std::nullopt;
    }
    int64_t count = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        count = count * 10 + (c - '0');
    }
    // The limit is 31622400 seconds: "366d" gives exactly that and passes, while "367d" gives
    // 31708800 and does not.
    if (count == 0 || count * unit > kMaxSeconds) {
        return std::nullopt;
    }
    return std::chrono::seconds(count * unit);
}

namespace {

// "90 s", "45 min", "25 h 10 min".
std::string AgeText(std::chrono::seconds age) {
    // Rounds down to the unit shown. 119 gives "119 s", 120 gives "2 min", 7199 gives "119 min",
    // and 90600 gives 25 hours with 600 seconds over, so "25 h 10 min".
    const int64_t s = age.count();
    if (s < 120) {
        return std::to_string(s) + " s";
    }
    if (s < 7200) {
        return std::to_string(s / 60) + " min";
    }
    return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

}  // namespace

std::string PlanAgeProblem(const PlanData& plan, std::chrono::system_clock::time_point now,
                           std::chrono::seconds maxAge) {
    // ParsePlanFile has already refused a bad time, but a PlanData filled in by other means has
    // not passed that test.
    const auto made = ParseIsoTime(plan.made);
    if (!made) {
        return "the plan holds no valid time it was made";
    }
    // The cast drops fractions of a second towards zero, so a plan half a second past the limit
    // still counts as being at it.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *made);
    // Allows for clocks that differ a little: a plan 300 seconds ahead passes, one 301 seconds
    // ahead is refused. The smaller negative ages that pass are below any positive `maxAge`.
    if (age < -std::chrono::minutes(5)) {
        return "the plan was made at " + plan.made +
               ", in the future by this host's clock: refused";
    }
    // An age equal to `maxAge` is still accepted.
    if (age > maxAge) {
        return "the plan was made at " + plan.made + ", " + AgeText(age) +
               " ago: older than --max-age (" + AgeText(maxAge) + "); make it again";
    }
    return {};
}

}  // namespace kora::fleet
