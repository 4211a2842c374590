// kora-ctl's command line: the help texts, and command lines it refuses with exit status 2,
// one line on standard error and nothing sent.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kora
