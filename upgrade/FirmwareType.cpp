#include "upgrade/FirmwareType.h"

namespace kora {

const FirmwareTypeInfo& FirmwareTypeOf(int32_t code) {
    for (const FirmwareTypeInfo& type : kFirmwareTypes) {
        if (type.code == code) {
            return type;
        }
    }
    return kFirmwareTypes[1];  // kTxFirmware
}

int32_t FirmwareTypeFor(bool transmitter, std::string_view name) {
    if (!transmitter) {
        return kRxFirmware;
    }
    for (const FirmwareTypeInfo& type : kFirmwareTypes) {
        if (type.transmitter && !name.empty() && name == type.name) {
            return type.code;
        }
    }
    return kTxFirmware;
}

const DeviceText32& VersionOfType(int32_t code, const DeviceText32& first,
                                  const DeviceText32& second) {
    return FirmwareTypeOf(code).secondVersion ? second : first;
}

}  // namespace kora
