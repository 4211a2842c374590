#pragma once

#include <vector>

#include "cli/Fields.h"
#include "fleet/Inventory.h"

namespace kora::ctl {

// One device of `kora-ctl list --json`: its kind, the settings the table lists (in the
// table's order, by their listing names) and its status; values that were not read are null.
// `all` names the transmitter a receiver follows.
Json ListJson(const fleet::InventoryDevice& device, const std::vector<fleet::InventoryDevice>& all);

}  // namespace kora::ctl
