// scan, info and status: the commands that only read.

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "cli/Commands.h"
#include "cli/Fields.h"
#include "common/DeviceText.h"
#include "config/SetupFormat.h"
#include "config/SetupRead.h"
#include "fleet/OneDevice.h"
#include "fleet/ParallelRunner.h"

namespace kora::ctl {

namespace {

// The longest scan time whose milliseconds still fit a 32-bit int.
constexpr int kMaxScanSeconds = 2147483;

// Rows come out with transmitters first, then receivers. The header and the row format share the
// same column widths, so change both together. The widths are minimums: a name longer than 32
// characters is not cut but pushes the rest of its row to the right.
void PrintDeviceTable(const DeviceList& tx, const DeviceList& rx) {
    std::printf("%-4s %-32s %-15s %9s %9s %s\n", "KIND", "NAME", "ADDRESS", "INFOWORD1",
                "INFOWORD2", "INFOBYTES");
    for (const DeviceList* list : {&tx, &rx}) {
        for (const auto& d : list->items) {
            const Json o = DeviceObject(d);
            // The kind column comes from which list is being walked, found by comparing pointers,
            // not from the device record.
            std::printf("%-4s %-32s %-15s %9u %9u %s\n", list == &tx ? "tx" : "rx",
                        Printable(o["deviceName"].get<std::string>()).c_str(),
                        FormatIpv4(d.deviceIp).c_str(), d.infoWord1, d.infoWord2,
                        o["infoBytes"].get<std::string>().c_str());
        }
    }
    std::printf("%d transmitter(s), %d receiver(s)\n", tx.count(), rx.count());
}

// Worded to follow an address, and followed in ReadInfo by a colon and the text of the first link
// error.
const char* const kNoAnswer = "does not answer (its first read failed)";

// What was read of one device, or why nothing was.
struct DeviceReading {
    // Three outcomes follow from these members: fields without a reason is success, fields with a
    // reason is a partial read, and no fields is a total failure. ReadStatusOnce differs: it fills
    // the fields even when the read failed, so for a status only the reason tells.
    std::vector<Field> fields;  // empty when the device failed as a whole
    std::string reason;         // why it failed, not naming it; empty when all went well
    std::string message;        // the reason as kora-ctl says it of a lone device
};

// Gives a device whose kind could not be resolved a reading without fields, so it passes through
// the same printing and exit status logic as a device that failed to answer.
DeviceReading Unresolved(const ResolvedKind& resolved) {
    return {{}, resolved.reason, resolved.message};
}

std::string KeyList(const std::vector<std::string>& keys) {
    std::string names;
    for (const auto& key : keys) {
        // The separator goes before each key but the first, so "a" and "b" give "a, b".
        names += (names.empty() ? "" : ", ") + key;
    }
    return names;
}

DeviceReading ReadInfo(Session& session, const Ipv4& ip, uint8_t kind) {
    auto device = session.Device(ip, kind);
    DeviceReading reading;
    SettingValues values;
    fleet::ReadSettings(*device, values);
    reading.fields = SettingFields(SetupKindOf(kind), values);
    // Checked before the failures below, so that a stop in the middle of the reads is reported as
    // an interruption and not as a silent device or missing keys.
    if (session.Interrupted()) {
        return {{}, "interrupted", "interrupted"};
    }
    if (!device->Answered()) {
        const std::string reason =
            std::string(kNoAnswer) + ": " + LinkErrorText(device->FirstFailure());
        // The fields built above are dropped here, because an empty list is what marks a total
        // failure for RunInfo and InfoBlock.
        return {{}, reason, FormatIpv4(ip) + " " + reason};
    }
    // A partial read keeps its fields: the caller still prints what was read, then complains about
    // the missing keys and returns a failure.
    if (const auto missing = MissingKeys(reading.fields); !missing.empty()) {
        reading.reason = "could not read " + KeyList(missing);
        reading.message = reading.reason;
    }
    return reading;
}

DeviceReading ReadStatusOnce(DeviceHandle& device) {
    const bool receiver = !device.IsTx();
    const DeviceStatus status = fleet::ReadStatus(device);
    DeviceReading reading{StatusFields(status, receiver), {}, {}};
    if (!status.read) {
        const std::string why = LinkErrorText(device.LastFailure());
        reading.reason = "status could not be read: " + why;
        reading.message = "status of " + FormatIpv4(device.ip()) + " could not be read: " + why;
    }
    return reading;
}

// {"address", the fields read, "error" when something failed}.
Json AddressedObject(const Ipv4& ip, const std::vector<Field>& fields, const std::string& error) {
    Json object = Json::object();
    object["address"] = FormatIpv4(ip);
    for (const auto& f : fields) {
        object[f.key] = f.value;
    }
    // The key is present only on failure, so a consumer can test for it.
    if (!error.empty()) {
        object["error"] = error;
    }
    return object;
}

// One device's block among several: its address, then its table indented (or the reason it
// failed on the address's line); a blank line before every block but the first.
std::string InfoBlock(const Ipv4& ip, const DeviceReading& reading, bool first) {
    std::string block = first ? "" : "\n";
    block += FormatIpv4(ip) + ":" + (reading.fields.empty() ? " " + reading.reason : "") + "\n";
    const std::string table = FieldTable(reading.fields);
    for (size_t start = 0; start < table.size();) {
        const size_t end = table.find('\n', start);
        // On a last line without a newline, `end` is npos and substr stops at the end of the
        // table; the next statement then moves `start` there to end the loop.
        block += "  " + table.substr(start, end - start) + "\n";
        start = end == std::string::npos ? table.size() : end + 1;
    }
    return block;
}

// The last line on standard error about one device among several.
void ComplainOf(const Session& session, const Ipv4& ip, const DeviceReading& reading) {
    // An interruption is said once, at the end.
    if (!reading.reason.empty() && !session.Interrupted()) {
        Complain(FormatIpv4(ip) + ": " + reading.reason);
    }
}

// A lone device's status, once or once a second, as kora-ctl has always printed it.
int StatusOfOne(Session& session, DeviceHandle& device, bool json, bool watch) {
    while (true) {
        const DeviceReading reading = ReadStatusOnce(device);
        // Tested before printing, so a status read cut short by the stop is never shown. Ctrl-C is
        // the normal way to end a watch and therefore counts as success there.
        if (session.Interrupted()) {
            return watch ? kExitOk : Complain("interrupted");
        }
        std::cout << (json ? JsonLine(FieldsObject(reading.fields)) : FieldLine(reading.fields))
                  << std::endl;
        // The status line is already out at this point, even for a failed read. A watch goes on
        // after the complaint, while a single read ends with a failure.
        if (!reading.reason.empty()) {
            Complain(reading.message);
            if (!watch) {
                return kExitFailed;
            }
        }
        if (!watch) {
            return kExitOk;
        }
        // The pause starts after the read, so the period is one second plus the time the read
        // took. A false result means the stop came during the sleep.
        if (!session.clock().SleepFor(std::chrono::milliseconds(1000), &session.stop())) {
            return kExitOk;
        }
    }
}

}  // namespace

int RunScan(Session& session, const ScanRequest& options) {
    // Zero stands for one second. The cap protects the multiplication below: 2147483 * 1000 is
    // 2147483000, which fits, while one second more would exceed 2147483647.
    const int seconds = options.seconds == 0 ? 1 : std::min(options.seconds, kMaxScanSeconds);
    DeviceInfoDb db;
    session.Scan(db, seconds * 1000, options.reach);
    if (session.Interrupted()) {
        return Complain("interrupted");
    }
    DeviceList tx;
    DeviceList rx;
    db.CopyDeviceList(kKindTx, &tx);
    db.CopyDeviceList(kKindRx, &rx);
    // Finding no device is still a success: the table then has its header and zero totals, and the
    // JSON is an empty array.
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

int RunInfo(Session& session, const ReadTargets& targets) {
    const auto kinds = session.ResolveKinds(targets.ips, targets.kind);
    if (!kinds) {
        return kExitFailed;
    }
    const size_t count = targets.ips.size();
    // Sized up front so that each parallel read writes only its own slot, at the same index as in
    // `targets.ips` and `kinds`, without a lock or a reallocation.
    std::vector<DeviceReading> readings(count);
    const auto read = [&](size_t i) {
        const ResolvedKind& resolved = (*kinds)[i];
        readings[i] = resolved.kind ? ReadInfo(session, targets.ips[i], *resolved.kind)
                                    : Unresolved(resolved);
    };
    // A lone device keeps its own format: no address, no indentation, and a bare JSON object
    // instead of an array.
    if (count == 1) {
        read(0);
        const DeviceReading& only = readings[0];
        if (only.fields.empty()) {
            return Complain(only.message);
        }
        std::cout << (targets.json ? JsonLine(FieldsObject(only.fields)) + "\n"
                                   : FieldTable(only.fields));
        std::cout.flush();
        return only.reason.empty() ? kExitOk : Complain(only.message);
    }

    bool anyFailed = false;
    // The array is written piece by piece, so each device appears once its turn comes instead of
    // after the slowest one.
    if (targets.json) {
        std::cout << '[';
    }
    fleet::RunInOrder(count, targets.parallel, read, [&](size_t i) {
        const Ipv4& ip = targets.ips[i];
        const DeviceReading& reading = readings[i];
        // This plain bool relies on the emit calls not overlapping.
        anyFailed = anyFailed || !reading.reason.empty();
        if (targets.json) {
            std::cout << (i == 0 ? "" : ",")
                      << JsonLine(AddressedObject(ip, reading.fields, reading.reason));
        } else {
            std::cout << InfoBlock(ip, reading, i == 0);
        }
        std::cout.flush();
        ComplainOf(session, ip, reading);
    });
    // Closed before the interruption check, so the bracket is written after a stop too.
    if (targets.json) {
        std::cout << ']' << std::endl;
    }
    if (session.Interrupted()) {
        return Complain("interrupted");
    }
    return anyFailed ? kExitFailed : kExitOk;
}

int RunStatus(Session& session, const ReadTargets& targets, bool watch) {
    const auto kinds = session.ResolveKinds(targets.ips, targets.kind);
    if (!kinds) {
        return kExitFailed;
    }
    const size_t count = targets.ips.size();
    // A watched device may be away for a while (rebooting); keep asking.
    std::vector<std::unique_ptr<DeviceHandle>> devices(count);
    for (size_t i = 0; i < count; ++i) {
        if (const auto kind = (*kinds)[i].kind) {
            // A slot left null marks an unresolved device. Kinds are resolved once, before the
            // first round, so under a watch such a device repeats its error line every round. The
            // other handles are reused from round to round.
            devices[i] = session.Device(targets.ips[i], *kind, !watch);
        }
    }
    if (count == 1) {
        if (!devices[0]) {
            return Complain((*kinds)[0].message);
        }
        return StatusOfOne(session, *devices[0], targets.json, watch);
    }

    // Each round reads every device, prints one line per device in the order given, and
    // waits for its slowest device.
    std::vector<DeviceReading> readings(count);
    while (true) {
        bool anyFailed = false;
        const auto read = [&](size_t i) {
            readings[i] = devices[i] ? ReadStatusOnce(*devices[i]) : Unresolved((*kinds)[i]);
        };
        fleet::RunInOrder(count, targets.parallel, read, [&](size_t i) {
            if (session.Interrupted()) {
                return;  // a round cut short prints nothing more
            }
            const Ipv4& ip = targets.ips[i];
            const DeviceReading& reading = readings[i];
            const bool failed = !reading.reason.empty();
            anyFailed = anyFailed || failed;
            const std::vector<Field> none;
            if (targets.json) {
                // The fields are left out on failure because ReadStatusOnce fills them even then;
                // the object holds just the address and the error. Each device is an object on its
                // own line, not an array element, since a watch has no last element.
                std::cout << JsonLine(
                    AddressedObject(ip, failed ? none : reading.fields, reading.reason));
            } else {
                std::cout << FormatIpv4(ip) << "  "
                          << (failed ? "error: " + reading.reason : FieldLine(reading.fields));
            }
            std::cout << std::endl;
            ComplainOf(session, ip, reading);
        });
        if (session.Interrupted()) {
            return watch ? kExitOk : Complain("interrupted");
        }
        // Failures affect the exit status of a single round only; a watch carries on with the next
        // round.
        if (!watch) {
            return anyFailed ? kExitFailed : kExitOk;
        }
        if (!session.clock().SleepFor(std::chrono::milliseconds(1000), &session.stop())) {
            return kExitOk;
        }
    }
}

}  // namespace kora::ctl
