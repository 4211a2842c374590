// The fleet layer over the link against simulated devices on loopback (fast clock): the
// inventory keyed by MAC address, status rounds into events, bulk actions with a reason per
// device, and apply: a refused plan sends nothing, an address change is found again by MAC.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/StopSignal.h"
#include "config/SetupFormat.h"
#include "fleet/BulkActions.h"
#include "fleet/Inventory.h"
#include "fleet/Routing.h"
#include "fleet/SitePlan.h"
#include "tests/support/loopback_bed.h"

namespace kora::fleet {
namespace {

// Two transmitters (127.0.0.2, .3) and two receivers (.4, .5).
class FleetLink : public ::testing::Test {
protected:
    FleetLink() : bed(Options()) {}

    static test::LoopbackOptions Options() {
        test::LoopbackOptions options;
        options.txCount = 2;
        options.rxCount = 2;
        options.sim.rebootDowntime = std::chrono::milliseconds(2000);
        return options;
    }

    void SetUp() override { ASSERT_TRUE(bed.Ready()) << bed.Error(); }

    InventoryOptions Reach() const {
        InventoryOptions options;
        options.scanMs = 0;
        options.reach.targets.push_back(*ParseScanTarget("127.0.0.0/29"));
        options.reach.targets.push_back(*ParseScanTarget("127.0.0.40"));
        return options;
    }

    std::vector<InventoryDevice> Take() {
        return TakeInventory(bed.link(), Reach(), stop, {}, bed.clock());
    }

    const InventoryDevice& At(const std::vector<InventoryDevice>& devices, const Ipv4& ip) {
        const auto it = std::find_if(devices.begin(), devices.end(),
                                     [&](const InventoryDevice& d) { return d.address == ip; });
        EXPECT_NE(it, devices.end()) << FormatIpv4(ip);
        return *it;
    }

    // A site file of every device found, and its entry for one of them.
    static SiteFile SiteOf(const std::vector<InventoryDevice>& devices) {
        SiteFile site;
        for (const auto& d : devices) {
            site.devices.push_back(*SiteDeviceOf(d));
        }
        return site;
    }
    static SettingValues& EntryOf(SiteFile& site, const MacAddress& mac) {
        return std::find_if(site.devices.begin(), site.devices.end(),
                            [&](const SiteDevice& e) { return e.mac == mac; })
            ->settings;
    }

    // Requests that change `device` (a transmitter or not), as codes.
    std::vector<int> Writes(const Ipv4& device, bool tx) {
        const std::set<int> writes = tx ? std::set<int>{1, 3, 5, 7, 9, 29, 35, 240, 257, 261, 263}
                                        : std::set<int>{1, 3, 5, 7, 9, 29, 35, 240, 257, 265};
        std::vector<int> codes;
        for (const auto& e : bed.simulator().Log()) {
            if (e.proto == "tcp" && e.device == device && writes.count(e.code) != 0) {
                codes.push_back(e.code);
            }
        }
        return codes;
    }

    test::LoopbackBed bed;
    StopSignal stop;
};

TEST_F(FleetLink, InventoryReadsEveryDeviceInScanOrderKeyedByMac) {
    ASSERT_TRUE(bed.simulator().SetFault(bed.Rx(1), "no-reply"));
    std::vector<size_t> order;
    const auto devices = TakeInventory(
        bed.link(), Reach(), stop, [&](size_t i, const InventoryDevice&) { order.push_back(i); },
        bed.clock());
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3}));
    EXPECT_EQ(devices[0].kind, SetupKind::kTx);
    EXPECT_EQ(devices[3].kind, SetupKind::kRx);
    for (const Ipv4& ip : {bed.Tx(0), bed.Tx(1), bed.Rx(0)}) {
        const InventoryDevice& d = At(devices, ip);
        EXPECT_EQ(d.Mac(), bed.simulator().Device(ip)->mac);
        EXPECT_TRUE(d.online);
        EXPECT_TRUE(d.status.read);
        EXPECT_TRUE(d.problem.empty()) << d.problem;
        EXPECT_TRUE(d.lastSeen.has_value());
    }
    EXPECT_EQ(At(devices, bed.Rx(0)).FollowedTransmitter(), bed.Tx(0));
    const InventoryDevice& silent = At(devices, bed.Rx(1));
    EXPECT_FALSE(silent.Mac());
    EXPECT_FALSE(silent.online);
    EXPECT_EQ(silent.Name(), "KORA-RX-002");  // from its scan reply
    EXPECT_NE(silent.problem.find("does not answer"), std::string::npos) << silent.problem;
    EXPECT_TRUE(silent.retried);
    // Given up after its first command, in each of its two reads.
    size_t asked = 0;
    for (const auto& e : bed.simulator().Log()) {
        asked += e.proto == "tcp" && e.device == bed.Rx(1) ? 1 : 0;
    }
    EXPECT_EQ(asked, 2u);
}

// A device whose first read is lost is read once more after every other device, and its row
// is whole: the others are not held up by it, and it says that it was read twice.
TEST_F(FleetLink, InventoryReadsAFailedDeviceAgainAfterTheOthers) {
    const Ipv4 lost = bed.Tx(1);
    ASSERT_TRUE(bed.simulator().SetFault(lost, "no-reply"));
    // The request that goes unanswered mends the device: only the first read fails.
    std::atomic<bool> done{false};
    std::thread mender([&] {
        for (int i = 0; i < 2000 && !done; ++i) {
            const auto log = bed.simulator().Log();
            if (std::any_of(log.begin(), log.end(),
                            [&](const auto& e) { return e.proto == "tcp" && e.device == lost; })) {
                bed.simulator().ClearFaults(lost);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<size_t> order;
    const auto devices = TakeInventory(
        bed.link(), Reach(), stop, [&](size_t i, const InventoryDevice&) { order.push_back(i); },
        bed.clock());
    done = true;
    mender.join();
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(order, (std::vector<size_t>{0, 2, 3, 1}));
    const InventoryDevice& again = At(devices, lost);
    EXPECT_TRUE(again.retried);
    EXPECT_TRUE(again.problem.empty()) << again.problem;
    EXPECT_NE(again.firstProblem.find("does not answer"), std::string::npos) << again.firstProblem;
    EXPECT_EQ(again.Mac(), bed.simulator().Device(lost)->mac);
    EXPECT_TRUE(again.online);
    EXPECT_TRUE(again.status.read);
    for (const Ipv4& ip : {bed.Tx(0), bed.Rx(0), bed.Rx(1)}) {
        EXPECT_FALSE(At(devices, ip).retried) << FormatIpv4(ip);
    }
}

TEST_F(FleetLink, StatusRoundsTurnChangesIntoEvents) {
    auto devices = Take();
    const Ipv4 rx = bed.Rx(0);
    bed.simulator().WithDevice(rx, [](sim::DeviceState& d) { d.link = 0; });
    auto events = PollStatus(bed.link(), devices, 4, stop, bed.clock());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].what, EventKind::kLink);
    EXPECT_EQ(events[0].detail, "down");
    EXPECT_EQ(events[0].mac, bed.simulator().Device(rx)->mac);

    ASSERT_TRUE(bed.simulator().SetFault(rx, "no-reply"));
    std::vector<EventKind> kinds;
    for (int round = 0; round < 3; ++round) {
        for (const auto& e : PollStatus(bed.link(), devices, 4, stop, bed.clock())) {
            kinds.push_back(e.what);
        }
    }
    EXPECT_EQ(kinds, std::vector<EventKind>{EventKind::kOffline});
    EXPECT_FALSE(At(devices, rx).online);
    bed.simulator().ClearFaults(rx);
    events = PollStatus(bed.link(), devices, 4, stop, bed.clock());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].what, EventKind::kOnline);
}

// A device that stopped answering holds up only its own reads: another device's change is
// reported in the next period, long before the silent one's reply wait ends.
TEST_F(FleetLink, WatchedStatusIsNotHeldUpByASilentDevice) {
    auto devices = Take();
    ASSERT_TRUE(bed.simulator().SetFault(bed.Rx(1), "no-reply"));
    StatusWatch watch(bed.link(), devices, 4, bed.clock());
    EXPECT_TRUE(watch.Round(std::chrono::milliseconds(1000), stop).empty());
    bed.simulator().WithDevice(bed.Rx(0), [](sim::DeviceState& d) { d.videoLock = 0; });
    std::vector<Event> events;
    for (int round = 0; round < 3 && events.empty(); ++round) {
        events = watch.Round(std::chrono::milliseconds(1000), stop);
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].what, EventKind::kVideoLock);
    EXPECT_EQ(events[0].address, bed.Rx(0));
    // Three missed reads of 10 s each make it offline, and the others go on meanwhile.
    std::vector<EventKind> kinds;
    for (int round = 0; round < 60 && kinds.empty(); ++round) {
        for (const auto& e : watch.Round(std::chrono::milliseconds(1000), stop)) {
            kinds.push_back(e.what);
            EXPECT_EQ(e.address, bed.Rx(1));
        }
    }
    EXPECT_EQ(kinds, std::vector<EventKind>{EventKind::kOffline});
}

// Two devices that answer slowly keep the watch's one thread busy between them, round after
// round: the two after them still get their turns.
TEST_F(FleetLink, SlowDevicesFirstInLineDoNotStarveTheOthers) {
    auto devices = Take();
    ASSERT_EQ(devices.size(), 4u);
    for (size_t i : {0, 1}) {
        ASSERT_TRUE(bed.simulator().SetFault(devices[i].address, "late-reply=500"));
    }
    const auto before = std::chrono::system_clock::now();
    StatusWatch watch(bed.link(), devices, 1, bed.clock());
    // 8 s on the clock: each slow read takes 1.5 s, so every device comes round at least once
    // (reads taken in the devices' order alone would go 0, 1, 0, 1, ... for good).
    for (int round = 0; round < 80; ++round) {
        (void)watch.Round(std::chrono::milliseconds(100), stop);
    }
    for (const auto& device : devices) {
        EXPECT_TRUE(device.online && device.lastSeen && *device.lastSeen > before)
            << FormatIpv4(device.address);
    }
}

// One transmitter that answers among twenty receivers that do not (fast clock: a reply wait
// of 10 s takes half a second).
class FleetLinkSilentSite : public ::testing::Test {
protected:
    FleetLinkSilentSite() : bed(Options()) {}

    static test::LoopbackOptions Options() {
        test::LoopbackOptions options;
        options.txCount = 1;
        options.rxCount = 20;
        return options;
    }

    void SetUp() override { ASSERT_TRUE(bed.Ready()) << bed.Error(); }

    test::LoopbackBed bed;
    StopSignal stop;
};

// However many devices are silent, the one that answers keeps its turn every period, and each
// silent one is asked on its own schedule (a reply wait each) rather than one after another
// on the few threads that the answering devices need.
TEST_F(FleetLinkSilentSite, SilentDevicesHoldNeitherTheAnsweringOnesNorEachOther) {
    for (const Ipv4& rx : bed.simulator().Addresses(sim::DeviceKind::kRx)) {
        ASSERT_TRUE(bed.simulator().SetFault(rx, "no-reply"));
    }
    InventoryOptions options;
    options.scanMs = 0;
    options.reach.targets.push_back(*ParseScanTarget("127.0.0.0/27"));
    auto devices = TakeInventory(bed.link(), options, stop, {}, bed.clock());
    ASSERT_EQ(devices.size(), 21u);
    ASSERT_EQ(devices[0].kind, SetupKind::kTx);
    ASSERT_TRUE(devices[0].online) << devices[0].problem;

    StatusWatch watch(bed.link(), devices, 2, bed.clock());
    const int rounds = 20;  // 40 s on the clock: four reply waits
    int answered = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto seen = devices[0].lastSeen;
        (void)watch.Round(std::chrono::milliseconds(2000), stop);
        answered += devices[0].lastSeen != seen ? 1 : 0;
    }
    // Every period but a few that a slow machine may stretch.
    EXPECT_GE(answered, rounds * 3 / 4);
    for (size_t i = 1; i < devices.size(); ++i) {
        EXPECT_GE(devices[i].missedPolls, 3) << FormatIpv4(devices[i].address);
    }
}

TEST_F(FleetLink, BulkActionsReportEachDeviceWithItsReason) {
    ASSERT_TRUE(bed.simulator().SetFault(bed.Tx(1), "no-reply"));
    const std::vector<BulkTarget> targets = {{bed.Tx(0), SetupKind::kTx, std::nullopt},
                                             {bed.Tx(1), SetupKind::kTx, std::nullopt},
                                             {bed.Rx(0), SetupKind::kRx, std::nullopt}};
    BulkOptions options;
    options.action = BulkAction::kSet;
    options.wanted = [](SetupKind, const SettingValues&, std::string*) {
        return std::optional<SettingValues>(SettingValues{{"groupId", int64_t{1}}});
    };
    std::vector<size_t> order;
    const auto results = RunBulk(
        bed.link(), targets, options, stop,
        [&](size_t i, const BulkResult&) { order.push_back(i); }, bed.clock());
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
    EXPECT_TRUE(results[0].ok);
    EXPECT_EQ(results[0].detail, "nothing to write");  // its group is 1 already
    EXPECT_FALSE(results[1].ok);
    EXPECT_EQ(results[1].detail, "does not answer: no reply within 10 s");
    EXPECT_TRUE(results[2].ok);
    EXPECT_TRUE(Writes(bed.Tx(0), true).empty());

    options.action = BulkAction::kReboot;
    const auto reboots = RunBulk(bed.link(), targets, options, stop, {}, bed.clock());
    EXPECT_EQ(reboots[0].detail, "reboot confirmed");
    EXPECT_FALSE(reboots[1].ok);
    EXPECT_NE(reboots[1].detail.find("not confirmed"), std::string::npos);
    EXPECT_EQ(Writes(bed.Rx(0), false), std::vector<int>{240});
}

TEST_F(FleetLink, ARefusedPlanSendsNothingAndAMoveIsFoundAgainByMac) {
    const auto devices = Take();
    SiteFile site = SiteOf(devices);
    const Ipv4 was = bed.Tx(1);
    const MacAddress moved = *At(devices, was).Mac();
    SettingValues& entry = EntryOf(site, moved);
    entry["groupId"] = int64_t{5};
    entry["ipAddress"] = bed.Rx(0);  // taken
    bed.simulator().ClearLog();
    auto outcome = ApplyPlan(bed.link(), MakePlan(site, devices, {}), site, devices, {}, stop, {},
                             bed.clock());
    ASSERT_FALSE(outcome.refused.empty());
    EXPECT_TRUE(outcome.results.empty());
    for (const auto& e : bed.simulator().Log()) {
        EXPECT_NE(e.proto, "tcp") << e.code;
    }

    entry["ipAddress"] = *ParseIpv4("127.0.0.40");
    ApplyOptions options;
    options.reach = Reach().reach;
    std::vector<ApplyResult> done;
    outcome = ApplyPlan(
        bed.link(), MakePlan(site, devices, {}), site, devices, options, stop,
        [&](const ApplyResult& r) { done.push_back(r); }, bed.clock());
    EXPECT_TRUE(outcome.refused.empty());
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].ok) << done[0].detail;
    EXPECT_EQ(done[0].address, *ParseIpv4("127.0.0.40"));
    EXPECT_EQ(done[0].written, (std::vector<std::string>{"groupId", "ipSetup"}));
    // The group before the address: the network row goes last, then the reboot.
    EXPECT_EQ(Writes(was, true), (std::vector<int>{5, 3, 240}));
    const auto device = bed.simulator().Device(*ParseIpv4("127.0.0.40"));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->mac, moved);
    EXPECT_EQ(device->groupId, 5);
}

// A stop that comes while a write awaits its answer leaves the write's fate open: apply and a
// bulk set say the device may hold the value, not that nothing was written.
TEST_F(FleetLink, AWriteCutShortByTheStopIsReportedAsMaybeTaken) {
    const auto devices = Take();
    const Ipv4 rx = bed.Rx(0);
    const std::pair<const char*, std::function<std::pair<bool, std::string>(const StopSignal&)>>
        runs[] = {
            {"apply",
             [&](const StopSignal& stopper) {
                 SiteFile site = SiteOf(devices);
                 EntryOf(site, *At(devices, rx).Mac())["groupId"] = int64_t{9};
                 const auto outcome = ApplyPlan(bed.link(), MakePlan(site, devices, {}), site,
                                                devices, {}, stopper, {}, bed.clock());
                 EXPECT_EQ(outcome.results.size(), 1u);
                 EXPECT_TRUE(outcome.results.empty() || outcome.results[0].written.empty());
                 return outcome.results.empty()
                            ? std::pair(true, std::string())
                            : std::pair(outcome.results[0].ok, outcome.results[0].detail);
             }},
            {"set",
             [&](const StopSignal& stopper) {
                 BulkOptions options;
                 options.action = BulkAction::kSet;
                 options.wanted = [](SetupKind, const SettingValues&, std::string*) {
                     return std::optional<SettingValues>(SettingValues{{"groupId", int64_t{9}}});
                 };
                 const auto results = RunBulk(bed.link(), {{rx, SetupKind::kRx, std::nullopt}},
                                              options, stopper, {}, bed.clock());
                 return std::pair(results.at(0).ok, results.at(0).detail);
             }},
        };
    ASSERT_TRUE(bed.simulator().SetFault(rx, "late-reply=3000"));
    for (const auto& [name, run] : runs) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(bed.simulator().WithDevice(rx, [](sim::DeviceState& d) { d.groupId = 1; }));
        bed.simulator().ClearLog();
        StopSignal stopper;
        std::thread watcher([&] {
            const auto start = std::chrono::steady_clock::now();
            while (Writes(rx, false).empty() &&
                   std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            stopper.Stop();
        });
        const auto [ok, detail] = run(stopper);
        watcher.join();
        EXPECT_EQ(Writes(rx, false), std::vector<int>{5});
        EXPECT_FALSE(ok);
        EXPECT_NE(detail.find("groupId was being written when the stop came"), std::string::npos)
            << detail;
        EXPECT_EQ(bed.simulator().Device(rx)->groupId, 9);
    }
}

// A device that does not come back is reported with the address it was given, once.
TEST_F(FleetLink, ADeviceThatDoesNotComeBackIsReportedWithItsNewAddress) {
    const auto devices = Take();
    SiteFile site = SiteOf(devices);
    const Ipv4 was = bed.Rx(1);
    EntryOf(site, *At(devices, was).Mac())["ipAddress"] = *ParseIpv4("127.0.0.41");
    // It drops every scan query from now on: it comes back, but cannot be found.
    ASSERT_TRUE(bed.simulator().SetFault(was, "drop-queries=1000000"));
    ApplyOptions options;
    options.reach = Reach().reach;
    options.comeBackBound = std::chrono::milliseconds(20000);
    const auto outcome = ApplyPlan(bed.link(), MakePlan(site, devices, {}), site, devices, options,
                                   stop, {}, bed.clock());
    ASSERT_EQ(outcome.results.size(), 1u);
    EXPECT_FALSE(outcome.results[0].ok);
    EXPECT_EQ(outcome.results[0].address, *ParseIpv4("127.0.0.41"));
    EXPECT_NE(outcome.results[0].detail.find("not found again"), std::string::npos);
    EXPECT_NE(outcome.results[0].detail.find("127.0.0.41"), std::string::npos);
    // Written once, rebooted once: nothing is sent to it again.
    EXPECT_EQ(Writes(was, false), (std::vector<int>{3, 240}));
}

// Between the read that chose a device and the write, another unit took its address: every
// writing action reads the MAC address there first and writes nothing to that unit. The same
// actions on the unit meant write as usual.
TEST_F(FleetLink, NothingIsWrittenToAnotherUnitThanTheOneChosen) {
    struct Case {
        const char* name;
        // Runs the action on the receiver chosen by `found`; whether it went through, and why.
        std::function<std::pair<bool, std::string>(const InventoryDevice& found)> run;
        const char* prefix;  // before the refusal in the detail
    };
    const auto bulk = [this](BulkAction action) {
        return [this, action](const InventoryDevice& found) {
            BulkOptions options;
            options.action = action;
            options.wanted = [](SetupKind, const SettingValues&, std::string*) {
                return std::optional<SettingValues>(SettingValues{{"groupId", int64_t{7}}});
            };
            const auto results = RunBulk(bed.link(), {{found.address, found.kind, found.Mac()}},
                                         options, stop, {}, bed.clock());
            return std::pair(results.at(0).ok, results.at(0).detail);
        };
    };
    const Case cases[] = {
        {"apply",
         [this](const InventoryDevice& found) {
             const std::vector<InventoryDevice> devices = {found};
             SiteFile site = SiteOf(devices);
             site.devices[0].settings["groupId"] = int64_t{7};
             const auto outcome = ApplyPlan(bed.link(), MakePlan(site, devices, {}), site, devices,
                                            {}, stop, {}, bed.clock());
             return std::pair(outcome.results.at(0).ok, outcome.results.at(0).detail);
         },
         ""},
        {"set", bulk(BulkAction::kSet), ""},
        {"reboot", bulk(BulkAction::kReboot), ""},
        {"factory reset", bulk(BulkAction::kFactoryReset), ""},
        {"route",
         [this](const InventoryDevice& found) {
             const RouteResult result = RouteReceiver(bed.link(), found.address, bed.Tx(1), 2, stop,
                                                      bed.clock(), kRouteConfirmWait, found.Mac());
             return std::pair(result.confirmed, result.detail);
         },
         "group ID not written: "},
    };
    const MacAddress stranger = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
    const auto devices = Take();
    const InventoryDevice found = At(devices, bed.Rx(0));
    ASSERT_TRUE(found.Mac());
    for (const Case& c : cases) {
        for (const bool swapped : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (swapped ? ", swapped" : ", the same unit"));
            if (swapped) {
                ASSERT_TRUE(bed.simulator().WithDevice(
                    bed.Rx(0), [&](sim::DeviceState& d) { d.mac = stranger; }));
            }
            bed.simulator().ClearLog();
            const auto [ok, detail] = c.run(found);
            if (swapped) {
                EXPECT_FALSE(ok);
                EXPECT_EQ(detail, std::string(c.prefix) +
                                      "another unit answers at 127.0.0.4: MAC 02005E102030, "
                                      "expected " +
                                      FormatMac(*found.Mac()));
                EXPECT_TRUE(Writes(bed.Rx(0), false).empty());
            } else {
                EXPECT_TRUE(ok) << detail;
                EXPECT_FALSE(Writes(bed.Rx(0), false).empty());
            }
            // The next case starts from the unit as it was, back at once from any restart.
            ASSERT_TRUE(bed.simulator().WithDevice(bed.Rx(0), [&](sim::DeviceState& d) {
                d.mac = *found.Mac();
                d.groupId = 1;
                d.downUntil = {};
            }));
        }
    }
}

}  // namespace
}  // namespace kora::fleet
