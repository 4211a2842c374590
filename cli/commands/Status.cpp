// kora-ctl status: reads link, video lock and HDCP state, once or once a second.

#include <CLI/CLI.hpp>

#include "cli/commands/CommandLine.h"

namespace kora::ctl {

namespace {

// Reads the state of one or more devices, once or in repeated rounds. Add binds the options and
// Run passes the read targets and the watch flag to RunStatus; the command has no checks of its
// own, so the shared option handling is all that comes between.
CLI::App* Add(CLI::App& app, const char* name, CommandLine& line) {
    auto* sub = app.add_subcommand(
        name, "read link, video lock and HDCP state (and a receiver's transmitter)");
    AddReadTargets(sub, line.p);
    // Each reading is an object by itself, unlike scan's single array: under --watch there is no
    // last reading after which an array could be closed.
    sub->add_flag("--json", line.p.json, "print one JSON object per reading");
    sub->add_flag("--watch", line.p.watch, "read again once a second until Ctrl-C");
    sub->footer(
        "Several addresses: one line per device, beginning with its address, in the order "
        "given\n(JSON: {\"address\",...}; a device that failed: {\"address\",\"error\"}); "
        "exit status 1 if any\nfailed. With --watch every round prints one line per device "
        "in that order, once all\nare read (a device that does not answer holds its round up "
        "by about 10 s), then waits 1 s.");
    return sub;
}

int Run(Session& session, CommandLine& line) {
    return RunStatus(session, line.reads, line.p.watch);
}

}  // namespace

const Command kStatusCommand{"status", Add, nullptr, nullptr, Run};

}  // namespace kora::ctl
