#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/SettingsTable.h"
#include "config/SetupRecords.h"
#include "link/Device.h"

namespace kora {

class StopSignal;

// New values for Update as the setup pages give them, one per row. An empty field means "no
// new value": the operator gave none for a setting that was never read, or the row is not
// part of this update. Update itself takes SettingValues; these are turned into them.
struct TxUpdateValues {
    std::optional<int> dhcpMode;            // row 1, command 1
    std::optional<int> outputPath;          // row 2, command 261
    std::optional<uint32_t> uartBaudrate;   // row 3, command 7
    std::optional<uint16_t> groupId;        // row 4, command 5
    std::optional<int> fHdDownscaleMode;    // row 5, command 263 input class 0
    std::optional<int> hdDownscaleMode;     // row 6, command 263 input class 1 (value 1 or 2)
    std::optional<uint16_t> fHdKBitrate;    // row 7, command 257 class 0
    std::optional<uint16_t> hdKBitrate;     // row 8, command 257 class 1
    std::optional<uint16_t> sdKBitrate;     // row 9, command 257 class 2
    std::optional<IpSetup> ipSetup;         // row 10, command 3 (all three addresses)
    std::optional<MacAddress> macAddress;   // row 11, command 9
    std::optional<std::string> deviceName;  // row 12, command 29; UTF-8 text
};

struct RxUpdateValues {
    std::optional<int> dhcpMode;            // row 1, command 1
    std::optional<int> screenMode;          // row 2, command 257
    std::optional<uint32_t> uartBaudrate;   // row 3, command 7
    std::optional<uint16_t> groupId;        // row 4, command 5
    std::optional<IpSetup> ipSetup;         // row 5, command 3
    std::optional<MacAddress> macAddress;   // row 6, command 9
    std::optional<std::string> deviceName;  // row 7, command 29; UTF-8 text
    std::optional<int> osdMode;             // row 8, command 265
};

// A row of Update: its number (from 1, in the page's order), its name, and the settings it
// writes with one command (the three addresses share a row; every other row has one).
struct UpdateRow {
    int number;
    const char* name;
    std::vector<const Setting*> settings;
};
// A kind's rows, from its Update order (SettingsTable.h).
const std::vector<UpdateRow>& UpdateRows(SetupKind kind);
// The name of a row ("groupId"); "" for a row that does not exist.
const char* UpdateRowName(SetupKind kind, int row);
const std::vector<UpdateRow>& TxUpdateRows();
const std::vector<UpdateRow>& RxUpdateRows();
const char* TxUpdateRowName(int row);
const char* RxUpdateRowName(int row);

// What an Update did.
struct UpdateOutcome {
    std::vector<int> writtenRows;  // the rows written, in order
    int failedRow = 0;             // the row whose write failed; 0 when none failed
    bool stopped = false;          // stopped before every row was looked at
    // The 32 bytes command 29 carried, when the name row was written.
    std::optional<DeviceText32> nameSent;

    bool Failed() const { return failedRow != 0; }
    bool AnyWritten() const { return !writtenRows.empty(); }
};

// Update's rows in order, compare-then-write: a row is written when `wanted` holds a new value
// (of the setting's type) for every setting of the row, and one of them differs from the
// value read or was never read. Texts compare as text (SameSetting); the name row sends the
// text cut at 32 bytes on a character boundary, zero-padded. The address row sends all three
// addresses in one command 3, so it needs all three. The first failed write ends the update;
// `stop` is looked at before each write. Nothing is re-read here: the caller re-reads when
// something was written.
UpdateOutcome RunUpdate(Device& device, SetupKind kind, const SettingValues& read,
                        const SettingValues& wanted, const StopSignal* stop = nullptr);
UpdateOutcome RunTxUpdate(Device& device, const TxDeviceSetup& read, const TxUpdateValues& wanted,
                          const StopSignal* stop = nullptr);
UpdateOutcome RunRxUpdate(Device& device, const RxDeviceSetup& read, const RxUpdateValues& wanted,
                          const StopSignal* stop = nullptr);

// Whether Update would write the name row: the texts differ, or no name was read.
bool NameDiffers(const std::optional<DeviceText32>& read, const std::string& wanted);

}  // namespace kora
