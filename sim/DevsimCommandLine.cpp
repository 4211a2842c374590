/*
 * Turns kora-devsim's arguments into SimOptions in stages. CLI11 first checks the options' form
 * and range and fills locals, which are then copied into `out`. With a site file its devices
 * replace the counts, and only after that, and after the kind filter, are the faults parsed,
 * because a fault given by MAC is looked up among the devices kept. ValidateOptions has the last
 * word on the whole. A failure can come after part of `out` is written, so `out` is complete only
 * with kRun.
 */
#include "sim/DevsimCommandLine.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <vector>

#include "sim/SiteTwin.h"

namespace kora::sim {

namespace {

// CLI11 validator for A.B.C.D; the text is parsed again after the run.
const CLI::Validator kAddress(
    [](std::string& text) {
        // CLI11 reads an empty string as accepted and other text as the error.
        return ParseIpv4(text) ? std::string() : "'" + text + "' is not an IPv4 address";
    },
    "A.B.C.D");

// A fault addressed by MAC, "NAME[=VALUE][@scan|@all]@MAC": the device of the site with that
// MAC. Nothing when the text ends in no MAC (an ADDRESS:NAME fault); false in `ok` when it
// names a MAC the site lacks.
std::optional<DeviceFault> FaultAtMac(const std::string& text,
                                      const std::vector<DeviceState>& devices, bool* ok,
                                      std::string* message) {
    *ok = true;
    // The last '@' is the one before the MAC, as the fault itself may hold another: in
    // "NAME=3@scan@MAC" the part before it is "NAME=3@scan".
    const size_t at = text.rfind('@');
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const auto mac = ParseTwinMac(std::string_view(text).substr(at + 1));
    // A tail that is no MAC, such as "scan", leaves `ok` true, so the caller tries the
    // ADDRESS:NAME form. Past this check `ok` is false until the fault has parsed too.
    if (!mac) {
        return std::nullopt;
    }
    *ok = false;
    const auto device = std::find_if(devices.begin(), devices.end(),
                                     [&](const DeviceState& d) { return d.mac == *mac; });
    if (device == devices.end()) {
        *message = "fault " + text + ": " +
                   (devices.empty() ? "a fault by MAC address needs --site"
                                    : "no device of the site has that MAC address");
        return std::nullopt;
    }
    const auto fault = ParseFault(std::string_view(text).substr(0, at), message);
    if (!fault) {
        return std::nullopt;
    }
    *ok = true;
    // The MAC becomes the device's address, so both forms of fault end up addressed the same way.
    return DeviceFault{device->address(), *fault};
}

}  // namespace

CommandLineResult ParseDevsimCommandLine(int argc, const char* const* argv, DevsimCommandLine* out,
                                         std::string* message) {
    CLI::App app("Simulated KORA transmitters and receivers on one host.", "kora-devsim");
    int tx = 1;
    int rx = 1;
    int firstNumber = 1;
    std::string first = "127.0.0.2";
    std::string bind = "0.0.0.0";
    std::vector<std::string> faults;
    std::string log;
    int tcpPort = 9001;
    int udpPort = 9002;
    // The defaults come from the caller's options, so a time not given on the command line keeps
    // its value.
    int64_t rebootMs = out->options.rebootDowntime.count();
    int64_t resetMs = out->options.factoryResetDowntime.count();
    int64_t upgradingMs = out->options.upgradingTime.count();
    double speedUp = 1.0;
    std::string site;
    std::string onlyKind;
    // -1 stands for not given; the range check starts at 0, so the command line cannot produce it.
    int64_t upgradeSeconds = -1;

    auto* siteOption =
        app.add_option("--site", site, "answer as the devices of this site file (see below)");
    app.add_option("--only-kind", onlyKind,
                   "with --site: only the site's transmitters or receivers")
        ->check(CLI::IsMember({"tx", "rx"}))
        ->needs(siteOption);
    // The options that count, number or address devices exclude --site, since the file settles
    // those.
    app.add_option("--tx", tx, "number of transmitters")
        ->check(CLI::Range(0, 60000))
        ->excludes(siteOption);
    app.add_option("--rx", rx, "number of receivers")
        ->check(CLI::Range(0, 60000))
        ->excludes(siteOption);
    app.add_option("--first-number", firstNumber,
                   "number of the first transmitter and receiver (names, MACs)")
        ->check(CLI::Range(1, 65535))
        ->excludes(siteOption);
    app.add_option("--first-address", first, "address of the first device")
        ->check(kAddress)
        ->excludes(siteOption);
    app.add_option("--fault", faults,
                   "ADDRESS:NAME[=VALUE], or with --site NAME[=VALUE]@MAC (12 hex digits); "
                   "repeatable");
    app.add_option("--log", log, "one JSON line per request received (ignored ones say why)");
    app.add_option("--tcp-port", tcpPort, "device command port (0: any)")
        ->check(CLI::Range(0, 65535));
    app.add_option("--udp-port", udpPort, "device scan port (0: any)")->check(CLI::Range(0, 65535));
    app.add_option("--bind", bind, "address to listen on")->check(kAddress);
    app.add_option("--reboot-downtime", rebootMs, "ms a reboot keeps a device away")
        ->check(CLI::Range(int64_t{0}, int64_t{86400000}));
    app.add_option("--reset-downtime", resetMs, "ms a factory reset keeps a device away")
        ->check(CLI::Range(int64_t{0}, int64_t{86400000}));
    auto* upgrading =
        app.add_option("--upgrading-time", upgradingMs, "ms state 1 lasts after an upload")
            ->check(CLI::Range(int64_t{0}, int64_t{86400000}));
    app.add_option("--upgrade-seconds", upgradeSeconds,
                   "seconds state 1 lasts after an upload (--upgrading-time in seconds)")
        ->check(CLI::Range(int64_t{0}, int64_t{86400}))
        ->excludes(upgrading);
    app.add_option("--speed-up,--clock-speed", speedUp,
                   "run the device clock this many times faster")
        ->check(CLI::Range(0.001, 1e6));

    app.footer(
        "With --site FILE (a site file of kora-ctl backup) each device of the file answers on\n"
        "its saved address, with its name, MAC address, netmask, gateway, group ID, the other\n"
        "settings saved, its firmware versions and the scan reply fields it gave; what the file\n"
        "lacks (values saved as null, files without scan fields) takes the simulator's defaults.\n"
        "Put the file's addresses on the interface first. --only-kind, --fault (by address or\n"
        "NAME[=VALUE]@MAC), --upgrade-seconds and --clock-speed change the run, not the file.");

    // CallForHelp derives from ParseError, so it has to be caught first, or --help would end as
    // kBad.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        *message = app.help();
        return CommandLineResult::kHelp;
    } catch (const CLI::ParseError& e) {
        *message = e.what();
        return CommandLineResult::kBad;
    }

    SimOptions& options = out->options;
    options.txCount = tx;
    options.rxCount = rx;
    options.firstNumber = firstNumber;
    // Both texts hold addresses by now: kAddress checked a given one, and the defaults are well
    // formed.
    options.firstAddress = *ParseIpv4(first);
    options.bindAddress = *ParseIpv4(bind);
    options.tcpPort = static_cast<uint16_t>(tcpPort);
    options.udpPort = static_cast<uint16_t>(udpPort);
    options.rebootDowntime = Clock::Millis(rebootMs);
    options.factoryResetDowntime = Clock::Millis(resetMs);
    // The two options exclude each other, so at most one was given. --upgrade-seconds 0 counts as
    // given and sets a time of 0 ms; 5 gives 5000 ms.
    options.upgradingTime =
        Clock::Millis(upgradeSeconds >= 0 ? upgradeSeconds * 1000 : upgradingMs);
    options.logPath = log;
    options.keepLog = false;
    options.devices.clear();
    out->sitePath = site;
    if (!site.empty()) {
        auto devices = ReadTwinDevices(site, message);
        if (!devices) {
            return CommandLineResult::kBad;
        }
        if (!onlyKind.empty()) {
            // IsMember has let only "tx" or "rx" through. A site left with no device by the filter
            // is an error rather than an empty run.
            const DeviceKind kept = DeviceKindNamed(onlyKind).value_or(DeviceKind::kRx);
            std::erase_if(*devices, [&](const DeviceState& d) { return d.kind != kept; });
            if (devices->empty()) {
                *message = site + ": the site holds no " + onlyKind;
                return CommandLineResult::kBad;
            }
        }
        options.devices = std::move(*devices);
        // The counts follow the devices kept, in place of the defaults of 1 and 1: five devices
        // with three transmitters give 3 and 2.
        options.txCount =
            static_cast<int>(std::count_if(options.devices.begin(), options.devices.end(),
                                           [](const DeviceState& d) { return d.IsTx(); }));
        options.rxCount = static_cast<int>(options.devices.size()) - options.txCount;
        options.firstNumber = 1;
    }
    options.faults.clear();
    for (const std::string& text : faults) {
        bool ok = true;
        // Three outcomes: a value is a fault by MAC, nothing with `ok` true leaves the text to
        // ParseDeviceFault, and nothing with `ok` false ends the parse. --only-kind has been
        // applied by now, so the MAC of a device it dropped is not found.
        if (auto byMac = FaultAtMac(text, options.devices, &ok, message); byMac || !ok) {
            if (!ok) {
                return CommandLineResult::kBad;
            }
            options.faults.push_back(*byMac);
            continue;
        }
        const auto fault = ParseDeviceFault(text, message);
        if (!fault) {
            return CommandLineResult::kBad;
        }
        options.faults.push_back(*fault);
    }
    out->speedUp = speedUp;
    return ValidateOptions(options, message) ? CommandLineResult::kRun : CommandLineResult::kBad;
}

}  // namespace kora::sim
