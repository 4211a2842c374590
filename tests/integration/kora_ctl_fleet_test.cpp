// kora-ctl's site-wide subcommands against simulated devices on loopback: list, bulk commands
// over a selection, and site files (backup, plan, apply with its checks, restore), each
// judged by what the simulated devices received.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "config/SetupFormat.h"
#include "tests/integration/kora_ctl_process.h"

namespace kora {
namespace {

using Json = nlohmann::ordered_json;
using test::CtlRun;
using test::RunCtl;
using test::RunOnTerminal;
using test::Terminal;

// Two transmitters (127.0.0.2, .3) and two receivers (.4, .5).
class KoraCtlFleet : public ::testing::Test {
protected:
    KoraCtlFleet() : bed(2, 2) {}

    void SetUp() override {
        // Skipping first means that no folder is made when there is nothing to run.
        if (test::CtlPath().empty()) {
            GTEST_SKIP() << "kora-ctl is not built in this tree";
        }
        ASSERT_TRUE(bed.Ready()) << bed.Error();
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal. folder is set only once the directory exists.
        char pattern[] = "/tmp/kora-ctl-fleet-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp, when folder is still empty and there
        // is nothing to remove.
        if (!folder.empty()) {
            std::filesystem::remove_all(folder);
        }
    }

    // `args` aimed at the simulator, every device reachable through the scan's unicast.
    CtlRun Ctl(std::vector<std::string> args) {
        args.insert(args.end(), {"--target", "127.0.0.0/29"});
        return RunCtl(bed.Args(args, bed.Tx(0)), std::chrono::seconds(90));
    }

    std::string Site() const { return (folder / "site.json").string(); }

    // The TCP request codes each device received since the log was last cleared.
    std::map<std::string, std::vector<int>> Codes() {
        // A device that got no TCP request has no entry at all, so callers use find and treat a
        // missing key as an empty list.
        std::map<std::string, std::vector<int>> codes;
        for (const auto& e : bed.simulator().Log()) {
            if (e.proto == "tcp") {
                codes[FormatIpv4(e.device)].push_back(e.code);
            }
        }
        return codes;
    }

    // The codes a device received that change it (writes, reboot, factory reset).
    std::vector<int> Writes(const Ipv4& device) {
        const auto state = bed.simulator().Device(device);
        // The kind decides which codes count as writes, so an unknown address is a test failure
        // here; a bare empty list would pass for "nothing was written".
        if (!state) {
            ADD_FAILURE() << "no device at " << FormatIpv4(device);
            return {};
        }
        const bool tx = state->IsTx();
        // The kinds must be kept apart because a code can write on one and read on the other: 265
        // changes a receiver but belongs to the info read of a transmitter, while 261 and 263
        // change a transmitter and are read from a receiver.
        const std::set<int> writes = tx ? std::set<int>{1, 3, 5, 7, 9, 29, 35, 240, 257, 261, 263}
                                        : std::set<int>{1, 3, 5, 7, 9, 29, 35, 240, 257, 265};
        std::vector<int> found;
        // Kept in a variable because the iterator below points into it and Codes builds a new map
        // on each call.
        const auto codes = Codes();
        const auto it = codes.find(FormatIpv4(device));
        for (int code : it != codes.end() ? it->second : std::vector<int>{}) {
            if (writes.count(code) != 0) {
                found.push_back(code);
            }
        }
        return found;
    }

    // Rewrites the site file in place through a callback. The inner scope closes the input before
    // the same path is opened for writing, and the temporary output stream closes at the end of
    // its statement, so the next kora-ctl run finds the complete file. The ordered Json type keeps
    // the keys in the order they had.
    void EditSite(const std::function<void(Json&)>& edit) {
        Json site;
        {
            std::ifstream in(Site());
            site = Json::parse(in);
        }
        edit(site);
        std::ofstream(Site()) << site.dump(2);
    }

    // Finds a device's entry by MAC address, which stays the same when a test edits the IP
    // address. The reference points into `site`, so assigning through it changes what EditSite
    // saves; a missing entry throws and fails the test.
    static Json& EntryOf(Json& site, const std::string& mac) {
        for (auto& device : site["devices"]) {
            if (device["macAddress"] == mac) {
                return device;
            }
        }
        throw std::runtime_error("no entry " + mac);
    }

    // Reads the MAC address the simulator holds now, so a test that changes or moves a unit has to
    // save the old one first. No device gives an empty string.
    std::string MacOf(const Ipv4& device) {
        const auto state = bed.simulator().Device(device);
        return state ? FormatMac(state->mac) : std::string();
    }

    test::CtlBed bed;
    std::filesystem::path folder;
};

TEST_F(KoraCtlFleet, ListShowsEveryDeviceWithMacFirmwareAndTheSilentOnesReason) {
    // Plain "no-reply" still lets the scan find the device, so it is listed as a fourth entry with
    // an error and does not vanish.
    ASSERT_TRUE(bed.simulator().SetFault(bed.Rx(1), "no-reply"));
    // The silent one fails the run, with the count where a script's operator reads it.
    const CtlRun run = Ctl({"list", "--json"});
    ASSERT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("4 device(s): 3 read, 1 failed"), std::string::npos) << run.err;
    const Json devices = Json::parse(run.out);
    ASSERT_EQ(devices.size(), 4u) << run.out;
    // Indexed by address, so the checks do not depend on the order of the list.
    std::map<std::string, Json> byAddress;
    for (const auto& d : devices) {
        byAddress[d["address"]] = d;
    }
    for (const Ipv4& ip : {bed.Tx(0), bed.Tx(1), bed.Rx(0)}) {
        const Json& d = byAddress[FormatIpv4(ip)];
        EXPECT_EQ(d["macAddress"], MacOf(ip));
        EXPECT_EQ(d["online"], true);
        EXPECT_EQ(d["lanStatus"], 1);
        const auto state = *bed.simulator().Device(ip);
        if (state.IsTx()) {
            EXPECT_EQ(d["txFirmwareVersion"], state.txFirmwareVersion);
        } else {
            EXPECT_EQ(d["rxFirmwareVersion"], state.firmwareVersion);
            // The receiver of group 1 follows the transmitter of group 1, named.
            EXPECT_EQ(d["txIp"], FormatIpv4(bed.Tx(0)));
            EXPECT_EQ(d["txName"], "KORA-TX-001");
        }
    }
    const Json& silent = byAddress[FormatIpv4(bed.Rx(1))];
    EXPECT_TRUE(silent["macAddress"].is_null());
    EXPECT_EQ(silent["online"], false);
    EXPECT_NE(silent["error"].get<std::string>().find("no reply"), std::string::npos);

    const CtlRun csv = Ctl({"list", "--csv"});
    ASSERT_EQ(csv.status, 1) << csv.err;
    EXPECT_EQ(csv.out.rfind("Kind,Name,Address,MAC,", 0), 0u) << csv.out;
    // Five line ends: the header and one row for each of the four devices, the silent one
    // included.
    EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 5);

    const CtlRun table = Ctl({"list"});
    EXPECT_EQ(table.status, 1) << table.err;
    // In table form the count belongs to standard output; with --json it was looked for on
    // standard error, which leaves the output parseable.
    EXPECT_NE(table.out.find("\n4 device(s): 3 read, 1 failed\n"), std::string::npos) << table.out;

    // Once every device answers, the same list succeeds and says only how many there are.
    bed.simulator().ClearFaults(bed.Rx(1));
    const CtlRun whole = Ctl({"list"});
    EXPECT_EQ(whole.status, 0) << whole.err;
    // The line end straight after "device(s)" rules out the longer form with its read and failed
    // counts.
    EXPECT_NE(whole.out.find("\n4 device(s)\n"), std::string::npos) << whole.out;
}

void Unlock(sim::DeviceState& device) {
    device.videoLock = 0;
}

TEST_F(KoraCtlFleet, WatchPrintsOneEventPerChange) {
    const Ipv4 rx = bed.Rx(0);
    bool changed = false;
    const CtlRun run =
        RunCtl(bed.Args({"list", "--json", "--watch", "--target", "127.0.0.0/29"}, bed.Tx(0)),
               std::chrono::seconds(60), [&](const std::string& out) {
                   // The callback both drives and ends the run. It waits for the first complete
                   // line, the initial list, because a change made earlier could be part of that
                   // list and would then be no event. The flag makes the change happen once,
                   // however often the callback is called.
                   if (!changed && out.find('\n') != std::string::npos) {
                       changed = true;
                       bed.simulator().WithDevice(rx, Unlock);
                   }
                   return out.find("video lock") != std::string::npos;
               });
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto nl = run.out.find('\n');
    // The second line is the event. With line ends at 10 and 50, for example, the text starts at
    // 11 and is 50 - 10 - 1 = 39 characters long.
    const Json event = Json::parse(run.out.substr(nl + 1, run.out.find('\n', nl + 1) - nl - 1));
    EXPECT_EQ(event["event"], "video lock");
    EXPECT_EQ(event["detail"], "Unlock");
    EXPECT_EQ(event["address"], FormatIpv4(rx));
    EXPECT_EQ(event["macAddress"], MacOf(rx));
}

TEST_F(KoraCtlFleet, BulkSetOverASelectionWritesOnlyWhatDiffersPerDevice) {
    // One silent device and one already in group 9 give the run all three outcomes: written,
    // nothing to write, and failed.
    ASSERT_TRUE(bed.simulator().SetFault(bed.Tx(1), "no-reply"));
    bed.simulator().WithDevice(bed.Rx(0), [](sim::DeviceState& d) { d.groupId = 9; });
    const CtlRun run = Ctl({"set", "--name", "KORA-*", "groupId=9", "--yes", "--parallel", "2"});
    // One failed device makes the whole run exit with 1, although the others were still handled.
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find(FormatIpv4(bed.Tx(0)) + " (KORA-TX-001): ok: written: groupId"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("(KORA-RX-001): ok: nothing to write"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(FormatIpv4(bed.Tx(1)) + " (KORA-TX-002): failed: "), std::string::npos)
        << run.out;
    // The receiver with nothing to write counts as ok, which makes three.
    EXPECT_NE(run.out.find("4 device(s): 3 ok, 1 failed"), std::string::npos) << run.out;
    EXPECT_EQ(Writes(bed.Tx(0)), std::vector<int>{5});
    EXPECT_TRUE(Writes(bed.Rx(0)).empty());
    EXPECT_EQ(bed.simulator().Device(bed.Rx(1))->groupId, 9);

    // A key of the other kind fails the receivers only, before anything is sent to them.
    bed.simulator().ClearFaults();
    // The group write of the first run would otherwise appear next to the 261 expected below.
    bed.simulator().ClearLog();
    const CtlRun mixed = Ctl({"set", "--all", "outputPath=2", "--yes"});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_NE(mixed.out.find("outputPath is a transmitter setting"), std::string::npos);
    EXPECT_EQ(Writes(bed.Tx(0)), std::vector<int>{261});
    EXPECT_TRUE(Writes(bed.Rx(0)).empty());
}

TEST_F(KoraCtlFleet, DryRunAndRefusedConfirmationSendNothing) {
    const CtlRun dry = Ctl({"reboot", "--kind", "rx", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("(KORA-RX-002): would reboot"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("nothing was sent"), std::string::npos);
    EXPECT_TRUE(Writes(bed.Rx(0)).empty());
    EXPECT_TRUE(Writes(bed.Rx(1)).empty());
    // The refusal is only reached when standard input is no terminal. The dry-run checks stand
    // above this because they need no answer.
    if (isatty(STDIN_FILENO)) {
        GTEST_SKIP() << "standard input is a terminal: kora-ctl would ask on it";
    }
    const CtlRun asked = Ctl({"factory-reset", "--all"});
    // Status 2 marks a command refused as given; a device that fails gives 1.
    EXPECT_EQ(asked.status, 2);
    EXPECT_NE(asked.err.find("give --yes"), std::string::npos) << asked.err;
    for (const Ipv4& ip : {bed.Tx(0), bed.Tx(1), bed.Rx(0), bed.Rx(1)}) {
        EXPECT_TRUE(Writes(ip).empty());
    }
}

TEST_F(KoraCtlFleet, BackupPlanApplyPlanRoundTrip) {
    // This backup is the reference: the two changes after it are what plan has to find and apply
    // has to undo.
    ASSERT_EQ(Ctl({"backup", "-o", Site()}).status, 0);
    // Two settings changed by hand.
    ASSERT_EQ(Ctl({"set", FormatIpv4(bed.Tx(1)), "sdKBitrate=1500"}).status, 0);
    ASSERT_EQ(Ctl({"set", FormatIpv4(bed.Rx(0)), "osdMode=1"}).status, 0);
    const CtlRun plan = Ctl({"plan", Site()});
    // plan exits with 3 when something differs and with 0 when nothing does, as the second plan
    // below shows.
    EXPECT_EQ(plan.status, 3) << plan.err;
    // The whole text is compared. The device's present value stands left of the arrow and the
    // file's value right, so 1500 -> 2000 is what apply would write. The two devices without
    // differences are not mentioned.
    EXPECT_EQ(plan.out, FormatIpv4(bed.Tx(1)) + " (KORA-TX-002) " + MacOf(bed.Tx(1)) +
                            ":\n  sdKBitrate: 1500 -> 2000\n" + FormatIpv4(bed.Rx(0)) +
                            " (KORA-RX-001) " + MacOf(bed.Rx(0)) +
                            ":\n  osdMode: 1 (Info Display On Mode) -> 0 (Info Display Auto "
                            "Mode)\n");
    // Drops the writes of the two set commands, so that only those of apply are counted.
    bed.simulator().ClearLog();
    const CtlRun apply = Ctl({"apply", Site(), "--yes"});
    EXPECT_EQ(apply.status, 0) << apply.out << apply.err;
    EXPECT_EQ(Writes(bed.Tx(1)), std::vector<int>{257});
    EXPECT_EQ(Writes(bed.Rx(0)), std::vector<int>{265});
    EXPECT_TRUE(Writes(bed.Tx(0)).empty());
    EXPECT_TRUE(Writes(bed.Rx(1)).empty());
    // Only the two devices that differ are counted, not all four in the file.
    EXPECT_NE(apply.out.find("2 device(s): 2 ok, 0 failed"), std::string::npos) << apply.out;
    const CtlRun again = Ctl({"plan", Site()});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.out, "nothing differs\n");
}

// Refused plans: nothing at all is written to any device.
TEST_F(KoraCtlFleet, ApplyChecksRefuseWithNothingSent) {
    ASSERT_EQ(Ctl({"backup", "-o", Site()}).status, 0);
    // Both cases and the bad value below edit this one device, found by its MAC address.
    const std::string moved = MacOf(bed.Tx(1));
    const struct {
        const char* what;
        std::function<void(Json&)> edit;
        const char* says;
    } cases[] = {
        {"two devices on one address", [&](Json& e) { e["ipAddress"] = FormatIpv4(bed.Rx(0)); },
         "would both end on"},
        {"gateway outside the new subnet",
         [&](Json& e) {
             e["ipAddress"] = "127.0.0.20";
             e["gateway"] = "127.0.9.1";
             e["groupId"] = 77;  // a change that would go out first, were it allowed
         },
         "is outside the subnet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new backup undoes the edit of the case before, so each case is refused for its own
        // reason only.
        ASSERT_EQ(Ctl({"backup", "-o", Site()}).status, 0);
        EditSite([&](Json& site) { c.edit(EntryOf(site, moved)); });
        bed.simulator().ClearLog();
        const CtlRun run = Ctl({"apply", Site(), "--yes"});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("nothing was written"), std::string::npos) << run.err;
        // All four devices are checked, because one bad entry must stop the whole plan, including
        // the group change of the edited device that would be valid by itself.
        for (const Ipv4& ip : {bed.Tx(0), bed.Tx(1), bed.Rx(0), bed.Rx(1)}) {
            EXPECT_TRUE(Writes(ip).empty()) << FormatIpv4(ip);
        }
    }
    // A bad value: refused before the first datagram.
    EditSite([&](Json& site) { EntryOf(site, moved)["groupId"] = 70000; });
    bed.simulator().ClearLog();
    const CtlRun bad = Ctl({"apply", Site(), "--yes"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("groupId: '70000' is not"), std::string::npos) << bad.err;
    // The kAll view is used in place of Writes because here even a read or a scan would be too
    // much.
    EXPECT_TRUE(bed.simulator().Log(sim::LogView::kAll).empty());
}

// A new address that some device outside the selection already answers at: refused.
TEST_F(KoraCtlFleet, ApplyRefusesAnAddressThatAlreadyAnswers) {
    ASSERT_EQ(Ctl({"backup", FormatIpv4(bed.Tx(1)), "-o", Site()}).status, 0);
    // The backup named a single device, so its entry is the first.
    EditSite([&](Json& site) { site["devices"][0]["ipAddress"] = FormatIpv4(bed.Rx(1)); });
    bed.simulator().ClearLog();
    // Only the transmitter is selected, so the receiver there is known only by its answer.
    const CtlRun run = Ctl({"apply", Site(), FormatIpv4(bed.Tx(1)), "--yes"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("another device already answers at " + FormatIpv4(bed.Rx(1))),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(Writes(bed.Tx(1)).empty());
}

TEST_F(KoraCtlFleet, ApplyMovesADeviceAndFindsItAgainByMac) {
    ASSERT_EQ(Ctl({"backup", "-o", Site()}).status, 0);
    const std::string mac = MacOf(bed.Tx(1));
    EditSite([&](Json& site) { EntryOf(site, mac)["ipAddress"] = "127.0.0.30"; });
    // The new address lies outside the /29 that Ctl adds, so without this target the scan would
    // not look where the device comes back.
    const CtlRun run = Ctl({"apply", Site(), "--yes", "--target", "127.0.0.30"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("written: ipSetup; found again at 127.0.0.30 and read back"),
              std::string::npos)
        << run.out;
    // Looked up by the new address: the same MAC address there shows that this unit moved, and the
    // single reboot that it restarted once to do so.
    const auto device = bed.simulator().Device(*ParseIpv4("127.0.0.30"));
    ASSERT_TRUE(device);
    EXPECT_EQ(FormatMac(device->mac), mac);
    EXPECT_EQ(device->reboots, 1);
}

TEST_F(KoraCtlFleet, RestorePutsSavedSettingsOntoAnotherUnitButNotItsMac) {
    ASSERT_EQ(Ctl({"backup", FormatIpv4(bed.Rx(0)), "-o", Site()}).status, 0);
    const std::string saved = MacOf(bed.Rx(0));
    // Saved now, because the unit leaves this address during the restore and could not be looked
    // up here afterwards.
    const std::string unitMac = MacOf(bed.Rx(1));
    // The saved unit's own address is free: the original was replaced.
    EditSite([&](Json& site) {
        Json& e = site["devices"][0];
        // In the simulator the saved receiver still runs at its old address, so restoring that
        // address unchanged would put two units on it.
        e["ipAddress"] = "127.0.0.31";
        e["deviceName"] = "Hall monitor";
        e["osdMode"] = 2;
    });
    bed.simulator().ClearLog();
    const CtlRun run = Ctl({"restore", Site(), "--mac", saved, "--to", FormatIpv4(bed.Rx(1)),
                            "--target", "127.0.0.31"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto unit = bed.simulator().Device(*ParseIpv4("127.0.0.31"));
    ASSERT_TRUE(unit) << run.out;
    EXPECT_EQ(FormatMac(unit->mac), unitMac);
    EXPECT_EQ(unit->NameText(), "Hall monitor");
    EXPECT_EQ(unit->osdMode, 2);
    // The simulator files the unit's requests under its new address after the restart, so that is
    // where its writes are looked for.
    const auto writes = Writes(*ParseIpv4("127.0.0.31"));
    // Code 9 must be absent: the settings are copied but the unit keeps its own MAC address.
    EXPECT_EQ(std::count(writes.begin(), writes.end(), 9), 0);

    // A MAC address with no entry in the file is refused as a bad command, with status 2.
    const CtlRun unknown = Ctl({"restore", Site(), "--mac", "AABBCCDDEEFF", "--to", "127.0.0.9"});
    EXPECT_EQ(unknown.status, 2);
}

// The operator is asked; meanwhile other units take the receivers' addresses. After "y",
// each command reads the MAC address at every address first and writes nothing to a unit it
// did not choose.
TEST_F(KoraCtlFleet, NothingIsWrittenToUnitsSwappedInWhileItAsks) {
    ASSERT_EQ(Ctl({"backup", "-o", Site()}).status, 0);
    EditSite([&](Json& site) {
        for (const Ipv4& rx : {bed.Rx(0), bed.Rx(1)}) {
            // Gives apply something to write to both receivers; with a file equal to the devices
            // it would have no reason to ask.
            EntryOf(site, MacOf(rx))["groupId"] = 9;
        }
    });
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"apply", {"apply", Site()}},
        {"set by selection", {"set", "--name", "KORA-RX-*", "groupId=9"}},
        {"reboot by selection", {"reboot", "--name", "KORA-RX-*"}},
    };
    const std::vector<Ipv4> receivers = {bed.Rx(0), bed.Rx(1)};
    // Recorded before the swap, since MacOf would return the new units' addresses afterwards.
    const std::vector<std::string> chosen = {MacOf(bed.Rx(0)), MacOf(bed.Rx(1))};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bed.simulator().ClearLog();
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--target", "127.0.0.0/29"});
        bool answered = false;
        const CtlRun run = RunOnTerminal(
            bed.Args(args, bed.Tx(0)), std::chrono::seconds(90),
            [&](const std::string& shown, const Terminal& terminal) {
                // The callback is called again as output grows, so it does nothing until the
                // question is visible and nothing more once it has answered.
                if (answered || shown.find("[y/N]") == std::string::npos) {
                    return;
                }
                answered = true;
                // The swap has to be complete before "y" is typed; otherwise the command could
                // check the addresses while the chosen units are still there.
                for (size_t i = 0; i < receivers.size(); ++i) {
                    bed.simulator().WithDevice(receivers[i], [i](sim::DeviceState& d) {
                        // The last byte becomes A0 for the first receiver and A1 for the second,
                        // which the expected message below builds as "02005E0000A" followed by the
                        // index.
                        d.mac = {0x02, 0x00, 0x5E, 0x00, 0x00, static_cast<uint8_t>(0xA0 + i)};
                    });
                }
                terminal.Type("y\n");
            });
        // If the question never came, no unit was swapped and the checks below would prove nothing
        // about the swap.
        EXPECT_TRUE(answered) << run.out;
        EXPECT_EQ(run.status, 1) << run.out;
        for (size_t i = 0; i < receivers.size(); ++i) {
            EXPECT_NE(
                run.out.find("another unit answers at " + FormatIpv4(receivers[i]) +
                             ": MAC 02005E0000A" + std::to_string(i) + ", expected " + chosen[i]),
                std::string::npos)
                << run.out;
            EXPECT_TRUE(Writes(receivers[i]).empty()) << FormatIpv4(receivers[i]);
            // The original MAC addresses go back before the next case, because the site file and
            // the expected messages name the receivers by them.
            bed.simulator().WithDevice(receivers[i],
                                       [&](sim::DeviceState& d) { d.mac = *ParseMac(chosen[i]); });
        }
    }
}

// Ctrl-C while apply waits for a device that restarts on a new address: its line says what
// was written, that it restarted, and where it was seen last.
TEST_F(KoraCtlFleet, AnInterruptedApplySaysWhereEachDeviceWasLeft) {
    ASSERT_EQ(Ctl({"backup", "-o", Site()}).status, 0);
    EditSite([&](Json& site) { EntryOf(site, MacOf(bed.Tx(1)))["ipAddress"] = "127.0.0.30"; });
    const Ipv4 was = bed.Tx(1);  // the simulator names it by its new address once it restarts
    bed.simulator().ClearLog();
    bool interrupted = false;
    const CtlRun run = RunOnTerminal(
        bed.Args({"apply", Site(), "--yes", "--target", "127.0.0.0/29", "--target", "127.0.0.30"},
                 bed.Tx(0)),
        std::chrono::seconds(90), [&](const std::string&, const Terminal& terminal) {
            // This callback watches the device's log and not the output. Once the last code the
            // device took is 240, the restart has been requested and apply is waiting for it,
            // which is the moment to interrupt.
            const auto codes = Codes();
            const auto it = codes.find(FormatIpv4(was));
            const bool restarted =
                it != codes.end() && !it->second.empty() && it->second.back() == 240;
            if (!interrupted && restarted) {
                interrupted = true;
                terminal.Interrupt();
            }
        });
    // Fatal, because a run that ended without the interrupt would have no such line to check.
    ASSERT_TRUE(interrupted) << run.out;
    EXPECT_NE(run.status, 0);
    // The text stops before the address, since where the device was last seen depends on how far
    // the restart had got.
    EXPECT_NE(run.out.find(FormatIpv4(was) +
                           " (KORA-TX-002): failed: interrupted: written: ipSetup; restarted; "
                           "last seen at "),
              std::string::npos)
        << run.out;
    // The output comes through a terminal, where lines end in \r\n; a "failed: " directly before
    // that would be a failure without a reason.
    EXPECT_EQ(run.out.find("failed: \r\n"), std::string::npos) << run.out;
}

// Two devices with one MAC address: backup names both addresses and fails, and still writes
// a file that plan reads, with the two kept apart from the devices.
TEST_F(KoraCtlFleet, BackupReportsAMacConflictAndWritesAFileThatPlanReads) {
    const std::string shared = MacOf(bed.Rx(0));
    // The second receiver takes the first one's MAC address, so an entry in the file could no
    // longer tell which of the two it belongs to.
    bed.simulator().WithDevice(bed.Rx(1), [&](sim::DeviceState& d) { d.mac = *ParseMac(shared); });
    const CtlRun backup = Ctl({"backup", "-o", Site()});
    EXPECT_EQ(backup.status, 1) << backup.out << backup.err;
    EXPECT_NE(
        backup.err.find(FormatIpv4(bed.Rx(0)) + " (KORA-RX-001) and " + FormatIpv4(bed.Rx(1)) +
                        " (KORA-RX-002) have the same MAC address " + shared),
        std::string::npos)
        << backup.err;
    Json site;
    {
        std::ifstream in(Site());
        site = Json::parse(in);
    }
    // The two transmitters remain as devices, and both receivers move to the conflicts, not just
    // the second one found.
    EXPECT_EQ(site["devices"].size(), 2u);
    ASSERT_EQ(site["conflicts"].size(), 2u);
    EXPECT_EQ(site["conflicts"][1]["address"], FormatIpv4(bed.Rx(1)));

    const CtlRun plan = Ctl({"plan", Site()});
    // Status 3 and not an error: the file can be read, and the receiver kept out of its devices is
    // reported as not in the file.
    EXPECT_EQ(plan.status, 3) << plan.out << plan.err;
    EXPECT_NE(plan.out.find("not in the file: " + FormatIpv4(bed.Rx(1))), std::string::npos)
        << plan.out;
}

}  // namespace
}  // namespace kora
