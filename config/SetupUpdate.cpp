/*
 * Works out which of a device's settings have new values and sends only those. The new values and
 * the values last read are compared as two maps by key: RunUpdate walks the kind's rows in order,
 * asks Pending whether a row calls for a write, and sends one command for each that does. It
 * changes neither map, so after a write the values read are out of date until the caller reads
 * again.
 */
#include "config/SetupUpdate.h"

#include <algorithm>
#include <cstring>

#include "common/StopSignal.h"

namespace kora {

namespace {

constexpr const char* kNameKey = "deviceName";

// Neighbours of the Update order that share a row name are one row.
std::vector<UpdateRow> RowsOf(const std::vector<const Setting*>& order) {
    // Each setting is compared with the last row only, so settings of one row must be adjacent in
    // the order. A transmitter's three addresses follow nine other rows and together become row
    // 10.
    std::vector<UpdateRow> rows;
    for (const Setting* setting : order) {
        if (rows.empty() || std::strcmp(rows.back().name, setting->write.row) != 0) {
            rows.push_back({static_cast<int>(rows.size()) + 1, setting->write.row, {}});
        }
        rows.back().settings.push_back(setting);
    }
    return rows;
}

bool Pending(const UpdateRow& row, const SettingValues& read, const SettingValues& wanted) {
    // One command carries the whole row, so a missing or ill-typed new value rules the row out
    // even when another setting differs. That is why the loop goes on after the first difference.
    bool differs = false;
    for (const Setting* setting : row.settings) {
        const auto next = wanted.find(setting->key);
        if (next == wanted.end() || !FitsType(*setting, next->second)) {
            return false;
        }
        const auto now = read.find(setting->key);
        // A key that was never read counts as different, and is tested first because there is no
        // value to compare.
        differs = differs || now == read.end() || !SameSetting(now->second, next->second);
    }
    return differs;
}

bool Writes(const UpdateRow& row, const char* key) {
    return std::any_of(row.settings.begin(), row.settings.end(),
                       [&](const Setting* s) { return std::strcmp(s->key, key) == 0; });
}

// The pages' new values by key.
template <class T>
void Put(SettingValues& values, const char* key, const std::optional<T>& value) {
    if (value) {
        values[key] = static_cast<int64_t>(*value);
    }
}

void PutIpSetup(SettingValues& values, const std::optional<IpSetup>& setup) {
    if (setup) {
        values["ipAddress"] = setup->ipAddress;
        values["netmask"] = setup->netmask;
        values["gateway"] = setup->gateway;
    }
}

void PutCommon(SettingValues& v, const std::optional<int>& dhcpMode,
               const std::optional<uint32_t>& uartBaudrate, const std::optional<uint16_t>& groupId,
               const std::optional<IpSetup>& ipSetup, const std::optional<MacAddress>& macAddress,
               const std::optional<std::string>& deviceName) {
    Put(v, "dhcpMode", dhcpMode);
    Put(v, "uartBaudrate", uartBaudrate);
    Put(v, "groupId", groupId);
    PutIpSetup(v, ipSetup);
    if (macAddress) {
        v["macAddress"] = *macAddress;
    }
    if (deviceName) {
        v[kNameKey] = *deviceName;
    }
}

SettingValues WantedValues(const TxUpdateValues& w) {
    SettingValues v;
    PutCommon(v, w.dhcpMode, w.uartBaudrate, w.groupId, w.ipSetup, w.macAddress, w.deviceName);
    Put(v, "outputPath", w.outputPath);
    Put(v, "fHdDownscaleMode", w.fHdDownscaleMode);
    Put(v, "hdDownscaleMode", w.hdDownscaleMode);
    Put(v, "fHdKBitrate", w.fHdKBitrate);
    Put(v, "hdKBitrate", w.hdKBitrate);
    Put(v, "sdKBitrate", w.sdKBitrate);
    return v;
}

SettingValues WantedValues(const RxUpdateValues& w) {
    SettingValues v;
    PutCommon(v, w.dhcpMode, w.uartBaudrate, w.groupId, w.ipSetup, w.macAddress, w.deviceName);
    Put(v, "screenMode", w.screenMode);
    Put(v, "osdMode", w.osdMode);
    return v;
}

}  // namespace

const std::vector<UpdateRow>& UpdateRows(SetupKind kind) {
    // Both lists are built once, on the first call, and live until the program ends, so callers
    // may keep the reference.
    static const std::vector<UpdateRow> tx = RowsOf(UpdateOrder(SetupKind::kTx));
    static const std::vector<UpdateRow> rx = RowsOf(UpdateOrder(SetupKind::kRx));
    return kind == SetupKind::kTx ? tx : rx;
}

const char* UpdateRowName(SetupKind kind, int row) {
    const std::vector<UpdateRow>& rows = UpdateRows(kind);
    // Row numbers start at 1. A failedRow of 0, meaning no failure, is out of range and gives the
    // empty name.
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

bool NameDiffers(const std::optional<DeviceText32>& read, const std::string& wanted) {
    return !read.has_value() || !SameSetting(*read, wanted);
}

UpdateOutcome RunUpdate(Device& device, SetupKind kind, const SettingValues& read,
                        const SettingValues& wanted, const StopSignal* stop) {
    UpdateOutcome outcome;
    for (const UpdateRow& row : UpdateRows(kind)) {
        // A stop seen here is reported even if no later row needed writing; one that fires during
        // the last row's write is not.
        if (stop != nullptr && stop->Stopped()) {
            outcome.stopped = true;
            break;
        }
        if (!Pending(row, read, wanted)) {
            continue;
        }
        // The first setting's write function gets the whole map, so it can gather the other
        // settings of its row.
        if (row.settings.front()->write.write(device, wanted) != 0) {
            outcome.failedRow = row.number;
            break;
        }
        outcome.writtenRows.push_back(row.number);
        // Pending has found every key of this row in the new values, so the lookup of the name
        // cannot miss.
        if (Writes(row, kNameKey)) {
            outcome.nameSent = DeviceTextBytes(wanted.find(kNameKey)->second);
        }
    }
    return outcome;
}

UpdateOutcome RunTxUpdate(Device& device, const TxDeviceSetup& read, const TxUpdateValues& wanted,
                          const StopSignal* stop) {
    return RunUpdate(device, SetupKind::kTx, ValuesOf(read), WantedValues(wanted), stop);
}

UpdateOutcome RunRxUpdate(Device& device, const RxDeviceSetup& read, const RxUpdateValues& wanted,
                          const StopSignal* stop) {
    return RunUpdate(device, SetupKind::kRx, ValuesOf(read), WantedValues(wanted), stop);
}

}  // namespace kora
