#include "cli/ServeCommand.h"

#include <malloc.h>
#include <prometheus/text_serializer.h>
#include <CLI/CLI.hpp>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>

#include "cli/Ctl.h"
#include "cli/MonitorCommand.h"
#include "cli/SiteMetrics.h"
#include "config/SetupFormat.h"
#include "fleet/Events.h"
#include "fleet/SiteLoop.h"
#include "service/Service.h"
#include "service/Tokens.h"

namespace kora::ctl {
namespace {

using Millis = std::chrono::milliseconds;

std::string ListenHost(const std::string& listen) {
    return listen.substr(0, listen.rfind(':'));
}

bool Loopback(const std::string& listen) {
    const auto address = ParseIpv4(ListenHost(listen));
    return address && (*address)[0] == 127;
}

// <folder of the program>/../PATH: where the package puts what the program reads.
std::string BesideTheProgram(const std::filesystem::path& path) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return {};
    }
    return (self.parent_path().parent_path() / path).string();
}

}  // namespace

CLI::App* AddServeCommand(CLI::App& app, ServeOptions& options) {
    auto* serve = app.add_subcommand(
        "serve",
        "the site service: keep the inventory fresh and serve an HTTP API, events, "
        "metrics and the web page");
    serve
        ->add_option("--listen", options.listen,
                     "serve at ADDRESS:PORT (default 127.0.0.1:9490; port 0: any free port, "
                     "printed at start); an address other than loopback needs --tokens")
        ->type_name("ADDRESS:PORT");
    serve
        ->add_option("--target", options.scanTargets,
                     "also ask every host of this address or range directly at each scan "
                     "(repeatable; a /16 at most)")
        ->type_name("A.B.C.D[/N]");
    serve
        ->add_option("--tokens", options.tokensFile,
                     "the tokens file (NAME ROLE SHA-256 lines, mode 0600): every request "
                     "then needs 'Authorization: Bearer TOKEN'")
        ->type_name("FILE");
    serve
        ->add_option("--add-token", options.addToken,
                     "make a token for NAME with ROLE (viewer or operator), print it once, "
                     "store its hash in --tokens FILE, and end")
        ->expected(2)
        ->type_name("NAME ROLE");
    serve
        ->add_option("--tls-cert", options.tlsCertificate,
                     "serve HTTPS with this certificate "
                     "(PEM, with --tls-key)")
        ->type_name("FILE");
    serve->add_option("--tls-key", options.tlsKey, "the certificate's private key (PEM)")
        ->type_name("FILE");
    serve
        ->add_option("--web-root", options.webRoot,
                     "the web page's files (default: ../share/kora-ctl/web beside the program)")
        ->type_name("DIR");
    serve
        ->add_option("--firmware-dir", options.firmwareDir,
                     "the folder rollouts take firmware files from (by plain file name)")
        ->type_name("DIR");
    serve
        ->add_option("--parallel", options.parallel,
                     "poll and change at most N devices at once (default 16, at most 64)")
        ->check(CLI::Range(1, kMaxParallel))
        ->type_name("N");
    serve
        ->add_option("--scan-interval", options.scanSeconds,
                     "scan for new and moved devices every S seconds (default 60)")
        ->check(CLI::Range(5, 86400))
        ->type_name("S");
    serve
        ->add_option("--status-interval", options.statusSeconds,
                     "poll every device's status every S seconds (default 5)")
        ->check(CLI::Range(1, 3600))
        ->type_name("S");
    serve->footer(
        "API under /api/v1 (devices, settings, routes, reboot, factory-reset, plans, "
        "rollouts, events as\nServer-Sent Events), /metrics as kora-ctl monitor serves it, "
        "/openapi.json, and the web page at /.\nRoles: viewer reads, operator changes. Without "
        "--tokens the service listens on loopback only and\nevery request acts as the operator "
        "\"local\". Every change is an event naming its token.\nRuns until Ctrl-C.");
    return serve;
}

std::string ServeOptionsProblem(const ServeOptions& options) {
    if (!options.addToken.empty()) {
        if (options.tokensFile.empty()) {
            return "--add-token needs --tokens FILE, the file that keeps the token's hash";
        }
        if (!service::ParseRole(options.addToken[1])) {
            return "--add-token: the role must be viewer or operator";
        }
        return {};
    }
    if (!ValidListen(options.listen)) {
        return "--listen: '" + options.listen + "' is not ADDRESS:PORT (A.B.C.D:N)";
    }
    if (options.tokensFile.empty() && !Loopback(options.listen)) {
        return "refusing to listen on " + ListenHost(options.listen) +
               ", which is not a loopback address, without --tokens FILE";
    }
    if (options.tlsCertificate.empty() != options.tlsKey.empty()) {
        return "--tls-cert and --tls-key go together";
    }
    for (const auto& text : options.scanTargets) {
        std::string error;
        if (!ParseScanTarget(text, &error)) {
            return error;
        }
    }
    return {};
}

bool WantsAddToken(const ServeOptions& options) {
    return !options.addToken.empty();
}

int RunAddToken(const ServeOptions& options) {
    std::string problem;
    const auto token = service::AddToken(options.tokensFile, options.addToken[0],
                                         *service::ParseRole(options.addToken[1]), &problem);
    if (!token) {
        return Complain(problem, kExitUsage);
    }
    std::cout << *token << std::endl;
    return kExitOk;
}

int RunServe(Session& session, const ServeOptions& options) {
    service::ServiceOptions serviceOptions;
    serviceOptions.listen = options.listen;
    if (!options.tokensFile.empty()) {
        std::string problem;
        serviceOptions.tokens = service::ReadTokensFile(options.tokensFile, &problem);
        if (!serviceOptions.tokens) {
            return Complain(problem, kExitUsage);
        }
    }
    serviceOptions.tlsCertificate = options.tlsCertificate;
    serviceOptions.tlsKey = options.tlsKey;
    serviceOptions.opensslNamesDir = BesideTheProgram("lib/kora-ctl/openssl");
    serviceOptions.webRoot =
        options.webRoot.empty() ? BesideTheProgram("share/kora-ctl/web") : options.webRoot;
    serviceOptions.firmwareDir = options.firmwareDir;
    serviceOptions.parallel = options.parallel;

    fleet::SiteLoopOptions loop;
    loop.inventory.scanMs = options.scanTime * 1000;
    loop.inventory.parallel = options.parallel;
    for (const auto& text : options.scanTargets) {
        loop.inventory.reach.targets.push_back(*ParseScanTarget(text));
    }
    serviceOptions.reach = loop.inventory.reach;
    loop.scanEvery = Millis(options.scanSeconds * 1000);
    loop.statusEvery = Millis(options.statusSeconds * 1000);
    loop.parallel = options.parallel;

    // As in monitor: workers that serve large answers in turn share a few malloc arenas.
    mallopt(M_ARENA_MAX, 2);
    auto metrics = std::make_shared<SiteMetrics>();
    service::Service site(session.link(), session.clock(), session.stop(),
                          std::move(serviceOptions));
    site.SetMetrics(
        [metrics] { return prometheus::TextSerializer().Serialize(metrics->Collect()); });
    // Events come from the loop and from requests at once: one line at a time.
    auto printing = std::make_shared<std::mutex>();
    site.OnEvent([printing](const fleet::Event& event, const std::string& token) {
        std::lock_guard lock(*printing);
        std::cout << fleet::EventLine(event) << (token.empty() ? "" : "  by " + token) << std::endl;
    });
    std::string problem;
    if (!site.Start(&problem)) {
        return Complain(problem);
    }
    std::cout << "serving at " << (site.Tls() ? "https" : "http") << "://"
              << ListenHost(options.listen) << ":" << site.Port() << "/" << std::endl;

    fleet::SiteLoopHooks hooks;
    hooks.scanned = [&](std::chrono::duration<double> took, size_t found) {
        metrics->CountScan(took, found);
        site.Scanned(took);
    };
    hooks.changed = [&](const std::vector<fleet::Event>& events) {
        for (const auto& event : events) {
            site.Record(event);
        }
    };
    hooks.rounded = [&](std::chrono::duration<double> took, size_t polled, size_t answered) {
        metrics->CountStatusRound(took, polled, answered);
    };
    hooks.publish = [&](const std::vector<fleet::InventoryDevice>& devices) {
        site.Publish(devices);
        metrics->Publish(site.Devices());  // with what the API's changes wrote since
    };
    fleet::RunSiteLoop(session.link(), loop, hooks, session.stop(), session.clock());
    site.Stop();
    return kExitOk;
}

}  // namespace kora::ctl
