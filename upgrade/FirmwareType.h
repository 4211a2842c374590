#pragma once

#include <cstdint>
#include <string_view>

#include "common/DeviceTypes.h"

namespace kora {

// Firmware types of a transmitter's command 37; a receiver's is always 0.
inline constexpr int32_t kTxFirmware = 1;
inline constexpr int32_t kEncoderFirmware = 2;
inline constexpr int32_t kRxFirmware = 0;

// What a firmware type means wherever it is named: kora-ctl's --type, the listing before an
// upgrade, the Rollout dialog's type list, and which version a device reports for it.
struct FirmwareTypeInfo {
    int32_t code;        // command 37's type byte
    const char* name;    // as --type names it; empty for a receiver's, which takes none
    const char* text;    // "transmitter firmware"
    const char* title;   // "Tx firmware"
    bool transmitter;    // loaded into transmitters; else into receivers
    bool secondVersion;  // a transmitter reports its version second, after its own
};

// In the order the Rollout dialog lists them.
inline constexpr FirmwareTypeInfo kFirmwareTypes[] = {
    {kRxFirmware, "", "receiver firmware", "Rx firmware", false, false},
    {kTxFirmware, "tx", "transmitter firmware", "Tx firmware", true, false},
    {kEncoderFirmware, "encoder", "encoder firmware", "Encoder firmware", true, true},
};

// The type of `code`; a code of no type counts as a transmitter's own firmware.
const FirmwareTypeInfo& FirmwareTypeOf(int32_t code);

// The type loaded into a transmitter (`transmitter`) as --type names it ("tx", "encoder"; an
// empty or unknown name is the transmitter's own firmware), or into a receiver.
int32_t FirmwareTypeFor(bool transmitter, std::string_view name);

// Of the versions a device reports (a receiver one, a transmitter its own and its encoder's),
// the one firmware of `code` replaces.
const DeviceText32& VersionOfType(int32_t code, const DeviceText32& first,
                                  const DeviceText32& second);

}  // namespace kora
