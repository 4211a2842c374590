// The Devices page (140), its routing grid (141), firmware upgrade (142) and the plan of a
// site file (143).

#include "resources/ResourceIds.h"
#include "resources/TemplateTables.h"

namespace kora::res {
namespace {

using K = ControlKind;

// The rows run from the scan line at y 7 down to the event log, whose bottom at 241 + 74 = 315
// leaves 7 units on the 322-unit page, so a taller row moves the ones under it and the height in
// kDevices too. The thirteen letters marked with '&' all differ, and a new button needs one that
// is not taken. The 60 of IDC_DEV_KIND is the height of its open list: 24 + 60 = 84 reaches past
// the table's top at 53 without being a layout mistake.
constexpr ControlTemplate kDevicesItems[] = {
    {IDC_DEV_TARGETS_LABEL, K::Static, "Scan &targets:", kNone, 7, 9, 48, 9},
    {IDC_DEV_TARGETS, K::Edit, "", kAutoHScroll, 57, 7, 203, 13},
    {IDC_DEV_SCAN, K::PushButton, "&Scan", kNone, 265, 7, 50, 13},
    {IDC_DEV_PROGRESS, K::Progress, "", kNone, 320, 8, 150, 11},
    {IDC_DEV_FILTER_LABEL, K::Static, "F&ilter:", kNone, 7, 26, 48, 9},
    {IDC_DEV_FILTER, K::Edit, "", kAutoHScroll, 57, 24, 203, 13},
    {IDC_DEV_KIND, K::DropDownList, "", kNone, 265, 24, 50, 60},
    {IDC_DEV_STATUS, K::Static, "", kNone, 320, 26, 150, 9},
    {IDC_DEV_SUM_ALL, K::PushButton, "0 devices", kNone, 7, 40, 60, 11},
    {IDC_DEV_SUM_ONLINE, K::PushButton, "0 online", kNone, 70, 40, 60, 11},
    {IDC_DEV_SUM_OFFLINE, K::PushButton, "0 offline", kNone, 133, 40, 60, 11},
    {IDC_DEV_SUM_PROBLEMS, K::PushButton, "0 with problems", kNone, 196, 40, 70, 11},
    {IDC_DEV_TABLE, K::Table, "", kNone, 7, 53, 463, 138},
    {IDC_DEV_REBOOT, K::PushButton, "&Reboot", kNone, 7, 195, 45, 13},
    {IDC_DEV_FACTORY_RESET, K::PushButton, "Factory R&eset", kNone, 55, 195, 55, 13},
    {IDC_DEV_GROUP, K::Edit, "", kNumber | kAutoHScroll, 115, 195, 30, 13},
    {IDC_DEV_SET_GROUP, K::PushButton, "Set &group ID", kNone, 148, 195, 55, 13},
    {IDC_DEV_NAME, K::Edit, "", kAutoHScroll, 208, 195, 85, 13},
    {IDC_DEV_RENAME, K::PushButton, "Re&name", kNone, 296, 195, 45, 13},
    {IDC_DEV_EXPORT, K::PushButton, "E&xport CSV", kNone, 420, 195, 50, 13},
    {IDC_DEV_ROUTING, K::PushButton, "R&outing\u2026", kNone, 7, 211, 50, 13},
    {IDC_DEV_UPGRADE, K::PushButton, "Firmware &Upgrade\u2026", kNone, 60, 211, 75, 13},
    {IDC_DEV_SAVE_SITE, K::PushButton, "Save Site &File\u2026", kNone, 138, 211, 70, 13},
    {IDC_DEV_APPLY_SITE, K::PushButton, "&Apply Site File\u2026", kNone, 211, 211, 70, 13},
    {IDC_DEV_EVENTS_LABEL, K::Static, "Event log", kNone, 7, 229, 60, 9},
    {IDC_DEV_SAVE_LOG, K::PushButton, "Save &log\u2026", kNone, 420, 226, 50, 13},
    {IDC_DEV_EVENTS, K::Table, "", kNone, 7, 241, 463, 74},
};

// Two label and field pairs over one grid. The grid's right edge, 7 + 436 = 443, meets that of
// Close, 393 + 50, which leaves 7 units of the 450-unit width; widening one means widening both.
constexpr ControlTemplate kRoutingItems[] = {
    {IDC_ROUTE_RX_FILTER_LABEL, K::Static, "&Receivers:", kNone, 7, 9, 42, 9},
    {IDC_ROUTE_RX_FILTER, K::Edit, "", kAutoHScroll, 50, 7, 150, 13},
    {IDC_ROUTE_TX_FILTER_LABEL, K::Static, "&Transmitters:", kNone, 210, 9, 50, 9},
    {IDC_ROUTE_TX_FILTER, K::Edit, "", kAutoHScroll, 262, 7, 150, 13},
    {IDC_ROUTE_GRID, K::Table, "", kNone, 7, 25, 436, 172},
    {IDC_ROUTE_STATUS, K::Static, "", kNone, 7, 204, 370, 9},
    {IDOK, K::PushButton, "Close", kDefault, 393, 202, 50, 14},
};

// Parallel starts at 8 and both canary fields at 0, while the per-group maximum and the window
// start empty. Cancel starts disabled beside an enabled Start, so it takes no click until code
// enables it. The receivers' file row has identifiers for its label, field and button, so code can
// reach the row as a whole; the other field labels share IDC_STATIC and cannot be told apart by
// identifier.
constexpr ControlTemplate kRolloutItems[] = {
    {IDC_STATIC, K::Static, "Firmware file:", kNone, 7, 9, 50, 9},
    {IDC_RO_FILE, K::Edit, "", kAutoHScroll, 60, 7, 300, 13},
    {IDC_RO_BROWSE, K::PushButton, "...", kNone, 364, 7, 18, 13},
    {IDC_RO_RX_FILE_LABEL, K::Static, "Receivers' file:", kNone, 7, 26, 52, 9},
    {IDC_RO_RX_FILE, K::Edit, "", kAutoHScroll, 60, 24, 300, 13},
    {IDC_RO_RX_BROWSE, K::PushButton, "...", kNone, 364, 24, 18, 13},
    {IDC_STATIC, K::Static, "Type:", kNone, 7, 43, 50, 9},
    {IDC_RO_TYPE, K::DropDownList, "", kNone, 60, 41, 100, 60},
    {IDC_STATIC, K::Static, "Parallel:", kNone, 168, 43, 32, 9},
    {IDC_RO_PARALLEL, K::Edit, "8", kNumber | kAutoHScroll, 202, 41, 25, 13},
    {IDC_STATIC, K::Static, "Canary:", kNone, 234, 43, 30, 9},
    {IDC_RO_CANARY, K::Edit, "0", kNumber | kAutoHScroll, 266, 41, 25, 13},
    {IDC_RO_START, K::PushButton, "Start", kNone, 330, 41, 50, 13},
    {IDC_RO_CANCEL, K::PushButton, "Cancel", kDisabled, 385, 41, 58, 13},
    {IDC_STATIC, K::Static, "Max per group:", kNone, 7, 61, 50, 9},
    {IDC_RO_MAX_PER_GROUP, K::Edit, "", kNumber | kAutoHScroll, 60, 59, 25, 13},
    {IDC_STATIC, K::Static, "Canary per group:", kNone, 92, 61, 62, 9},
    {IDC_RO_CANARY_PER_GROUP, K::Edit, "0", kNumber | kAutoHScroll, 156, 59, 25, 13},
    {IDC_STATIC, K::Static, "Order:", kNone, 188, 61, 24, 9},
    {IDC_RO_ORDER, K::DropDownList, "", kNone, 214, 59, 90, 60},
    {IDC_STATIC, K::Static, "Window:", kNone, 311, 61, 30, 9},
    {IDC_RO_WINDOW, K::Edit, "", kAutoHScroll, 343, 59, 100, 13},
    {IDC_RO_TABLE, K::Table, "", kNone, 7, 77, 436, 150},
    {IDC_RO_STATUS, K::Static, "", kNone, 7, 235, 370, 9},
    {IDOK, K::PushButton, "Close", kDefault, 393, 233, 50, 14},
};

// The three buttons stand 5 units apart: 283 + 50 + 5 = 338 and 338 + 50 + 5 = 393. A wider
// caption therefore has to move its neighbours to the left and shorten the status text, which ends
// at 277.
constexpr ControlTemplate kSitePlanItems[] = {
    {IDC_PLAN_TABLE, K::Table, "", kNone, 7, 7, 436, 190},
    {IDC_PLAN_STATUS, K::Static, "", kNone, 7, 204, 270, 9},
    {IDC_PLAN_SAVE, K::PushButton, "&Save Plan...", kNone, 283, 202, 50, 14},
    {IDC_PLAN_APPLY, K::PushButton, "&Apply", kNone, 338, 202, 50, 14},
    {IDOK, K::PushButton, "Close", kDefault, 393, 202, 50, 14},
};

// clang-format off
constexpr DialogTemplate kDevices{
    IDD_DEVICES, "Devices", 477, 322, "MS Shell Dlg", 8, kDevicesItems};
// The template holds a span over its item array, not a copy, so the array has to live as long as
// the template. Both are constants at namespace scope for that reason.
constexpr DialogTemplate kRouting{
    IDD_ROUTING, "Routing", 450, 223, "MS Shell Dlg", 8, kRoutingItems};
// The height follows from the last row: Close ends at 233 + 14 = 247, plus a margin of 7.
constexpr DialogTemplate kRollout{
    IDD_ROLLOUT, "Firmware Upgrade", 450, 254, "MS Shell Dlg", 8, kRolloutItems};
constexpr DialogTemplate kSitePlan{
    IDD_SITE_PLAN, "Apply Site File", 450, 223, "MS Shell Dlg", 8, kSitePlanItems};
// clang-format on

}  // namespace

// The reference is to a constant that lives as long as the program, so a caller may keep it. The
// same holds for the three functions below.
const DialogTemplate& DevicesTemplate() {
    return kDevices;
}
const DialogTemplate& RoutingTemplate() {
    return kRouting;
}
const DialogTemplate& RolloutTemplate() {
    return kRollout;
}
const DialogTemplate& SitePlanTemplate() {
    return kSitePlan;
}

}  // namespace kora::res
