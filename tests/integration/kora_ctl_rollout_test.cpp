// kora-ctl upgrade as a rollout against simulated receivers on loopback: the report, the
// state file and --resume, the canary group, retries, Ctrl-C, the progress lines on a
// terminal, and the refusals that send nothing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/SetupFormat.h"
#include "tests/integration/kora_ctl_process.h"

namespace kora {
namespace {

using namespace std::chrono_literals;
using test::CtlBed;
using test::RunCtl;
using Json = nlohmann::json;

constexpr int kPiece = 8192;
constexpr const char* kNewVersion = "RX-FW 3.0.0";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class KoraCtlRollout : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::CtlPath().empty()) {
            GTEST_SKIP() << "kora-ctl is not built in this tree";
        }
        ASSERT_TRUE(bed.Ready()) << bed.Error();
        char pattern[] = "/tmp/kora_ctl_rollout_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        file = dir + "/rx.pkg";
        // The simulated receivers take the version an image names once it is installed.
        std::string image = "KORA-VERSION=" + std::string(kNewVersion) + "\n";
        image.resize(3 * kPiece, 'x');
        std::ofstream(file, std::ios::binary) << image;
    }
    void TearDown() override {
        if (!dir.empty()) {
            std::filesystem::remove_all(dir);
        }
    }

    std::vector<std::string> Addresses(size_t count) const {
        std::vector<std::string> ips;
        for (size_t i = 0; i < count; ++i) {
            ips.push_back(FormatIpv4(bed.Rx(i)));
        }
        return ips;
    }
    // upgrade of every receiver given, with `extra` options (and --yes, as several devices are
    // changed only once confirmed).
    test::CtlRun Upgrade(size_t count, const std::vector<std::string>& extra,
                         const std::function<bool(const std::string&)>& interruptWhen = {},
                         bool terminal = false) {
        std::vector<std::string> args = {"upgrade"};
        for (const std::string& ip : Addresses(count)) {
            args.push_back(ip);
        }
        for (const char* word : {"--kind", "rx", "--file"}) {
            args.push_back(word);
        }
        args.push_back(file);
        args.push_back("--yes");
        args.insert(args.end(), extra.begin(), extra.end());
        return RunCtl(bed.Args(args, bed.Rx()), 120s, interruptWhen, terminal);
    }
    // upgrade of the receivers `targets` name (addresses or a selection) without --yes and
    // without a terminal, unless `extra` says otherwise.
    test::CtlRun Unconfirmed(const std::vector<std::string>& targets,
                             const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"upgrade", "--kind", "rx", "--file", file};
        args.insert(args.end(), targets.begin(), targets.end());
        args.insert(args.end(), extra.begin(), extra.end());
        return RunCtl(bed.Args(args, bed.Rx()), 120s, {}, false, test::InputFromNothing);
    }
    // The requests that change a receiver or load firmware into it: writes, factory reset,
    // reboot, pieces and upgrade state queries.
    std::vector<int> Changes() {
        const std::set<int> changing = {1, 3, 5, 7, 9, 29, 35, 37, 39, 240, 257, 265};
        std::vector<int> found;
        for (const sim::LogEntry& e : bed.simulator().Log()) {
            if (e.proto == "tcp" && changing.count(e.code) != 0) {
                found.push_back(e.code);
            }
        }
        return found;
    }
    std::string VersionOf(size_t rx) {
        const auto device = bed.simulator().Device(bed.Rx(rx));
        return device ? device->firmwareVersion : std::string();
    }
    // The rows of the device listing before an upgrade, by address: their words (wave,
    // address, kind, name, version...).
    static std::map<std::string, std::vector<std::string>> ListedRows(const std::string& out) {
        std::map<std::string, std::vector<std::string>> rows;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::vector<std::string> row;
            for (std::string word; words >> word;) {
                row.push_back(word);
            }
            if (row.size() >= 2 && ParseIpv4(row[1])) {
                rows[row[1]] = row;
            }
        }
        return rows;
    }
    // The wave column of every listed device, by address.
    static std::map<std::string, std::string> Waves(const std::string& out) {
        std::map<std::string, std::string> waves;
        for (const auto& [address, row] : ListedRows(out)) {
            waves[address] = row[0];
        }
        return waves;
    }

    // The devices that received any TCP request, and how many uploads each one started.
    std::set<Ipv4> Touched() {
        std::set<Ipv4> touched;
        for (const sim::LogEntry& e : bed.simulator().Log()) {
            if (e.proto == "tcp") {
                touched.insert(e.device);
            }
        }
        return touched;
    }
    int UploadsStarted(const Ipv4& device) {
        int count = 0;
        for (const sim::LogEntry& e : bed.simulator().Log()) {
            count += e.proto == "tcp" && e.device == device && e.code == 37 &&
                             e.payload.size() >= 9 && e.payload[5] == 0 && e.payload[6] == 0 &&
                             e.payload[7] == 0 && e.payload[8] == 0
                         ? 1
                         : 0;
        }
        return count;
    }
    Json ReadJson(const std::string& path) const {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return Json::parse(text.str(), nullptr, false);
    }
    // The result of every device of a report, by address.
    static std::map<std::string, std::string> Results(const Json& report) {
        std::map<std::string, std::string> results;
        for (const Json& device : report["devices"]) {
            results[device["address"].get<std::string>()] = device["result"].get<std::string>();
        }
        return results;
    }

    CtlBed bed{0, 12, 300ms};  // receivers whose upgrading state lasts 0.3 s
    std::string dir;
    std::string file;
};

// Twelve receivers, one of which rejects a piece: the others succeed, the report names the
// one that failed and why, and a resumed run uploads to that one only.
TEST_F(KoraCtlRollout, OneRejectedOfTwelveThenResumeUploadsOnlyToIt) {
    const Ipv4 failing = bed.Rx(7);
    const std::string failingText = FormatIpv4(failing);
    ASSERT_TRUE(bed.simulator().SetFault(failing, "reject-piece=2:242"));
    const std::string state = dir + "/state.json";
    const std::string report = dir + "/report.json";
    const std::vector<std::string> options = {"--parallel", "4",        "--state",
                                              state,        "--report", report};
    const test::CtlRun run = Upgrade(12, options);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, "summary: 11 of 12 done, 1 failed, 0 cancelled, 0 not started"))
        << run.out;
    EXPECT_TRUE(Contains(run.out, failingText + ": failed: Wrong Upload Position! (1 attempt"))
        << run.out;

    const Json first = ReadJson(report);
    ASSERT_FALSE(first.is_discarded());
    ASSERT_EQ(first["devices"].size(), 12u);
    for (const Json& device : first["devices"]) {
        const std::string address = device["address"];
        SCOPED_TRACE(address);
        EXPECT_EQ(device["oldVersion"], "RX-FW 2.4.1 (2024-05-14)");
        EXPECT_EQ(device["attempts"], 1);
        if (address == failingText) {
            EXPECT_EQ(device["result"], "failed");
            EXPECT_EQ(device["reason"], "Wrong Upload Position!");
            EXPECT_TRUE(device["newVersion"].is_null());
        } else {
            EXPECT_EQ(device["result"], "done");
            EXPECT_EQ(device["reason"], "Firmware Upgrade Is Success!");
            EXPECT_EQ(device["newVersion"], kNewVersion);
        }
    }

    bed.simulator().ClearFaults();
    bed.simulator().ClearLog();
    const test::CtlRun resumed =
        Upgrade(12, {"--parallel", "4", "--state", state, "--resume", "--report", report});
    EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    EXPECT_TRUE(Contains(resumed.out, "11 done in an earlier run, skipped")) << resumed.out;
    // The devices done earlier are only asked which unit they are (command 27).
    for (const sim::LogEntry& e : bed.simulator().Log()) {
        if (e.proto == "tcp" && e.device != failing) {
            EXPECT_EQ(e.code, 27) << FormatIpv4(e.device);
        }
    }
    EXPECT_EQ(Touched().size(), 12u);
    EXPECT_EQ(UploadsStarted(failing), 1);
    const Json second = ReadJson(report);
    EXPECT_EQ(second["counts"]["done"], 12);
    for (const Json& device : second["devices"]) {
        EXPECT_EQ(device.contains("earlier"), device["address"] != failingText);
    }
}

// An image that leaves the version as it was proves nothing: "unverified", exit 1; loading
// the same version again on purpose is done with --accept-same-version.
TEST_F(KoraCtlRollout, AnUnchangedVersionIsUnverifiedUnlessAccepted) {
    file = dir + "/same.pkg";
    std::ofstream(file, std::ios::binary) << std::string(2 * kPiece, 'x');
    const std::string report = dir + "/report.json";
    const test::CtlRun run = Upgrade(1, {"--report", report});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const std::string version = "'RX-FW 2.4.1 (2024-05-14)'";
    EXPECT_TRUE(Contains(run.out, FormatIpv4(bed.Rx()) +
                                      ": unverified: Firmware Upgrade Is Success!, but the "
                                      "version read back after the restart is the one before; "
                                      "version " +
                                      version + " -> " + version))
        << run.out;
    EXPECT_TRUE(Contains(run.out, "summary: 0 of 1 done, 1 unverified, 0 failed")) << run.out;
    EXPECT_EQ(Results(ReadJson(report)).at(FormatIpv4(bed.Rx())), "unverified");

    const test::CtlRun accepted = Upgrade(1, {"--report", report, "--accept-same-version"});
    EXPECT_EQ(accepted.status, 0) << accepted.out << accepted.err;
    EXPECT_EQ(Results(ReadJson(report)).at(FormatIpv4(bed.Rx())), "done");
}

// A unit swapped in after the first run is not skipped as done: --resume checks the MAC
// address the state file holds, and upgrades the new unit.
TEST_F(KoraCtlRollout, ResumeUpgradesAUnitSwappedInSince) {
    const std::string state = dir + "/state.json";
    ASSERT_EQ(Upgrade(2, {"--state", state}).status, 0);
    const std::string was = FormatMac(bed.simulator().Device(bed.Rx(0))->mac);
    ASSERT_TRUE(bed.simulator().WithDevice(bed.Rx(0), [](sim::DeviceState& d) {
        d.mac = {0x02, 0x00, 0x5E, 0x00, 0x00, 0x77};
        d.firmwareVersion = "RX-FW 2.4.1 (2024-05-14)";
    }));
    bed.simulator().ClearLog();
    const test::CtlRun resumed = Upgrade(2, {"--state", state, "--resume"});
    EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    EXPECT_TRUE(Contains(resumed.out, "1 done in an earlier run, skipped")) << resumed.out;
    EXPECT_TRUE(Contains(resumed.out, "another unit answers at " + FormatIpv4(bed.Rx(0)) +
                                          ": MAC 02005E000077, expected " + was))
        << resumed.out;
    EXPECT_EQ(UploadsStarted(bed.Rx(0)), 1);
    EXPECT_EQ(UploadsStarted(bed.Rx(1)), 0);
    EXPECT_EQ(bed.simulator().Device(bed.Rx(0))->firmwareVersion, kNewVersion);
}

// A failure in the canary group: nothing beyond the group hears a request.
TEST_F(KoraCtlRollout, CanaryFailureStartsNoOtherDevice) {
    ASSERT_TRUE(bed.simulator().SetFault(bed.Rx(1), "reject-piece=1:241"));
    const std::string report = dir + "/report.json";
    const test::CtlRun run = Upgrade(6, {"--parallel", "4", "--canary", "2", "--report", report});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.err, "the canary group failed: no other device was started"))
        << run.err;
    EXPECT_EQ(Touched(), (std::set<Ipv4>{bed.Rx(0), bed.Rx(1)}));
    const auto results = Results(ReadJson(report));
    EXPECT_EQ(results.at(FormatIpv4(bed.Rx(0))), "done");
    EXPECT_EQ(results.at(FormatIpv4(bed.Rx(1))), "failed");
    for (size_t i = 2; i < 6; ++i) {
        EXPECT_EQ(results.at(FormatIpv4(bed.Rx(i))), "not started");
    }
}

TEST_F(KoraCtlRollout, RetriesAreCountedAsAttempts) {
    ASSERT_TRUE(bed.simulator().SetFault(bed.Rx(0), "reject-piece=1:241"));
    const std::string report = dir + "/report.json";
    const test::CtlRun run = Upgrade(2, {"--retries", "2", "--report", report});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.out, ": failed: Invalid Firmware Size! (3 attempts")) << run.out;
    EXPECT_EQ(UploadsStarted(bed.Rx(0)), 3);
    EXPECT_EQ(UploadsStarted(bed.Rx(1)), 1);
    const Json devices = ReadJson(report)["devices"];
    EXPECT_EQ(devices[0]["attempts"], 3);
    EXPECT_EQ(devices[1]["attempts"], 1);
}

TEST_F(KoraCtlRollout, ADeviceOverItsDeadlineFailsAlone) {
    ASSERT_TRUE(bed.simulator().SetFault(bed.Rx(0), "stay-upgrading"));
    // 1 s here (kora-ctl runs 20 times faster), where the healthy receiver takes 0.3 s.
    const test::CtlRun run = Upgrade(2, {"--parallel", "2", "--deadline", "20"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.out, FormatIpv4(bed.Rx(0)) +
                                      ": failed: its deadline of 20 s passed while waiting for "
                                      "the final state"))
        << run.out;
    EXPECT_TRUE(Contains(run.out, "summary: 1 of 2 done, 1 failed")) << run.out;
}

// Ctrl-C while two receivers upgrade: both are cancelled, the rest never started, and the
// summary, the report and the exit status say so.
TEST_F(KoraCtlRollout, CtrlCLeavesEveryDeviceInAStatedState) {
    for (size_t i = 0; i < 6; ++i) {
        ASSERT_TRUE(bed.simulator().SetFault(bed.Rx(i), "stay-upgrading"));
    }
    const std::string report = dir + "/report.json";
    const test::CtlRun run =
        Upgrade(6, {"--parallel", "2", "--report", report}, [](const std::string& out) {
            // Both running receivers are waiting for their final state.
            size_t seen = 0;
            for (size_t at = out.find("device state 1"); at != std::string::npos;
                 at = out.find("device state 1", at + 1)) {
                ++seen;
            }
            return seen >= 2;
        });
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.err, "interrupted: no further device was started")) << run.err;
    EXPECT_TRUE(Contains(run.out, "summary: 0 of 6 done, 0 failed, 2 cancelled, 4 not started"))
        << run.out;
    EXPECT_EQ(Touched(), (std::set<Ipv4>{bed.Rx(0), bed.Rx(1)}));
    const auto results = Results(ReadJson(report));
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(results.at(FormatIpv4(bed.Rx(i))), i < 2 ? "cancelled" : "not started");
    }
}

TEST_F(KoraCtlRollout, OnATerminalEachRunningDeviceHasALineAndTheRolloutOne) {
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(bed.simulator().SetFault(bed.Rx(i), "late-reply=100"));
    }
    const test::CtlRun run = Upgrade(3, {"--parallel", "2"}, {}, /*terminal=*/true);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Redrawn in place: back up over the block, erase, draw it again.
    EXPECT_TRUE(Contains(run.out, "\x1b[3A\x1b[J")) << run.out;
    EXPECT_TRUE(Contains(run.out, "  " + FormatIpv4(bed.Rx(0)))) << run.out;
    EXPECT_TRUE(Contains(run.out, "/24576 bytes  ")) << run.out;
    EXPECT_TRUE(Contains(run.out,
                         "rollout: 0 of 3 done, 0 failed, 0 cancelled, 2 running, "
                         "1 waiting"))
        << run.out;
    EXPECT_TRUE(Contains(run.out, "summary: 3 of 3 done")) << run.out;
    // A log's step lines are not written to a terminal.
    EXPECT_FALSE(Contains(run.out, ": sending 24576 bytes")) << run.out;
}

TEST_F(KoraCtlRollout, RefusalsSendNothing) {
    const std::string state = dir + "/state.json";
    std::ofstream(dir + "/other.json") << R"({"format": "kora-rollout-state", "version": 1,)"
                                       << R"( "firmware": {"file": "a", "size": 3,)"
                                       << R"( "digest": "0", "kind": "rx", "firmwareType": 0},)"
                                       << R"( "devices": []})";
    std::ofstream(dir + "/broken.json") << "{";
    const std::string rx = FormatIpv4(bed.Rx(0));
    struct Case {
        std::vector<std::string> extra;
        std::string message;
    };
    const Case cases[] = {
        {{"--resume"}, "--resume requires --state"},
        {{"--state", dir + "/missing.json", "--resume"}, "cannot be opened"},
        {{"--state", dir + "/broken.json", "--resume"}, "it is not valid JSON"},
        {{"--state", dir + "/other.json", "--resume"}, "belongs to a rollout of other firmware"},
        {{"--parallel", "2", rx}, rx + " is given twice"},
        {{"--parallel", "0"}, "--parallel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const test::CtlRun run = Upgrade(1, c.extra);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    }
    // A state file that cannot be written stops the rollout before anything is sent.
    const test::CtlRun unwritable = Upgrade(1, {"--state", dir + "/no/such/dir/state.json"});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_TRUE(Contains(unwritable.err, "cannot be written")) << unwritable.err;
    EXPECT_TRUE(bed.simulator().Log().empty());
}

TEST_F(KoraCtlRollout, ASelectionTakesOnlyTheDevicesItMatches) {
    // Three of the twelve receivers by name, found by a scan that asks each address.
    std::vector<std::string> args = {"upgrade",
                                     "--kind",
                                     "rx",
                                     "--file",
                                     file,
                                     "--name",
                                     "KORA-RX-00[1-3]",
                                     "--target",
                                     "127.0.0.0/28",
                                     "--parallel",
                                     "4",
                                     "--report",
                                     dir + "/report.json",
                                     "--yes"};
    const auto run = RunCtl(bed.Args(args, bed.Rx()), 120s);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto results = Results(ReadJson(dir + "/report.json"));
    EXPECT_EQ(results.size(), 3u);
    for (size_t i = 0; i < 12; ++i) {
        const bool chosen = i < 3;
        EXPECT_EQ(UploadsStarted(bed.Rx(i)), chosen ? 1 : 0) << i;
        EXPECT_EQ(results.count(FormatIpv4(bed.Rx(i))), chosen ? 1u : 0u) << i;
    }
}

// Several devices, or a selection even of one, are not upgraded without a yes: without a
// terminal and without --yes it is refused (exit 2). The devices may be found and read; none
// hears a piece, a state query or a restart.
TEST_F(KoraCtlRollout, WithoutATerminalSeveralDevicesOrASelectionNeedYes) {
    const std::string rx0 = FormatIpv4(bed.Rx(0));
    const std::string rx1 = FormatIpv4(bed.Rx(1));
    const std::string mac = FormatMac(bed.simulator().Device(bed.Rx(3))->mac);
    const struct {
        const char* name;
        std::vector<std::string> targets;
        std::string says;
    } cases[] = {
        {"every receiver", {"--all", "--target", "127.0.0.0/28"}, "12 devices"},
        {"a selection of one", {"--mac", mac, "--target", "127.0.0.0/28"}, "1 device"},
        {"two addresses, one after another", {rx0, rx1}, "2 devices"},
        {"two addresses in a rollout", {rx0, rx1, "--parallel", "2", "--canary", "1"}, "2 devices"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bed.simulator().ClearLog();
        const test::CtlRun run = Unconfirmed(c.targets);
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        EXPECT_EQ(run.err, "kora-ctl: upgrade would change " + c.says +
                               " and there is no terminal to confirm it on: give --yes (or "
                               "--dry-run to see what it would do)\n");
        EXPECT_TRUE(Changes().empty());
    }
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(VersionOf(i), "RX-FW 2.4.1 (2024-05-14)") << i;
    }
    // One address is upgraded as it always was, without a question.
    const test::CtlRun one = Unconfirmed({rx0});
    EXPECT_EQ(one.status, 0) << one.out << one.err;
    EXPECT_EQ(VersionOf(0), kNewVersion);
}

// --dry-run lists every device in the order the rollout starts them, with its wave, name and
// version as read, and changes nothing: no piece, no restart, no state file or report.
// Resumed, the devices done in the earlier run are skipped and the waves form of the others.
TEST_F(KoraCtlRollout, DryRunListsTheWavesAndChangesNothing) {
    const std::string state = dir + "/state.json";
    const std::string report = dir + "/report.json";
    const std::vector<std::string> selection = {
        "--all", "--target", "127.0.0.0/28", "--parallel", "4", "--canary", "2", "--state", state};
    std::vector<std::string> options = selection;
    options.insert(options.end(), {"--report", report, "--dry-run"});
    const test::CtlRun dry = Unconfirmed(options);
    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    const auto rows = ListedRows(dry.out);
    ASSERT_EQ(rows.size(), 12u) << dry.out;
    const char* const expected[12] = {"1", "1", "2", "2", "2", "2", "3", "3", "3", "3", "4", "4"};
    for (size_t i = 0; i < 12; ++i) {
        const std::vector<std::string>& row = rows.at(FormatIpv4(bed.Rx(i)));
        SCOPED_TRACE(FormatIpv4(bed.Rx(i)));
        EXPECT_EQ(row[0], expected[i]);
        const std::vector<std::string> rest(row.begin() + 2, row.end());
        char name[16];
        std::snprintf(name, sizeof name, "KORA-RX-%03zu", i + 1);
        EXPECT_EQ(rest, (std::vector<std::string>{"rx", name, "RX-FW", "2.4.1", "(2024-05-14)"}));
    }
    EXPECT_TRUE(Contains(dry.out, "wave 1 is the canary group")) << dry.out;
    EXPECT_TRUE(Contains(dry.out, "12 device(s); nothing was sent (--dry-run)")) << dry.out;
    EXPECT_TRUE(Changes().empty());
    EXPECT_FALSE(std::filesystem::exists(state));
    EXPECT_FALSE(std::filesystem::exists(report));

    // Receivers 0 and 2 done in an earlier run.
    const test::CtlRun earlier =
        Unconfirmed({FormatIpv4(bed.Rx(0)), FormatIpv4(bed.Rx(2))}, {"--state", state, "--yes"});
    ASSERT_EQ(earlier.status, 0) << earlier.out << earlier.err;
    std::stringstream kept;
    kept << std::ifstream(state).rdbuf();
    bed.simulator().ClearLog();
    options = selection;
    options.insert(options.end(), {"--resume", "--dry-run"});
    const test::CtlRun resumed = Unconfirmed(options);
    EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    const std::map<std::string, std::string> waves = Waves(resumed.out);
    const char* const then[12] = {"skipped", "1", "skipped", "2", "2", "2",
                                  "2",       "3", "3",       "3", "3", "4"};
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(waves.at(FormatIpv4(bed.Rx(i))), then[i]) << i;
    }
    EXPECT_TRUE(Contains(resumed.out, "10 device(s); nothing was sent (--dry-run)")) << resumed.out;
    EXPECT_TRUE(Changes().empty());
    std::stringstream after;
    after << std::ifstream(state).rdbuf();
    EXPECT_EQ(after.str(), kept.str());
}

TEST_F(KoraCtlRollout, YesRunsTheRolloutOfASelectionWithoutATerminal) {
    const test::CtlRun run =
        Unconfirmed({"--all", "--target", "127.0.0.0/28"}, {"--parallel", "6", "--yes"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, "summary: 12 of 12 done")) << run.out;
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(VersionOf(i), kNewVersion) << i;
    }
}

// On a terminal the question lists the devices with their versions. "n" sends nothing,
// Ctrl-C ends the question at once with nothing sent, "y" runs the rollout.
TEST_F(KoraCtlRollout, OnATerminalTheQuestionListsTheDevicesAndWaitsForYes) {
    const struct {
        const char* name;
        const char* answer;  // empty: Ctrl-C
        int status;
        const char* says;
    } cases[] = {
        {"no", "n\n", 2, "not confirmed; nothing was sent"},
        {"Ctrl-C", "", 1, "interrupted; nothing was sent"},
        {"yes", "y\n", 0, "summary: 3 of 3 done"},
    };
    const std::vector<std::string> args = {
        "upgrade",         "--kind",   "rx",           "--file",     file, "--name",
        "KORA-RX-00[1-3]", "--target", "127.0.0.0/28", "--parallel", "2"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bed.simulator().ClearLog();
        bool asked = false;
        const test::CtlRun run =
            test::RunOnTerminal(bed.Args(args, bed.Rx()), 120s,
                                [&](const std::string& shown, const test::Terminal& terminal) {
                                    if (asked || !Contains(shown, "[y/N]")) {
                                        return;
                                    }
                                    asked = true;
                                    if (*c.answer == '\0') {
                                        terminal.Interrupt();
                                    } else {
                                        terminal.Type(c.answer);
                                    }
                                });
        ASSERT_TRUE(asked) << run.out;
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_TRUE(Contains(run.out, c.says)) << run.out;
        const std::string question = run.out.substr(0, run.out.find("Upgrade 3 devices? [y/N]"));
        ASSERT_NE(question.size(), run.out.size()) << run.out;
        const auto rows = ListedRows(question);
        ASSERT_EQ(rows.size(), 3u) << question;
        for (size_t i = 0; i < 3; ++i) {
            const auto& row = rows.at(FormatIpv4(bed.Rx(i)));
            ASSERT_GE(row.size(), 5u);
            EXPECT_EQ(row[3], "KORA-RX-00" + std::to_string(i + 1));
            EXPECT_TRUE(Contains(question, row[3] + "  RX-FW 2.4.1 (2024-05-14)")) << question;
        }
        const bool ran = c.status == 0;
        EXPECT_EQ(Changes().empty(), !ran);
        for (size_t i = 0; i < 12; ++i) {
            EXPECT_EQ(VersionOf(i) == kNewVersion, ran && i < 3) << i;
        }
    }
}

}  // namespace
}  // namespace kora

namespace kora {
namespace {

// --max-per-group: --dry-run shows each device's group and why it waits, a device whose group
// cannot be read is a group of its own, and the rollout never has two of one group at once.
TEST_F(KoraCtlRollout, AtMostTheGivenNumberOfAGroupAtOnce) {
    const uint16_t groups[6] = {7, 7, 7, 8, 8, 8};
    for (size_t i = 0; i < 6; ++i) {
        ASSERT_TRUE(bed.simulator().WithDevice(
            bed.Rx(i), [&](sim::DeviceState& d) { d.groupId = groups[i]; }));
    }
    const std::vector<std::string> limits = {"--parallel", "4", "--max-per-group", "1"};
    std::vector<std::string> options = limits;
    options.push_back("--dry-run");
    const test::CtlRun dry = Upgrade(6, options);
    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    const auto rows = ListedRows(dry.out);
    ASSERT_EQ(rows.size(), 6u) << dry.out;
    const char* const waves[6] = {"1", "2", "3", "1", "2", "3"};
    for (size_t i = 0; i < 6; ++i) {
        const std::vector<std::string>& row = rows.at(FormatIpv4(bed.Rx(i)));
        SCOPED_TRACE(i);
        EXPECT_EQ(row[0], waves[i]);
        ASSERT_GE(row.size(), 8u);
        EXPECT_EQ(row[7], std::to_string(groups[i]));
        const bool waits = i != 0 && i != 3;
        if (waits) {
            EXPECT_EQ(
                std::vector<std::string>(row.begin() + 8, row.end()),
                (std::vector<std::string>{"waits", "for", "its", "group", "(group",
                                          std::to_string(groups[i]) + ":", "1", "at", "once)"}));
        } else {
            EXPECT_EQ(row.size(), 8u);
        }
    }
    EXPECT_TRUE(Changes().empty());

    // A receiver that does not answer: its group is not known, so it is one of its own.
    ASSERT_TRUE(bed.simulator().SetFault(bed.Rx(6), "no-reply"));
    options = limits;
    options.push_back("--dry-run");
    std::vector<std::string> args = {
        "upgrade", FormatIpv4(bed.Rx(6)), "--kind", "rx", "--file", file, "--yes"};
    args.insert(args.end(), options.begin(), options.end());
    const test::CtlRun lost = RunCtl(bed.Args(args, bed.Rx()), 120s);
    EXPECT_TRUE(Contains(lost.out, "), a group of its own")) << lost.out;
    bed.simulator().ClearFaults();

    bed.simulator().ClearLog();
    const test::CtlRun run = Upgrade(6, limits);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, "at most 1 of a group at once")) << run.out;
    // Per device, its first piece to its last request (the version read after its restart).
    const std::vector<sim::LogEntry> log = bed.simulator().Log();
    std::vector<std::pair<size_t, size_t>> spans(6, {0, 0});
    for (size_t d = 0; d < 6; ++d) {
        bool started = false;
        for (size_t i = 0; i < log.size(); ++i) {
            if (log[i].proto == "tcp" && log[i].device == bed.Rx(d)) {
                if (!started && log[i].code == 37) {
                    started = true;
                    spans[d].first = i;
                }
                if (started) {
                    spans[d].second = i;
                }
            }
        }
        EXPECT_TRUE(started) << d;
        EXPECT_EQ(VersionOf(d), kNewVersion) << d;
    }
    for (size_t a = 0; a < 6; ++a) {
        for (size_t b = a + 1; b < 6; ++b) {
            if (groups[a] == groups[b]) {
                EXPECT_TRUE(spans[a].second < spans[b].first || spans[b].second < spans[a].first)
                    << a << " and " << b << " of one group overlap";
            }
        }
    }
}

}  // namespace
}  // namespace kora

namespace kora {
namespace {

// --canary-per-group: the failing canary of one group leaves the rest of that group alone and
// the other group is upgraded; a malformed --window is refused before anything is sent.
TEST_F(KoraCtlRollout, ACanaryPerGroupFailureStopsOnlyItsGroup) {
    for (size_t i = 0; i < 6; ++i) {
        ASSERT_TRUE(bed.simulator().WithDevice(
            bed.Rx(i), [&](sim::DeviceState& d) { d.groupId = static_cast<uint16_t>(7 + i / 3); }));
    }
    ASSERT_TRUE(bed.simulator().SetFault(bed.Rx(0), "reject-piece=1:242"));
    const test::CtlRun run = Upgrade(6, {"--parallel", "4", "--canary-per-group", "1"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(Contains(run.err, "the canary of group 7 failed")) << run.err;
    for (size_t i = 1; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(UploadsStarted(bed.Rx(i)), i < 3 ? 0 : 1);
        EXPECT_EQ(VersionOf(i), i < 3 ? "RX-FW 2.4.1 (2024-05-14)" : kNewVersion);
    }

    bed.simulator().ClearLog();
    for (const char* window : {"25:00-01:00", "10:00-10:00", "10-11"}) {
        const test::CtlRun bad = Upgrade(2, {"--window", window});
        EXPECT_EQ(bad.status, 2) << window << bad.err;
        EXPECT_TRUE(Contains(bad.err, "--window")) << bad.err;
    }
    EXPECT_TRUE(Touched().empty());
}

}  // namespace
}  // namespace kora

namespace kora {
namespace {

// A selection without --kind upgrades both kinds, each with its file: receivers first here,
// so every transmitter's first piece comes after the last request of every receiver; the
// dry run shows the transmitters waiting for them. A file per kind goes only without --kind.
TEST(KoraCtlRolloutBothKinds, ReceiversFirstThenTheirTransmitters) {
    if (test::CtlPath().empty()) {
        GTEST_SKIP() << "kora-ctl is not built in this tree";
    }
    CtlBed bed{2, 4, 300ms};
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    char pattern[] = "/tmp/kora_ctl_both_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const auto write = [&](const std::string& name, const std::string& version) {
        std::string image = "KORA-VERSION=" + version + "\n";
        image.resize(2 * kPiece, 'x');
        std::ofstream(dir + "/" + name, std::ios::binary) << image;
        return dir + "/" + name;
    };
    const std::string tx = write("tx.pkg", "TX-FW 3.0.0");
    const std::string rx = write("rx.pkg", "RX-FW 3.0.0");
    // Transmitter 0 with receivers 0 and 1, transmitter 1 with receivers 2 and 3.
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(bed.simulator().WithDevice(
            bed.Tx(i), [&](sim::DeviceState& d) { d.groupId = static_cast<uint16_t>(i + 1); }));
    }
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(bed.simulator().WithDevice(
            bed.Rx(i), [&](sim::DeviceState& d) { d.groupId = static_cast<uint16_t>(i / 2 + 1); }));
    }
    const auto upgrade = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {
            "upgrade",    "--all",     "--target", "127.0.0.0/28", "--file-tx",
            tx,           "--file-rx", rx,         "--order",      "receivers-first",
            "--parallel", "6",         "--yes"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunCtl(bed.Args(args, bed.Rx()), 120s);
    };

    const test::CtlRun dry = upgrade({"--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(Contains(dry.out, FormatIpv4(bed.Tx(i))) && Contains(dry.out, " tx "))
            << dry.out;
    }
    EXPECT_TRUE(Contains(dry.out, "waits for the receivers")) << dry.out;

    bed.simulator().ClearLog();
    const test::CtlRun run = upgrade({});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<sim::LogEntry> log = bed.simulator().Log();
    const auto span = [&](const Ipv4& device) {
        std::pair<size_t, size_t> s{log.size(), 0};
        for (size_t i = 0; i < log.size(); ++i) {
            if (log[i].proto == "tcp" && log[i].device == device &&
                (log[i].code == 37 || s.first < log.size())) {
                s.first = std::min(s.first, i);
                s.second = i;
            }
        }
        return s;
    };
    for (size_t t = 0; t < 2; ++t) {
        EXPECT_EQ(bed.simulator().Device(bed.Tx(t))->txFirmwareVersion, "TX-FW 3.0.0");
        for (size_t r = 0; r < 4; ++r) {
            EXPECT_EQ(bed.simulator().Device(bed.Rx(r))->firmwareVersion, "RX-FW 3.0.0");
            EXPECT_LT(span(bed.Rx(r)).second, span(bed.Tx(t)).first) << t << " " << r;
        }
    }

    const std::vector<std::vector<std::string>> refused = {
        {"upgrade", "--all", "--kind", "rx", "--file", rx, "--file-rx", rx},
        {"upgrade", FormatIpv4(bed.Rx(0)), "--file-tx", tx, "--file-rx", rx},
        {"upgrade", "--all", "--file-rx", rx},
        {"upgrade", "--all", "--file-tx", tx, "--file-rx", rx, "--state", dir + "/s.json"},
    };
    for (const auto& args : refused) {
        bed.simulator().ClearLog();
        const test::CtlRun no = RunCtl(bed.Args(args, bed.Rx()), 60s);
        EXPECT_EQ(no.status, 2) << args[2] << no.out << no.err;
        EXPECT_TRUE(bed.TcpCodes().empty());
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kora
