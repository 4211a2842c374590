#include "fleet/DeviceJson.h"

#include <string>

#include "common/TerminalText.h"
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
    o["kind"] = device.kind == SetupKind::kTx ? "tx" : "rx";
    o["deviceName"] = device.Name();
    o["address"] = FormatIpv4(device.address);
    o["macAddress"] = text("macAddress");
    o["dhcpMode"] = number("dhcpMode");
    o["groupId"] = number("groupId");
    if (device.kind == SetupKind::kTx) {
        o["txFirmwareVersion"] = text("txFirmwareVersion");
        o["encoderFirmwareVersion"] = text("encoderFirmwareVersion");
    } else {
        o["rxFirmwareVersion"] = text("rxFirmwareVersion");
        const auto followed = device.FollowedTransmitter();
        o["txIp"] = followed ? Json(FormatIpv4(*followed)) : Json(nullptr);
        const InventoryDevice* tx = followed ? TransmitterAt(all, *followed) : nullptr;
        o["txName"] = tx != nullptr ? Json(tx->Name()) : Json(nullptr);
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
