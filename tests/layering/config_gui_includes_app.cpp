// A source of config/gui that includes a header of app/: must not build with config/gui's
// include root, since the setup pages sit below the program's own windows.
#include "app/CMyPropertySheet.h"
#include "config/gui/SetupPageBase.h"

int LayeringProbeWrongWay() {
    return sizeof(kora::CMyPropertySheet) > sizeof(kora::SetupPageBase) ? 1 : 0;
}
