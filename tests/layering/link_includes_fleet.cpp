// A source of link/ that includes a header of fleet/: must not build with the link's include
// root, since the fleet sits above the link.
#include "fleet/Inventory.h"
#include "link/Link.h"

int LinkLayeringProbeWrongWay() {
    return sizeof(kora::fleet::InventoryDevice) > sizeof(kora::CommandSet) ? 1 : 0;
}
