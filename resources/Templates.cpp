// The About box (100), the Device Scan page (102), the string table and the lookup.

#include "resources/ResourceIds.h"
#include "resources/TemplateTables.h"

namespace kora::res {
namespace {

using K = ControlKind;

// Only the icon row sets the trailing `resource` field; the other rows leave it at 0. The version
// is plain text in the label and has to be edited by hand.
constexpr ControlTemplate kAboutControls[] = {
    {IDC_ABOUT_ICON, K::Icon, "", kNone, 14, 14, 20, 20, IDR_MAINFRAME},
    {IDC_STATIC, K::Static, "KORA_Control_Center, Version 2.0", kNone, 42, 14, 114, 8},
    {IDOK, K::PushButton, "OK", kDefault, 113, 41, 50, 14},
};

// Lets the device lists hold many lines and scroll down. kReadOnly is not among the bits, so the
// style does not stop a user from typing into them.
constexpr uint32_t kListEdit = kMultiLine | kAutoVScroll | kNoHideSel | kWantReturn;

// The rows for the two lists mirror each other: each box is 221 wide, and each list sits 7 units
// in from its box (13 to 20, 242 to 249).
constexpr ControlTemplate kScanItems[] = {
    {IDC_STATIC, K::GroupBox, "Scan Setup", kNone, 7, 22, 463, 45},
    {IDC_STATIC, K::Static, "Device Scan Time:", kCenter, 16, 43, 74, 12},
    {IDC_EDIT_SCAN_TIME, K::Edit, "", kNumber | kAutoHScroll, 96, 41, 62, 13},
    {IDC_STATIC, K::Static, "Seconds", kCenter, 163, 43, 29, 13},
    {IDC_BUTTON_START_SCAN, K::PushButton, "Start Scan", kNone, 352, 40, 103, 13},
    {IDC_PROGRESS_SCAN, K::Progress, "", kNone, 7, 78, 463, 19},
    {IDC_STATIC, K::GroupBox, "Output Window", kNone, 7, 107, 463, 192},
    {IDC_GROUP_TX_DEVICES, K::GroupBox, "Tx Device: 0", kNone, 13, 118, 221, 176},
    {IDC_EDIT_TX_LIST, K::Edit, "", kListEdit, 20, 130, 207, 159},
    {IDC_GROUP_RX_DEVICES, K::GroupBox, "Rx Device: 0", kNone, 242, 118, 221, 176},
    {IDC_EDIT_RX_LIST, K::Edit, "", kListEdit, 249, 130, 207, 159},
    {IDC_PICTURE_LOGO, K::Bitmap, "", kDisabled, 383, 299, 89, 22, IDB_KORA_LOGO},
};

constexpr DialogTemplate kAbout{
    IDD_ABOUTBOX, "About KORA_Control_Center", 170, 62, "MS Shell Dlg", 8, kAboutControls};
constexpr DialogTemplate kDeviceScan{
    IDD_KORA_CONTROL_CENTER_DIALOG, "Device Scan Page", 477, 322, "MS Shell Dlg", 8, kScanItems};

}  // namespace

const DialogTemplate& AboutBoxTemplate() {
    return kAbout;
}
const DialogTemplate& DeviceScanTemplate() {
    return kDeviceScan;
}

// Turns a dialog number into its template. The pointer refers to static data, so the caller must
// not free it and may keep it.
const DialogTemplate* FindDialogTemplate(int id) {
    switch (id) {
        case IDD_ABOUTBOX:
            return &AboutBoxTemplate();
        case IDD_KORA_CONTROL_CENTER_DIALOG:
            return &DeviceScanTemplate();
        case IDD_TX_SETUP:
            return &TxSetupTemplate();
        case IDD_RX_SETUP:
            return &RxSetupTemplate();
        case IDD_TX_UPGRADE:
            return &TxUpgradeTemplate();
        case IDD_RX_UPGRADE:
            return &RxUpgradeTemplate();
        case IDD_DEVICES:
            return &DevicesTemplate();
        case IDD_ROUTING:
            return &RoutingTemplate();
        case IDD_ROLLOUT:
            return &RolloutTemplate();
        case IDD_SITE_PLAN:
            return &SitePlanTemplate();
        // Numbers of strings and icons, such as 101 or 128, also end here, so callers have to
        // check for null.
        default:
            return nullptr;
    }
}

const char* LoadStringResource(int id) {
    if (id == IDS_ABOUTBOX) {
        return "&About KORA_Control_Center...";
    }
    // An unknown number gives an empty text and not null, so the result can be used as a C string
    // without a check, but a mistyped number goes unnoticed.
    return "";
}

}  // namespace kora::res
