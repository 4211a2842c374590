// kora-ctl with several devices at once, against simulated devices on loopback: info and status
// of several addresses read in parallel, in the order given, a silent device reported without
// holding up or stopping the others; scans that query given addresses and ranges by unicast.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/SetupFormat.h"
#include "tests/integration/kora_ctl_process.h"

namespace kora {
namespace {

using Json = nlohmann::ordered_json;
using test::CtlBed;
using test::RunCtl;

// A silent device: no answer to its first read, and why.
constexpr const char* kNoAnswer = "does not answer (its first read failed): no reply within 10 s";

// Five transmitters (127.0.0.2 to .6) and two receivers (.7 and .8).
class KoraCtlSeveral : public ::testing::Test {
protected:
    KoraCtlSeveral() : bed(5, 2) {}

    void SetUp() override {
        if (test::CtlPath().empty()) {
            GTEST_SKIP() << "kora-ctl is not built in this tree";
        }
        ASSERT_TRUE(bed.Ready()) << bed.Error();
    }

    std::string Tx(size_t i) const { return FormatIpv4(bed.Tx(i)); }
    std::string Rx(size_t i) const { return FormatIpv4(bed.Rx(i)); }

    // The TCP request codes each device received, by address.
    std::map<std::string, std::vector<int>> TcpCodesByDevice() {
        std::map<std::string, std::vector<int>> codes;
        for (const auto& e : bed.simulator().Log()) {
            if (e.proto == "tcp") {
                codes[FormatIpv4(e.device)].push_back(e.code);
            }
        }
        return codes;
    }

    static Json Parse(const std::string& text) {
        return Json::parse(text, nullptr, /*allow_exceptions=*/false);
    }

    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            lines.push_back(text.substr(start, nl - start));
        }
        return lines;
    }

    CtlBed bed;
};

// The kinds come from one scan that asks each address directly (the scan's broadcast reaches
// only a device not in the list); the silent transmitter is an error object in its place, its
// give-up stops no other device's read, and the whole run fails.
TEST_F(KoraCtlSeveral, InfoJsonKeepsTheOrderGivenAndNamesTheSilentDevice) {
    ASSERT_TRUE(bed.simulator().SetFault(bed.Tx(1), "no-reply"));
    const std::vector<std::string> order = {Rx(0), Tx(1), Tx(0), Rx(1)};
    std::vector<std::string> args = {"info"};
    args.insert(args.end(), order.begin(), order.end());
    args.push_back("--json");
    const test::CtlRun run = RunCtl(bed.Args(args, bed.Tx(4)), std::chrono::seconds(60));
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);

    const Json all = Parse(run.out);
    ASSERT_TRUE(all.is_array()) << run.out;
    ASSERT_EQ(all.size(), order.size()) << run.out;
    for (size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(order[i]);
        EXPECT_EQ(all[i]["address"], order[i]);
        if (order[i] == Tx(1)) {
            EXPECT_EQ(all[i], Json({{"address", Tx(1)}, {"error", kNoAnswer}}));
            continue;
        }
        const sim::DeviceState d = *bed.simulator().Device(*ParseIpv4(order[i]));
        EXPECT_FALSE(all[i].contains("error")) << all[i];
        EXPECT_EQ(all[i]["deviceName"], d.NameText());
        EXPECT_EQ(all[i]["ipAddress"], order[i]);
        EXPECT_EQ(all[i]["groupId"], d.groupId);
        EXPECT_EQ(all[i].contains("osdMode"), d.kind == sim::DeviceKind::kRx);
    }
    EXPECT_NE(run.err.find("kora-ctl: " + Tx(1) + ": " + kNoAnswer), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;

    const auto codes = TcpCodesByDevice();
    EXPECT_EQ(codes.at(Tx(1)).size(), 1u);  // given up after its first command
    EXPECT_EQ(codes.at(Tx(0)).size(), 12u);
    EXPECT_EQ(codes.at(Rx(0)).size(), 10u);
    EXPECT_EQ(codes.at(Rx(1)).size(), 10u);

    // One scan of three cycles for all four addresses: each cycle one query to the scan's
    // destination and one to each address.
    size_t queries = 0;
    for (const auto& e : bed.simulator().Log(sim::LogView::kAll)) {
        queries += e.proto == "udp" ? 1 : 0;
    }
    EXPECT_EQ(queries, 3 * (1 + order.size()));
}

TEST_F(KoraCtlSeveral, InfoTextHasOneBlockPerDeviceInTheOrderGiven) {
    ASSERT_TRUE(bed.simulator().SetFault(bed.Tx(2), "no-reply"));
    const test::CtlRun run =
        RunCtl(bed.Args({"info", Tx(3), Tx(2), Tx(0), "--kind", "tx"}, bed.Tx(0)));
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> heads;
    for (const auto& line : Lines(run.out)) {
        if (!line.empty() && line[0] != ' ') {
            heads.push_back(line);
        }
    }
    const std::vector<std::string> expected = {Tx(3) + ":", Tx(2) + ": " + kNoAnswer, Tx(0) + ":"};
    EXPECT_EQ(heads, expected) << run.out;
    EXPECT_NE(run.out.find("  groupId "), std::string::npos) << run.out;
}

// Four silent transmitters read side by side cost about one silent wait, not four: their
// first requests all arrive before a lone silent device's run would even have ended.
TEST_F(KoraCtlSeveral, SilentDevicesAreWaitedForSideBySide) {
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(bed.simulator().SetFault(bed.Tx(i), "no-reply"));
    }
    const test::CtlRun lone = RunCtl(bed.Args({"info", Tx(0), "--kind", "tx"}, bed.Tx(0)));
    ASSERT_EQ(lone.status, 1) << lone.err;
    bed.simulator().ClearLog();

    const test::CtlRun run = RunCtl(
        bed.Args({"info", Tx(0), Tx(1), Tx(2), Tx(3), Tx(4), "--kind", "tx", "--json"}, bed.Tx(0)));
    EXPECT_EQ(run.status, 1);
    const Json all = Parse(run.out);
    ASSERT_TRUE(all.is_array() && all.size() == 5u) << run.out;
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(all[i]["error"], kNoAnswer) << all[i];
    }
    EXPECT_FALSE(all[4].contains("error")) << all[4];

    int64_t first = INT64_MAX;
    int64_t last = 0;
    for (const auto& e : bed.simulator().Log()) {
        if (e.proto == "tcp" && e.device != bed.Tx(4)) {
            first = std::min(first, e.timeMs);
            last = std::max(last, e.timeMs);
        }
    }
    EXPECT_LT(last - first, lone.took.count());
    EXPECT_LT(run.took, lone.took * 5 / 2);
}

// Ctrl-C while silent devices are waited for ends them all at once: "interrupted", not one
// "does not answer" per device. A long reply wait keeps them waiting until the signal.
TEST_F(KoraCtlSeveral, InterruptEndsEveryDevicesWait) {
    for (size_t i = 1; i < 4; ++i) {
        ASSERT_TRUE(bed.simulator().SetFault(bed.Tx(i), "no-reply"));
    }
    std::vector<std::string> args =
        bed.Args({"info", Tx(0), Tx(1), Tx(2), Tx(3), "--kind", "tx"}, bed.Tx(0));
    args.insert(args.end(), {"--receive-wait-ms", "10000"});
    const test::CtlRun run = RunCtl(args, std::chrono::seconds(60), [this](const std::string& out) {
        return out.find(Tx(0) + ":\n") != std::string::npos;
    });
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "kora-ctl: interrupted\n");
    EXPECT_NE(run.out.find("  groupId "), std::string::npos) << run.out;
}

TEST_F(KoraCtlSeveral, StatusPrintsOneLinePerDeviceAndFailsForTheSilentOne) {
    ASSERT_TRUE(bed.simulator().SetFault(bed.Tx(1), "no-reply"));
    const test::CtlRun json =
        RunCtl(bed.Args({"status", Rx(0), Tx(1), Tx(0), "--json"}, bed.Tx(4)));
    EXPECT_EQ(json.status, 1);
    const auto lines = Lines(json.out);
    ASSERT_EQ(lines.size(), 3u) << json.out;
    const Json receiver = Parse(lines[0]);
    std::vector<std::string> keys;
    for (const auto& item : receiver.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"address", "lanStatus", "videoLockMode",
                                              "videoHdcpMode", "txIp"}))
        << lines[0];
    EXPECT_EQ(receiver["address"], Rx(0));
    EXPECT_EQ(receiver["lanStatus"], 1);
    EXPECT_EQ(Parse(lines[1]), Json({{"address", Tx(1)},
                                     {"error", "status could not be read: no reply within 10 s"}}));
    EXPECT_EQ(Parse(lines[2])["address"], Tx(0));
    EXPECT_EQ(Parse(lines[2])["lanStatus"], 1);
    EXPECT_NE(json.err.find(Tx(1) + ": status could not be read: no reply within 10 s"),
              std::string::npos)
        << json.err;

    const test::CtlRun text = RunCtl(bed.Args({"status", Tx(0), Tx(2), "--kind", "tx"}, bed.Tx(0)));
    EXPECT_EQ(text.status, 0) << text.err;
    const auto textLines = Lines(text.out);
    ASSERT_EQ(textLines.size(), 2u) << text.out;
    EXPECT_EQ(textLines[0].rfind(Tx(0) + "  lanStatus=1 ", 0), 0u) << text.out;
    EXPECT_EQ(textLines[1].rfind(Tx(2) + "  lanStatus=1 ", 0), 0u) << text.out;
}

// --watch with several addresses: rounds of one line per device in the order given, until
// SIGINT, which ends it with exit status 0.
TEST_F(KoraCtlSeveral, WatchPrintsRoundsInTheOrderGiven) {
    const std::vector<std::string> order = {Tx(2), Rx(1), Tx(0)};
    const test::CtlRun run = RunCtl(
        bed.Args({"status", order[0], order[1], order[2], "--json", "--watch"}, bed.Tx(0)),
        std::chrono::seconds(30),
        [](const std::string& out) { return std::count(out.begin(), out.end(), '\n') >= 6; });
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto lines = Lines(run.out);
    ASSERT_GE(lines.size(), 6u) << run.out;
    for (size_t i = 0; i < lines.size(); ++i) {
        const Json line = Parse(lines[i]);
        EXPECT_EQ(line["address"], order[i % order.size()]) << lines[i];
        EXPECT_EQ(line["lanStatus"], 1) << lines[i];
    }
}

// --target queries addresses and ranges by unicast; --no-broadcast leaves the scan's
// broadcast (here aimed at the first transmitter) out.
TEST_F(KoraCtlSeveral, ScanWithTargetsFindsTheTargetedDevices) {
    // 127.0.0.6/31 holds both of its addresses: the fifth transmitter and the first receiver.
    const struct {
        std::vector<std::string> options;
        std::set<std::string> found;
    } cases[] = {
        {{"--no-broadcast", "--target", Tx(1), "--target", "127.0.0.6/31"}, {Tx(1), Tx(4), Rx(0)}},
        {{"--target", Tx(1), "--target", "127.0.0.6/31"}, {Tx(0), Tx(1), Tx(4), Rx(0)}},
        {{"--no-broadcast", "--target", "127.0.0.4/30"}, {Tx(3), Tx(4)}},  // not .4 or .7
        {{}, {Tx(0)}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"scan", "--seconds", "0", "--json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::string joined;
        for (const auto& a : c.options)
            joined += a + " ";
        SCOPED_TRACE(joined);
        bed.simulator().ClearLog();
        const test::CtlRun run = RunCtl(bed.Args(args, bed.Tx(0)));
        ASSERT_EQ(run.status, 0) << run.err;
        const Json list = Parse(run.out);
        ASSERT_TRUE(list.is_array()) << run.out;
        std::set<std::string> found;
        for (const auto& d : list)
            found.insert(d["deviceIp"].get<std::string>());
        EXPECT_EQ(found, c.found);
        // Nothing was asked of any other address.
        std::set<std::string> asked;
        for (const auto& e : bed.simulator().Log(sim::LogView::kAll))
            asked.insert(FormatIpv4(e.device));
        EXPECT_EQ(asked, c.found);
    }
}

}  // namespace
}  // namespace kora
