#include "fleet/DeviceJson.h"

#include <string>

#include "common/TerminalText.h"
#include "config/SettingKeys.h"
#include "config/SetupFormat.h"
#include "fleet/Events.h"

namespace kora::fleet {
namespace {

using Json = nlohmann::ordered_json;

std::string ValueText(const InventoryDevice& device, const char* key) {
    const auto it = device.settings.find(key);
    const Setting* setting = FindSetting(key);
    return it != device.settings.end() && setting != nullptr
               ? Printable(FormatSettingValue(*setting, it->second))
               : std::string();
}

}  // namespace

Json DeviceRowJson(const InventoryDevice& device, const std::vector<InventoryDevice>& all) {
    Json o = Json::object();
    const auto text = [&](const char* key) -> Json {
        const std::string value = ValueText(device, key);
        return value.empty() ? Json(nullptr) : Json(value);
    };
    const auto number = [&](const char* key) -> Json {
        const auto value = device.Integer(key);
        return value ? Json(*value) : Json(nullptr);
    };
    o["kind"] = DeviceKindName(device.kind);
    for (const Setting* setting : ListedSettings()) {
        if (!setting->Has(device.kind)) {
            continue;
        }
        const char* name = setting->listing.Name(setting->key);
        const std::string_view key = setting->key;
        // The name a device is known by, the address it answers at and the transmitter it
        // follows are the inventory's, which has them also when a read failed.
        if (key == settings::kDeviceName) {
            o[name] = device.Name();
        } else if (key == settings::kIpAddress) {
            o[name] = FormatIpv4(device.address);
        } else if (key == settings::kTxIp) {
            const auto followed = device.FollowedTransmitter();
            o[name] = followed ? Json(FormatIpv4(*followed)) : Json(nullptr);
            const InventoryDevice* tx = followed ? TransmitterAt(all, *followed) : nullptr;
            o["txName"] = tx != nullptr ? Json(tx->Name()) : Json(nullptr);
        } else {
            o[name] =
                setting->type == ValueType::kInteger ? number(setting->key) : text(setting->key);
        }
    }
    const bool read = device.status.read;
    o["lanStatus"] = read ? Json(device.status.lanStatus) : Json(nullptr);
    o["videoLockMode"] = read ? Json(device.status.videoLockMode) : Json(nullptr);
    o["videoHdcpMode"] = read ? Json(device.status.videoHdcpMode) : Json(nullptr);
    o["online"] = device.online;
    o["lastSeen"] = device.lastSeen ? Json(FormatTime(*device.lastSeen)) : Json(nullptr);
    if (!device.problem.empty()) {
        o["error"] = device.problem;
    }
    if (device.retried) {
        o["retried"] = true;
        o["firstError"] = device.firstProblem;
    }
    return o;
}

}  // namespace kora::fleet
