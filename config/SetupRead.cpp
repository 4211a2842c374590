#include "config/SetupRead.h"

#include "common/StopSignal.h"
#include "discovery/DeviceRegistry.h"

namespace kora {

namespace {

// Runs the reads of one settings sequence in order, counting those that fail or are not sent.
class ReadSequence {
public:
    explicit ReadSequence(const StopSignal* stop) : stop_(stop) {}

    // `read` returns the command's result and fills its fields only on success.
    template <class Read>
    void Next(Read read) {
        if (stop_ != nullptr && stop_->Stopped()) {
            ++failed_;
            return;
        }
        if (read() != 0) {
            ++failed_;
        }
    }

    int failed() const { return failed_; }

private:
    const StopSignal* stop_;
    int failed_ = 0;
};

// Reads into a local and hands it to the field only on success.
template <class T, class Get>
int ReadInto(std::optional<T>& field, Get get) {
    T value{};
    int result = get(value);
    if (result == 0) {
        field = value;
    }
    return result;
}

bool Stopped(const StopSignal* stop) {
    return stop != nullptr && stop->Stopped();
}

}  // namespace

int ReadTxSetup(SetupCommands& d, TxDeviceSetup& s, const StopSignal* stop) {
    s = TxDeviceSetup{};
    ReadSequence seq(stop);
    seq.Next([&] { return ReadInto(s.deviceName, [&](auto& v) { return d.GetDeviceName(v); }); });
    seq.Next([&] { return ReadInto(s.dhcpMode, [&](auto& v) { return d.GetDhcp(v); }); });
    seq.Next([&] { return ReadInto(s.ipSetup, [&](auto& v) { return d.GetIpConfig(v); }); });
    seq.Next([&] { return ReadInto(s.groupId, [&](auto& v) { return d.GetGroupId(v); }); });
    seq.Next([&] { return ReadInto(s.uartBaudrate, [&](auto& v) { return d.GetBaudRate(v); }); });
    std::optional<uint16_t>* bitrates[] = {&s.fHdKBitrate, &s.hdKBitrate, &s.sdKBitrate};
    for (int cls = 0; cls < 3; ++cls) {
        seq.Next([&] {
            return ReadInto(*bitrates[cls], [&](auto& v) { return d.GetVideoBitrate(cls, v); });
        });
    }
    seq.Next([&] { return ReadInto(s.outputPath, [&](auto& v) { return d.GetOutputPath(v); }); });
    seq.Next([&] {
        int fullHd = 0;
        int hd = 0;
        int result = d.GetDownscale(fullHd, hd);
        if (result == 0) {
            s.fHdDownscaleMode = fullHd;
            s.hdDownscaleMode = hd;
        }
        return result;
    });
    seq.Next([&] { return ReadInto(s.macAddress, [&](auto& v) { return d.GetMacAddress(v); }); });
    seq.Next([&] {
        DeviceText32 tx{};
        DeviceText32 encoder{};
        int result = d.GetFirmwareVersions(tx, encoder);
        if (result == 0) {
            s.txFirmwareVersion = tx;
            s.encoderFirmwareVersion = encoder;
        }
        return result;
    });
    return seq.failed();
}

int ReadTxSetup(DeviceCommands& commands, const Ipv4& ip, TxDeviceSetup& setup,
                const StopSignal* stop) {
    LinkSetupCommands device(commands, ip, kKindTx);
    return ReadTxSetup(device, setup, stop);
}

int ReadRxSetup(SetupCommands& d, RxDeviceSetup& s, const StopSignal* stop) {
    s = RxDeviceSetup{};
    ReadSequence seq(stop);
    seq.Next([&] { return ReadInto(s.dhcpMode, [&](auto& v) { return d.GetDhcp(v); }); });
    seq.Next([&] { return ReadInto(s.ipSetup, [&](auto& v) { return d.GetIpConfig(v); }); });
    seq.Next([&] { return ReadInto(s.groupId, [&](auto& v) { return d.GetGroupId(v); }); });
    seq.Next([&] { return ReadInto(s.uartBaudrate, [&](auto& v) { return d.GetBaudRate(v); }); });
    seq.Next([&] { return ReadInto(s.screenMode, [&](auto& v) { return d.GetScreenMode(v); }); });
    seq.Next([&] { return ReadInto(s.macAddress, [&](auto& v) { return d.GetMacAddress(v); }); });
    seq.Next([&] { return ReadInto(s.deviceName, [&](auto& v) { return d.GetDeviceName(v); }); });
    seq.Next([&] { return ReadInto(s.txIp, [&](auto& v) { return d.GetSourceTxIp(v); }); });
    seq.Next([&] { return ReadInto(s.osdMode, [&](auto& v) { return d.GetOsdMode(v); }); });
    seq.Next([&] {
        return ReadInto(s.rxFirmwareVersion, [&](auto& v) { return d.GetFirmwareVersion(v); });
    });
    return seq.failed();
}

int ReadRxSetup(DeviceCommands& commands, const Ipv4& ip, RxDeviceSetup& setup,
                const StopSignal* stop) {
    LinkSetupCommands device(commands, ip, kKindRx);
    return ReadRxSetup(device, setup, stop);
}

namespace {

// Commands 13, 17, 15 in a chain; false at the first failure (or stop).
bool ReadStatusChain(SetupCommands& d, DeviceStatus& status, const StopSignal* stop) {
    return !Stopped(stop) && d.GetLinkStatus(status.lanStatus) == 0 && !Stopped(stop) &&
           d.GetVideoLock(status.videoLockMode) == 0 && !Stopped(stop) &&
           d.GetHdcpStatus(status.videoHdcpMode) == 0;
}

}  // namespace

DeviceStatus ReadTxStatus(SetupCommands& device, const StopSignal* stop) {
    DeviceStatus status;
    if (!ReadStatusChain(device, status, stop)) {
        return DeviceStatus{};
    }
    status.read = true;
    return status;
}

DeviceStatus ReadRxStatus(SetupCommands& device, const StopSignal* stop) {
    DeviceStatus status;
    if (!ReadStatusChain(device, status, stop) || Stopped(stop) ||
        device.GetSourceTxIp(status.txIp) != 0) {
        return DeviceStatus{};
    }
    status.read = true;
    return status;
}

bool WaitForLinkUp(SetupCommands& device, const Clock& clock, std::chrono::milliseconds bound,
                   const StopSignal* stop) {
    const auto start = clock.Now();
    while (!Stopped(stop)) {
        int lanStatus = 0;
        if (device.GetLinkStatus(lanStatus) == 0 && lanStatus == 1) {
            return true;
        }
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
