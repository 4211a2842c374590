/*
 * Reads the arguments into local variables with CLI11, then converts them into SimOptions. CLI11
 * checks each value's range or form during the parse; faults are parsed afterwards, and
 * ValidateOptions judges the finished set last. Each failure ends in kBad.
 */
#include "sim/DevsimCommandLine.h"

#include <CLI/CLI.hpp>
#include <vector>

namespace kora::sim {

namespace {

// CLI11 validator for A.B.C.D; the text is parsed again after the run.
const CLI::Validator kAddress(
    [](std::string& text) {
        // CLI11 takes an empty string as a pass and any other text as the error message.
        return ParseIpv4(text) ? std::string() : "'" + text + "' is not an IPv4 address";
    },
    "A.B.C.D");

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
    // These defaults come from the caller's options, so out must point to an initialised object.
    // The other options start from the values written here.
    int64_t rebootMs = out->options.rebootDowntime.count();
    int64_t resetMs = out->options.factoryResetDowntime.count();
    int64_t upgradingMs = out->options.upgradingTime.count();
    double speedUp = 1.0;

    app.add_option("--tx", tx, "number of transmitters")->check(CLI::Range(0, 60000));
    app.add_option("--rx", rx, "number of receivers")->check(CLI::Range(0, 60000));
    app.add_option("--first-number", firstNumber,
                   "number of the first transmitter and receiver (names, MACs)")
        ->check(CLI::Range(1, 65535));
    app.add_option("--first-address", first, "address of the first device")->check(kAddress);
    app.add_option("--fault", faults, "ADDRESS:NAME[=VALUE], repeatable");
    app.add_option("--log", log, "one JSON line per request received (ignored ones say why)");
    app.add_option("--tcp-port", tcpPort, "device command port (0: any)")
        ->check(CLI::Range(0, 65535));
    app.add_option("--udp-port", udpPort, "device scan port (0: any)")->check(CLI::Range(0, 65535));
    app.add_option("--bind", bind, "address to listen on")->check(kAddress);
    // The three durations may be 0 and go up to 86400000 ms, which is 24 hours.
    app.add_option("--reboot-downtime", rebootMs, "ms a reboot keeps a device away")
        ->check(CLI::Range(int64_t{0}, int64_t{86400000}));
    app.add_option("--reset-downtime", resetMs, "ms a factory reset keeps a device away")
        ->check(CLI::Range(int64_t{0}, int64_t{86400000}));
    app.add_option("--upgrading-time", upgradingMs, "ms state 1 lasts after an upload")
        ->check(CLI::Range(int64_t{0}, int64_t{86400000}));
    app.add_option("--speed-up", speedUp, "run the device clock this many times faster")
        ->check(CLI::Range(0.001, 1e6));

    try {
        // CallForHelp derives from ParseError, so its handler has to come first or a help request
        // would be reported as an error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        *message = app.help();
        return CommandLineResult::kHelp;
    } catch (const CLI::ParseError& e) {
        *message = e.what();
        return CommandLineResult::kBad;
    }

    // out is first written here, so a failed parse or a help request leaves it unchanged. A bad
    // fault or a failed validation further down leaves it already filled in.
    SimOptions& options = out->options;
    options.txCount = tx;
    options.rxCount = rx;
    options.firstNumber = firstNumber;
    // Both texts can be dereferenced after parsing because kAddress has accepted them or they are
    // the valid defaults.
    options.firstAddress = *ParseIpv4(first);
    options.bindAddress = *ParseIpv4(bind);
    // The range check held the ports to 0..65535, so narrowing them loses nothing.
    options.tcpPort = static_cast<uint16_t>(tcpPort);
    options.udpPort = static_cast<uint16_t>(udpPort);
    options.rebootDowntime = Clock::Millis(rebootMs);
    options.factoryResetDowntime = Clock::Millis(resetMs);
    options.upgradingTime = Clock::Millis(upgradingMs);
    options.logPath = log;
    options.keepLog = false;
    // Faults already in the caller's options are replaced, not added to.
    options.faults.clear();
    for (const std::string& text : faults) {
        // Stops at the first fault that does not parse; the ones before it are already in options.
        const auto fault = ParseDeviceFault(text, message);
        if (!fault) {
            return CommandLineResult::kBad;
        }
        options.faults.push_back(*fault);
    }
    out->speedUp = speedUp;
    // Runs last because it needs the device counts, addresses and faults together, for example to
    // find a fault whose address belongs to no device.
    return ValidateOptions(options, message) ? CommandLineResult::kRun : CommandLineResult::kBad;
}

}  // namespace kora::sim
