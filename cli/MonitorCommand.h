#pragma once

#include <string>
#include <vector>

#include "cli/Session.h"

namespace CLI {
class App;
}

// kora-ctl monitor: keeps the site's inventory fresh and serves it as Prometheus metrics.
namespace kora::ctl {

struct MonitorOptions {
    std::string listen;                    // ADDRESS:PORT of the /metrics endpoint
    std::vector<std::string> scanTargets;  // --target ranges, asked by unicast
    int scanSeconds = 60;                  // a new scan every this many seconds
    int statusSeconds = 5;                 // a status round every this many seconds
    int scanTime = 1;                      // each scan's --seconds
    int parallel = 16;
};

// "A.B.C.D:PORT" with a dotted address and a port 0-65535 (0: the kernel picks one).
bool ValidListen(const std::string& text);

// Adds the subcommand to `app`; what it parses lands in `options`.
CLI::App* AddMonitorCommand(CLI::App& app, MonitorOptions& options);
// What the parser cannot check alone (--listen, --target): a sentence, empty when fine.
std::string MonitorOptionsProblem(const MonitorOptions& options);
// Runs until Ctrl-C. 0 after a stop; 1 when the endpoint cannot be served.
int RunMonitor(Session& session, const MonitorOptions& options);

}  // namespace kora::ctl
