/*
 * Reads a device's settings and live status over its link. The settings pass walks the kind's read
 * order, sends one command per run of neighbouring settings that share a reply, and files each
 * part under its setting's key. The status rounds chain their commands and give either a complete
 * record or an empty one. The stop signal is polled between commands, so one already under way is
 * not interrupted here.
 */
#include "config/SetupRead.h"

#include "common/StopSignal.h"

namespace kora {

namespace {

bool Stopped(const StopSignal* stop) {
    return stop != nullptr && stop->Stopped();
}

// Equal codes are not enough: one command sent with selectors 0, 1 and 2 gives three different
// replies and so needs three reads.
bool SameRead(const SettingRead& a, const SettingRead& b) {
    return a.code == b.code && a.selector == b.selector && a.read == b.read;
}

}  // namespace

int ReadSetup(Device& device, SetupKind kind, SettingValues& values, const StopSignal* stop) {
    values.clear();
    const std::vector<const Setting*>& order = ReadOrder(kind);
    int failed = 0;
    for (size_t first = 0; first < order.size();) {
        const SettingRead& read = order[first]->read;
        size_t end = first + 1;
        // Only neighbours are merged, so settings that share a reply must stand next to each other
        // in the read order, or the command goes out again.
        while (end < order.size() && SameRead(order[end]->read, read)) {
            ++end;
        }
        ReadParts parts;
        // After a stop the loop still runs to the end without sending, so each remaining group
        // counts as failed.
        if (Stopped(stop) || read.read(device, read.selector, parts) != 0) {
            ++failed;
        } else {
            for (size_t i = first; i < end; ++i) {
                values[order[i]->key] = parts[order[i]->read.part];
            }
        }
        first = end;
    }
    return failed;
}

int ReadTxSetup(Device& device, SettingValues& setup, const StopSignal* stop) {
    return ReadSetup(device, SetupKind::kTx, setup, stop);
}

int ReadRxSetup(Device& device, SettingValues& setup, const StopSignal* stop) {
    return ReadSetup(device, SetupKind::kRx, setup, stop);
}

namespace {

// Commands 13, 17, 15 in a chain; false at the first failure (or stop).
bool ReadStatusChain(Device& d, DeviceStatus& status, const StopSignal* stop) {
    return !Stopped(stop) && d.GetLinkStatus(status.lanStatus) == 0 && !Stopped(stop) &&
           d.GetVideoLock(status.videoLockMode) == 0 && !Stopped(stop) &&
           d.GetHdcpStatus(status.videoHdcpMode) == 0;
}

}  // namespace

DeviceStatus ReadTxStatus(Device& device, const StopSignal* stop) {
    DeviceStatus status;
    if (!ReadStatusChain(device, status, stop)) {
        // A chain that broke at command 17 has already filled lanStatus, so a fresh record is
        // returned to drop the partial values.
        return DeviceStatus{};
    }
    status.read = true;
    return status;
}

DeviceStatus ReadRxStatus(Device& device, const StopSignal* stop) {
    DeviceStatus status;
    if (!ReadStatusChain(device, status, stop) || Stopped(stop) ||
        device.GetSourceTxIp(status.txIp) != 0) {
        return DeviceStatus{};
    }
    status.read = true;
    return status;
}

bool WaitForLinkUp(Device& device, const Clock& clock, std::chrono::milliseconds bound,
                   const StopSignal* stop) {
    const auto start = clock.Now();
    while (!Stopped(stop)) {
        int lanStatus = 0;
        if (device.GetLinkStatus(lanStatus) == 0 && lanStatus == 1) {
            return true;
        }
        // The bound is checked after asking, so even a bound of zero asks once. A sleep begun just
        // before the bound can overrun it by about a second.
        if (clock.Now() - start >= bound) {
            return false;
        }
        if (!clock.SleepFor(std::chrono::milliseconds(1000), stop)) {
            return false;
        }
    }
    return false;
}

}  // namespace kora
