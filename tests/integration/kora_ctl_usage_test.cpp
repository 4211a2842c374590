// kora-ctl's command line: the help texts, command lines it refuses with exit status 2, one
// line on standard error and nothing sent, and the flags every command that changes devices
// shares.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/integration/kora_ctl_process.h"

namespace kora {
namespace {

using test::CtlBed;
using test::RunCtl;

class KoraCtlUsage : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::CtlPath().empty()) {
            GTEST_SKIP() << "kora-ctl is not built in this tree";
        }
        ASSERT_TRUE(bed.Ready()) << bed.Error();
    }

    CtlBed bed;
};

TEST_F(KoraCtlUsage, HelpOfTheProgramAndOfEverySubcommand) {
    const test::CtlRun top = RunCtl({"--help"});
    EXPECT_EQ(top.status, 0);
    for (const char* sub : {"scan", "info", "status", "set", "reboot", "factory-reset"}) {
        EXPECT_NE(top.out.find(std::string("  ") + sub), std::string::npos) << sub;
        const test::CtlRun help = RunCtl({sub, "--help"});
        EXPECT_EQ(help.status, 0) << sub;
        EXPECT_NE(help.out.find("Usage: kora-ctl " + std::string(sub)), std::string::npos);
        EXPECT_TRUE(help.err.empty()) << help.err;
    }
    // The hidden test options stay out of the help.
    EXPECT_EQ(top.out.find("--device-tcp-port"), std::string::npos);

    const test::CtlRun set = RunCtl({"set", "--help"});
    const char* const keys[] = {
        "dhcpMode",     "ipAddress",        "netmask",         "gateway",
        "uartBaudrate", "groupId",          "macAddress",      "deviceName",
        "fHdKBitrate",  "hdKBitrate",       "sdKBitrate",      "outputPath",
        "screenMode",   "fHdDownscaleMode", "hdDownscaleMode", "osdMode",
    };
    for (const char* key : keys) {
        EXPECT_NE(set.out.find(std::string("  ") + key + " "), std::string::npos) << key;
    }
    EXPECT_TRUE(bed.simulator().Log().empty());
}

// Every refused command line: exit 2, one line on standard error naming the problem, nothing
// on standard output, and not a single datagram or connection to any device.
TEST_F(KoraCtlUsage, RefusedCommandLinesSendNothing) {
    const std::string tx = FormatIpv4(bed.Tx());
    const std::string rx = FormatIpv4(bed.Rx());
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{}, "subcommand"},
        {{"frobnicate"}, "frobnicate"},
        {{"info"}, "IP"},
        {{"info", "127.0.0"}, "not a dotted IPv4 address"},
        {{"info", "127.0.0.256"}, "not a dotted IPv4 address"},
        {{"status", "localhost"}, "not a dotted IPv4 address"},
        {{"reboot", "127.0.0.2x"}, "not a dotted IPv4 address"},
        {{"info", tx, "--kind", "encoder"}, "--kind"},
        {{"scan", "--seconds", "-1"}, "--seconds"},
        {{"scan", "--seconds", "five"}, "--seconds"},
        {{"scan", "--target", "10.0.0.0/8"}, "'10.0.0.0/8' is wider than a /16"},
        {{"scan", "--target", tx, "--target", "127.0.0.300"}, "not an IPv4 address or range"},
        {{"scan", "--target", "127.0.0.0/33"}, "prefix length"},
        {{"scan", "--target", "127.0.0.0/"}, "prefix length"},
        {{"scan", "--no-broadcast"}, "--no-broadcast needs at least one --target"},
        {{"info", tx, rx, tx}, tx + " is given twice"},
        {{"status", tx, "127.0.0"}, "not a dotted IPv4 address"},
        {{"info", tx, rx, "--parallel", "0"}, "--parallel"},
        {{"status", tx, rx, "--parallel", "65"}, "--parallel"},
        {{"set", tx}, "SETTINGS"},
        {{"set", tx, "colour=blue"}, "unknown key 'colour'"},
        {{"set", tx, "groupId"}, "not KEY=VALUE"},
        {{"set", tx, "groupId=65536"}, "groupId"},
        {{"set", tx, "groupId=-1"}, "groupId"},
        {{"set", tx, "groupId=12", "groupId=13"}, "twice"},
        {{"set", tx, "dhcpMode=2"}, "dhcpMode"},
        {{"set", tx, "uartBaudrate=1200"}, "uartBaudrate"},
        {{"set", tx, "fHdKBitrate=99999"}, "fHdKBitrate"},
        {{"set", tx, "outputPath=4"}, "outputPath"},
        {{"set", tx, "fHdDownscaleMode=3"}, "fHdDownscaleMode"},
        {{"set", tx, "hdDownscaleMode=0"}, "hdDownscaleMode"},
        {{"set", tx, "macAddress=00112233445"}, "macAddress"},
        {{"set", tx, "ipAddress=10.0.0.300"}, "ipAddress"},
        {{"set", tx, "deviceName=\xC3"}, "deviceName"},
        {{"set", rx, "osdMode=3"}, "osdMode"},
        {{"set", rx, "screenMode=2"}, "screenMode"},
        // With the kind given, a key of the other kind is refused before anything goes out.
        {{"set", rx, "--kind", "rx", "outputPath=1"}, "transmitter setting"},
        {{"set", tx, "--kind", "tx", "osdMode=1"}, "receiver setting"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        const test::CtlRun run = RunCtl(bed.Args(c.args, bed.Tx()));
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_EQ(run.err.rfind("kora-ctl: ", 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    EXPECT_TRUE(bed.simulator().Log().empty());
}

// Without --kind the kind comes from the scan; a key of the other kind is then refused before
// any command reaches the device.
TEST_F(KoraCtlUsage, KeyOfTheOtherKindLearntByTheScanIsRefusedBeforeAnyCommand) {
    const test::CtlRun run =
        RunCtl(bed.Args({"set", FormatIpv4(bed.Rx()), "hdKBitrate=100"}, bed.Rx()));
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("hdKBitrate is a transmitter setting"), std::string::npos) << run.err;
    EXPECT_FALSE(bed.simulator().Log().empty());  // the scan's queries
    EXPECT_TRUE(bed.TcpCodes().empty());
}

// The commands that change devices, against a transmitter and a receiver whose group IDs
// differ from a site file saved before (so that apply and restore have something to write).
class KoraCtlChanges : public KoraCtlUsage {
protected:
    void SetUp() override {
        KoraCtlUsage::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        char pattern[] = "/tmp/kora-ctl-changes-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        site = (folder / "site.json").string();
        firmware = (folder / "rx.pkg").string();
        std::ofstream(firmware, std::ios::binary) << std::string(100, 'x');
        const test::CtlRun backup = Run({"backup", tx, rx, "-o", site});
        ASSERT_EQ(backup.status, 0) << backup.err;
        for (const Ipv4& ip : {bed.Tx(), bed.Rx()}) {
            bed.simulator().WithDevice(ip, [](sim::DeviceState& d) { d.groupId = 77; });
        }
        rxMac = FormatMac(bed.simulator().Device(bed.Rx())->mac);
        bed.simulator().ClearLog();
    }
    void TearDown() override {
        if (!folder.empty()) {
            std::filesystem::remove_all(folder);
        }
    }

    // `args` aimed at the simulator, both devices reachable by the scan's unicast, standard
    // input at its end.
    test::CtlRun Run(std::vector<std::string> args) {
        args.insert(args.end(), {"--target", "127.0.0.0/29"});
        return RunCtl(bed.Args(args, bed.Tx()), std::chrono::seconds(60), {}, false,
                      test::InputFromNothing);
    }

    // The requests that change a device or load firmware into it, with the device's address.
    std::vector<std::string> Changes() {
        const std::set<int> tx = {1, 3, 5, 7, 9, 29, 35, 37, 39, 240, 257, 261, 263};
        const std::set<int> rx = {1, 3, 5, 7, 9, 29, 35, 37, 39, 240, 257, 265};
        std::vector<std::string> found;
        for (const auto& e : bed.simulator().Log()) {
            const bool isTx = e.device == bed.Tx();
            if (e.proto == "tcp" && (isTx ? tx : rx).count(e.code) != 0) {
                found.push_back(FormatIpv4(e.device) + " " + std::to_string(e.code));
            }
        }
        return found;
    }

    std::filesystem::path folder;
    std::string site;
    std::string firmware;
    std::string rxMac;
    const std::string tx = FormatIpv4(bed.Tx());
    const std::string rx = FormatIpv4(bed.Rx());
};

// Each takes -y,--yes and --dry-run with one help text; with both it says what it would do,
// exits 0 and changes no device.
TEST_F(KoraCtlChanges, EachTakesYesAndDryRunAlike) {
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"set", {"set", tx, rx, "groupId=3"}},
        {"reboot", {"reboot", tx, rx}},
        {"factory-reset", {"factory-reset", "--all"}},
        {"apply", {"apply", site}},
        {"restore", {"restore", site, "--mac", rxMac, "--to", rx}},
        {"upgrade", {"upgrade", tx, rx, "--kind", "rx", "--file", firmware}},
    };
    // The help line of an option, as `command --help` prints it.
    const auto helpLine = [](const std::string& command, const std::string& option) {
        const test::CtlRun help = RunCtl({command, "--help"});
        const size_t at = help.out.find("  " + option + " ");
        return at == std::string::npos ? std::string()
                                       : help.out.substr(at, help.out.find('\n', at) - at);
    };
    const std::string yes = helpLine("set", "-y,--yes");
    const std::string dryRun = helpLine("set", "--dry-run");
    ASSERT_FALSE(yes.empty());
    ASSERT_FALSE(dryRun.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(helpLine(c.name, "-y,--yes"), yes);
        EXPECT_EQ(helpLine(c.name, "--dry-run"), dryRun);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--yes", "--dry-run"});
        const test::CtlRun run = Run(args);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("nothing was sent (--dry-run)"), std::string::npos) << run.out;
        EXPECT_EQ(Changes(), std::vector<std::string>{});
        bed.simulator().ClearLog();
    }
}

// Without a terminal and without --yes, each refuses a change of several devices, or of
// devices a selection chose, in the same words, and changes no device.
TEST_F(KoraCtlChanges, WithoutATerminalEachRefusesAlike) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* devices;
    } cases[] = {
        {"set", {"set", tx, rx, "groupId=3"}, "2 devices"},
        {"reboot", {"reboot", "--all"}, "2 devices"},
        {"factory-reset", {"factory-reset", "--kind", "rx"}, "1 device"},
        {"apply", {"apply", site}, "2 devices"},
        {"upgrade", {"upgrade", "--mac", rxMac, "--kind", "rx", "--file", firmware}, "1 device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::CtlRun run = Run(c.args);
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        EXPECT_EQ(run.err, "kora-ctl: " + std::string(c.name) + " would change " + c.devices +
                               " and there is no terminal to confirm it on: give --yes (or "
                               "--dry-run to see what it would do)\n");
        EXPECT_EQ(Changes(), std::vector<std::string>{});
        bed.simulator().ClearLog();
    }
}

}  // namespace
}  // namespace kora
