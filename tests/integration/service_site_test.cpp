// The site service in this process over a link to simulated devices (fast clock), its
// inventory kept by the site loop as kora-ctl serve keeps it: changes to one device wait for
// each other, and a stop ends the loop, the requests and the event stream promptly.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/ScanTargets.h"
#include "fleet/SiteLoop.h"
#include "service/Service.h"
#include "tests/support/http_client.h"
#include "tests/support/loopback_bed.h"

namespace kora::service {
namespace {

using Millis = std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs the service and the site loop side by side on one simulated link, and lets the tests reach
// them over HTTP as a client would. The loop's hooks hand scan times, the device list and change
// events to the service, so what a GET returns depends on both. One stop signal is shared by the
// two, and Shut uses it to end them in order.
class ServiceSite : public ::testing::Test {
protected:
    // A failed ASSERT here returns early and skips the test body, but TearDown still runs, so it
    // has to cope with a fixture that is only partly built.
    void SetUp() override {
        ASSERT_TRUE(bed.Ready()) << bed.Error();
        ServiceOptions options;
        // Port 0 lets the system choose a free port; the requests ask service->Port() for the one
        // it got.
        options.listen = "127.0.0.1:0";
        // Short, because the stream test waits for beats and for a closed client to be noticed,
        // all within a few seconds.
        options.heartbeat = Millis(200);
        options.maxEventClients = 2;
        options.maxEndedRollouts = 1;
        char folder[] = "/tmp/kora-service-site-XXXXXX";
        // mkdtemp replaces the X's in place, so folder must be a writable array. firmwareDir is
        // set only after it succeeds, so TearDown removes nothing that was not made here.
        ASSERT_NE(mkdtemp(folder), nullptr);
        firmwareDir = folder;
        // The temporary stream closes at the end of the statement, so the whole 64 KiB image is on
        // disk before the service starts.
        std::ofstream(firmwareDir + "/rx.bin", std::ios::binary) << std::string(64 * 1024, 'k');
        options.firmwareDir = firmwareDir;
        service = std::make_unique<Service>(bed.link(), bed.clock(), stop, options);
        std::string problem;
        ASSERT_TRUE(service->Start(&problem)) << problem;
        // Started only once the service runs, since the hooks call into it. The thread uses this
        // fixture's members and must be joined before they are destroyed.
        loop = std::thread([this] {
            fleet::SiteLoopOptions o;
            o.inventory.scanMs = 1000;
            o.inventory.reach.targets.push_back(*ParseScanTarget("127.0.0.0/29"));
            o.statusEvery = Millis(1000);
            o.scanEvery = Millis(1500);
            fleet::SiteLoopHooks hooks;
            hooks.scanned = [this](auto took, size_t) { service->Scanned(took); };
            hooks.publish = [this](const auto& devices) { service->Publish(devices); };
            hooks.changed = [this](const auto& events) {
                for (const auto& e : events) {
                    service->Record(e);
                }
            };
            fleet::RunSiteLoop(bed.link(), o, hooks, stop, bed.clock());
        });
        const auto start = Steady::now();
        while (Steady::now() - start < 20s) {
            const auto list = test::Request(service->Port(), "GET", "/api/v1/devices");
            // The status is tested first, so the body is indexed only on success. Two entries are
            // not enough: the second, taken as the receiver, must also have its MAC address,
            // because the tests build their paths from it.
            if (list.status == 200 && list.json["devices"].size() == 2 &&
                list.json["devices"][1]["macAddress"].is_string()) {
                rxMac = list.json["devices"][1]["macAddress"];
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        // Reached only on a timeout, as the loop returns once both devices are listed.
        FAIL() << "the devices were not listed within 20 s: "
               << test::Request(service->Port(), "GET", "/api/v1/devices").body;
    }

    // Shut may already have run in the test itself; a second call finds the loop no longer
    // joinable and calls Stop on the service again.
    void TearDown() override {
        Shut();
        if (!firmwareDir.empty()) {
            std::filesystem::remove_all(firmwareDir);
        }
    }

    // Starts a rollout to the receiver, cancels it and waits for its end; its id.
    std::string RolloutCancelled() {
        const auto started = test::Request(service->Port(), "POST", "/api/v1/rollouts", {},
                                           R"({"firmware": "rx.bin", "kind": "rx"})");
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(started.status, 201) << started.body;
        const std::string id = started.json.value("id", "");
        test::Request(service->Port(), "DELETE", "/api/v1/rollouts/" + id);
        const auto stateOf = [&] {
            return test::Request(service->Port(), "GET", "/api/v1/rollouts/" + id)
                .json.value("state", "");
        };
        const auto start = Steady::now();
        // The reply to the DELETE is not taken as the end; the state is polled until it says so.
        // After 20 s the check below asks once more and reports the state it found.
        while (Steady::now() - start < 20s && stateOf() != "ended") {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(stateOf(), "ended");
        return id;
    }

    // Stops the loop and the service, as Ctrl-C does; how long it took.
    Millis Shut() {
        const auto start = Steady::now();
        // The signal must come first, or the join would wait for a loop nobody has told to end.
        // The loop is joined before the service stops, so no hook calls into a service that is
        // shutting down.
        stop.Stop();
        if (loop.joinable()) {
            loop.join();
        }
        if (service) {
            service->Stop();
        }
        return std::chrono::duration_cast<Millis>(Steady::now() - start);
    }

    // Members are destroyed in reverse order, so bed and stop, which the service and the loop were
    // given, are declared before both.
    test::LoopbackBed bed;
    StopSignal stop;
    std::unique_ptr<Service> service;
    std::thread loop;
    std::string rxMac;
    std::string firmwareDir;
};

TEST_F(ServiceSite, TwoChangesOfOneDeviceAreMadeOneAfterTheOther) {
    // Each change reads the device afresh under its claim: whichever goes second planned
    // against the group ID the first wrote.
    test::Answer first, second;
    const std::string path = "/api/v1/devices/" + rxMac + "/settings";
    std::thread a(
        [&] { first = test::Request(service->Port(), "PATCH", path, {}, R"({"groupId": 10})"); });
    std::thread b(
        [&] { second = test::Request(service->Port(), "PATCH", path, {}, R"({"groupId": 11})"); });
    // Both threads are joined before any ASSERT: returning with a joinable std::thread would
    // terminate the process.
    a.join();
    b.join();
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(second.status, 200) << second.body;
    const auto row = [](const test::Answer& answer) {
        return answer.json["plan"]["devices"][0]["rows"][0];
    };
    // If the PATCH to 10 goes first, the other one reads 10 and the device ends at 11; the other
    // way round, the first reads 11 and it ends at 10. Were both planned from the same old value,
    // both flags would be false and the check below would fail.
    const bool firstWentFirst = row(second)["read"] == 10;
    const bool secondWentFirst = row(first)["read"] == 11;
    EXPECT_NE(firstWentFirst, secondWentFirst) << first.body << "\n" << second.body;
    EXPECT_EQ(bed.simulator().Device(bed.Rx())->groupId, firstWentFirst ? 11 : 10);
}

TEST_F(ServiceSite, AStopEndsTheStreamAndARouteInFlight) {
    test::EventStream events(service->Port(), {});
    // Some bytes must have arrived before the stop, so that the stream is known to be open.
    ASSERT_TRUE(events.WaitFor("\n", 5s));
    // A route whose confirmation never comes: the receiver answers no read-back.
    ASSERT_TRUE(bed.simulator().SetFault(bed.Rx(), "no-reply"));
    test::Answer route;
    std::thread client([&] {
        const auto tx = test::Request(service->Port(), "GET", "/api/v1/routes");
        route =
            test::Request(service->Port(), "PUT", "/api/v1/routes/" + rxMac, {},
                          R"({"transmitter": ")" +
                              tx.json["transmitters"][0]["macAddress"].get<std::string>() + "\"}");
    });
    // Gives the client time to fetch the transmitter's address and get its PUT under way, so the
    // stop meets a request in progress.
    std::this_thread::sleep_for(300ms);
    const Millis took = Shut();
    client.join();
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(events.WaitFor("event: end\n", 2s)) << events.Text();
    // Any HTTP status will do here; 0 is what the test takes for no answer.
    EXPECT_NE(route.status, 0) << "no answer to the request in flight";
}

TEST_F(ServiceSite, WhatARouteWroteIsListedAtOnceAndTheNextScanHasTheLastWord) {
    const auto groupListed = [&] {
        const auto device = test::Request(service->Port(), "GET", "/api/v1/devices/" + rxMac);
        return device.json.value("groupId", -1);
    };
    // Returns the last group read, so on a timeout the caller's assertion shows what was listed
    // instead.
    const auto waitForListed = [&](int group) {
        const auto start = Steady::now();
        while (groupListed() != group && Steady::now() - start < 15s) {
            std::this_thread::sleep_for(50ms);
        }
        return groupListed();
    };
    const auto routes = test::Request(service->Port(), "GET", "/api/v1/routes");
    ASSERT_EQ(routes.status, 200) << routes.body;
    const auto& tx = routes.json["transmitters"][0];
    // The receiver is then put one group off this, so that the route has something to write and
    // "written" can be true.
    const int txGroup = tx["groupId"];
    // The receiver on another group, as a scan has read it.
    ASSERT_TRUE(bed.simulator().WithDevice(
        bed.Rx(), [&](sim::DeviceState& d) { d.groupId = static_cast<uint16_t>(txGroup + 1); }));
    ASSERT_EQ(waitForListed(txGroup + 1), txGroup + 1);

    const std::string body = R"({"transmitter": ")" + tx["macAddress"].get<std::string>() + R"("})";
    const auto route = test::Request(service->Port(), "PUT", "/api/v1/routes/" + rxMac, {}, body);
    ASSERT_EQ(route.status, 200) << route.body;
    ASSERT_TRUE(route.json["written"].get<bool>()) << route.body;
    // Read once without waiting: polling would let a later scan supply the value and hide a
    // listing that was not updated by the route itself.
    EXPECT_EQ(groupListed(), txGroup);
    const auto after = test::Request(service->Port(), "GET", "/api/v1/routes");
    EXPECT_EQ(after.json["receivers"][0]["groupId"], txGroup) << after.body;

    // A change made elsewhere afterwards shows once a scan that began after the route has
    // read the receiver.
    ASSERT_TRUE(
        bed.simulator().WithDevice(bed.Rx(), [](sim::DeviceState& d) { d.groupId = 4242; }));
    EXPECT_EQ(waitForListed(4242), 4242);
}

TEST_F(ServiceSite, WhatAPatchWroteIsListedAtOnce) {
    const auto patch =
        test::Request(service->Port(), "PATCH", "/api/v1/devices/" + rxMac + "/settings", {},
                      R"({"deviceName": "Stage left", "groupId": 77})");
    ASSERT_EQ(patch.status, 200) << patch.body;
    // A single GET with no polling, for the same reason as in the route test.
    const auto device = test::Request(service->Port(), "GET", "/api/v1/devices/" + rxMac);
    EXPECT_EQ(device.json.value("deviceName", ""), "Stage left") << device.body;
    EXPECT_EQ(device.json.value("groupId", -1), 77) << device.body;
}

// Each rollout holds its firmware image: the service keeps only the newest ended ones.
TEST_F(ServiceSite, OnlyTheNewestEndedRolloutsAreKept) {
    const std::string first = RolloutCancelled();
    const std::string second = RolloutCancelled();
    const std::string third = RolloutCancelled();
    const auto state = [&](const std::string& id) {
        return test::Request(service->Port(), "GET", "/api/v1/rollouts/" + id).status;
    };
    // With maxEndedRollouts at 1, the test expects the first id to be gone while the second and
    // the just-ended third still answer.
    EXPECT_EQ(state(first), 404);
    EXPECT_EQ(state(second), 200);
    EXPECT_EQ(state(third), 200);
}

TEST_F(ServiceSite, TheStreamBeatsAndTakesABoundedNumberOfClients) {
    test::EventStream first(service->Port(), {});
    test::EventStream second(service->Port(), {});
    // A beat on each stream shows that both places are taken before the third client asks.
    ASSERT_TRUE(first.WaitFor("event: heartbeat\ndata: {\"time\":", 5s)) << first.Text();
    ASSERT_TRUE(second.WaitFor("event: heartbeat\n", 5s)) << second.Text();
    const test::Answer third = test::Request(service->Port(), "GET", "/api/v1/events", {}, {}, 5s);
    EXPECT_EQ(third.status, 503) << third.body;
    EXPECT_NE(third.body.find("too many"), std::string::npos) << third.body;
    // A place is free again once a client has gone (the service sees it at its next beat).
    first.Close();
    const auto start = Steady::now();
    while (Steady::now() - start < 5s) {
        // Each pass opens a new stream and drops it if no beat comes within 1 s. The second client
        // stays connected throughout, so only the place given up by the first can let this one in.
        test::EventStream next(service->Port(), {}, 1s);
        if (next.WaitFor("event: heartbeat\n", 1s)) {
            return;
        }
    }
    FAIL() << "no place for a new client after one went";
}

}  // namespace
}  // namespace kora::service
