/*
 * Gives the numbers by which templates and window code name the same dialog, control, string or
 * picture. A template puts a number on a control, and the code behind the dialog finds the control
 * by that number, so a value changed here changes both sides at once. Within one dialog the
 * numbers have to differ, except for IDC_STATIC, which many labels share and which therefore finds
 * none of them. Controls are grouped by dialog, but the older groups interleave, so a number alone
 * does not tell the dialog.
 */
#pragma once

// Identifiers of the dialog, string, icon and bitmap resources and of every control.

namespace kora::res {

// Controls without an identifier of their own (labels, frames).
inline constexpr int IDC_STATIC = -1;

// Standard command identifiers: the sheet's buttons and the dialogs' OK/Cancel.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDHELP = 9;
// Lies far above the control numbers, which run from 1000 to 1263, so a handler that sees both
// kinds can tell them apart.
inline constexpr int ID_APPLY_NOW = 12321;

// Dialogs.
inline constexpr int IDD_ABOUTBOX = 100;
// Dialog numbers have gaps: 101 is the About string below and 128 the main frame resource. A new
// dialog is best checked against the strings and pictures too.
inline constexpr int IDD_KORA_CONTROL_CENTER_DIALOG = 102;  // Device Scan page
inline constexpr int IDD_TX_SETUP = 129;
inline constexpr int IDD_RX_SETUP = 130;
inline constexpr int IDD_TX_UPGRADE = 131;
inline constexpr int IDD_RX_UPGRADE = 134;
// The four numbers from here on are those of the templates built in DevicesTemplates.cpp.
inline constexpr int IDD_DEVICES = 140;    // Devices page
inline constexpr int IDD_ROUTING = 141;    // Devices page: routing grid
inline constexpr int IDD_ROLLOUT = 142;    // Devices page: firmware upgrade
inline constexpr int IDD_SITE_PLAN = 143;  // Devices page: plan of a site file

// Strings, icons, bitmaps.
inline constexpr int IDS_ABOUTBOX = 101;
inline constexpr int IDR_MAINFRAME = 128;  // the About box's icon control names it
inline constexpr int IDI_KORA = 150;       // application icon
inline constexpr int IDB_KORA_LOGO = 155;  // 134 x 36 logo

// System menu command of the About entry (low four bits are reserved by the window system).
inline constexpr int IDM_ABOUTBOX = 0x0010;

// About box (dialog 100).
inline constexpr int IDC_ABOUT_ICON = 1125;

// Device Scan page (dialog 102).
inline constexpr int IDC_PROGRESS_SCAN = 1000;
inline constexpr int IDC_EDIT_SCAN_TIME = 1001;
inline constexpr int IDC_BUTTON_START_SCAN = 1002;
inline constexpr int IDC_EDIT_TX_LIST = 1003;
inline constexpr int IDC_EDIT_RX_LIST = 1004;
inline constexpr int IDC_GROUP_TX_DEVICES = 1005;
inline constexpr int IDC_GROUP_RX_DEVICES = 1006;
// Belongs to this page although its number follows the About icon's 1125 and not the page's own
// 1000 to 1006.
inline constexpr int IDC_PICTURE_LOGO = 1126;

// Tx Setup page (dialog 129).
inline constexpr int IDC_TX_DEVICE_COMBO = 1034;
inline constexpr int IDC_TX_IP = 1037;
inline constexpr int IDC_TX_NETMASK = 1038;
inline constexpr int IDC_TX_GATEWAY = 1039;
inline constexpr int IDC_TX_DHCP = 1042;
inline constexpr int IDC_TX_FHD_BITRATE = 1043;
inline constexpr int IDC_TX_HD_BITRATE = 1044;
inline constexpr int IDC_TX_SD_BITRATE = 1045;
inline constexpr int IDC_TX_FHD_DOWNSCALE = 1046;
inline constexpr int IDC_TX_HD_DOWNSCALE = 1047;
inline constexpr int IDC_TX_OUTPUT_PATH = 1050;
inline constexpr int IDC_TX_BAUDRATE = 1054;
inline constexpr int IDC_TX_UPDATE = 1055;
inline constexpr int IDC_TX_DEVICE_IP = 1057;
inline constexpr int IDC_TX_VIDEO_LOCK = 1061;
inline constexpr int IDC_TX_HDCP = 1063;
inline constexpr int IDC_TX_LAN_STATUS = 1065;
inline constexpr int IDC_TX_MAC = 1066;
inline constexpr int IDC_TX_DEVICE_NAME = 1067;
inline constexpr int IDC_TX_GROUP_ID = 1068;
inline constexpr int IDC_TX_REBOOT = 1088;
inline constexpr int IDC_TX_NAME_EDIT = 1089;
inline constexpr int IDC_TX_FW_VERSION = 1095;
inline constexpr int IDC_TX_ENCODER_VERSION = 1096;
inline constexpr int IDC_TX_FIRMWARE_UPGRADE = 1102;
inline constexpr int IDC_TX_FACTORY_RESET = 1124;

// Rx Setup page (dialog 130).
inline constexpr int IDC_RX_SELECTION_GROUP = 1024;
inline constexpr int IDC_RX_INFO_GROUP = 1026;
inline constexpr int IDC_RX_NAME_LABEL = 1027;
inline constexpr int IDC_RX_IP_LABEL = 1028;
// Falls between the Tx page's 1034 and 1037: the two setup pages share one stretch of numbers, so
// look through both groups before giving out a free one.
inline constexpr int IDC_RX_DEVICE_COMBO = 1035;
inline constexpr int IDC_RX_DEVICE_NAME = 1069;
inline constexpr int IDC_RX_DEVICE_IP = 1070;
inline constexpr int IDC_RX_LAN_LABEL = 1071;
inline constexpr int IDC_RX_LAN_STATUS = 1072;
inline constexpr int IDC_RX_LOCK_LABEL = 1073;
inline constexpr int IDC_RX_VIDEO_LOCK = 1074;
inline constexpr int IDC_RX_HDCP_LABEL = 1075;
inline constexpr int IDC_RX_HDCP = 1076;
inline constexpr int IDC_RX_UPDATE = 1077;
inline constexpr int IDC_RX_IP = 1078;
inline constexpr int IDC_RX_NETMASK = 1079;
inline constexpr int IDC_RX_GATEWAY = 1080;
inline constexpr int IDC_RX_DHCP = 1081;
inline constexpr int IDC_RX_GROUP_ID = 1082;
inline constexpr int IDC_RX_SCREEN_MODE = 1085;
inline constexpr int IDC_RX_MAC = 1086;
inline constexpr int IDC_RX_BAUDRATE = 1087;
inline constexpr int IDC_RX_NAME_EDIT = 1091;
inline constexpr int IDC_RX_REBOOT = 1092;
inline constexpr int IDC_RX_TX_DEVICE_IP = 1093;
inline constexpr int IDC_RX_OSD_MODE = 1094;
inline constexpr int IDC_RX_FW_VERSION = 1097;
inline constexpr int IDC_RX_FIRMWARE_UPGRADE = 1111;
inline constexpr int IDC_RX_FACTORY_RESET = 1123;

// Tx Upgrade dialog (dialog 131).
inline constexpr int IDC_TXUP_TX_PATH = 1098;
inline constexpr int IDC_TXUP_ENCODER_PATH = 1099;
inline constexpr int IDC_TXUP_BROWSE_ENCODER = 1100;
inline constexpr int IDC_TXUP_BROWSE_TX = 1101;
inline constexpr int IDC_TXUP_UPGRADE_TX = 1103;
inline constexpr int IDC_TXUP_UPGRADE_ENCODER = 1104;
inline constexpr int IDC_TXUP_PROGRESS = 1110;
// Comes after the Rx Upgrade dialog's 1117 to 1121, so the numbers of this dialog are not one
// unbroken run.
inline constexpr int IDC_TXUP_STATUS = 1122;

// Rx Upgrade dialog (dialog 134).
inline constexpr int IDC_RXUP_PATH = 1117;
inline constexpr int IDC_RXUP_BROWSE = 1118;
inline constexpr int IDC_RXUP_UPGRADE = 1119;
inline constexpr int IDC_RXUP_PROGRESS = 1120;
inline constexpr int IDC_RXUP_STATUS = 1121;

// Devices page (dialog 140).
inline constexpr int IDC_DEV_TARGETS = 1200;
// The page uses 1200 to 1226 without a gap. That leaves 1227 to 1229 before the routing grid
// begins at 1230; a fourth new control needs a number from elsewhere.
inline constexpr int IDC_DEV_SCAN = 1201;
inline constexpr int IDC_DEV_PROGRESS = 1202;
inline constexpr int IDC_DEV_FILTER = 1203;
inline constexpr int IDC_DEV_KIND = 1204;
inline constexpr int IDC_DEV_TABLE = 1205;
inline constexpr int IDC_DEV_REBOOT = 1206;
inline constexpr int IDC_DEV_FACTORY_RESET = 1207;
inline constexpr int IDC_DEV_GROUP = 1208;
// Acts together with the digits-only field IDC_DEV_GROUP, as IDC_DEV_RENAME does with
// IDC_DEV_NAME.
inline constexpr int IDC_DEV_SET_GROUP = 1209;
inline constexpr int IDC_DEV_NAME = 1210;
inline constexpr int IDC_DEV_RENAME = 1211;
inline constexpr int IDC_DEV_EXPORT = 1212;
inline constexpr int IDC_DEV_EVENTS = 1213;
inline constexpr int IDC_DEV_SAVE_LOG = 1214;
inline constexpr int IDC_DEV_STATUS = 1215;
inline constexpr int IDC_DEV_ROUTING = 1216;
inline constexpr int IDC_DEV_UPGRADE = 1217;
inline constexpr int IDC_DEV_SAVE_SITE = 1218;
inline constexpr int IDC_DEV_APPLY_SITE = 1219;
inline constexpr int IDC_DEV_TARGETS_LABEL = 1220;
inline constexpr int IDC_DEV_FILTER_LABEL = 1221;
inline constexpr int IDC_DEV_EVENTS_LABEL = 1222;
inline constexpr int IDC_DEV_SUM_ALL = 1223;  // the summary line, each a filter
inline constexpr int IDC_DEV_SUM_ONLINE = 1224;
inline constexpr int IDC_DEV_SUM_OFFLINE = 1225;
// The highest number in use on the page.
inline constexpr int IDC_DEV_SUM_PROBLEMS = 1226;

// Routing grid (dialog 141).
inline constexpr int IDC_ROUTE_GRID = 1230;
// The group runs from 1230 to 1235, so 1236 to 1239 are free before the firmware dialog's 1240.
inline constexpr int IDC_ROUTE_STATUS = 1231;
inline constexpr int IDC_ROUTE_RX_FILTER = 1232;
inline constexpr int IDC_ROUTE_TX_FILTER = 1233;
inline constexpr int IDC_ROUTE_RX_FILTER_LABEL = 1234;
inline constexpr int IDC_ROUTE_TX_FILTER_LABEL = 1235;

// Firmware upgrade of the selection (dialog 142).
inline constexpr int IDC_RO_FILE = 1240;
// The group runs from 1240 to 1255. The numbers follow no screen order: 1249 to 1252 sit above the
// table, whose number is 1247.
inline constexpr int IDC_RO_BROWSE = 1241;
inline constexpr int IDC_RO_TYPE = 1242;
inline constexpr int IDC_RO_PARALLEL = 1243;
inline constexpr int IDC_RO_CANARY = 1244;
inline constexpr int IDC_RO_START = 1245;
inline constexpr int IDC_RO_CANCEL = 1246;
inline constexpr int IDC_RO_TABLE = 1247;
inline constexpr int IDC_RO_STATUS = 1248;
// Limits per group are separate controls from the overall IDC_RO_PARALLEL and IDC_RO_CANARY, so
// code reading the dialog has four numbers to collect.
inline constexpr int IDC_RO_MAX_PER_GROUP = 1249;
inline constexpr int IDC_RO_CANARY_PER_GROUP = 1250;
inline constexpr int IDC_RO_ORDER = 1251;
inline constexpr int IDC_RO_WINDOW = 1252;
inline constexpr int IDC_RO_RX_FILE_LABEL = 1253;  // the receivers' file, for both kinds
inline constexpr int IDC_RO_RX_FILE = 1254;
inline constexpr int IDC_RO_RX_BROWSE = 1255;

// Plan of a site file (dialog 143).
inline constexpr int IDC_PLAN_TABLE = 1260;
inline constexpr int IDC_PLAN_APPLY = 1261;
inline constexpr int IDC_PLAN_STATUS = 1262;
// The highest control number in this list; a new group can start above it.
inline constexpr int IDC_PLAN_SAVE = 1263;

}  // namespace kora::res
