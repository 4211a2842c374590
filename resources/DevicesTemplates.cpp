// The Devices page (140) and its routing grid (141).

#include "resources/ResourceIds.h"
#include "resources/TemplateTables.h"

namespace kora::res {
namespace {

using K = ControlKind;

constexpr ControlTemplate kDevicesItems[] = {
    {IDC_STATIC, K::Static, "Scan targets:", kNone, 7, 9, 48, 9},
    {IDC_DEV_TARGETS, K::Edit, "", kAutoHScroll, 57, 7, 203, 13},
    {IDC_DEV_SCAN, K::PushButton, "Scan", kNone, 265, 7, 50, 13},
    {IDC_DEV_PROGRESS, K::Progress, "", kNone, 320, 8, 150, 11},
    {IDC_STATIC, K::Static, "Filter:", kNone, 7, 26, 48, 9},
    {IDC_DEV_FILTER, K::Edit, "", kAutoHScroll, 57, 24, 203, 13},
    {IDC_DEV_KIND, K::DropDownList, "", kNone, 265, 24, 50, 60},
    {IDC_DEV_STATUS, K::Static, "", kNone, 320, 26, 150, 9},
    {IDC_DEV_TABLE, K::Table, "", kNone, 7, 41, 463, 150},
    {IDC_DEV_REBOOT, K::PushButton, "Reboot", kNone, 7, 195, 45, 13},
    {IDC_DEV_FACTORY_RESET, K::PushButton, "Factory Reset", kNone, 55, 195, 55, 13},
    {IDC_DEV_GROUP, K::Edit, "", kNumber | kAutoHScroll, 115, 195, 30, 13},
    {IDC_DEV_SET_GROUP, K::PushButton, "Set group ID", kNone, 148, 195, 55, 13},
    {IDC_DEV_NAME, K::Edit, "", kAutoHScroll, 208, 195, 85, 13},
    {IDC_DEV_RENAME, K::PushButton, "Rename", kNone, 296, 195, 45, 13},
    {IDC_DEV_EXPORT, K::PushButton, "Export CSV", kNone, 420, 195, 50, 13},
    {IDC_DEV_ROUTING, K::PushButton, "Routing\u2026", kNone, 7, 211, 50, 13},
    {IDC_STATIC, K::Static, "Event log", kNone, 7, 229, 60, 9},
    {IDC_DEV_SAVE_LOG, K::PushButton, "Save log\u2026", kNone, 420, 226, 50, 13},
    {IDC_DEV_EVENTS, K::Table, "", kNone, 7, 241, 463, 74},
};

constexpr ControlTemplate kRoutingItems[] = {
    {IDC_ROUTE_GRID, K::Table, "", kNone, 7, 7, 436, 190},
    {IDC_ROUTE_STATUS, K::Static, "", kNone, 7, 204, 370, 9},
    {IDOK, K::PushButton, "Close", kDefault, 393, 202, 50, 14},
};

// clang-format off
constexpr DialogTemplate kDevices{
    IDD_DEVICES, "Devices", 477, 322, "MS Shell Dlg", 8, kDevicesItems};
constexpr DialogTemplate kRouting{
    IDD_ROUTING, "Routing", 450, 223, "MS Shell Dlg", 8, kRoutingItems};
// clang-format on

}  // namespace

const DialogTemplate& DevicesTemplate() {
    return kDevices;
}
const DialogTemplate& RoutingTemplate() {
    return kRouting;
}

}  // namespace kora::res
