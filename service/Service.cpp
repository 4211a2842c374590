/*
 * Answers the site's HTTP API on civetweb's worker threads. BeginRequest counts a request in, and
 * State::Handle matches it against kRoutes, checks the token, reads the body and calls a State
 * handler, whose Reply leaves through Send. Handlers work on the copy that Devices() makes of the
 * published inventory with later writes laid over it. Whatever changes a device holds a Claim on
 * its MAC address meanwhile, and the outcome becomes an event for the stream. Rollouts outlive
 * their request on threads of their own. SetMetrics and OnEvent belong before Start, and Scanned
 * before the Publish of the same scan.
 */
#include "service/Service.h"

#include <civetweb.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "common/TerminalText.h"
#include "config/SettingKeys.h"
#include "config/SetupFormat.h"
#include "config/SetupUpdate.h"
#include "fleet/BulkActions.h"
#include "fleet/DeviceJson.h"
#include "fleet/KnownUnit.h"
#include "fleet/PlanFile.h"
#include "fleet/Rollout.h"
#include "fleet/Routing.h"
#include "fleet/SiteFile.h"
#include "fleet/SitePlan.h"
#include "service/Requests.h"
#include "upgrade/FirmwareFile.h"
#include "upgrade/FirmwareUpload.h"

namespace kora::service {

// A const at namespace scope is private to its source file unless declared extern, so the
// definition needs the word or this declaration in view as well.
extern const char* const kOpenApiJson;

namespace {

using fleet::InventoryDevice;
using Millis = std::chrono::milliseconds;
using SystemClock = std::chrono::system_clock;

// Plans kept for a later apply; the oldest goes first.
constexpr size_t kMaxPlans = 64;
// Events kept for the stream's clients that are behind.
constexpr size_t kMaxEvents = 1024;

// The name ends up in the recorded events and the role decides on writes. The default role is the
// one Handle refuses changes to, so a Caller that is not filled in cannot write.
struct Caller {
    std::string name;
    Role role = Role::kViewer;
};

// The constructor is implicit on purpose: handlers return {200, {...}} and get a JSON reply from
// it. Send looks at contentType to choose between `body` and `text`.
struct Reply {
    Reply(int s = 200, Json b = Json::object()) : status(s), body(std::move(b)) {}
    int status = 200;
    Json body = Json::object();
    std::string contentType = "application/json";
    std::string text;  // sent instead of `body` when the type is not JSON
};

// The body is an object, so a caller can add members to it, as Apply does with "refused" and
// PatchSettings with "plan".
Reply Error(int status, const std::string& reason) {
    Reply reply;
    reply.status = status;
    reply.body = {{"error", reason}};
    return reply;
}

// Writes one line without indentation, which the event stream relies on, since a line break would
// end its data field. Bytes that are not valid UTF-8, as a device name may hold, are replaced; the
// library's default would throw.
std::string JsonText(const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The plan file's JSON as a value to embed.
Json PlanJson(const fleet::PlanData& plan) {
    // Takes the way through the plan file's text, so the API shows a plan in the form in which it
    // is saved.
    return Json::parse(fleet::PlanFileText(plan), nullptr, false);
}

Json MacJson(const std::optional<MacAddress>& mac) {
    return mac ? Json(FormatMac(*mac)) : Json(nullptr);
}

// A random identifier for plans and rollouts: 16 hexadecimal digits.
std::string NewId() {
    return NewToken().substr(0, 16);
}

// "A.B.C.D:PORT" as civetweb takes it, "s" after the port for HTTPS.
std::string ListeningPorts(const std::string& listen, bool tls) {
    return listen + (tls ? "s" : "");
}

}  // namespace

// Shared by civetweb's threads, the rollout threads and the program's own calls. Each mutex guards
// the members grouped with it. rolloutsMutex is the outer lock: a run's own mutex is taken inside
// it, and rollout threads are joined under it, so code on a rollout thread must not take it.
struct Service::State {
    State(Link& l, const Clock& c, const StopSignal& s, ServiceOptions o)
        : link(l), clock(c), stop(StopSignal::ChildOf({&s})), options(std::move(o)) {}

    // Link and clock are held by reference and have to outlive the service, because rollout
    // threads go on using the link until Stop() has joined them.
    Link& link;
    const Clock& clock;
    StopSignal stop;  // the program's, and fired by Stop()
    ServiceOptions options;
    std::function<std::string()> metricsText;
    std::function<void(const fleet::Event&, const std::string&)> printEvent;
    mg_context* context = nullptr;
    uint16_t port = 0;
    // Where Stop() connects to wake the listening thread. Loopback serves when the service listens
    // on every address; Start() puts in a specific one.
    Ipv4 wakeAt{127, 0, 0, 1};
    // Lets Stop() run its steps once, although the destructor calls it again.
    std::atomic<bool> stopped{false};

    // The inventory, and what changes wrote since it was read: the values the devices took
    // (or, after a factory reset, that nothing read before holds), each with when it was
    // written, until a scan that began later is published.
    struct Written {
        SettingValues values;
        bool reset = false;
        // The time of the latest write stands for the whole entry, so earlier values in it stay as
        // long as the newest one does.
        Millis at{0};
    };
    mutable std::mutex devicesMutex;
    std::vector<InventoryDevice> devices;
    bool scanned = false;
    // Kept by MAC address and apart from `devices`, so that it survives Publish replacing the
    // rows.
    std::map<MacAddress, Written> written;
    std::optional<Millis> scanBegan;  // of the scan whose reads the next Publish holds

    // The event log and the stream's clients.
    std::mutex eventsMutex;
    std::condition_variable eventsChanged;
    std::deque<std::pair<uint64_t, std::string>> events;  // (number, "event: ...\n\n")
    // Numbers go up by one and are not reused. A client's place in the log is therefore a plain
    // number, even after older events were dropped.
    uint64_t nextEvent = 0;
    bool ending = false;
    int eventClients = 0;
    // Guarded by eventsMutex like the rest of this group. Stop() waits on eventsChanged for it to
    // reach zero.
    int requestsRunning = 0;  // handlers running, the stream's included

    // Devices a change is working on, and changes running.
    std::mutex busyMutex;
    std::condition_variable busyChanged;
    std::set<MacAddress> busy;
    // Counts claims and not devices: a rollout over fifty devices adds one.
    int running = 0;

    // Plans made, by id, in the order made.
    std::mutex plansMutex;
    std::map<std::string, fleet::PlanData> plans;
    // Holds the same ids as `plans`. The map sorts by random id, so the age has to be kept here.
    std::deque<std::string> planOrder;

    // One rollout, from its POST until it is forgotten or the service goes. The thread and the
    // event callback hold a raw pointer to it, so it stays in place behind its unique_ptr. `macs`
    // and `addresses` follow the order of the rollout's device indexes.
    struct RolloutRun {
        std::string id;
        std::string token;
        std::vector<MacAddress> macs;
        std::vector<Ipv4> addresses;
        StopSignal cancel;
        std::unique_ptr<fleet::Rollout> rollout;
        std::thread thread;
        // Set after `report` is filled and after the claim is released, so whoever sees it finds
        // the devices free again.
        std::atomic<bool> ended{false};
        std::atomic<bool> cancelled{false};
        std::mutex mutex;  // guards report
        Json report;
    };
    std::mutex rolloutsMutex;
    std::map<std::string, std::unique_ptr<RolloutRun>> rollouts;
    std::deque<std::string> rolloutOrder;  // ids, oldest first

    // Forgets the oldest ended rollouts beyond the number kept (the caller holds
    // rolloutsMutex): each holds its firmware image and its thread's stack.
    void ForgetEndedRollouts() {
        // With two to keep and the order A ended, B running, C ended, D ended, the count is 3: A
        // goes, the count falls to 2 and the loop stops. A running rollout is stepped over and
        // keeps its place.
        size_t ended = 0;
        for (const auto& id : rolloutOrder) {
            ended += rollouts.at(id)->ended ? 1 : 0;
        }
        for (auto it = rolloutOrder.begin();
             it != rolloutOrder.end() && ended > options.maxEndedRollouts;) {
            RolloutRun& run = *rollouts.at(*it);
            if (!run.ended) {
                ++it;
                continue;
            }
            run.thread.join();  // ended: its thread is past its last step
            // The map entry goes before the list entry, because the id is read through `it`.
            rollouts.erase(*it);
            it = rolloutOrder.erase(it);
            --ended;
        }
    }

    // --- the inventory ---
    std::vector<InventoryDevice> Devices() const {
        // Changes a copy, so callers can use the rows without the lock and keep them after the
        // next Publish.
        std::lock_guard lock(devicesMutex);
        std::vector<InventoryDevice> all = devices;
        for (auto& device : all) {
            const auto mac = device.Mac();
            const auto it = mac ? written.find(*mac) : written.end();
            if (it == written.end()) {
                continue;
            }
            // A reset makes the earlier reads worthless, so the MAC address alone stays. If group
            // 12 was read, the device reset and group 7 written later, the row shows the MAC
            // address and group 7.
            if (it->second.reset) {
                device.settings = {{settings::kMacAddress, *mac}};
            }
            for (const auto& [key, value] : it->second.values) {
                device.settings.insert_or_assign(key, value);
            }
        }
        return all;
    }

    // What a change left on the device `mac`: `values` it took, over everything when `reset`.
    void NoteWritten(const MacAddress& mac, SettingValues values, bool reset) {
        // written[mac] below would otherwise create an entry for a change that wrote nothing.
        if (values.empty() && !reset) {
            return;
        }
        std::lock_guard lock(devicesMutex);
        Written& entry = written[mac];
        // Values noted before the reset are gone from the device too. The flag stays set when more
        // values follow, since the old reads remain out of date.
        if (reset) {
            entry.values.clear();
            entry.reset = true;
        }
        for (auto& [key, value] : values) {
            entry.values.insert_or_assign(key, std::move(value));
        }
        entry.at = clock.Now();
    }

    // The values of `planned`'s rows that `result` says were written; nothing for a device
    // that moved, whose row the next scan finds again.
    static SettingValues WrittenValues(const fleet::PlannedDevice& planned,
                                       const fleet::ApplyResult& result) {
        SettingValues values;
        if (result.address) {
            return values;
        }
        // A result lists the names of update rows, while the inventory is keyed by setting, and
        // one row can carry several settings. Planned settings are taken over when their row was
        // written; those of a row that failed are left out.
        for (const UpdateRow& row : UpdateRows(planned.kind)) {
            if (std::find(result.written.begin(), result.written.end(), row.name) ==
                result.written.end()) {
                continue;
            }
            for (const fleet::PlannedRow& plannedRow : planned.rows) {
                if (std::find(row.settings.begin(), row.settings.end(), plannedRow.setting) !=
                    row.settings.end()) {
                    values.insert_or_assign(plannedRow.setting->key, plannedRow.write);
                }
            }
        }
        return values;
    }

    // --- events ---
    void Record(const fleet::Event& event, const std::string& token) {
        // Builds the JSON for the stream, queues it and then hands the event itself to printEvent.
        // It runs on the thread that caused the event, whether a request's, a rollout's or the
        // caller's of Service::Record.
        Json o = Json::object();
        o["time"] = fleet::FormatTime(event.time);
        o["device"] = {{"name", event.deviceName},
                       {"address", FormatIpv4(event.address)},
                       {"macAddress", MacJson(event.mac)}};
        o["what"] = fleet::EventKindName(event.what);
        o["detail"] = event.detail;
        // An event without a token, which Service::Record can be given, has no such member.
        if (!token.empty()) {
            o["token"] = token;
        }
        Push(fleet::EventKindName(event.what), JsonText(o));
        // Called after Push has let go of eventsMutex, so a slow printer does not hold up the
        // stream. Several threads can be in it at once.
        if (printEvent) {
            printEvent(event, token);
        }
    }

    // `data` has to be a single line, as JsonText gives it: in an event stream a blank line ends
    // the event.
    void Push(const std::string& what, const std::string& data) {
        std::lock_guard lock(eventsMutex);
        events.emplace_back(nextEvent++, "event: " + what + "\ndata: " + data + "\n\n");
        // One event comes in and at most one goes out, which keeps the log at kMaxEvents.
        if (events.size() > kMaxEvents) {
            events.pop_front();
        }
        eventsChanged.notify_all();
    }

    // An action on `device` by `caller`, as an event naming the caller's token.
    void RecordAction(const InventoryDevice& device, const Caller& caller,
                      const std::string& detail) {
        Record(fleet::MakeEvent(device, SystemClock::now(), fleet::EventKind::kAction, detail),
               caller.name);
    }

    // --- changes: one at a time per device, at most `parallel` at once ---
    class Claim {
    public:
        // Takes the whole list of addresses or none of it, so two changes with overlapping lists
        // cannot each hold a part and wait for the other. The caller has to ask Held() afterwards,
        // because the wait can end without success.
        Claim(State& state, std::vector<MacAddress> macs) : state_(state), macs_(std::move(macs)) {
            std::unique_lock lock(state_.busyMutex);
            // Both limits have to be met together. With `parallel` at 4, a fifth change waits even
            // for a device that nobody touches. An empty list, as a plan without changes gives,
            // still needs a free place.
            const auto free = [&] {
                return state_.running < state_.options.parallel &&
                       std::none_of(macs_.begin(), macs_.end(),
                                    [&](const MacAddress& m) { return state_.busy.count(m); });
            };
            // Waits its turn, in steps short enough to see the stop.
            const auto until = std::chrono::steady_clock::now() + state_.options.deviceWait;
            while (!free() && !state_.stop.Stopped() && std::chrono::steady_clock::now() < until) {
                state_.busyChanged.wait_for(lock, Millis(100));
            }
            // The loop also ends when time runs out or the stop fires, so the condition is tested
            // again under the same lock. A stop wins over a free place.
            if (!free() || state_.stop.Stopped()) {
                return;
            }
            held_ = true;
            ++state_.running;
            state_.busy.insert(macs_.begin(), macs_.end());
        }
        ~Claim() { Release(); }
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

        bool Held() const { return held_; }
        // A second call does nothing. A rollout's thread relies on that: it releases early, and
        // the destructor comes later.
        void Release() {
            if (!held_) {
                return;
            }
            std::lock_guard lock(state_.busyMutex);
            held_ = false;
            --state_.running;
            for (const auto& m : macs_) {
                state_.busy.erase(m);
            }
            // Waiters want different devices, so all of them have to look again.
            state_.busyChanged.notify_all();
        }

    private:
        State& state_;
        std::vector<MacAddress> macs_;
        bool held_ = false;
    };

    // The same failed claim has two meanings: with the stop fired the client should go elsewhere
    // or come back later, otherwise the device is taken.
    Reply Busy() const {
        return stop.Stopped() ? Error(503, "the service is stopping")
                              : Error(409, "busy: another change to this device is running");
    }

    // --- handlers ---
    Reply ListDevices() {
        const auto all = Devices();
        Json list = Json::array();
        for (const auto& device : all) {
            list.push_back(fleet::DeviceRowJson(device, all));
        }
        return {200, {{"devices", list}}};
    }

    // The device of `text` among `all`: its index, or the error reply.
    std::variant<size_t, Reply> Find(const std::vector<InventoryDevice>& all,
                                     const std::string& text) {
        // Text that is no MAC address gives 400, a well-formed one that is not in the inventory
        // 404.
        const auto mac = ParseMacText(text);
        if (!mac) {
            return Error(400,
                         "bad MAC address '" + Printable(text) + "': give 12 hexadecimal digits");
        }
        for (size_t i = 0; i < all.size(); ++i) {
            // Compares optionals, and `mac` holds a value here, so a row without a MAC address
            // does not match. Callers may therefore dereference Mac() of the row found.
            if (all[i].Mac() == mac) {
                return i;
            }
        }
        return Error(404, "no device " + FormatMac(*mac) + " is known");
    }

    Reply GetDevice(const std::string& mac) {
        const auto all = Devices();
        const auto found = Find(all, mac);
        if (const Reply* error = std::get_if<Reply>(&found)) {
            return *error;
        }
        return {200, fleet::DeviceRowJson(all[std::get<size_t>(found)], all)};
    }

    // A result names its device by its index in plan.devices, so `outcome` has to come from this
    // very plan. "addressNow" is there when the device moved to another address.
    static Json ApplyJson(const fleet::PlanData& plan, const fleet::ApplyOutcome& outcome) {
        Json rows = Json::array();
        for (const auto& result : outcome.results) {
            const fleet::PlannedDevice& device = plan.devices[result.device];
            Json row = {{"macAddress", FormatMac(device.mac)},
                        {"address", FormatIpv4(device.address)},
                        {"result", result.ok ? "written" : "failed"},
                        {"written", result.written},
                        {"detail", result.detail}};
            if (result.address) {
                row["addressNow"] = FormatIpv4(*result.address);
            }
            rows.push_back(row);
        }
        return {{"devices", rows}};
    }

    // Applies `plan` for `caller`: refused (409) when a check fails or, with `verify`, when a
    // device no longer reads as planned; else one result per device that changes.
    Reply Apply(const fleet::PlanData& plan, const Caller& caller, bool verify) {
        // Tested before the claim, so that a plan which cannot be applied does not wait for busy
        // devices. "error" gives the first problem, "refused" the full list.
        if (const auto problems = plan.Problems(); !problems.empty()) {
            Reply reply = Error(409, "refused: " + problems.front());
            reply.body["refused"] = problems;
            return reply;
        }
        // Devices the plan leaves as they are stay open to other changes.
        std::vector<MacAddress> macs;
        for (const auto& device : plan.devices) {
            if (device.Changes()) {
                macs.push_back(device.mac);
            }
        }
        Claim claim(*this, macs);
        if (!claim.Held()) {
            return Busy();
        }
        return ApplyClaimed(plan, caller, verify);
    }

    // Apply, for a caller that holds the claim of the plan's devices.
    Reply ApplyClaimed(const fleet::PlanData& plan, const Caller& caller, bool verify) {
        // PatchSettings comes here without passing Apply, so the problems are tested here as well.
        if (const auto problems = plan.Problems(); !problems.empty()) {
            Reply reply = Error(409, "refused: " + problems.front());
            reply.body["refused"] = problems;
            return reply;
        }
        fleet::ApplyOptions applyOptions;
        applyOptions.parallel = options.parallel;
        applyOptions.reach = options.reach;
        applyOptions.verify = verify;
        const auto outcome = fleet::ApplyPlan(link, plan, applyOptions, stop, {}, clock);
        const auto all = Devices();
        // Gives the event its device. The inventory is read after the apply, and a scan published
        // meanwhile may have dropped the row; a small row made from the plan then stands in.
        const auto deviceOf = [&](const fleet::PlannedDevice& planned) {
            for (const auto& d : all) {
                if (d.Mac() == planned.mac) {
                    return d;
                }
            }
            InventoryDevice d;
            d.kind = planned.kind;
            d.address = planned.address;
            d.scanName = planned.name;
            d.settings["macAddress"] = planned.mac;
            return d;
        };
        // The apply was turned down as a whole, so nothing is noted as written. Each device that
        // would have changed still gets an event.
        if (!outcome.refused.empty()) {
            for (const auto& device : plan.devices) {
                if (device.Changes()) {
                    RecordAction(deviceOf(device), caller,
                                 "apply refused: " + outcome.refused.front());
                }
            }
            Reply reply = Error(409, outcome.refused.front());
            reply.body["refused"] = outcome.refused;
            return reply;
        }
        for (const auto& result : outcome.results) {
            const fleet::PlannedDevice& planned = plan.devices[result.device];
            // Noted for failed devices too: some rows may have been written before the failure,
            // and WrittenValues picks out those.
            NoteWritten(planned.mac, WrittenValues(planned, result), false);
            RecordAction(
                deviceOf(planned), caller,
                std::string("apply: ") + (result.ok ? "ok: " : "failed: ") + result.detail);
        }
        // The status is 200 even when devices failed; a client has to read "result" in each row.
        return {200, ApplyJson(plan, outcome)};
    }

    // The plan data of `site` against `all`, with its new addresses probed.
    fleet::PlanData MakePlanData(const fleet::SiteFile& site,
                                 const std::vector<InventoryDevice>& all,
                                 const fleet::Selection& selection) {
        // First the plan is worked out from the inventory, then the addresses it would give out
        // are tried over the link, and the replies go into the plan data. The second step is
        // network traffic, so call this without a mutex held.
        const fleet::SitePlan plan = fleet::MakePlan(site, all, selection);
        const auto answering =
            fleet::AddressesAnswering(link, fleet::NewAddresses(plan, all), stop);
        return fleet::PlanDataOf(plan, site, all, answering, fleet::FormatTime(SystemClock::now()));
    }

    Reply PatchSettings(const std::string& macText, const std::string& body, const Caller& caller) {
        // Turns the body into a site file for one device and sends that through the same planning
        // and applying as a whole site, so both follow the same checks.
        auto all = Devices();
        const auto found = Find(all, macText);
        if (const Reply* error = std::get_if<Reply>(&found)) {
            return *error;
        }
        const size_t index = std::get<size_t>(found);
        std::string error;
        const auto json = ParseJsonObject(body, &error);
        if (!json) {
            return Error(400, error);
        }
        const auto values = ParseSettingsPatch(*json, all[index].kind, &error);
        if (!values) {
            return Error(400, error);
        }
        // Find matched this row by its MAC address, so there is one to dereference.
        const MacAddress mac = *all[index].Mac();
        // Read afresh and applied under the device's claim, so that the plan compares with
        // what the device holds after any change before it.
        Claim claim(*this, {mac});
        if (!claim.Held()) {
            return Busy();
        }
        fleet::PlanData data;
        {
            InventoryDevice fresh = all[index].AsScanned();
            fleet::ReadInventoryDevice(link, fresh, stop);
            // The address may have passed to another unit since the scan, and a write would then
            // reach the wrong device. No MAC address at all means the read failed, and the answer
            // gives the reason.
            if (fresh.Mac() != mac) {
                return Error(409, fresh.Mac()
                                      ? fleet::AnotherUnitText(fresh.address, *fresh.Mac(), mac)
                                      : "the device could not be read: " + fresh.problem);
            }
            fresh.online = true;
            fresh.lastSeen = SystemClock::now();
            // Replaces the row in the local copy, so the plan compares with what was just read and
            // not with the last scan.
            all[index] = fresh;
            fleet::SiteFile site;
            site.saved = fleet::FormatTime(SystemClock::now());
            site.devices.push_back({mac, fresh.kind, *values, std::nullopt});
            fleet::Selection only;
            // Keeps the plan to this one device although the other rows are passed along with it.
            only.mac = mac;
            data = MakePlanData(site, all, only);
        }
        // Apply would claim the same address again and wait for the claim held right here until
        // its time ran out. Verifying is turned off because the device was read a moment ago under
        // this claim.
        Reply reply = ApplyClaimed(data, caller, false);
        if (reply.status != 200) {
            // A refusal also carries the plan, so the client sees which change was turned down.
            reply.body["plan"] = PlanJson(data);
            return reply;
        }
        return {200, {{"plan", PlanJson(data)}, {"result", reply.body}}};
    }

    Reply Restart(const std::string& macText, bool factoryReset, const Caller& caller) {
        const auto all = Devices();
        const auto found = Find(all, macText);
        if (const Reply* error = std::get_if<Reply>(&found)) {
            return *error;
        }
        const InventoryDevice& device = all[std::get<size_t>(found)];
        // Taken before the command goes out, so a reboot does not cut into a write that is still
        // running.
        Claim claim(*this, {*device.Mac()});
        if (!claim.Held()) {
            return Busy();
        }
        fleet::BulkOptions bulk;
        bulk.action = factoryReset ? fleet::BulkAction::kFactoryReset : fleet::BulkAction::kReboot;
        bulk.limits.parallel = 1;
        // Uses the bulk action with a list of one. The MAC address goes along with the network
        // address, so the target is named by both.
        const auto results = fleet::RunBulk(link, {{device.address, device.kind, device.Mac()}},
                                            bulk, stop, {}, clock);
        const fleet::BulkResult result =
            results.empty() ? fleet::BulkResult{false, "not started"} : results.front();
        // Noted after a success alone; a failed reset leaves the values read earlier in place.
        if (factoryReset && result.ok) {
            NoteWritten(*device.Mac(), {}, true);
        }
        RecordAction(device, caller,
                     std::string(factoryReset ? "factory reset: " : "reboot: ") +
                         (result.ok ? "done: " : "failed: ") + result.detail);
        // A device that failed is still a 200 with "failed" in the body; the error codes are for
        // requests that were not carried out.
        return {200, {{"result", result.ok ? "done" : "failed"}, {"detail", result.detail}}};
    }

    Reply ListRoutes() {
        const auto all = Devices();
        Json transmitters = Json::array();
        Json receivers = Json::array();
        for (const auto& device : all) {
            const auto group = device.Integer(settings::kGroupId);
            Json row = {{"macAddress", MacJson(device.Mac())},
                        {"name", device.Name()},
                        {"address", FormatIpv4(device.address)},
                        {settings::kGroupId, group ? Json(*group) : Json(nullptr)}};
            if (device.kind == SetupKind::kTx) {
                transmitters.push_back(row);
                continue;
            }
            const auto followed = device.FollowedTransmitter();
            // A receiver can follow something the inventory does not hold. Then, as when nothing
            // is followed, "following" is null.
            const InventoryDevice* tx = followed ? fleet::TransmitterAt(all, *followed) : nullptr;
            row["following"] = tx != nullptr ? MacJson(tx->Mac()) : Json(nullptr);
            receivers.push_back(row);
        }
        return {200, {{"transmitters", transmitters}, {"receivers", receivers}}};
    }

    Reply PutRoute(const std::string& macText, const std::string& body, const Caller& caller) {
        // A route is made by giving the receiver the transmitter's group ID: with the transmitter
        // in group 12, the receiver is written 12 and the inventory shows 12 for it from then on.
        const auto all = Devices();
        const auto found = Find(all, macText);
        if (const Reply* error = std::get_if<Reply>(&found)) {
            return *error;
        }
        const InventoryDevice& receiver = all[std::get<size_t>(found)];
        std::string error;
        const auto json = ParseJsonObject(body, &error);
        if (!json) {
            return Error(400, error);
        }
        const auto txMac = ParseRouteBody(*json, &error);
        if (!txMac) {
            return Error(400, error);
        }
        if (receiver.kind != SetupKind::kRx) {
            return Error(400, FormatMac(*receiver.Mac()) + " is a transmitter, not a receiver");
        }
        const auto tx = std::find_if(all.begin(), all.end(),
                                     [&](const InventoryDevice& d) { return d.Mac() == txMac; });
        if (tx == all.end()) {
            return Error(404, "no device " + FormatMac(*txMac) + " is known");
        }
        if (tx->kind != SetupKind::kTx) {
            return Error(400, FormatMac(*txMac) + " is a receiver, not a transmitter");
        }
        const auto group = tx->Integer(settings::kGroupId);
        // RouteReceiver takes a uint16_t, and the test keeps the cast below from changing the
        // number: 65536 would turn into group 0.
        if (!group || *group < 0 || *group > 65535) {
            return Error(409, "the group ID of " + FormatMac(*txMac) + " was not read");
        }
        // Claims the receiver, the device whose group ID is written.
        Claim claim(*this, {*receiver.Mac()});
        if (!claim.Held()) {
            return Busy();
        }
        const auto result =
            fleet::RouteReceiver(link, receiver.address, tx->address, static_cast<uint16_t>(*group),
                                 stop, clock, fleet::kRouteConfirmWait, receiver.Mac());
        // Depends on `written` and not on `confirmed`: a value the device took belongs in the
        // inventory even if the picture was not confirmed in time.
        if (result.written) {
            NoteWritten(*receiver.Mac(), {{settings::kGroupId, int64_t{*group}}}, false);
        }
        RecordAction(receiver, caller,
                     "route to " + FormatMac(*txMac) + " (" + tx->Name() + ", group " +
                         std::to_string(*group) +
                         "): " + (result.written ? result.detail : "failed: " + result.detail));
        return {200,
                {{"receiver", FormatMac(*receiver.Mac())},
                 {"transmitter", FormatMac(*txMac)},
                 {settings::kGroupId, *group},
                 {"confirmed", result.confirmed},
                 {"written", result.written},
                 {"detail", result.detail}}};
    }

    Reply PostPlan(const std::string& body) {
        // The site file has a parser of its own, which takes the raw body, so ParseJsonObject is
        // not used here.
        std::string error;
        const auto site = fleet::ParseSiteFile(body, &error);
        if (!site) {
            return Error(400, error);
        }
        const auto data = MakePlanData(*site, Devices(), fleet::Selection{});
        const std::string id = NewId();
        {
            // Locked after the plan is made, since probing addresses would otherwise hold up
            // everyone who reads a plan.
            std::lock_guard lock(plansMutex);
            plans[id] = data;
            planOrder.push_back(id);
            // The 65th plan pushes out the first. A request for its id then gets the same 404 as
            // an unknown one.
            if (planOrder.size() > kMaxPlans) {
                plans.erase(planOrder.front());
                planOrder.pop_front();
            }
        }
        return {201, {{"id", id}, {"plan", PlanJson(data)}}};
    }

    std::optional<fleet::PlanData> PlanOf(const std::string& id) {
        // Hands out a copy, so a plan pushed out during a long apply does not disappear under it.
        std::lock_guard lock(plansMutex);
        const auto it = plans.find(id);
        return it == plans.end() ? std::nullopt : std::optional(it->second);
    }

    Reply GetPlan(const std::string& id) {
        const auto plan = PlanOf(id);
        if (!plan) {
            return Error(404, "no plan " + Printable(id));
        }
        return {200, {{"id", id}, {"plan", PlanJson(*plan)}}};
    }

    Reply ApplySavedPlan(const std::string& id, const Caller& caller) {
        const auto plan = PlanOf(id);
        if (!plan) {
            return Error(404, "no plan " + Printable(id));
        }
        // The age is tested before the claim, so a plan over a day old is turned down without
        // waiting for its devices.
        if (const std::string problem =
                fleet::PlanAgeProblem(*plan, SystemClock::now(), std::chrono::hours(24));
            !problem.empty()) {
            return Error(409, problem);
        }
        // Time has passed since the plan was shown, so verify is on, and a device that no longer
        // reads as planned stops the apply.
        Reply reply = Apply(*plan, caller, true);
        if (reply.status != 200) {
            return reply;
        }
        return {200, {{"id", id}, {"result", reply.body}}};
    }

    Reply PostRollout(const std::string& body, const Caller& caller) {
        std::string error;
        const auto json = ParseJsonObject(body, &error);
        if (!json) {
            return Error(400, error);
        }
        const auto request = ParseRolloutBody(*json, &error);
        if (!request) {
            return Error(400, error);
        }
        if (options.firmwareDir.empty()) {
            return Error(400, "the service was started without --firmware-dir");
        }
        fleet::RolloutFirmware firmware;
        firmware.transmitter = request->kind == SetupKind::kTx;
        // The encoder flag counts for transmitters alone, and the request parser refuses "type"
        // for receivers.
        firmware.firmwareType = !firmware.transmitter ? kRxFirmware
                                : request->encoder    ? kEncoderFirmware
                                                      : kTxFirmware;
        firmware.fileName = request->firmware;
        std::string problem;
        // The name passed PlainFileName, so it has no '/' and is not "..", and the joined path
        // names an entry of the firmware folder itself.
        if (!ReadFirmwareFile(options.firmwareDir + "/" + request->firmware, firmware.image,
                              problem)) {
            return Error(400, "firmware " + request->firmware + ": cannot be read");
        }
        const auto all = Devices();
        auto run = std::make_unique<RolloutRun>();
        run->id = NewId();
        run->token = caller.name;
        fleet::RolloutOptions rolloutOptions;
        rolloutOptions.parallel = request->parallel;
        rolloutOptions.canary = request->canary;
        rolloutOptions.retries = request->retries;
        // The default of 3600 seconds becomes 3600000 ms.
        rolloutOptions.deviceDeadline = Millis(int64_t{request->deadlineSeconds} * 1000);
        rolloutOptions.acceptSameVersion = request->acceptSameVersion;
        rolloutOptions.maxPerGroup = request->maxPerGroup;
        rolloutOptions.canaryPerGroup = request->canaryPerGroup;
        // `chosen`, run->macs, run->addresses and the option lists grow together, one entry per
        // device. Callbacks and progress name a device by its index, so an entry left out of one
        // list would shift the names in the reports.
        std::vector<InventoryDevice> chosen;
        for (size_t i : fleet::Select(all, request->selection)) {
            if (!all[i].Mac()) {
                continue;  // a unit that cannot be named cannot be claimed
            }
            chosen.push_back(all[i]);
            run->macs.push_back(*all[i].Mac());
            run->addresses.push_back(all[i].address);
            rolloutOptions.macs.push_back(all[i].Mac());
            const auto group = all[i].Integer(settings::kGroupId);
            // An unread or impossible group is entered as empty and not left out, which keeps the
            // lists in step.
            rolloutOptions.groups.push_back(
                group && *group >= 0 && *group <= 65535
                    ? std::optional<uint16_t>(static_cast<uint16_t>(*group))
                    : std::nullopt);
        }
        if (chosen.empty()) {
            return Error(400, "no device matches the selection");
        }
        // Shared because the claim has to last until the rollout's thread is done, long after this
        // request was answered, and a Claim cannot be copied. On an early return below, the last
        // owner goes and the devices are free again.
        auto claim = std::make_shared<Claim>(*this, run->macs);
        if (!claim->Held()) {
            return Busy();
        }
        // A child of the service's signal, so DELETE ends this rollout alone while Stop() ends
        // them all.
        run->cancel = StopSignal::ChildOf({&stop});
        RolloutRun* raw = run.get();
        fleet::RolloutCallbacks callbacks;
        // Keeps its own copy of the rows, because the request's copy is gone by the time devices
        // finish.
        callbacks.onEnded = [this, raw, chosen](size_t index, const fleet::DeviceReport& report) {
            Record(fleet::MakeEvent(chosen[index], SystemClock::now(), fleet::EventKind::kAction,
                                    "rollout " + raw->id + ": " +
                                        std::string(fleet::DeviceResultName(report.result)) +
                                        (report.reason.empty() ? "" : ": " + report.reason)),
                   raw->token);
        };
        run->rollout = std::make_unique<fleet::Rollout>(link, run->addresses, firmware,
                                                        rolloutOptions, callbacks);
        // Before the thread starts, so a rollout that cannot run is answered at once and leaves
        // nothing to join.
        if (!run->rollout->Prepare(&problem)) {
            return Error(500, problem);
        }
        const fleet::RolloutFirmware& named = run->rollout->firmware();
        // `named` is captured as a copy and `claim` as a second owner. `raw` stays valid because
        // the run is destroyed after its thread was joined.
        run->thread = std::thread([raw, claim, named] {
            const auto summary = raw->rollout->Run(raw->cancel);
            // Released before `ended` is set, so a client that reads "ended" can start the next
            // change without a 409.
            claim->Release();
            std::lock_guard lock(raw->mutex);
            raw->report = Json::parse(fleet::RolloutReportJson(summary, named), nullptr, false);
            // Comes last, under the same mutex as the report, so GetRollout does not find the flag
            // with a report half written.
            raw->ended = true;
        });
        const std::string id = run->id;
        std::lock_guard lock(rolloutsMutex);
        // Moves the pointer and not the run, so `raw` in the running thread still points to the
        // right place.
        rollouts[id] = std::move(run);
        rolloutOrder.push_back(id);
        ForgetEndedRollouts();
        return {201, {{"id", id}}};
    }

    static const char* PhaseName(fleet::DevicePhase phase) {
        // There is no default branch, so a compiler can warn when a phase is added without a name.
        // The empty text after the switch is for a value outside the enumeration.
        switch (phase) {
            case fleet::DevicePhase::kWaiting:
                return "waiting";
            case fleet::DevicePhase::kReadingVersion:
                return "reading version";
            case fleet::DevicePhase::kUploading:
                return "uploading";
            case fleet::DevicePhase::kUpgrading:
                return "upgrading";
            case fleet::DevicePhase::kRetryPause:
                return "retry pause";
            case fleet::DevicePhase::kReturning:
                return "returning";
            case fleet::DevicePhase::kEnded:
                return "ended";
        }
        return "";
    }

    Reply GetRollout(const std::string& id) {
        // Held for the whole answer: another POST could otherwise forget this rollout while it is
        // being read.
        std::lock_guard lock(rolloutsMutex);
        const auto it = rollouts.find(id);
        if (it == rollouts.end()) {
            return Error(404, "no rollout " + Printable(id));
        }
        RolloutRun& run = *it->second;
        Json devices = Json::array();
        const auto progress = run.rollout->Progress();
        // Progress lists devices in the order in which PostRollout filled `macs` and `addresses`.
        for (size_t i = 0; i < progress.size(); ++i) {
            devices.push_back({{"macAddress", FormatMac(run.macs[i])},
                               {"address", FormatIpv4(run.addresses[i])},
                               {"phase", PhaseName(progress[i].phase)},
                               {"attempt", progress[i].attempt},
                               {"acceptedBytes", progress[i].acceptedBytes},
                               {"result", fleet::DeviceResultName(progress[i].result)}});
        }
        Json body = {{"id", id},
                     {"state", run.ended       ? "ended"
                               : run.cancelled ? "cancelling"
                                               : "running"},
                     {"cancelled", run.cancelled.load()},
                     {"devices", devices}};
        std::lock_guard reportLock(run.mutex);
        // Null until the rollout has ended; the mutex keeps the thread from writing the report
        // during the copy.
        body["report"] = run.ended ? run.report : Json(nullptr);
        return {200, body};
    }

    Reply CancelRollout(const std::string& id) {
        std::lock_guard lock(rolloutsMutex);
        const auto it = rollouts.find(id);
        if (it == rollouts.end()) {
            return Error(404, "no rollout " + Printable(id));
        }
        it->second->cancelled = true;
        // Fires the signal and answers 202 without waiting. The state stays "cancelling" until the
        // thread has ended by itself.
        it->second->cancel.Stop();
        return {202, {{"id", id}, {"state", it->second->ended ? "ended" : "cancelling"}}};
    }

    void JoinRollouts() {
        // Stop() has already fired the parent signal, so the rollouts wind down side by side and
        // the joins one after another add little. The threads do not take this mutex, so joining
        // under it cannot block them.
        std::lock_guard lock(rolloutsMutex);
        for (auto& [id, run] : rollouts) {
            run->cancel.Stop();
            if (run->thread.joinable()) {
                run->thread.join();
            }
        }
    }

    // --- HTTP ---
    Reply Metrics() {
        Reply reply;
        reply.contentType = "text/plain; version=0.0.4; charset=utf-8";
        // Without a function from SetMetrics the answer is an empty text with status 200.
        reply.text = metricsText ? metricsText() : std::string();
        return reply;
    }

    // The stream of events, until the client goes or the service ends.
    int Events(mg_connection* connection) {
        {
            std::lock_guard lock(eventsMutex);
            // Each stream keeps a worker thread busy for as long as it is open. Start() adds
            // maxEventClients to its thread count, and this limit keeps the remaining threads for
            // other requests.
            if (eventClients >= options.maxEventClients) {
                return Send(connection, Error(503, "too many event-stream clients"));
            }
            ++eventClients;
        }
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n"
            // A comment first, so that a client sees the stream open before any event.
            ": events of the site\n\n";
        bool open = mg_write(connection, head.data(), head.size()) > 0;
        std::unique_lock lock(eventsMutex);
        // Begins with what is recorded from now on; events still in the log are not replayed.
        uint64_t next = nextEvent;
        while (open) {
            // False means that the heartbeat time passed with no event and no end, and a heartbeat
            // goes out instead.
            const bool woken = eventsChanged.wait_for(lock, options.heartbeat,
                                                      [&] { return ending || nextEvent > next; });
            std::string out;
            // For a client waiting at 5 when nextEvent is 2000, the log holds 976 to 1999. `next`
            // moves to 976, and the client goes on without 5 to 975.
            if (!events.empty() && events.front().first > next) {
                next = events.front().first;  // those before were dropped
            }
            for (const auto& [number, text] : events) {
                if (number >= next) {
                    out += text;
                }
            }
            next = nextEvent;
            // Remembered under the lock, so that the end event is written exactly once and the
            // loop stops after it, even if `ending` changes during the write.
            const bool last = ending;
            if (last) {
                out += "event: end\ndata: " +
                       JsonText({{"time", fleet::FormatTime(SystemClock::now())},
                                 {"detail", "the service stopped"}}) +
                       "\n\n";
            } else if (!woken) {
                out += "event: heartbeat\ndata: " +
                       JsonText({{"time", fleet::FormatTime(SystemClock::now())}}) + "\n\n";
            }
            // Written without the lock, so a client that reads slowly does not stop others from
            // recording events. What arrives meanwhile is picked up in the next round through
            // `next`.
            lock.unlock();
            open = mg_write(connection, out.data(), out.size()) > 0 && !last;
            lock.lock();
        }
        --eventClients;
        eventsChanged.notify_all();
        return 200;
    }

    static int Send(mg_connection* connection, const Reply& reply) {
        // A JSON reply gets a final line break; a text goes out as the handler made it.
        // Content-Length counts the finished body, so changes to it belong before the head is
        // built.
        const std::string body =
            reply.contentType == "application/json" ? JsonText(reply.body) + "\n" : reply.text;
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                           mg_get_response_code_text(connection, reply.status) +
                           "\r\nContent-Type: " + reply.contentType +
                           "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff"
                           "\r\nConnection: close\r\n";
        // HTTP asks for this header on a 401, and it tells the client which scheme to use.
        if (reply.status == 401) {
            head += "WWW-Authenticate: Bearer\r\n";
        }
        head += "\r\n";
        mg_write(connection, head.data(), head.size());
        mg_write(connection, body.data(), body.size());
        // The status is not zero, which tells civetweb that the request has been answered.
        return reply.status;
    }

    std::optional<Caller> Authenticate(mg_connection* connection) const {
        // A service without a token list treats everyone as an operator, and the events name
        // "local". An empty list is something else: then no token matches.
        if (!options.tokens) {
            return Caller{"local", Role::kOperator};
        }
        const char* header = mg_get_header(connection, "Authorization");
        const std::string_view prefix = "Bearer ";
        // The scheme's name is case-insensitive.
        if (header == nullptr || strncasecmp(header, prefix.data(), prefix.size()) != 0) {
            return std::nullopt;
        }
        // What follows "Bearer " is looked up as it stands.
        const TokenEntry* entry = FindToken(*options.tokens, header + prefix.size());
        if (entry == nullptr) {
            return std::nullopt;
        }
        return Caller{entry->name, entry->role};
    }

    // The request's body, at most maxBodyBytes; nothing when it is larger.
    std::optional<std::string> Body(mg_connection* connection) const {
        const mg_request_info* info = mg_get_request_info(connection);
        // Refuses by the announced length before reading. civetweb gives -1 when no length was
        // announced; that passes here, and the count in the loop decides.
        if (info->content_length > static_cast<long long>(options.maxBodyBytes)) {
            return std::nullopt;
        }
        // A client that asked to be told first (curl does for a body over a megabyte) sends
        // its body only once the answer comes or its own wait ends.
        const char* expect = mg_get_header(connection, "Expect");
        if (expect != nullptr && strcasecmp(expect, "100-continue") == 0) {
            // Sent after the length test, so a client that waits for this line does not upload a
            // body that is refused anyway. The array's closing zero byte is left out of the write.
            static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            mg_write(connection, kContinue, sizeof kContinue - 1);
        }
        std::string body;
        char buffer[16384];
        for (;;) {
            const int n = mg_read(connection, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            body.append(buffer, static_cast<size_t>(n));
            // Tested after each piece, so memory use stays within maxBodyBytes plus one buffer of
            // 16384 bytes.
            if (body.size() > options.maxBodyBytes) {
                return std::nullopt;
            }
        }
        return body;
    }

    int Handle(mg_connection* connection);
};

namespace {

// A row of the route table; a part of the pattern in braces stands for one path segment of
// whatever text.
struct Route {
    const char* method;
    const char* pattern;
};

// Matched in order; the handler is chosen by index in Dispatch.
const Route kRoutes[] = {
    {"GET", "/api/v1/devices"},
    {"GET", "/api/v1/devices/{mac}"},
    {"PATCH", "/api/v1/devices/{mac}/settings"},
    {"POST", "/api/v1/devices/{mac}/reboot"},
    {"POST", "/api/v1/devices/{mac}/factory-reset"},
    {"GET", "/api/v1/routes"},
    {"PUT", "/api/v1/routes/{mac}"},
    {"POST", "/api/v1/plans"},
    {"GET", "/api/v1/plans/{id}"},
    {"POST", "/api/v1/plans/{id}/apply"},
    {"POST", "/api/v1/rollouts"},
    {"GET", "/api/v1/rollouts/{id}"},
    {"DELETE", "/api/v1/rollouts/{id}"},
    {"GET", "/api/v1/events"},
    {"GET", "/metrics"},
    {"GET", "/openapi.json"},
};

std::vector<std::string> Segments(std::string_view path) {
    // Runs of '/' count as one and a closing '/' is ignored, so "/api/v1/devices" and
    // "/api//v1/devices/" give the same three parts. No part is ever empty, and Matches relies on
    // that when it looks at the first character.
    std::vector<std::string> segments;
    size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        const size_t end = path.find('/', i);
        segments.emplace_back(path.substr(i, end == std::string_view::npos ? end : end - i));
        i = end == std::string_view::npos ? path.size() : end;
    }
    return segments;
}

// Whether `path` fits `pattern`; the parts that stand for "{...}" land in `params`.
bool Matches(const std::string& pattern, const std::vector<std::string>& path,
             std::vector<std::string>& params) {
    const auto parts = Segments(pattern);
    // A parameter covers exactly one segment, so the counts have to agree:
    // "/api/v1/plans/ab/apply" has five parts and does not fit "/api/v1/plans/{id}" with four.
    if (parts.size() != path.size()) {
        return false;
    }
    std::vector<std::string> found;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].front() == '{') {
            found.push_back(path[i]);
        } else if (parts[i] != path[i]) {
            return false;
        }
    }
    // `params` is touched on a full match alone, so a failed try leaves no parts behind.
    params = std::move(found);
    return true;
}

int BeginRequest(mg_connection* connection) {
    // The user data is the State that Start() passed to mg_start2.
    auto* state = static_cast<Service::State*>(mg_get_user_data(mg_get_context(connection)));
    {
        std::lock_guard lock(state->eventsMutex);
        // Counted before Handle, so Stop() sees the request from its first step and lets its
        // answer out.
        ++state->requestsRunning;
    }
    const int handled = state->Handle(connection);
    {
        std::lock_guard lock(state->eventsMutex);
        --state->requestsRunning;
    }
    // Wakes Stop(), which waits for the count to fall to zero; streams that wake too find nothing
    // new and wait on.
    state->eventsChanged.notify_all();
    return handled;
}

// Civetweb loads OpenSSL by the names libssl.so and libcrypto.so and wants a function that
// OpenSSL 3 has only as a macro. The two modules in `dir` carry those SONAMEs and link
// OpenSSL 3, so civetweb's dlopen gets them back; they stay loaded until the process ends.
bool LoadOpenSslNames(const std::string& dir, std::string* problem) {
    // Without a folder nothing is loaded ahead, and civetweb looks for the libraries by itself.
    if (dir.empty()) {
        return true;
    }
    // The crypto module comes first, as the ssl library depends on it.
    for (const char* name : {"libkora-civetweb-crypto.so", "libkora-civetweb-ssl.so"}) {
        const std::string path = dir + "/" + name;
        // RTLD_GLOBAL makes the symbols available to libraries loaded later, and RTLD_NODELETE
        // keeps the module in memory whatever is closed afterwards.
        if (dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE) == nullptr) {
            const char* why = dlerror();
            *problem = why != nullptr ? why : path + ": not loaded";
            return false;
        }
    }
    return true;
}

int InitTls(void* context, void* data) {
    // For civetweb 1 means that the certificate is set up here and -1 that the start has to fail.
    // The key is compared with the certificate now, so a wrong pair shows at the start and not at
    // the first connection.
    const auto* state = static_cast<const Service::State*>(data);
    auto* tls = static_cast<SSL_CTX*>(context);
    if (SSL_CTX_use_certificate_chain_file(tls, state->options.tlsCertificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, state->options.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(tls) != 1) {
        return -1;
    }
    return 1;
}

}  // namespace

int Service::State::Handle(mg_connection* connection) {
    const mg_request_info* info = mg_get_request_info(connection);
    const std::string method = info->request_method != nullptr ? info->request_method : "";
    const std::string uri = info->local_uri != nullptr ? info->local_uri : "";
    // Looks for "/api" or a path that begins with "/api/", so a page named "/apidocs" still
    // belongs to the web files.
    const bool api = uri == "/api" || uri.rfind("/api/", 0) == 0;
    const auto path = Segments(uri);
    std::vector<std::string> params;
    int route = -1;
    bool pathKnown = false;
    for (size_t i = 0; i < std::size(kRoutes); ++i) {
        std::vector<std::string> p;
        if (Matches(kRoutes[i].pattern, path, p)) {
            // The search goes on after a path match with another method, since GET and DELETE of a
            // rollout are two rows. If no row fits in the end, the flag makes the answer 405 and
            // not 404.
            pathKnown = true;
            if (method == kRoutes[i].method) {
                route = static_cast<int>(i);
                params = std::move(p);
                break;
            }
        }
    }
    if (route < 0 && !api && !pathKnown) {
        // The web page's files: civetweb serves them from the document root, if any.
        return options.webRoot.empty() ? Send(connection, Error(404, "no such page")) : 0;
    }
    if (route < 0) {
        return Send(connection,
                    pathKnown ? Error(405, "method " + Printable(method) + " is not allowed here")
                              : Error(404, "no such route"));
    }
    const std::string pattern = kRoutes[route].pattern;
    // Answered before the token is checked, so a client can read the description of the API
    // without one. Every other row of the table needs a valid token.
    if (pattern == "/openapi.json") {
        Reply reply;
        reply.text = OpenApiText();
        return Send(connection, {200, Json::parse(reply.text, nullptr, false)});
    }
    const auto caller = Authenticate(connection);
    if (!caller) {
        return Send(connection, Error(401, "give a valid token: Authorization: Bearer TOKEN"));
    }
    // Whatever is not a GET counts as a change, so a new route with another method needs the
    // operator role without further work here. A GET handler must therefore not change a device.
    const bool changes = method != "GET";
    if (changes && caller->role != Role::kOperator) {
        return Send(connection,
                    Error(403, "the token " + caller->name + " may only read (role viewer)"));
    }
    std::string body;
    if (changes) {
        // Read after the token and the role were checked, so a caller without rights cannot make
        // the service take in a large body.
        const auto read = Body(connection);
        if (!read) {
            return Send(connection,
                        Error(413, "the body is larger than " +
                                       std::to_string(options.maxBodyBytes) + " bytes"));
        }
        body = *read;
    }
    // The numbers are positions in kRoutes: 4 is the factory reset and 12 the DELETE of a rollout.
    // A row put in further up moves all later cases, so new rows go at the end or the cases move
    // with them.
    switch (route) {
        case 0:
            return Send(connection, ListDevices());
        case 1:
            return Send(connection, GetDevice(params[0]));
        case 2:
            return Send(connection, PatchSettings(params[0], body, *caller));
        case 3:
            return Send(connection, Restart(params[0], false, *caller));
        case 4:
            return Send(connection, Restart(params[0], true, *caller));
        case 5:
            return Send(connection, ListRoutes());
        case 6:
            return Send(connection, PutRoute(params[0], body, *caller));
        case 7:
            return Send(connection, PostPlan(body));
        case 8:
            return Send(connection, GetPlan(params[0]));
        case 9:
            return Send(connection, ApplySavedPlan(params[0], *caller));
        case 10:
            return Send(connection, PostRollout(body, *caller));
        case 11:
            return Send(connection, GetRollout(params[0]));
        case 12:
            return Send(connection, CancelRollout(params[0]));
        case 13:
            return Events(connection);
        case 14:
            return Send(connection, Metrics());
        default:
            return Send(connection, Error(404, "no such route"));
    }
}

Service::Service(Link& link, const Clock& clock, const StopSignal& stop, ServiceOptions options)
    : state_(std::make_unique<State>(link, clock, stop, std::move(options))) {}

// Stop() returns at once if it ran before, so an explicit stop followed by the destructor is fine.
Service::~Service() {
    Stop();
}

void Service::SetMetrics(std::function<std::string()> text) {
    // Set without a lock and read by the request threads, so this belongs before Start().
    state_->metricsText = std::move(text);
}

void Service::OnEvent(std::function<void(const fleet::Event&, const std::string&)> print) {
    // Called from several threads later on, so the function has to stand that. It is set without a
    // lock and belongs before Start().
    state_->printEvent = std::move(print);
}

bool Service::Start(std::string* problem) {
    State& s = *state_;
    // Whether a certificate was given decides between HTTP and HTTPS; there is no separate switch.
    const bool tls = !s.options.tlsCertificate.empty();
    // An event stream holds its thread until it ends. With 32 streams allowed there are 48
    // threads, and 16 remain for other requests.
    const std::string threads = std::to_string(s.options.maxEventClients + 16);
    std::vector<std::string> words = {"listening_ports", ListeningPorts(s.options.listen, tls),
                                      "num_threads", threads, "request_timeout_ms", "1000",
                                      "enable_keep_alive", "no", "enable_directory_listing", "no",
                                      // The page is not to be framed by another site's page,
                                      // nor its files read as another type than they are.
                                      "additional_header",
                                      "Content-Security-Policy: frame-ancestors 'none'\r\n"
                                      "X-Frame-Options: DENY\r\n"
                                      "X-Content-Type-Options: nosniff"};
    std::error_code ec;
    // The error code keeps a missing or unreadable folder from throwing. Clearing webRoot then
    // makes Handle answer 404 itself.
    if (!s.options.webRoot.empty() && std::filesystem::is_directory(s.options.webRoot, ec)) {
        words.insert(words.end(), {"document_root", s.options.webRoot});
    } else {
        s.options.webRoot.clear();
    }
    if (tls) {
        words.insert(words.end(), {"ssl_protocol_version", "4"});
    }
    std::vector<const char*> argv;
    // Filled once `words` is complete: adding a word could move the strings and leave these
    // pointers dangling. `words` has to live until mg_start2 has returned, and a null pointer
    // closes the list.
    for (const auto& w : words) {
        argv.push_back(w.c_str());
    }
    argv.push_back(nullptr);
    mg_callbacks callbacks{};
    callbacks.begin_request = BeginRequest;
    // A result other than 0 tells civetweb that the message is dealt with, so it writes no log of
    // its own.
    callbacks.log_message = [](const mg_connection*, const char*) { return 1; };
    if (tls) {
        callbacks.init_ssl = InitTls;
    }
    std::string why;
    // Has to come before mg_init_library, which is where civetweb looks for OpenSSL.
    if (tls && !LoadOpenSslNames(s.options.opensslNamesDir, &why)) {
        *problem = "cannot serve HTTPS: " + why;
        return false;
    }
    const unsigned features = mg_init_library(tls ? MG_FEATURES_TLS : 0);
    // The library reports the features it could set up; without TLS among them the start fails and
    // does not fall back to plain HTTP.
    if (tls && (features & MG_FEATURES_TLS) == 0) {
        mg_exit_library();
        *problem =
            "cannot serve HTTPS: the civetweb library could not load OpenSSL; serve on "
            "loopback behind a TLS proxy instead";
        return false;
    }
    char error[256] = "";
    mg_init_data init{};
    init.callbacks = &callbacks;
    init.user_data = &s;
    init.configuration_options = argv.data();
    mg_error_data errorData{};
    errorData.text = error;
    errorData.text_buffer_size = sizeof error;
    s.context = mg_start2(&init, &errorData);
    if (s.context == nullptr) {
        *problem =
            "cannot listen on " + s.options.listen + (error[0] ? ": " + std::string(error) : "");
        return false;
    }
    mg_server_port ports[4]{};
    // The port civetweb really opened, for Port() and for the connections that Stop() makes.
    if (mg_get_server_ports(s.context, 4, ports) > 0) {
        s.port = static_cast<uint16_t>(ports[0].port);
    }
    const auto address =
        ParseIpv4(std::string_view(s.options.listen).substr(0, s.options.listen.rfind(':')));
    if (address && *address != Ipv4{}) {
        s.wakeAt = *address;
    }
    return true;
}

uint16_t Service::Port() const {
    return state_->port;
}

bool Service::Tls() const {
    return !state_->options.tlsCertificate.empty();
}

// Replaces the rows in one step under the lock, so a request sees the old inventory or the new
// one, not a mixture.
void Service::Publish(const std::vector<fleet::InventoryDevice>& devices) {
    State& s = *state_;
    std::lock_guard lock(s.devicesMutex);
    s.devices = devices;
    s.scanned = true;
    if (s.scanBegan) {
        // If the scan began at 80 s, a write noted at 70 s is in what the scan read and is
        // forgotten. One noted at 90 s stays, because the scan may have read the device before it.
        std::erase_if(s.written, [&](const auto& entry) { return entry.second.at < *s.scanBegan; });
        // Used up by this Publish. If none follows a new Scanned, the next one drops no notes, as
        // it cannot tell how old its reads are.
        s.scanBegan.reset();
    }
}

std::vector<fleet::InventoryDevice> Service::Devices() const {
    return state_->Devices();
}

void Service::Scanned(std::chrono::duration<double> took) {
    State& s = *state_;
    std::lock_guard lock(s.devicesMutex);
    // Called when the scan is over, so the beginning is worked back: at 100 s with a scan of 20 s
    // it is 80 s. Uses the same clock as NoteWritten, or the two times could not be compared.
    s.scanBegan = s.clock.Now() - std::chrono::duration_cast<Millis>(took);
}

void Service::Record(const fleet::Event& event, const std::string& token) {
    state_->Record(event, token);
}

void Service::Stop() {
    State& s = *state_;
    // exchange lets one caller through when two arrive together; the other returns without waiting
    // for the stop to finish.
    if (s.stopped.exchange(true)) {
        return;
    }
    // Fired first: it ends waits for a claim, device work and rollouts, which lets the requests
    // below finish.
    s.stop.Stop();
    {
        // Civetweb writes nothing once it is stopping: the requests in flight, which the stop
        // ends, get their answers out first and the stream's clients their last event (a
        // client that does not read gets a second).
        std::unique_lock lock(s.eventsMutex);
        s.ending = true;
        s.eventsChanged.notify_all();
        s.eventsChanged.wait_for(lock, Millis(1000), [&] { return s.requestsRunning == 0; });
    }
    // Before civetweb is stopped and before the State goes away, since the rollout threads use
    // both the link and the event log.
    s.JoinRollouts();
    if (s.context == nullptr) {
        return;
    }
    // Civetweb's listening thread sees its stop flag only between polls of up to a second or
    // two: a connection every few milliseconds wakes it.
    std::atomic<bool> done{false};
    std::thread waker([&] {
        while (!done) {
            // Non-blocking, so an address that does not answer cannot hold up the loop.
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd >= 0) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(s.port);
                // The four bytes of an Ipv4 already stand in network order, unlike the port, which
                // needs htons.
                std::memcpy(&to.sin_addr, s.wakeAt.data(), 4);
                // The result does not matter: the attempt itself wakes the listener, and the
                // socket is closed straight away.
                connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                close(fd);
            }
            std::this_thread::sleep_for(Millis(10));
        }
    });
    // Blocks until civetweb's threads have ended, so the waker has to keep running beside it and
    // is told to finish afterwards.
    mg_stop(s.context);
    mg_exit_library();
    done = true;
    waker.join();
    s.context = nullptr;
}

std::vector<RouteName> Service::Routes() {
    std::vector<RouteName> routes;
    // Read from the table that Handle matches against, so the list cannot differ from what is
    // served.
    for (const Route& route : kRoutes) {
        routes.emplace_back(route.method, route.pattern);
    }
    return routes;
}

const std::string& Service::OpenApiText() {
    // Built at the first call, which C++ makes once even with several threads, so the reference
    // stays valid for later callers.
    static const std::string text = kOpenApiJson;
    return text;
}

}  // namespace kora::service
