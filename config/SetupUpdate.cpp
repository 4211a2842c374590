#include "config/SetupUpdate.h"

#include <algorithm>

#include "common/DeviceText.h"
#include "common/StopSignal.h"

namespace kora {

namespace {

// One row of an Update table: whether it is to be written, and its write.
template <class Read, class Wanted>
struct RowSpec {
    int number;
    const char* name;
    bool (*pending)(const Read&, const Wanted&);
    int (*write)(SetupCommands&, const Wanted&);
};

template <class T>
bool Differs(const std::optional<T>& read, const std::optional<T>& wanted) {
    return wanted.has_value() && (!read.has_value() || *read != *wanted);
}

DeviceText32 NameBytes(const std::string& text) {
    DeviceText32 bytes{};
    std::vector<uint8_t> encoded = EncodeDeviceText(text, bytes.size());
    std::copy_n(encoded.begin(), std::min(encoded.size(), bytes.size()), bytes.begin());
    return bytes;
}

template <class Read, class Wanted, size_t N>
UpdateOutcome RunRows(const RowSpec<Read, Wanted> (&rows)[N], SetupCommands& device,
                      const Read& read, const Wanted& wanted, const StopSignal* stop) {
    UpdateOutcome outcome;
    for (const auto& row : rows) {
        if (stop != nullptr && stop->Stopped()) {
            outcome.stopped = true;
            break;
        }
        if (!row.pending(read, wanted)) {
            continue;
        }
        if (row.write(device, wanted) != 0) {
            outcome.failedRow = row.number;
            break;
        }
        outcome.writtenRows.push_back(row.number);
    }
    return outcome;
}

using TxRow = RowSpec<TxDeviceSetup, TxUpdateValues>;
using RxRow = RowSpec<RxDeviceSetup, RxUpdateValues>;
using TxR = const TxDeviceSetup&;
using TxW = const TxUpdateValues&;
using RxR = const RxDeviceSetup&;
using RxW = const RxUpdateValues&;
using Dev = SetupCommands&;

const TxRow kTxRows[] = {
    {1, "dhcpMode", [](TxR r, TxW w) { return Differs(r.dhcpMode, w.dhcpMode); },
     [](Dev d, TxW w) { return d.SetDhcp(*w.dhcpMode); }},
    {2, "outputPath", [](TxR r, TxW w) { return Differs(r.outputPath, w.outputPath); },
     [](Dev d, TxW w) { return d.SetOutputPath(*w.outputPath); }},
    {3, "uartBaudrate", [](TxR r, TxW w) { return Differs(r.uartBaudrate, w.uartBaudrate); },
     [](Dev d, TxW w) { return d.SetBaudRate(*w.uartBaudrate); }},
    {4, "groupId", [](TxR r, TxW w) { return Differs(r.groupId, w.groupId); },
     [](Dev d, TxW w) { return d.SetGroupId(*w.groupId); }},
    {5, "fHdDownscaleMode",
     [](TxR r, TxW w) { return Differs(r.fHdDownscaleMode, w.fHdDownscaleMode); },
     [](Dev d, TxW w) { return d.SetDownscale(0, *w.fHdDownscaleMode); }},
    {6, "hdDownscaleMode",
     [](TxR r, TxW w) { return Differs(r.hdDownscaleMode, w.hdDownscaleMode); },
     [](Dev d, TxW w) { return d.SetDownscale(1, *w.hdDownscaleMode); }},
    {7, "fHdKBitrate", [](TxR r, TxW w) { return Differs(r.fHdKBitrate, w.fHdKBitrate); },
     [](Dev d, TxW w) { return d.SetVideoBitrate(0, *w.fHdKBitrate); }},
    {8, "hdKBitrate", [](TxR r, TxW w) { return Differs(r.hdKBitrate, w.hdKBitrate); },
     [](Dev d, TxW w) { return d.SetVideoBitrate(1, *w.hdKBitrate); }},
    {9, "sdKBitrate", [](TxR r, TxW w) { return Differs(r.sdKBitrate, w.sdKBitrate); },
     [](Dev d, TxW w) { return d.SetVideoBitrate(2, *w.sdKBitrate); }},
    {10, "ipSetup", [](TxR r, TxW w) { return Differs(r.ipSetup, w.ipSetup); },
     [](Dev d, TxW w) { return d.SetIpConfig(*w.ipSetup); }},
    {11, "macAddress", [](TxR r, TxW w) { return Differs(r.macAddress, w.macAddress); },
     [](Dev d, TxW w) { return d.SetMacAddress(*w.macAddress); }},
    {12, "deviceName",
     [](TxR r, TxW w) { return w.deviceName && NameDiffers(r.deviceName, *w.deviceName); },
     [](Dev d, TxW w) { return d.SetDeviceName(NameBytes(*w.deviceName)); }},
};

const RxRow kRxRows[] = {
    {1, "dhcpMode", [](RxR r, RxW w) { return Differs(r.dhcpMode, w.dhcpMode); },
     [](Dev d, RxW w) { return d.SetDhcp(*w.dhcpMode); }},
    {2, "screenMode", [](RxR r, RxW w) { return Differs(r.screenMode, w.screenMode); },
     [](Dev d, RxW w) { return d.SetScreenMode(*w.screenMode); }},
    {3, "uartBaudrate", [](RxR r, RxW w) { return Differs(r.uartBaudrate, w.uartBaudrate); },
     [](Dev d, RxW w) { return d.SetBaudRate(*w.uartBaudrate); }},
    {4, "groupId", [](RxR r, RxW w) { return Differs(r.groupId, w.groupId); },
     [](Dev d, RxW w) { return d.SetGroupId(*w.groupId); }},
    {5, "ipSetup", [](RxR r, RxW w) { return Differs(r.ipSetup, w.ipSetup); },
     [](Dev d, RxW w) { return d.SetIpConfig(*w.ipSetup); }},
    {6, "macAddress", [](RxR r, RxW w) { return Differs(r.macAddress, w.macAddress); },
     [](Dev d, RxW w) { return d.SetMacAddress(*w.macAddress); }},
    {7, "deviceName",
     [](RxR r, RxW w) { return w.deviceName && NameDiffers(r.deviceName, *w.deviceName); },
     [](Dev d, RxW w) { return d.SetDeviceName(NameBytes(*w.deviceName)); }},
    {8, "osdMode", [](RxR r, RxW w) { return Differs(r.osdMode, w.osdMode); },
     [](Dev d, RxW w) { return d.SetOsdMode(*w.osdMode); }},
};

template <class Row, size_t N>
std::vector<UpdateRow> RowList(const Row (&rows)[N]) {
    std::vector<UpdateRow> list;
    for (const auto& row : rows) {
        list.push_back({row.number, row.name});
    }
    return list;
}

const char* RowName(const std::vector<UpdateRow>& rows, int row) {
    for (const auto& r : rows) {
        if (r.number == row) {
            return r.name;
        }
    }
    return "";
}

// The bytes that went out in command 29 when the name row was written.
template <class Wanted>
void NoteName(UpdateOutcome& outcome, int nameRow, const Wanted& wanted) {
    if (std::find(outcome.writtenRows.begin(), outcome.writtenRows.end(), nameRow) !=
        outcome.writtenRows.end()) {
        outcome.nameSent = NameBytes(*wanted.deviceName);
    }
}

}  // namespace

bool NameDiffers(const std::optional<DeviceText32>& read, const std::string& wanted) {
    return !read.has_value() || DecodeDeviceText(read->data(), read->size()) != wanted;
}

const std::vector<UpdateRow>& TxUpdateRows() {
    static const std::vector<UpdateRow> rows = RowList(kTxRows);
    return rows;
}

const std::vector<UpdateRow>& RxUpdateRows() {
    static const std::vector<UpdateRow> rows = RowList(kRxRows);
    return rows;
}

const char* TxUpdateRowName(int row) {
    return RowName(TxUpdateRows(), row);
}
const char* RxUpdateRowName(int row) {
    return RowName(RxUpdateRows(), row);
}

UpdateOutcome RunTxUpdate(SetupCommands& device, const TxDeviceSetup& read,
                          const TxUpdateValues& wanted, const StopSignal* stop) {
    UpdateOutcome outcome = RunRows(kTxRows, device, read, wanted, stop);
    NoteName(outcome, 12, wanted);
    return outcome;
}

UpdateOutcome RunRxUpdate(SetupCommands& device, const RxDeviceSetup& read,
                          const RxUpdateValues& wanted, const StopSignal* stop) {
    UpdateOutcome outcome = RunRows(kRxRows, device, read, wanted, stop);
    NoteName(outcome, 7, wanted);
    return outcome;
}

}  // namespace kora
