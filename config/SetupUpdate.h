#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/SettingsTable.h"
#include "link/Device.h"

namespace kora {

class StopSignal;

// A kind's rows, from its Update order (SettingsTable.h).
const std::vector<UpdateRow>& UpdateRows(SetupKind kind);
// The name of a row ("osdMode"); "" for a row that does not exist.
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

}  // namespace kora
