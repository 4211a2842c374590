#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "fleet/Inventory.h"

namespace kora::fleet {

// One device as `kora-ctl list --json` prints it and the site service's API answers it: kind,
// name, address, MAC address, DHCP, group ID, firmware versions, for a receiver the
// transmitter it follows, status, online and last seen; values that were not read are null,
// and a device that could not be read whole says why. `all` names followed transmitters.
nlohmann::ordered_json DeviceRowJson(const InventoryDevice& device,
                                     const std::vector<InventoryDevice>& all);

}  // namespace kora::fleet
