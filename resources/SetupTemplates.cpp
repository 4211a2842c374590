// The Tx Setup page (129) and the Rx Setup page (130): 477 x 322 units each, both laid out
// alike. Left column: device selection, device info, misc settings. Right column: network,
// video or display settings, and the four action buttons in a two-by-two block.

#include "resources/ResourceIds.h"
#include "resources/TemplateTables.h"

namespace kora::res {
namespace {

using K = ControlKind;

// Combines the two bits to 2 | 8 = 10 for the group and bitrate fields. It restricts which
// characters can be typed, not the value: an empty field or a number beyond what a device accepts
// still has to be handled by the code that reads it.
constexpr uint32_t kDigits = kNumber | kAutoHScroll;

// Each group box comes before the controls drawn inside it, and boxes nest, so a control moved to
// another box needs new coordinates as well as a new place in the list: positions count from the
// dialog's corner, not from the box. The columns run from 7 to 235 and from 242 to 470. Info rows
// step by 13 units (55, 68, 81 up to 146), and the four small boxes under "Misc Setup" step by 33
// (177, 210, 243, 276), the last ending at 306 inside a frame that ends at 315. The "-----" texts
// are what shows until code writes a value.
constexpr ControlTemplate kTxControls[] = {
    {IDC_STATIC, K::GroupBox, "Tx Device Selection", kNone, 7, 7, 228, 32},
    {IDC_TX_DEVICE_COMBO, K::DropDownList, "", kNone, 15, 19, 212, 120},

    {IDC_STATIC, K::GroupBox, "Tx Device Info", kNone, 7, 43, 228, 118},
    {IDC_STATIC, K::Static, "Device Name:", kNone, 15, 55, 62, 9},
    {IDC_TX_DEVICE_NAME, K::Static, "-----", kNone, 80, 55, 147, 9},
    {IDC_STATIC, K::Static, "Device IP:", kNone, 15, 68, 62, 9},
    {IDC_TX_DEVICE_IP, K::Static, "-----", kNone, 80, 68, 147, 9},
    {IDC_STATIC, K::Static, "Firmware Version", kNone, 15, 81, 62, 9},
    {IDC_STATIC, K::Static, "Tx :", kNone, 23, 94, 54, 9},
    {IDC_TX_FW_VERSION, K::Static, "-----", kNone, 80, 94, 147, 9},
    {IDC_STATIC, K::Static, "Encoder :", kNone, 23, 107, 54, 9},
    {IDC_TX_ENCODER_VERSION, K::Static, "-----", kNone, 80, 107, 147, 9},
    {IDC_STATIC, K::Static, "Lan Status:", kNone, 15, 120, 62, 9},
    {IDC_TX_LAN_STATUS, K::Static, "-----", kNone, 80, 120, 147, 9},
    {IDC_STATIC, K::Static, "Video Lock:", kNone, 15, 133, 62, 9},
    {IDC_TX_VIDEO_LOCK, K::Static, "-----", kNone, 80, 133, 147, 9},
    {IDC_STATIC, K::Static, "HDCP:", kNone, 15, 146, 62, 9},
    {IDC_TX_HDCP, K::Static, "-----", kNone, 80, 146, 147, 9},

    {IDC_STATIC, K::GroupBox, "Misc Setup", kNone, 7, 165, 228, 150},
    {IDC_STATIC, K::GroupBox, "Group ID", kNone, 14, 177, 100, 30},
    {IDC_TX_GROUP_ID, K::Edit, "", kDigits, 21, 189, 86, 12},
    {IDC_STATIC, K::GroupBox, "Uart Baudrate", kNone, 120, 177, 108, 30},
    {IDC_TX_BAUDRATE, K::DropDownList, "", kNone, 127, 188, 94, 110},
    {IDC_STATIC, K::GroupBox, "Stream Output Path", kNone, 14, 210, 214, 30},
    {IDC_TX_OUTPUT_PATH, K::DropDownList, "", kNone, 21, 221, 200, 70},
    {IDC_STATIC, K::GroupBox, "Mac Address", kNone, 14, 243, 214, 30},
    {IDC_TX_MAC, K::Edit, "", kAutoHScroll | kDisabled, 21, 255, 120, 12},
    {IDC_STATIC, K::GroupBox, "Device Name", kNone, 14, 276, 214, 30},
    {IDC_TX_NAME_EDIT, K::Edit, "", kAutoHScroll, 21, 288, 200, 12},

    {IDC_STATIC, K::GroupBox, "Parameter Setup", kNone, 242, 7, 228, 250},
    {IDC_STATIC, K::GroupBox, "IP Setup", kNone, 249, 19, 214, 82},
    {IDC_STATIC, K::Static, "IP:", kNone, 257, 33, 44, 9},
    {IDC_TX_IP, K::IpAddress, "", kNone, 305, 31, 110, 13},
    {IDC_STATIC, K::Static, "Netmask:", kNone, 257, 49, 44, 9},
    {IDC_TX_NETMASK, K::IpAddress, "", kNone, 305, 47, 110, 13},
    {IDC_STATIC, K::Static, "Gateway:", kNone, 257, 65, 44, 9},
    {IDC_TX_GATEWAY, K::IpAddress, "", kNone, 305, 63, 110, 13},
    {IDC_STATIC, K::Static, "DHCP:", kNone, 257, 82, 44, 9},
    {IDC_TX_DHCP, K::CheckBox, "On", kNone, 305, 80, 40, 12},
    {IDC_STATIC, K::GroupBox, "Video Bitrate", kNone, 249, 106, 214, 66},
    {IDC_STATIC, K::Static, "FHD:", kNone, 257, 121, 44, 9},
    {IDC_TX_FHD_BITRATE, K::Edit, "", kDigits, 305, 119, 70, 13},
    {IDC_STATIC, K::Static, "Kbps", kNone, 380, 121, 30, 9},
    {IDC_STATIC, K::Static, "HD:", kNone, 257, 138, 44, 9},
    {IDC_TX_HD_BITRATE, K::Edit, "", kDigits, 305, 136, 70, 13},
    {IDC_STATIC, K::Static, "Kbps", kNone, 380, 138, 30, 9},
    {IDC_STATIC, K::Static, "SD:", kNone, 257, 155, 44, 9},
    {IDC_TX_SD_BITRATE, K::Edit, "", kDigits, 305, 153, 70, 13},
    {IDC_STATIC, K::Static, "Kbps", kNone, 380, 155, 30, 9},
    {IDC_STATIC, K::GroupBox, "Downscale Setup", kNone, 249, 177, 214, 72},
    {IDC_STATIC, K::Static, "Full HD:", kNone, 257, 194, 44, 9},
    {IDC_TX_FHD_DOWNSCALE, K::DropDownList, "", kNone, 305, 192, 110, 60},
    {IDC_STATIC, K::Static, "HD:", kNone, 257, 220, 44, 9},
    {IDC_TX_HD_DOWNSCALE, K::DropDownList, "", kNone, 305, 218, 110, 50},

    {IDC_TX_UPDATE, K::PushButton, "Update", kNone, 249, 267, 104, 18},
    {IDC_TX_REBOOT, K::PushButton, "Reboot", kNone, 359, 267, 104, 18},
    {IDC_TX_FIRMWARE_UPGRADE, K::PushButton, "Firmware Upgrade", kNone, 249, 293, 104, 18},
    {IDC_TX_FACTORY_RESET, K::PushButton, "Factory Reset", kNone, 359, 293, 104, 18},
};

// Keeps the column edges, info rows, IP block and button positions of the Tx table, so a change to
// one of these usually belongs in both. It differs where the receiver has other settings: with no
// output path there are three small boxes under "Misc Setup", stepping by 43 (179, 222, 265)
// instead of 33. The right-hand frame ends at 7 + 208 = 215, not 257, yet the buttons stay at 267,
// which leaves an empty band of 52 units. The fifth info row shows the transmitter's address where
// the Tx page shows the encoder version. The MAC field is a disabled edit on both pages.
constexpr ControlTemplate kRxControls[] = {
    {IDC_RX_SELECTION_GROUP, K::GroupBox, "Rx Device Selection", kNone, 7, 7, 228, 32},
    {IDC_RX_DEVICE_COMBO, K::DropDownList, "", kNone, 15, 19, 212, 120},

    {IDC_RX_INFO_GROUP, K::GroupBox, "Rx Device Info", kNone, 7, 43, 228, 118},
    {IDC_RX_NAME_LABEL, K::Static, "Device Name:", kNone, 15, 55, 62, 9},
    {IDC_RX_DEVICE_NAME, K::Static, "-----", kNone, 80, 55, 147, 9},
    {IDC_RX_IP_LABEL, K::Static, "Device IP:", kNone, 15, 68, 62, 9},
    {IDC_RX_DEVICE_IP, K::Static, "-----", kNone, 80, 68, 147, 9},
    {IDC_STATIC, K::Static, "Firmware Version", kNone, 15, 81, 62, 9},
    {IDC_STATIC, K::Static, "Rx :", kNone, 23, 94, 54, 9},
    {IDC_RX_FW_VERSION, K::Static, "-----", kNone, 80, 94, 147, 9},
    {IDC_STATIC, K::Static, "Tx Device IP:", kNone, 15, 107, 62, 9},
    {IDC_RX_TX_DEVICE_IP, K::Static, "-----", kNone, 80, 107, 147, 9},
    {IDC_RX_LAN_LABEL, K::Static, "Lan Status:", kNone, 15, 120, 62, 9},
    {IDC_RX_LAN_STATUS, K::Static, "-----", kNone, 80, 120, 147, 9},
    {IDC_RX_LOCK_LABEL, K::Static, "Video Lock:", kNone, 15, 133, 62, 9},
    {IDC_RX_VIDEO_LOCK, K::Static, "-----", kNone, 80, 133, 147, 9},
    {IDC_RX_HDCP_LABEL, K::Static, "HDCP:", kNone, 15, 146, 62, 9},
    {IDC_RX_HDCP, K::Static, "-----", kNone, 80, 146, 147, 9},

    {IDC_STATIC, K::GroupBox, "Misc Setup", kNone, 7, 165, 228, 150},
    {IDC_STATIC, K::GroupBox, "Group ID", kNone, 14, 179, 100, 34},
    {IDC_RX_GROUP_ID, K::Edit, "", kDigits, 21, 193, 86, 12},
    {IDC_STATIC, K::GroupBox, "Uart Baudrate", kNone, 120, 179, 108, 34},
    {IDC_RX_BAUDRATE, K::DropDownList, "", kNone, 127, 192, 94, 110},
    {IDC_STATIC, K::GroupBox, "Mac Address", kNone, 14, 222, 214, 34},
    {IDC_RX_MAC, K::Edit, "", kAutoHScroll | kDisabled, 21, 236, 120, 12},
    {IDC_STATIC, K::GroupBox, "Device Name", kNone, 14, 265, 214, 34},
    {IDC_RX_NAME_EDIT, K::Edit, "", kAutoHScroll, 21, 279, 200, 12},

    {IDC_STATIC, K::GroupBox, "Parameter Setup", kNone, 242, 7, 228, 208},
    {IDC_STATIC, K::GroupBox, "IP Setup", kNone, 249, 19, 214, 82},
    {IDC_STATIC, K::Static, "IP:", kNone, 257, 33, 44, 9},
    {IDC_RX_IP, K::IpAddress, "", kNone, 305, 31, 110, 13},
    {IDC_STATIC, K::Static, "Netmask:", kNone, 257, 49, 44, 9},
    {IDC_RX_NETMASK, K::IpAddress, "", kNone, 305, 47, 110, 13},
    {IDC_STATIC, K::Static, "Gateway:", kNone, 257, 65, 44, 9},
    {IDC_RX_GATEWAY, K::IpAddress, "", kNone, 305, 63, 110, 13},
    {IDC_STATIC, K::Static, "DHCP:", kNone, 257, 82, 44, 9},
    {IDC_RX_DHCP, K::CheckBox, "On", kNone, 305, 80, 40, 12},
    {IDC_STATIC, K::GroupBox, "Display Setup", kNone, 249, 106, 214, 101},
    {IDC_STATIC, K::GroupBox, "Screen Mode", kNone, 257, 119, 198, 36},
    {IDC_RX_SCREEN_MODE, K::DropDownList, "", kNone, 265, 133, 182, 50},
    {IDC_STATIC, K::GroupBox, "OSD Information", kNone, 257, 163, 198, 36},
    {IDC_RX_OSD_MODE, K::DropDownList, "", kNone, 265, 177, 182, 60},

    {IDC_RX_UPDATE, K::PushButton, "Update", kNone, 249, 267, 104, 18},
    {IDC_RX_REBOOT, K::PushButton, "Reboot", kNone, 359, 267, 104, 18},
    {IDC_RX_FIRMWARE_UPGRADE, K::PushButton, "Firmware Upgrade", kNone, 249, 293, 104, 18},
    {IDC_RX_FACTORY_RESET, K::PushButton, "Factory Reset", kNone, 359, 293, 104, 18},
};

// The size has to hold the lowest and rightmost frames plus the margin: 165 + 150 + 7 = 322 and
// 242 + 228 + 7 = 477. The span built from the table keeps only a pointer and a count, so the
// table must have static storage and be defined before this line.
constexpr DialogTemplate kTxSetup{IDD_TX_SETUP, "Tx Setup Page", 477, 322, "MS Shell Dlg", 8,
                                  kTxControls};
// Same size and font as the Tx page, which is what makes the shared coordinates of the two tables
// line up on screen: dialog units scale with the font, so changing the face or the point size of
// one page alone would shift its controls against the other's.
constexpr DialogTemplate kRxSetup{IDD_RX_SETUP, "Rx Setup Page", 477, 322, "MS Shell Dlg", 8,
                                  kRxControls};

}  // namespace

// Callers get the one shared constant, not a copy; FindDialogTemplate takes its address, so this
// has to keep returning a reference to an object that outlives the call.
const DialogTemplate& TxSetupTemplate() {
    return kTxSetup;
}
// Holds to the same rule as TxSetupTemplate: a reference to static data, valid for the whole run.
const DialogTemplate& RxSetupTemplate() {
    return kRxSetup;
}

}  // namespace kora::res
