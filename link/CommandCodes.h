#pragma once

#include <cstdint>

// The command codes of both device kinds, each written once: the Device sends them and the
// settings table's rows name the commands that read and write each setting. A request's reply
// carries the code + 1. Codes from 257 up mean one thing on a transmitter and another on a
// receiver, so each kind has its own table of them.
namespace kora::commands {

// Both kinds.
inline constexpr int kSetDhcp = 1;
inline constexpr int kSetIpConfig = 3;
inline constexpr int kSetGroupId = 5;
inline constexpr int kSetBaudRate = 7;
inline constexpr int kSetMacAddress = 9;
inline constexpr int kCommand11 = 11;
inline constexpr int kGetLinkStatus = 13;
inline constexpr int kGetHdcpStatus = 15;
inline constexpr int kGetVideoLock = 17;
inline constexpr int kGetGroupId = 19;
inline constexpr int kGetDhcp = 21;
inline constexpr int kGetBaudRate = 23;
inline constexpr int kGetIpConfig = 25;
inline constexpr int kGetMacAddress = 27;
inline constexpr int kSetDeviceName = 29;
inline constexpr int kGetDeviceName = 31;
inline constexpr int kFactoryReset = 35;
inline constexpr int kCommand41 = 41;
inline constexpr int kReboot = 240;

// Transmitters.
namespace tx {
inline constexpr int kSetVideoBitrate = 257;
inline constexpr int kCommand259 = 259;
inline constexpr int kSetOutputPath = 261;
inline constexpr int kSetDownscale = 263;
inline constexpr int kGetVideoBitrate = 265;
inline constexpr int kGetOutputPath = 267;
inline constexpr int kGetDownscale = 269;
inline constexpr int kGetFirmwareVersions = 271;

// The resolution classes that commands 257 and 265 take (and the input classes of 263).
inline constexpr uint8_t kFullHd = 0;
inline constexpr uint8_t kHd = 1;
inline constexpr uint8_t kSd = 2;
}  // namespace tx

// Receivers.
namespace rx {
inline constexpr int kSetScreenMode = 257;
inline constexpr int kCommand259 = 259;
inline constexpr int kGetScreenMode = 261;
inline constexpr int kGetSourceTxIp = 263;
inline constexpr int kSetOsdMode = 265;
inline constexpr int kGetOsdMode = 267;
inline constexpr int kGetFirmwareVersion = 269;
}  // namespace rx

}  // namespace kora::commands
