#pragma once

namespace kora::settings {

// The keys of the settings that code outside the settings table needs by name: a concept of
// its own hangs on them (routing on the group ID, a device's identity on its name and MAC
// address, the network rows that are written last). Everything else about a setting is its
// row (SettingsTable.h).
inline constexpr char kDeviceName[] = "deviceName";
inline constexpr char kDhcpMode[] = "dhcpMode";
inline constexpr char kIpAddress[] = "ipAddress";
inline constexpr char kNetmask[] = "netmask";
inline constexpr char kGateway[] = "gateway";
inline constexpr char kGroupId[] = "groupId";
inline constexpr char kMacAddress[] = "macAddress";
inline constexpr char kTxIp[] = "txIp";
inline constexpr char kTxFirmwareVersion[] = "txFirmwareVersion";
inline constexpr char kEncoderFirmwareVersion[] = "encoderFirmwareVersion";
inline constexpr char kRxFirmwareVersion[] = "rxFirmwareVersion";

}  // namespace kora::settings
