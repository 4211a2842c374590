#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Clock.h"
#include "common/StopSignal.h"
#include "discovery/ScanTargets.h"
#include "fleet/Events.h"
#include "fleet/Inventory.h"
#include "fleet/SiteFile.h"
#include "service/Tokens.h"

namespace kora {
class Link;
}

// The site service: the HTTP API, the event stream, /metrics, the OpenAPI document and the
// web page's files, over the fleet layer of one site.
namespace kora::service {

struct ServiceOptions {
    std::string listen = "127.0.0.1:9490";  // ADDRESS:PORT (port 0: any free port)
    // Who may do what. Without tokens the service listens on loopback only and every request
    // acts as the operator "local".
    std::optional<std::vector<TokenEntry>> tokens;
    std::string tlsCertificate;  // PEM files; both or neither: HTTPS
    std::string tlsKey;
    // Where libkora-civetweb-ssl.so and libkora-civetweb-crypto.so are, which let civetweb
    // load OpenSSL 3 (loaded for HTTPS only; empty: civetweb finds OpenSSL by itself).
    std::string opensslNamesDir;
    std::string webRoot;      // served at the other paths; empty or missing: nothing served
    std::string firmwareDir;  // where rollouts take their files from; empty: no rollouts
    int parallel = 16;        // changes running at once; more wait their turn
    ScanOptions reach;        // how a device that restarts on a new address is found again
    // A request's body at most: a site file as large as kora-ctl reads one (a site of thousands
    // of devices is megabytes).
    size_t maxBodyBytes = fleet::kMaxSiteFileBytes;
    int maxEventClients = 16;
    // Ended rollouts kept for GET, with their firmware image; the oldest go beyond this.
    size_t maxEndedRollouts = 8;
    std::chrono::milliseconds heartbeat{15000};
    // How long a change waits for another change to the same device to end before 409.
    std::chrono::milliseconds deviceWait{60000};
};

// A method and a path pattern ("/api/v1/devices/{mac}") the service answers.
using RouteName = std::pair<std::string, std::string>;

class Service {
public:
    // `stop` ends every change in flight between exchanges (the program's stop signal).
    Service(Link& link, const Clock& clock, const StopSignal& stop, ServiceOptions options);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // /metrics' text (Prometheus exposition format); before Start.
    void SetMetrics(std::function<std::string()> text);
    // Starts listening. False with the reason in `problem` when it cannot.
    bool Start(std::string* problem);
    uint16_t Port() const;
    bool Tls() const;

    // The inventory as the site loop read it last. Settings that a change through the API
    // wrote since are shown over it until a scan that began after the change is published.
    void Publish(const std::vector<fleet::InventoryDevice>& devices);
    // A scan that took `took` has just ended: the next Publish holds what it read.
    void Scanned(std::chrono::duration<double> took);
    // The inventory as the API lists it: the last Publish with what changes wrote since.
    std::vector<fleet::InventoryDevice> Devices() const;
    // An event for the stream; `token` names who caused it (empty: the site itself).
    void Record(const fleet::Event& event, const std::string& token = {});
    // Events as lines for the operator's terminal, called for every event recorded.
    void OnEvent(std::function<void(const fleet::Event&, const std::string& token)> print);

    // Tells the stream's clients that the service ends, cancels rollouts, stops listening and
    // joins; within a second or two. Called by the destructor too.
    void Stop();

    // Every route the API answers, in the order they are matched.
    static std::vector<RouteName> Routes();
    // The OpenAPI document served at /openapi.json.
    static const std::string& OpenApiText();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace kora::service
