// kora-ctl monitor: the site as Prometheus metrics (cli/MonitorCommand.h).

#include <CLI/CLI.hpp>

#include "cli/commands/CommandLine.h"

namespace kora::ctl {

namespace {

CLI::App* Add(CLI::App& app, const char*, CommandLine& line) {
    return AddMonitorCommand(app, line.monitor);
}

std::optional<int> Check(CommandLine& line) {
    return Refuse(MonitorOptionsProblem(line.monitor));
}

int Run(Session& session, CommandLine& line) {
    return RunMonitor(session, line.monitor);
}

}  // namespace

const Command kMonitorCommand{"monitor", Add, Check, nullptr, Run};

}  // namespace kora::ctl
