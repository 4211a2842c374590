// Saved plans against simulated devices on loopback: `plan -o` saves what apply would do,
// `apply PLAN` writes exactly its rows after reading the devices again, refuses a plan that
// has gone stale (whole, or device by device with --partial), and refuses a plan that is too
// old, of another version, malformed or made for other devices before anything is written.
// Plans a check refuses exit 4 and send nothing; apply refuses them with the same words.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/SetupFormat.h"
#include "fleet/Events.h"
#include "tests/integration/kora_ctl_process.h"

namespace kora {
namespace {

using Json = nlohmann::ordered_json;
using test::CtlRun;

// Two transmitters (127.0.0.2, .3) and two receivers (.4, .5); a site file of them with two
// settings changed by hand since, and the plan that puts them back.
class KoraCtlPlanFile : public ::testing::Test {
protected:
    KoraCtlPlanFile() : bed(2, 2) {}

    void SetUp() override {
        if (test::CtlPath().empty()) {
            GTEST_SKIP() << "kora-ctl is not built in this tree";
        }
        ASSERT_TRUE(bed.Ready()) << bed.Error();
        char pattern[] = "/tmp/kora-ctl-plan-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        ASSERT_EQ(Ctl({"backup", "-o", Site()}).status, 0);
        ASSERT_EQ(Ctl({"set", FormatIpv4(bed.Tx(1)), "sdKBitrate=1500"}).status, 0);
        ASSERT_EQ(Ctl({"set", FormatIpv4(bed.Rx(0)), "osdMode=1"}).status, 0);
    }
    void TearDown() override {
        if (!folder.empty()) {
            std::filesystem::remove_all(folder);
        }
    }

    CtlRun Ctl(std::vector<std::string> args) {
        args.insert(args.end(), {"--target", "127.0.0.0/29"});
        return test::RunCtl(bed.Args(args, bed.Tx(0)), std::chrono::seconds(90));
    }
    // A saved plan takes no scan targets of a selection: only the link's options.
    CtlRun ApplyPlan(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"apply", Plan(), "--yes"};
        args.insert(args.end(), extra.begin(), extra.end());
        return test::RunCtl(bed.Args(args, bed.Tx(0)), std::chrono::seconds(90));
    }

    std::string Site() const { return (folder / "site.json").string(); }
    std::string Plan() const { return (folder / "plan.json").string(); }

    // The codes a device received that change it (writes, reboot, factory reset).
    std::vector<int> Writes(const Ipv4& device) {
        const bool tx = bed.simulator().Device(device)->IsTx();
        const std::set<int> writes = tx ? std::set<int>{1, 3, 5, 7, 9, 29, 35, 240, 257, 261, 263}
                                        : std::set<int>{1, 3, 5, 7, 9, 29, 35, 240, 257, 265};
        std::vector<int> found;
        for (const auto& e : bed.simulator().Log()) {
            if (e.proto == "tcp" && e.device == device && writes.count(e.code) != 0) {
                found.push_back(e.code);
            }
        }
        return found;
    }
    bool NothingWritten() {
        for (const Ipv4& ip : {bed.Tx(0), bed.Tx(1), bed.Rx(0), bed.Rx(1)}) {
            if (!Writes(ip).empty()) {
                ADD_FAILURE() << "written to " << FormatIpv4(ip);
                return false;
            }
        }
        return true;
    }

    static Json Read(const std::string& path) {
        std::ifstream in(path);
        return Json::parse(in);
    }
    static void Edit(const std::string& path, const std::function<void(Json&)>& edit) {
        Json json = Read(path);
        edit(json);
        std::ofstream(path) << json.dump(2);
    }
    std::string MacOf(const Ipv4& device) { return FormatMac(bed.simulator().Device(device)->mac); }

    test::CtlBed bed;
    std::filesystem::path folder;
};

TEST_F(KoraCtlPlanFile, SavedPlanHoldsItsRowsAndApplyWritesExactlyThem) {
    const CtlRun plan = Ctl({"plan", Site(), "-o", Plan()});
    EXPECT_EQ(plan.status, 3) << plan.out << plan.err;
    const Json saved = Read(Plan());
    EXPECT_EQ(saved["format"], "kora-plan");
    EXPECT_EQ(saved["version"], 1);
    Json tx;
    for (const Json& device : saved["devices"]) {
        if (device["macAddress"] == MacOf(bed.Tx(1))) {
            tx = device;
        }
    }
    ASSERT_TRUE(tx.is_object()) << saved.dump(2);
    EXPECT_EQ(tx["address"], FormatIpv4(bed.Tx(1)));
    EXPECT_EQ(tx["kind"], "tx");
    EXPECT_EQ(tx["read"]["sdKBitrate"], 1500);
    EXPECT_EQ(tx["rows"], Json::parse(R"([{"key": "sdKBitrate", "read": 1500, "write": 2000}])"));
    EXPECT_EQ(tx["restart"], false);
    for (const Json& check : saved["checks"]) {
        EXPECT_EQ(check["passed"], true) << check.dump();
    }

    // Apply follows the plan, not the site file: the file changed since is not read.
    Edit(Site(), [&](Json& site) {
        for (Json& device : site["devices"]) {
            device["groupId"] = 44;
        }
    });
    const uint16_t group = bed.simulator().Device(bed.Tx(1))->groupId;
    bed.simulator().ClearLog();
    const CtlRun apply = ApplyPlan();
    EXPECT_EQ(apply.status, 0) << apply.out << apply.err;
    EXPECT_EQ(Writes(bed.Tx(1)), std::vector<int>{257});
    EXPECT_EQ(Writes(bed.Rx(0)), std::vector<int>{265});
    EXPECT_TRUE(Writes(bed.Tx(0)).empty());
    EXPECT_TRUE(Writes(bed.Rx(1)).empty());
    EXPECT_EQ(bed.simulator().Device(bed.Rx(0))->osdMode, 0);
    EXPECT_EQ(bed.simulator().Device(bed.Tx(1))->groupId, group);
    EXPECT_NE(apply.out.find("2 device(s): 2 ok, 0 failed"), std::string::npos) << apply.out;
}

// An address change in a saved plan: the three addresses in one row, a restart, the device
// found again by its MAC address where the plan says and read back as planned.
TEST_F(KoraCtlPlanFile, SavedPlanMovesADeviceAndFindsItAgainByMac) {
    const std::string mac = MacOf(bed.Tx(1));
    const Ipv4 was = bed.Tx(1);
    Edit(Site(), [&](Json& site) {
        for (Json& device : site["devices"]) {
            if (device["macAddress"] == mac) {
                device["ipAddress"] = "127.0.0.30";
            }
        }
    });
    const CtlRun plan = Ctl({"plan", Site(), "-o", Plan()});
    EXPECT_EQ(plan.status, 3) << plan.out << plan.err;
    EXPECT_NE(plan.out.find("  ipAddress: " + FormatIpv4(bed.Tx(1)) +
                            " -> 127.0.0.30\n  netmask: 255.255.255.0 (unchanged, sent with the "
                            "address)\n"),
              std::string::npos)
        << plan.out;
    EXPECT_NE(plan.out.find("then restart, and find it again by its MAC address at 127.0.0.30"),
              std::string::npos)
        << plan.out;
    bed.simulator().ClearLog();
    const CtlRun apply = ApplyPlan({"--target", "127.0.0.30"});
    EXPECT_EQ(apply.status, 0) << apply.out << apply.err;
    EXPECT_NE(apply.out.find("ok: written: sdKBitrate, ipSetup; found again at 127.0.0.30 and "
                             "read back"),
              std::string::npos)
        << apply.out;
    const auto moved = bed.simulator().Device(*ParseIpv4("127.0.0.30"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(FormatMac(moved->mac), mac);
    EXPECT_EQ(moved->reboots, 1);
    // The writes and the reboot went to the address it had; nothing but them.
    std::vector<int> changes;
    for (const auto& e : bed.simulator().Log()) {
        if (e.proto == "tcp" && e.device == was &&
            std::set<int>{1, 3, 5, 7, 9, 29, 35, 240, 257, 261, 263}.count(e.code) != 0) {
            changes.push_back(e.code);
        }
    }
    EXPECT_EQ(changes, (std::vector<int>{257, 3, 240}));
}

// One planned setting changed by hand after the plan was saved: refused naming the setting
// and both values, nothing written to any device; with --partial the other device goes ahead.
TEST_F(KoraCtlPlanFile, StalePlanIsRefusedWholeOrOnlyForThatDeviceWithPartial) {
    ASSERT_EQ(Ctl({"plan", Site(), "-o", Plan()}).status, 3);
    ASSERT_EQ(Ctl({"set", FormatIpv4(bed.Tx(1)), "sdKBitrate=1800"}).status, 0);
    bed.simulator().ClearLog();
    const CtlRun refused = ApplyPlan();
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    const std::string stale = "stale: sdKBitrate was 1500, now 1800";
    EXPECT_NE(refused.err.find(FormatIpv4(bed.Tx(1)) + " (KORA-TX-002): " + stale),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("nothing was written to any device"), std::string::npos)
        << refused.err;
    EXPECT_TRUE(NothingWritten());

    const CtlRun partial = ApplyPlan({"--partial"});
    EXPECT_EQ(partial.status, 1) << partial.out << partial.err;
    EXPECT_NE(partial.out.find(FormatIpv4(bed.Tx(1)) + " (KORA-TX-002): failed: " + stale),
              std::string::npos)
        << partial.out;
    EXPECT_TRUE(Writes(bed.Tx(1)).empty());
    EXPECT_EQ(Writes(bed.Rx(0)), std::vector<int>{265});
    EXPECT_EQ(bed.simulator().Device(bed.Tx(1))->bitrateKbps[2], 1800);
    EXPECT_NE(partial.out.find("2 device(s): 1 ok, 1 failed"), std::string::npos) << partial.out;
}

// A site file that puts two devices on one address: plan exits 4 naming both, apply of the
// file and of the plan saved from it refuse with the same words; nothing is written.
TEST_F(KoraCtlPlanFile, TwoDevicesOnOneAddressAreRefusedAlikeByPlanAndApply) {
    Edit(Site(), [&](Json& site) {
        for (Json& device : site["devices"]) {
            if (device["macAddress"] == MacOf(bed.Tx(1))) {
                device["ipAddress"] = FormatIpv4(bed.Rx(0));
            }
        }
    });
    bed.simulator().ClearLog();
    const CtlRun plan = Ctl({"plan", Site(), "-o", Plan()});
    EXPECT_EQ(plan.status, 4) << plan.out << plan.err;
    const size_t at = plan.out.find("refused: ");
    ASSERT_NE(at, std::string::npos) << plan.out;
    const std::string problem = plan.out.substr(at + 9, plan.out.find('\n', at) - at - 9);
    EXPECT_NE(problem.find(FormatIpv4(bed.Tx(1)) + " (KORA-TX-002)"), std::string::npos) << problem;
    EXPECT_NE(problem.find(FormatIpv4(bed.Rx(0)) + " (KORA-RX-001)"), std::string::npos) << problem;
    EXPECT_NE(problem.find("would both end on " + FormatIpv4(bed.Rx(0))), std::string::npos)
        << problem;
    EXPECT_TRUE(NothingWritten());

    const CtlRun apply = Ctl({"apply", Site(), "--yes"});
    EXPECT_EQ(apply.status, 1);
    EXPECT_NE(apply.err.find("refused: " + problem + "\n"), std::string::npos) << apply.err;
    const CtlRun saved = ApplyPlan();
    EXPECT_EQ(saved.status, 1);
    EXPECT_NE(saved.err.find("refused: " + problem + "\n"), std::string::npos) << saved.err;
    EXPECT_TRUE(NothingWritten());
}

// Plans refused before anything is written, each with its reason.
TEST_F(KoraCtlPlanFile, OldForeignAndBrokenPlansAreRefusedBeforeAnyWrite) {
    ASSERT_EQ(Ctl({"plan", Site(), "-o", Plan()}).status, 3);
    const std::string good = [&] {
        std::ifstream in(Plan());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    const auto madeAgo = [](std::chrono::minutes age) {
        return [age](Json& plan) {
            plan["made"] = fleet::FormatTime(std::chrono::system_clock::now() - age);
        };
    };
    const struct {
        const char* what;
        std::function<void(Json&)> edit;
        std::vector<std::string> options;
        int status;
        const char* says;
    } cases[] = {
        {"a day and an hour old",
         madeAgo(std::chrono::minutes(25 * 60)),
         {},
         1,
         "older than --max-age (24 h 0 min)"},
        {"older than --max-age",
         madeAgo(std::chrono::minutes(100)),
         {"--max-age", "90m"},
         1,
         "older than --max-age (90 min)"},
        {"another version",
         [](Json& plan) { plan["version"] = 2; },
         {},
         2,
         "unsupported plan file version"},
        {"a bad value",
         [](Json& plan) { plan["devices"][0]["rows"] = Json::array({1}); },
         {},
         2,
         "row 1: is not a JSON object"},
        {"another site's devices",
         [](Json& plan) {
             int n = 0;
             for (Json& device : plan["devices"]) {
                 device["macAddress"] = "AABBCCDDEE0" + std::to_string(n++);
             }
         },
         {},
         1,
         "another site's plan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(Plan()) << good;
        Edit(Plan(), c.edit);
        bed.simulator().ClearLog();
        const CtlRun run = ApplyPlan(c.options);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_TRUE(NothingWritten());
    }
    std::ofstream(Plan()) << good.substr(0, good.size() / 2);
    bed.simulator().ClearLog();
    const CtlRun cut = ApplyPlan();
    EXPECT_EQ(cut.status, 2);
    EXPECT_NE(cut.err.find("not valid JSON"), std::string::npos) << cut.err;
    EXPECT_TRUE(bed.simulator().Log(sim::LogView::kAll).empty());

    // The plan file is not the site file, and an output never replaces an input.
    EXPECT_EQ(Ctl({"plan", Site(), "-o", Site()}).status, 2);
    std::ofstream(Plan()) << good;
    const CtlRun planOfPlan = Ctl({"plan", Plan()});
    EXPECT_EQ(planOfPlan.status, 2);
    EXPECT_NE(planOfPlan.err.find("is a plan file"), std::string::npos) << planOfPlan.err;
}

}  // namespace
}  // namespace kora
