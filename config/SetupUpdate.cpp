/*
 * Writes changed settings to a device, row by row in the kind's Update order. Each row is first
 * compared with the last values read, and is sent only if it is complete and differs. The outcome
 * gathers the rows written and says whether a failure or a stop ended the run, so a failed run can
 * still have changed the device.
 */
#include "config/SetupUpdate.h"

#include <algorithm>
#include <cstring>

#include "common/StopSignal.h"
#include "config/SettingKeys.h"

namespace kora {

namespace {

constexpr const char* kNameKey = settings::kDeviceName;

// One missing or wrongly typed value holds back the whole row, even when another of its settings
// has changed, because a row goes out as a single write.
bool Pending(const UpdateRow& row, const SettingValues& read, const SettingValues& wanted) {
    bool differs = false;
    for (const Setting* setting : row.settings) {
        const auto next = wanted.find(setting->key);
        if (next == wanted.end() || !FitsType(*setting, next->second)) {
            return false;
        }
        const auto now = read.find(setting->key);
        // A setting that was never read counts as different, so after a failed read its wanted
        // value is sent even if the device already has it.
        differs = differs || now == read.end() || !SameSetting(now->second, next->second);
    }
    return differs;
}

bool Writes(const UpdateRow& row, const char* key) {
    return std::any_of(row.settings.begin(), row.settings.end(),
                       [&](const Setting* s) { return std::strcmp(s->key, key) == 0; });
}

}  // namespace

const std::vector<UpdateRow>& UpdateRows(SetupKind kind) {
    return ActiveSettings().UpdateRows(kind);
}

const char* UpdateRowName(SetupKind kind, int row) {
    const std::vector<UpdateRow>& rows = UpdateRows(kind);
    // Rows are numbered from 1: row 1 is rows[0], and 0, the "none failed" value of failedRow,
    // gives "".
    return row >= 1 && row <= static_cast<int>(rows.size()) ? rows[row - 1].name : "";
}

const std::vector<UpdateRow>& TxUpdateRows() {
    return UpdateRows(SetupKind::kTx);
}
const std::vector<UpdateRow>& RxUpdateRows() {
    return UpdateRows(SetupKind::kRx);
}
const char* TxUpdateRowName(int row) {
    return UpdateRowName(SetupKind::kTx, row);
}
const char* RxUpdateRowName(int row) {
    return UpdateRowName(SetupKind::kRx, row);
}

UpdateOutcome RunUpdate(Device& device, SetupKind kind, const SettingValues& read,
                        const SettingValues& wanted, const StopSignal* stop) {
    UpdateOutcome outcome;
    for (const UpdateRow& row : UpdateRows(kind)) {
        if (stop != nullptr && stop->Stopped()) {
            outcome.stopped = true;
            break;
        }
        if (!Pending(row, read, wanted)) {
            continue;
        }
        // The settings of a row share one write, so the first one's function sends them all from
        // `wanted`. A row without settings is never pending, so front() has an element here.
        if (row.settings.front()->write.write(device, wanted) != 0) {
            outcome.failedRow = row.number;
            break;
        }
        outcome.writtenRows.push_back(row.number);
        // Recorded only after the write succeeded, so the caller gets the bytes that were sent and
        // not the longer text that was typed.
        if (Writes(row, kNameKey)) {
            outcome.nameSent = DeviceTextBytes(wanted.find(kNameKey)->second);
        }
    }
    return outcome;
}

}  // namespace kora
