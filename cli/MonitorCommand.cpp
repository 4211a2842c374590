#include "cli/MonitorCommand.h"

#include <malloc.h>
#include <netinet/in.h>
#include <prometheus/exposer.h>
#include <sys/socket.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <atomic>
#include <charconv>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>

#include "cli/Ctl.h"
#include "cli/SiteMetrics.h"
#include "config/SetupFormat.h"
#include "fleet/Events.h"
#include "fleet/Inventory.h"
#include "fleet/SiteLoop.h"

namespace kora::ctl {
namespace {

using Millis = std::chrono::milliseconds;

// The HTTP server under the exposer (civetweb). Its defaults (two workers, a 30 s wait for a
// request) let two clients that connect and send nothing hold every worker for 30 s, three
// times as long as Prometheus waits for a scrape. Here a worker drops a client that has not
// sent its whole request within half a second (a scraper sends it as soon as it connects), so
// it also sees a stop within that time; there are workers enough that a scrape finds one free
// while a few are held; and a connection serves one request, so a scraper that keeps its
// connection open holds no worker between scrapes.
std::vector<std::string> ServerOptions(const std::string& listen) {
    return {"listening_ports",    listen, "num_threads",       "16",
            "request_timeout_ms", "500",  "enable_keep_alive", "no"};
}

// The /metrics endpoint, stopped within a fraction of a second. Civetweb's listening thread
// looks at its stop flag only between polls of up to 2 s; while the exposer stops, a
// connection to the endpoint every few milliseconds wakes that thread. Its workers see the
// flag within the request time-out.
class MetricsEndpoint {
public:
    // Throws what the exposer throws when `listen` cannot be served.
    explicit MetricsEndpoint(const std::string& listen)
        : exposer_(std::make_unique<prometheus::Exposer>(ServerOptions(listen))) {
        const auto ports = exposer_->GetListeningPorts();
        port_ = ports.empty() ? 0 : static_cast<uint16_t>(ports.front());
        const auto address = ParseIpv4(std::string_view(listen).substr(0, listen.rfind(':')));
        // On every address: ours on loopback is one of them.
        wakeAt_ = address && *address != Ipv4{} ? *address : Ipv4{127, 0, 0, 1};
    }

    ~MetricsEndpoint() {
        std::atomic<bool> stopped{false};
        std::thread waker([&] {
            while (!stopped) {
                Knock();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        exposer_.reset();
        stopped = true;
        waker.join();
    }

    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    prometheus::Exposer& exposer() { return *exposer_; }
    uint16_t Port() const { return port_; }

private:
    // Opens a connection to the endpoint and drops it at once; never waits.
    void Knock() const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        std::memcpy(&to.sin_addr, wakeAt_.data(), 4);
        connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        close(fd);
    }

    std::unique_ptr<prometheus::Exposer> exposer_;
    uint16_t port_ = 0;
    Ipv4 wakeAt_{};
};

}  // namespace

bool ValidListen(const std::string& text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || !ParseIpv4(std::string_view(text).substr(0, colon))) {
        return false;
    }
    const std::string_view port = std::string_view(text).substr(colon + 1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    return !port.empty() && error == std::errc() && end == port.data() + port.size() &&
           value <= 65535;
}

CLI::App* AddMonitorCommand(CLI::App& app, MonitorOptions& options) {
    auto* monitor = app.add_subcommand(
        "monitor", "keep scanning and polling every device and serve them as Prometheus metrics");
    monitor
        ->add_option("--listen", options.listen,
                     "serve the metrics at http://ADDRESS:PORT/metrics (port 0: any free "
                     "port, printed at start); there is no login, so give the address of the "
                     "interface that only the monitoring host reaches, not 0.0.0.0")
        ->required()
        ->type_name("ADDRESS:PORT");
    monitor
        ->add_option("--target", options.scanTargets,
                     "also ask every host of this address or range directly at each scan "
                     "(repeatable; a /16 at most)")
        ->type_name("A.B.C.D[/N]");
    monitor
        ->add_option("--scan-interval", options.scanSeconds,
                     "scan for new and moved devices every S seconds (default 60)")
        ->check(CLI::Range(5, 86400))
        ->type_name("S");
    monitor
        ->add_option("--status-interval", options.statusSeconds,
                     "poll every device's status every S seconds (default 5)")
        ->check(CLI::Range(1, 3600))
        ->type_name("S");
    monitor
        ->add_option("--parallel", options.parallel,
                     "poll at most N devices at once (default 16, at most 64)")
        ->check(CLI::Range(1, kMaxParallel))
        ->type_name("N");
    monitor->footer(
        "Metrics per device (labels mac and address): kora_device_up (0 after three missed "
        "polls),\nkora_device_link_up, kora_device_video_locked, kora_device_hdcp_active,\n"
        "kora_device_last_seen_timestamp_seconds, kora_device_info (name, kind, firmware, group) "
        "and for\nreceivers kora_receiver_followed_transmitter_info (tx_address, tx_name) and\n"
        "kora_receiver_transmitter_found (0: no found transmitter there); for the monitor:\n"
        "kora_scans_total, kora_scan_duration_seconds, kora_scan_devices_found,\n"
        "kora_scan_success (0: no device answered the last scan), kora_status_rounds_total,\n"
        "kora_status_round_duration_seconds, kora_status_polls_total{result}. Status changes "
        "are\nprinted as event lines. Runs until Ctrl-C.");
    return monitor;
}

std::string MonitorOptionsProblem(const MonitorOptions& options) {
    if (!ValidListen(options.listen)) {
        return "--listen: '" + options.listen + "' is not ADDRESS:PORT (A.B.C.D:N)";
    }
    for (const auto& text : options.scanTargets) {
        std::string error;
        if (!ParseScanTarget(text, &error)) {
            return error;
        }
    }
    return {};
}

int RunMonitor(Session& session, const MonitorOptions& options) {
    fleet::InventoryOptions inventory;
    inventory.scanMs = options.scanTime * 1000;
    inventory.parallel = options.parallel;
    for (const auto& text : options.scanTargets) {
        inventory.reach.targets.push_back(*ParseScanTarget(text));
    }

    // The workers serve scrapes in turn, and glibc gives each thread that allocates an arena
    // of its own, which keeps the pages of the largest scrape that thread served: sixteen
    // copies of the site's metrics for a program that runs for months. Threads started from
    // here on share the arenas there are.
    mallopt(M_ARENA_MAX, 2);
    auto metrics = std::make_shared<SiteMetrics>();
    std::unique_ptr<MetricsEndpoint> endpoint;
    try {
        endpoint = std::make_unique<MetricsEndpoint>(options.listen);
    } catch (const std::exception& e) {
        return Complain("cannot serve metrics at " + options.listen + ": " + e.what());
    }
    endpoint->exposer().RegisterCollectable(metrics);
    const std::string host = options.listen.substr(0, options.listen.rfind(':'));
    std::cout << "serving metrics at http://" << host << ":" << endpoint->Port() << "/metrics"
              << std::endl;

    fleet::SiteLoopOptions loop;
    loop.inventory = inventory;
    loop.scanEvery = Millis(options.scanSeconds * 1000);
    loop.statusEvery = Millis(options.statusSeconds * 1000);
    loop.parallel = options.parallel;
    fleet::SiteLoopHooks hooks;
    hooks.scanned = [&](std::chrono::duration<double> took, size_t found) {
        metrics->CountScan(took, found);
    };
    hooks.changed = [](const std::vector<fleet::Event>& events) {
        for (const auto& event : events) {
            std::cout << fleet::EventLine(event) << std::endl;
        }
    };
    hooks.rounded = [&](std::chrono::duration<double> took, size_t polled, size_t answered) {
        metrics->CountStatusRound(took, polled, answered);
    };
    hooks.publish = [&](const std::vector<fleet::InventoryDevice>& devices) {
        metrics->Publish(devices);
    };
    fleet::RunSiteLoop(session.link(), loop, hooks, session.stop(), session.clock());
    return kExitOk;
}

}  // namespace kora::ctl
