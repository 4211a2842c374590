// A source of config/gui that includes what it may use: the core, the window toolkit layer
// and config/gui itself. Builds with config/gui's include root.
#include "config/SettingsTable.h"
#include "config/gui/SetupPageBase.h"
#include "ui/PropertyPage.h"

int LayeringProbeRightWay() {
    return sizeof(kora::SetupPageBase) > sizeof(kora::ui::PropertyPage) ? 1 : 0;
}
