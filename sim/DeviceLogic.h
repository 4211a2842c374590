#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/Clock.h"
#include "sim/DeviceState.h"

// What one device does with one request: pure state changes, no sockets and no threads.
namespace kora::sim::internal {

inline constexpr int kScanQueryCode = 254;
inline constexpr int kFailureReplyCode = 0xFFFE;

struct DeviceContext {
    Clock::Millis now{0};
    Clock::Millis upgradingTime{0};
    // The address of an up transmitter with this group ID, else 0.0.0.0 (receiver 263).
    std::function<Ipv4(uint16_t groupId)> sourceTx;
};

enum class AfterReply { kNothing, kReboot, kFactoryReset };

struct CommandReply {
    int code = 0;
    std::vector<uint8_t> payload;
    AfterReply after = AfterReply::kNothing;
};

// Acts on one command and builds its reply. Unknown codes are answered with the failure code
// 0xFFFE carrying the request code (BE16).
CommandReply HandleCommand(DeviceState& device, int code, const std::vector<uint8_t>& payload,
                           const DeviceContext& context);

// Command 37: takes one upload piece; returns the status of reply 38.
uint8_t AcceptPiece(DeviceState& device, const std::vector<uint8_t>& payload,
                    const DeviceContext& context);
// Command 39: the upgrade state of reply 40.
uint8_t UpgradeState(DeviceState& device, const DeviceContext& context);

// Whether the device answers a scan query with this payload (filterByKind, kind, ...).
bool AnswersQuery(const DeviceState& device, const std::vector<uint8_t>& query);
// The 44-byte record of reply 255.
std::vector<uint8_t> ScanRecord(const DeviceState& device);

// The device goes away for `downtime`; a reboot brings the configured addresses into use
// (unless DHCP keeps the lease), a factory reset restores the defaults but keeps the
// address it runs on.
void Reboot(DeviceState& device, Clock::Millis now, Clock::Millis downtime);
void FactoryReset(DeviceState& device, Clock::Millis now, Clock::Millis downtime, int txCount,
                  int firstNumber);

}  // namespace kora::sim::internal
