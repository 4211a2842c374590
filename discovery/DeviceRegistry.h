#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "common/DeviceTypes.h"

namespace kora {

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

// A list of records; registry lists grow in steps of 16 records. Whoever holds a list owns
// its records; a copy holds exactly count records.
struct DeviceList {
    std::vector<DeviceInfo> items;

    int count() const { return static_cast<int>(items.size()); }
};

// Adds one record at the end; when count is a multiple of 16 the block first grows to
// count + 16 records. Without memory for that the list stays as it was.
void AppendDevice(DeviceList& list, const DeviceInfo& record);
// True when `a` sorts before `b`: deviceName as 32 unsigned bytes (bytes after the zero
// included), then infoWord2, then deviceIp as 4 unsigned bytes.
bool SortsBefore(const DeviceInfo& a, const DeviceInfo& b);
// Orders the list by SortsBefore with the exchange procedure (for each position, every later
// record that sorts before the one there is swapped in). Not stable: callers see the order in
// which records equal in all three keys end up.
void SortDeviceList(DeviceList& list);
// Frees the records; the list is empty afterwards.
void FreeDeviceList(DeviceList& list);

// The registry of the devices the last scan found: a Tx list and an Rx list under one lock,
// held by every operation for its whole duration. Kind 0 selects the Rx list, any other
// value the Tx list. Readers work on copies. Bad arguments are ignored; nothing is reported.
class DeviceInfoDb {
public:
    // The lock exists with the object; kept for start-up's order of calls.
    void InitDeviceInfoDb() {}
    // Makes `out` a copy of the selected list (exactly count records; empty when the list is,
    // or when memory for the copy cannot be obtained). Null is ignored.
    void CopyDeviceList(int kind, DeviceList* out);
    // Overwrites entry `index` when 0 <= index < count; null record or other index ignored.
    void UpdateDeviceEntry(int kind, int index, const DeviceInfo* record);
    void ClearDeviceList(int kind);
    // Files a scanned record by its kind (0 Rx, 1 Tx, others nowhere) unless a record equal
    // in all 44 bytes is already listed.
    void AddScannedDevice(const DeviceInfo& record);
    // Sorts the Tx list and then the Rx list within one holding of the lock.
    void SortDeviceLists();
    // The time AddScannedDevice spent holding the lock so far (what filing a large scan costs
    // the readers that wait for the lock).
    std::chrono::nanoseconds FilingTime();

private:
    struct RecordHash {
        size_t operator()(const DeviceInfo& record) const;
    };
    // The records of one list, for the duplicate check of a scan that files thousands of
    // devices, each up to eleven times. Rebuilt from the list after an update changed it.
    struct RecordIndex {
        std::unordered_set<DeviceInfo, RecordHash> records;
        bool stale = false;
    };

    // AddScannedDevice's work; the caller holds the lock.
    void FileRecord(const DeviceInfo& record);
    DeviceList& Select(int kind) { return kind == 0 ? rx_ : tx_; }
    RecordIndex& IndexOf(int kind) { return kind == 0 ? rxIndex_ : txIndex_; }

    std::mutex deviceInfoDbMutex_;
    DeviceList tx_;
    DeviceList rx_;
    RecordIndex txIndex_;
    RecordIndex rxIndex_;
    std::chrono::nanoseconds filingTime_{0};
};

}  // namespace kora
