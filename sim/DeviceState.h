#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/DeviceTypes.h"
#include "link/CommandSet.h"
#include "sim/Fault.h"

namespace kora::sim {

using kora::DeviceKind;  // its values are the scan reply's kind byte

inline constexpr size_t kTextField = 32;  // names and firmware versions on the wire
inline constexpr uint32_t kMaxImageSize = 64u << 20;
inline constexpr uint32_t kMaxPiece = 8192;

// Upload status codes of reply 38 (0 = piece accepted).
inline constexpr uint8_t kInvalidFirmwareType = 240;
inline constexpr uint8_t kInvalidFirmwareSize = 241;
inline constexpr uint8_t kWrongUploadPosition = 242;
inline constexpr uint8_t kInvalidWriteSize = 243;

// Firmware type byte of command 37.
inline constexpr uint8_t kRxFirmware = 0;
inline constexpr uint8_t kTxFirmware = 1;
inline constexpr uint8_t kEncoderFirmware = 2;

// Where a firmware upload stands. Command 39 reports kReceiving as 0, kUpgrading as 1 (2 once
// upgradeEndsAt has passed), kDone as 2, and kIdle (nothing received since power-up) as 3:
// an upgrade with no image failed.
enum class UploadPhase : uint8_t { kIdle, kReceiving, kUpgrading, kDone };

struct UploadState {
    UploadPhase phase = UploadPhase::kIdle;
    uint8_t firmwareType = 0;
    uint32_t totalSize = 0;
    uint32_t received = 0;       // bytes accepted so far = the offset the next piece must have
    int piecesSeen = 0;          // pieces since the last offset 0, accepted or not (reject-piece)
    std::vector<uint8_t> image;  // the bytes accepted, in order
    Clock::Millis upgradeEndsAt{0};
    int upgradesCompleted = 0;
};

struct IpConfig {
    Ipv4 address{};
    Ipv4 netmask{};
    Ipv4 gateway{};
};

// The fields of a scan reply that a twin answers as its real device did.
struct ScanInfo {
    uint16_t infoWord1 = 0;
    uint16_t infoWord2 = 0;
    std::array<uint8_t, 3> infoBytes{};
};

// Everything one simulated device holds. Tests may read and change it through
// Simulator::WithDevice; the simulator serves the next request from what is there.
struct DeviceState {
    DeviceKind kind = DeviceKind::kTx;
    int number = 1;  // 1-based within its kind ("KORA-TX-001" is Tx number 1)

    // `running` is what the device uses now (it answers on running.address; command 41 reads
    // it). `configured` is what commands 3 and 25 write and read; a reboot makes it running
    // unless DHCP is on (then the lease, the running address, is kept).
    IpConfig running;
    IpConfig configured;
    bool dhcp = false;
    uint16_t groupId = 1;
    uint32_t baudRate = 115200;
    std::array<uint8_t, 6> mac{};
    std::array<uint8_t, kTextField> name{};  // raw bytes as last written, zero-padded
    uint8_t link = 1;                        // command 13
    uint8_t hdcp = 0;                        // command 15
    uint8_t videoLock = 1;                   // command 17
    std::array<uint8_t, 16> command11{};     // last payload of command 11

    // Transmitters.
    std::array<uint16_t, 3> bitrateKbps{8000, 4000, 2000};  // 0 Full HD, 1 HD, 2 SD
    uint8_t outputPath = 0;                                 // 0..3
    uint8_t fhdDownscale = 0;                               // 0..2
    uint8_t hdDownscale = 1;                                // 1..2
    std::string txFirmwareVersion;
    std::string encoderFirmwareVersion;

    // Receivers.
    std::string firmwareVersion;
    uint8_t screenMode = 1;  // 1 on, 0 off
    uint8_t osdMode = 0;     // 0 auto, 1 on, 2 off

    // A twin of a device of a site file: a factory reset keeps what the unit itself carries
    // (its MAC, firmware and scan fields) rather than the simulator's numbering.
    bool twin = false;
    // Answered in the scan reply instead of the simulator's own fields, when set.
    std::optional<ScanInfo> scanInfo;

    UploadState upload;
    Clock::Millis downUntil{0};  // silent (rebooting) until this time on the simulator clock
    int reboots = 0;
    int factoryResets = 0;

    std::vector<Fault> faults;
    // Request code -> reply payload answered instead of acting on the request (254: the scan
    // reply's payload).
    std::map<int, std::vector<uint8_t>> replyOverrides;

    bool IsTx() const { return kind == DeviceKind::kTx; }
    const Ipv4& address() const { return running.address; }
    // The name up to its first zero byte.
    std::string NameText() const;
    void SetName(const std::string& text);
    const Fault* FindFault(FaultKind faultKind) const;
    Fault* FindFault(FaultKind faultKind);
};

// A device as it leaves the factory: kind, number, address, how many transmitters there are
// and the number of the first of each kind (a receiver follows transmitter
// firstNumber + (number - firstNumber) % txCount by its group ID).
DeviceState FactoryDevice(DeviceKind kind, int number, const Ipv4& address, int txCount,
                          int firstNumber = 1);

}  // namespace kora::sim
