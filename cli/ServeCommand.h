#pragma once

#include <string>
#include <vector>

#include "cli/Session.h"

namespace CLI {
class App;
}

// kora-ctl serve: the site service, one process per site. It keeps the inventory fresh as
// `monitor` does and serves the HTTP API, the event stream, /metrics and the web page.
namespace kora::ctl {

struct ServeOptions {
    std::string listen = "127.0.0.1:9490";
    std::vector<std::string> scanTargets;
    std::string tokensFile;
    std::vector<std::string> addToken;  // NAME ROLE: make a token and end
    std::string tlsCertificate;
    std::string tlsKey;
    std::string webRoot;  // empty: <folder of the program>/../share/kora-ctl/web
    std::string firmwareDir;
    int parallel = 16;
    int scanSeconds = 60;
    int statusSeconds = 5;
    int scanTime = 1;
};

CLI::App* AddServeCommand(CLI::App& app, ServeOptions& options);
// What the parser cannot check alone: a sentence, empty when fine.
std::string ServeOptionsProblem(const ServeOptions& options);
// --add-token: makes the token, prints it alone on standard output, stores its hash. Needs
// no link.
bool WantsAddToken(const ServeOptions& options);
int RunAddToken(const ServeOptions& options);
// Runs until Ctrl-C. 0 after a stop; 1 when it cannot serve; 2 for a tokens file refused.
int RunServe(Session& session, const ServeOptions& options);

}  // namespace kora::ctl
