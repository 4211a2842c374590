// kora-ctl serve: the site service (cli/ServeCommand.h).

#include <CLI/CLI.hpp>

#include "cli/commands/CommandLine.h"

namespace kora::ctl {

namespace {

CLI::App* Add(CLI::App& app, const char*, CommandLine& line) {
    return AddServeCommand(app, line.serve);
}

// Adding a token needs no link: it ends the program here.
std::optional<int> Check(CommandLine& line) {
    if (const std::string problem = ServeOptionsProblem(line.serve); !problem.empty()) {
        return Complain(problem, kExitUsage);
    }
    if (WantsAddToken(line.serve)) {
        return RunAddToken(line.serve);
    }
    return std::nullopt;
}

int Run(Session& session, CommandLine& line) {
    return RunServe(session, line.serve);
}

}  // namespace

const Command kServeCommand{"serve", Add, Check, nullptr, Run};

}  // namespace kora::ctl
