// scan, info and status: the commands that only read.

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "cli/Commands.h"
#include "cli/Fields.h"
#include "common/DeviceText.h"
#include "config/SetupFormat.h"
#include "config/SetupRead.h"

namespace kora::ctl {

namespace {

// The longest scan time whose milliseconds still fit a 32-bit int.
constexpr int kMaxScanSeconds = 2147483;

void PrintDeviceTable(const DeviceList& tx, const DeviceList& rx) {
    std::printf("%-4s %-32s %-15s %9s %9s %s\n", "KIND", "NAME", "ADDRESS", "INFOWORD1",
                "INFOWORD2", "INFOBYTES");
    for (const DeviceList* list : {&tx, &rx}) {
        for (const auto& d : list->items) {
            const Json o = DeviceObject(d);
            std::printf("%-4s %-32s %-15s %9u %9u %s\n", list == &tx ? "tx" : "rx",
                        Printable(o["deviceName"].get<std::string>()).c_str(),
                        FormatIpv4(d.deviceIp).c_str(), d.infoWord1, d.infoWord2,
                        o["infoBytes"].get<std::string>().c_str());
        }
    }
    std::printf("%d transmitter(s), %d receiver(s)\n", tx.count(), rx.count());
}

}  // namespace

int RunScan(Session& session, const ScanOptions& options) {
    const int seconds = options.seconds == 0 ? 1 : std::min(options.seconds, kMaxScanSeconds);
    DeviceInfoDb db;
    session.Scan(db, seconds * 1000);
    if (session.Interrupted()) {
        return Complain("interrupted");
    }
    DeviceList tx;
    DeviceList rx;
    db.CopyDeviceList(kKindTx, &tx);
    db.CopyDeviceList(kKindRx, &rx);
    if (!options.json) {
        PrintDeviceTable(tx, rx);
        return kExitOk;
    }
    Json all = Json::array();
    for (const DeviceList* list : {&tx, &rx}) {
        for (const auto& d : list->items) {
            all.push_back(DeviceObject(d));
        }
    }
    std::cout << JsonLine(all) << std::endl;
    return kExitOk;
}

int RunInfo(Session& session, const Target& target) {
    const auto kind = session.ResolveKind(target.ip, target.kind);
    if (!kind) {
        return kExitFailed;
    }
    auto device = session.Device(target.ip, *kind);
    std::vector<Field> fields;
    if (*kind == kKindTx) {
        TxDeviceSetup setup;
        ReadTxSetup(*device, setup, &session.stop());
        fields = TxSetupFields(setup);
    } else {
        RxDeviceSetup setup;
        ReadRxSetup(*device, setup, &session.stop());
        fields = RxSetupFields(setup);
    }
    if (session.Interrupted()) {
        return Complain("interrupted");
    }
    if (!session.Answered()) {
        return Complain(FormatIpv4(target.ip) + " does not answer (its first read failed)");
    }
    std::cout << (target.json ? JsonLine(FieldsObject(fields)) + "\n" : FieldTable(fields));
    std::cout.flush();
    const auto missing = MissingKeys(fields);
    if (missing.empty()) {
        return kExitOk;
    }
    std::string names;
    for (const auto& key : missing) {
        names += (names.empty() ? "" : ", ") + key;
    }
    return Complain("could not read " + names);
}

int RunStatus(Session& session, const Target& target, bool watch) {
    const auto kind = session.ResolveKind(target.ip, target.kind);
    if (!kind) {
        return kExitFailed;
    }
    // A watched device may be away for a while (rebooting); keep asking.
    auto device = session.Device(target.ip, *kind, !watch);
    const bool receiver = *kind == kKindRx;
    while (true) {
        const DeviceStatus status = receiver ? ReadRxStatus(*device, &session.stop())
                                             : ReadTxStatus(*device, &session.stop());
        if (session.Interrupted()) {
            return watch ? kExitOk : Complain("interrupted");
        }
        const auto fields = StatusFields(status, receiver);
        std::cout << (target.json ? JsonLine(FieldsObject(fields)) : FieldLine(fields))
                  << std::endl;
        if (!status.read) {
            Complain("status of " + FormatIpv4(target.ip) + " could not be read");
            if (!watch) {
                return kExitFailed;
            }
        }
        if (!watch) {
            return kExitOk;
        }
        if (!session.clock().SleepFor(std::chrono::milliseconds(1000), &session.stop())) {
            return kExitOk;
        }
    }
}

}  // namespace kora::ctl
