#pragma once

#include <cstdint>

#include "common/DeviceTypes.h"
#include "common/StopSignal.h"
#include "link/Device.h"
#include "link/DeviceCommands.h"

namespace kora {

// Earlier names of the device handle, kept while their callers move over to Device.
using SetupCommands = Device;

// A Device from a command set (its link and stop signal) and a kind byte (kKindTx / kKindRx).
class LinkSetupCommands : public Device {
public:
    LinkSetupCommands(DeviceCommands& commands, const Ipv4& ip, uint8_t kind)
        : Device(commands.link(), ip, SetupKindOf(kind),
                 commands.stop() != nullptr ? *commands.stop() : StopSignal()) {}
};

}  // namespace kora
