#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <vector>

#include "link/CommandSet.h"

namespace kora {

inline constexpr uint8_t kKindRx = 0;
inline constexpr uint8_t kKindTx = 1;

// One discovered device: a plain 44-byte value copied and compared as a whole.
struct DeviceInfo {
    std::array<uint8_t, 32> deviceName;  // 8-bit text as the device sent it
    Ipv4 deviceIp;                       // first octet first
    uint16_t infoWord1;                  // host order
    uint16_t infoWord2;                  // host order; second sort key
    uint8_t deviceKind;                  // 0 receiver, 1 transmitter
    std::array<uint8_t, 3> infoBytes;

    bool operator==(const DeviceInfo&) const = default;
};
static_assert(sizeof(DeviceInfo) == 44, "DeviceInfo must have no padding");
static_assert(std::is_trivially_copyable_v<DeviceInfo>);

// A list of records; registry lists grow in steps of 16 records.
struct DeviceList {
    std::vector<DeviceInfo> items;

    int count() const { return static_cast<int>(items.size()); }
};

// Adds one record at the end, growing the block by 16 records when count is a multiple of 16.
void AppendDevice(DeviceList& list, const DeviceInfo& record);
// Orders by deviceName (32 unsigned bytes), then infoWord2, then deviceIp, with the exchange
// procedure whose order of equal records callers may see.
void SortDeviceList(DeviceList& list);
void FreeDeviceList(DeviceList& list);

// The registry of the devices the last scan found: a Tx list and an Rx list under one lock.
// Kind 0 selects the Rx list, any other value the Tx list.
class DeviceInfoDb {
public:
    void InitDeviceInfoDb() {}
    // Copies the selected list into `out` (exactly count records); null is ignored.
    void CopyDeviceList(int kind, DeviceList* out);
    // Overwrites entry `index` when it exists; null record or bad index is ignored.
    void UpdateDeviceEntry(int kind, int index, const DeviceInfo* record);
    void ClearDeviceList(int kind);
    // Files a scanned record by its kind (0 Rx, 1 Tx, others nowhere) unless an identical
    // record is already listed.
    void AddScannedDevice(const DeviceInfo& record);
    // Sorts the Tx list and then the Rx list within one holding of the lock.
    void SortDeviceLists();

private:
    DeviceList& Select(int kind) { return kind == 0 ? rx_ : tx_; }

    std::mutex deviceInfoDbMutex_;
    DeviceList tx_;
    DeviceList rx_;
};

}  // namespace kora
