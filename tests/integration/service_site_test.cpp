// The site service in this process over a link to simulated devices (fast clock), its
// inventory kept by the site loop as kora-ctl serve keeps it: changes to one device wait for
// each other, and a stop ends the loop, the requests and the event stream promptly.

#include <gtest/gtest.h>

#include <chrono>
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

class ServiceSite : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bed.Ready()) << bed.Error();
        ServiceOptions options;
        options.listen = "127.0.0.1:0";
        options.heartbeat = Millis(200);
        options.maxEventClients = 2;
        service = std::make_unique<Service>(bed.link(), bed.clock(), stop, options);
        std::string problem;
        ASSERT_TRUE(service->Start(&problem)) << problem;
        loop = std::thread([this] {
            fleet::SiteLoopOptions o;
            o.inventory.scanMs = 1000;
            o.inventory.reach.targets.push_back(*ParseScanTarget("127.0.0.0/29"));
            o.statusEvery = Millis(1000);
            fleet::SiteLoopHooks hooks;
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
            if (list.status == 200 && list.json["devices"].size() == 2 &&
                list.json["devices"][1]["macAddress"].is_string()) {
                rxMac = list.json["devices"][1]["macAddress"];
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "the devices were not listed within 20 s: "
               << test::Request(service->Port(), "GET", "/api/v1/devices").body;
    }

    void TearDown() override { Shut(); }

    // Stops the loop and the service, as Ctrl-C does; how long it took.
    Millis Shut() {
        const auto start = Steady::now();
        stop.Stop();
        if (loop.joinable()) {
            loop.join();
        }
        if (service) {
            service->Stop();
        }
        return std::chrono::duration_cast<Millis>(Steady::now() - start);
    }

    test::LoopbackBed bed;
    StopSignal stop;
    std::unique_ptr<Service> service;
    std::thread loop;
    std::string rxMac;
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
    a.join();
    b.join();
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(second.status, 200) << second.body;
    const auto row = [](const test::Answer& answer) {
        return answer.json["plan"]["devices"][0]["rows"][0];
    };
    const bool firstWentFirst = row(second)["read"] == 10;
    const bool secondWentFirst = row(first)["read"] == 11;
    EXPECT_NE(firstWentFirst, secondWentFirst) << first.body << "\n" << second.body;
    EXPECT_EQ(bed.simulator().Device(bed.Rx())->groupId, firstWentFirst ? 11 : 10);
}

TEST_F(ServiceSite, AStopEndsTheStreamAndARouteInFlight) {
    test::EventStream events(service->Port(), {});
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
    std::this_thread::sleep_for(300ms);
    const Millis took = Shut();
    client.join();
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(events.WaitFor("event: end\n", 2s)) << events.Text();
    EXPECT_NE(route.status, 0) << "no answer to the request in flight";
}

TEST_F(ServiceSite, TheStreamBeatsAndTakesABoundedNumberOfClients) {
    test::EventStream first(service->Port(), {});
    test::EventStream second(service->Port(), {});
    ASSERT_TRUE(first.WaitFor("event: heartbeat\ndata: {\"time\":", 5s)) << first.Text();
    ASSERT_TRUE(second.WaitFor("event: heartbeat\n", 5s)) << second.Text();
    const test::Answer third = test::Request(service->Port(), "GET", "/api/v1/events", {}, {}, 5s);
    EXPECT_EQ(third.status, 503) << third.body;
    EXPECT_NE(third.body.find("too many"), std::string::npos) << third.body;
    // A place is free again once a client has gone (the service sees it at its next beat).
    first.Close();
    const auto start = Steady::now();
    while (Steady::now() - start < 5s) {
        test::EventStream next(service->Port(), {}, 1s);
        if (next.WaitFor("event: heartbeat\n", 1s)) {
            return;
        }
    }
    FAIL() << "no place for a new client after one went";
}

}  // namespace
}  // namespace kora::service
