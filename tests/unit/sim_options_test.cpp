// Fault names, kora-devsim's command line and the devices its options make.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/DeviceLogic.h"
#include "sim/DevsimCommandLine.h"
#include "sim/Fault.h"

namespace kora::sim {
namespace {

// Follows the simulator's settings from text to running devices. A fault text is parsed into a
// kind, up to two numbers, an address and a scope, and a device address in front of it ties it to
// one device. The command line collects such faults with the counts, ports and times into
// SimOptions, which must describe devices that can exist. The last tests start a simulator from
// such options and check how the first number shapes names, groups and MAC addresses.
struct GoodFault {
    const char* text;
    FaultKind kind;
    int value;
    int value2;
    Ipv4 address;
    FaultScope scope;
};

// Parts left out of a text take defaults: the scope becomes kCommands and a missing number becomes
// 0, except for split-writes, which falls back to 200.
TEST(SimFault, NamesParseIntoTheirValuesAndBack) {
    const std::vector<GoodFault> cases = {
        {"no-reply", FaultKind::kNoReply, 0, 0, {}, FaultScope::kCommands},
        {"late-reply=1500", FaultKind::kLateReply, 1500, 0, {}, FaultScope::kCommands},
        {"foreign-code-first", FaultKind::kForeignCodeFirst, 0, 0, {}, FaultScope::kCommands},
        {"foreign-code-first=99", FaultKind::kForeignCodeFirst, 99, 0, {}, FaultScope::kCommands},
        {"foreign-codes", FaultKind::kForeignCodes, 0, 0, {}, FaultScope::kCommands},
        {"bad-header-checksum@scan", FaultKind::kBadHeaderChecksum, 0, 0, {}, FaultScope::kScan},
        {"bad-payload-checksum@all", FaultKind::kBadPayloadChecksum, 0, 0, {}, FaultScope::kAll},
        {"split-connections", FaultKind::kSplitConnections, 0, 0, {}, FaultScope::kCommands},
        {"split-connections=50", FaultKind::kSplitConnections, 50, 0, {}, FaultScope::kCommands},
        {"split-connections=50:4", FaultKind::kSplitConnections, 50, 4, {}, FaultScope::kCommands},
        {"split-connections=0:256@all", FaultKind::kSplitConnections, 0, 256, {}, FaultScope::kAll},
        {"split-writes", FaultKind::kSplitWrites, 200, 0, {}, FaultScope::kCommands},
        {"split-writes=50", FaultKind::kSplitWrites, 50, 0, {}, FaultScope::kCommands},
        {"device-failure", FaultKind::kDeviceFailure, 0, 0, {}, FaultScope::kCommands},
        {"reject-piece=3:242", FaultKind::kRejectPiece, 3, 242, {}, FaultScope::kCommands},
        {"stay-upgrading", FaultKind::kStayUpgrading, 0, 0, {}, FaultScope::kCommands},
        {"drop-queries=4", FaultKind::kDropQueries, 4, 0, {}, FaultScope::kCommands},
        {"wrong-source", FaultKind::kWrongSource, 0, 0, {}, FaultScope::kCommands},
        {"wrong-source=10.0.0.9",
         FaultKind::kWrongSource,
         0,
         0,
         {10, 0, 0, 9},
         FaultScope::kCommands},
    };
    for (const GoodFault& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto fault = ParseFault(c.text, &error);
        ASSERT_TRUE(fault) << error;
        EXPECT_EQ(fault->kind, c.kind);
        EXPECT_EQ(fault->value, c.value);
        EXPECT_EQ(fault->value2, c.value2);
        EXPECT_EQ(fault->address, c.address);
        EXPECT_EQ(fault->scope, c.scope);
        // The fault is written out and parsed again, and the fields are compared instead of the
        // texts. FaultText may therefore spell out a default that the original text left out.
        const auto again = ParseFault(FaultText(*fault));
        ASSERT_TRUE(again) << FaultText(*fault);
        EXPECT_EQ(again->value, fault->value);
        EXPECT_EQ(again->value2, fault->value2);
        EXPECT_EQ(again->kind, fault->kind);
        EXPECT_EQ(again->scope, fault->scope);
    }
}

// Several texts sit just outside a limit: piece 0 shows that reject-piece counts from 1, its
// second number must stay below 256, and split-connections takes 2 to 256 pieces, so 1 and 257 are
// refused.
TEST(SimFault, BadTextsAreRefusedWithAReason) {
    const std::vector<const char*> texts = {
        "", "slow", "no-reply=1", "late-reply", "late-reply=", "late-reply=-5", "late-reply=x",
        "reject-piece=3", "reject-piece=0:242", "reject-piece=3:256", "drop-queries",
        "wrong-source=1.2.3", "no-reply@later", "foreign-code-first=70000",
        // split-connections takes MS or MS:PIECES, at least two pieces
        "split-connections=10:", "split-connections=:4", "split-connections=10:1",
        "split-connections=10:257", "split-connections=10:x", "split-connections=10:4:2"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(ParseFault(text, &error));
        // A refusal without a reason would leave the user of the command line with nothing to
        // correct, so the message is required for each text.
        EXPECT_FALSE(error.empty());
    }
}

// The argument of AppliesTo is true for a scan reply and false for the reply to a command. A fault
// without a scope shapes command replies only.
TEST(SimFault, ScopeDecidesWhichRepliesAFaultShapes) {
    EXPECT_TRUE(Fault::NoReply().AppliesTo(false));
    EXPECT_FALSE(Fault::NoReply().AppliesTo(true));
    EXPECT_TRUE(ParseFault("no-reply@scan")->AppliesTo(true));
    EXPECT_FALSE(ParseFault("no-reply@scan")->AppliesTo(false));
    EXPECT_TRUE(ParseFault("no-reply@all")->AppliesTo(true));
    EXPECT_TRUE(Fault::DropQueries(1).AppliesTo(true));  // always a scan fault
    EXPECT_FALSE(Fault::DropQueries(1).AppliesTo(false));
}

// Both halves are required: the bad texts lack the address, give three numbers instead of four,
// leave the fault empty or put a word where the address belongs.
TEST(SimFault, DeviceFaultNeedsAnAddressAndAName) {
    const auto good = ParseDeviceFault("127.0.0.9:late-reply=20");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->device, (Ipv4{127, 0, 0, 9}));
    EXPECT_EQ(good->fault.value, 20);
    for (const char* text : {"no-reply", "127.0.0:no-reply", "127.0.0.9:", "x:no-reply"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ParseDeviceFault(text));
    }
}

// Puts a program name in front, as main receives it, which is why the arguments are taken by
// value. The array has no null pointer at its end, so the parser has to go by the count.
CommandLineResult Parse(std::vector<const char*> args, DevsimCommandLine* out,
                        std::string* message) {
    args.insert(args.begin(), "kora-devsim");
    return ParseDevsimCommandLine(static_cast<int>(args.size()), args.data(), out, message);
}

TEST(DevsimCommandLine, FillsTheOptions) {
    DevsimCommandLine out;
    std::string message;
    ASSERT_EQ(Parse({"--tx",
                     "3",
                     "--rx",
                     "2",
                     "--first-address",
                     "10.0.0.10",
                     "--fault",
                     "10.0.0.10:no-reply",
                     "--fault",
                     "10.0.0.14:drop-queries=2@scan",
                     "--log",
                     "requests.jsonl",
                     "--tcp-port",
                     "0",
                     "--udp-port",
                     "19002",
                     "--bind",
                     "127.0.0.1",
                     "--reboot-downtime",
                     "100",
                     "--reset-downtime",
                     "200",
                     "--upgrading-time",
                     "300",
                     "--speed-up",
                     "4",
                     "--first-number",
                     "101"},
                    &out, &message),
              CommandLineResult::kRun)
        << message;
    const SimOptions& o = out.options;
    EXPECT_EQ(o.txCount, 3);
    EXPECT_EQ(o.rxCount, 2);
    EXPECT_EQ(o.firstAddress, (Ipv4{10, 0, 0, 10}));
    // Repeating --fault adds to the list instead of replacing the earlier one. The size is
    // asserted first because the next lines index into it.
    ASSERT_EQ(o.faults.size(), 2u);
    EXPECT_EQ(o.faults[1].device, (Ipv4{10, 0, 0, 14}));
    EXPECT_EQ(o.faults[1].fault.kind, FaultKind::kDropQueries);
    EXPECT_EQ(o.logPath, "requests.jsonl");
    EXPECT_EQ(o.tcpPort, 0);
    EXPECT_EQ(o.udpPort, 19002);
    EXPECT_EQ(o.bindAddress, (Ipv4{127, 0, 0, 1}));
    EXPECT_EQ(o.rebootDowntime.count(), 100);
    EXPECT_EQ(o.factoryResetDowntime.count(), 200);
    EXPECT_EQ(o.upgradingTime.count(), 300);
    EXPECT_FALSE(o.keepLog);  // a long run must not grow without bound
    EXPECT_DOUBLE_EQ(out.speedUp, 4.0);
    EXPECT_EQ(o.firstNumber, 101);
}

// Some cases are well-formed text that makes no sense as a whole: zero devices of both kinds, a
// fault for an address that no device has, or a number range that runs too far. Parsing each
// option alone would not catch these.
TEST(DevsimCommandLine, RefusesWhatItCannotRun) {
    const std::vector<std::vector<const char*>> cases = {
        {"--tx", "abc"},
        {"--tx", "-1"},
        {"--tx", "0", "--rx", "0"},
        {"--first-address", "300.1.1.1"},
        {"--bind", "localhost"},
        {"--fault", "127.0.0.2:bogus"},
        {"--fault", "127.0.0.99:no-reply"},  // no device there
        {"--tcp-port", "70000"},
        {"--speed-up", "0"},
        {"--first-number", "0"},
        {"--first-number", "65535", "--rx", "2"},  // past the MAC's two bytes
        {"--colour"},
        {"stray"},
    };
    for (const auto& args : cases) {
        // A case may consist of a single word, such as "--colour", so the second argument is
        // looked up only if there is one.
        SCOPED_TRACE(args[0] + std::string(" ") + (args.size() > 1 ? args[1] : ""));
        DevsimCommandLine out;
        std::string message;
        EXPECT_EQ(Parse(args, &out, &message), CommandLineResult::kBad);
        EXPECT_FALSE(message.empty());
    }
    DevsimCommandLine out;
    std::string message;
    EXPECT_EQ(Parse({"--help"}, &out, &message), CommandLineResult::kHelp);
    // The help text is handed back through the same message parameter that carries errors, so the
    // caller has to use the result to tell the two apart.
    EXPECT_NE(message.find("--fault"), std::string::npos);
}

// Two simulators side by side (the demo's two subnets) start at different numbers: their
// devices must differ in name and MAC, and each receiver must still follow a transmitter of
// its own simulator, also after a factory reset.
TEST(DevsimNumbering, DevicesStartAtTheFirstNumber) {
    SimOptions options;
    options.txCount = 2;
    options.rxCount = 3;
    options.firstNumber = 101;
    // Loopback and port 0 let the system choose free ports, so the test does not collide with
    // another simulator on the same machine.
    options.bindAddress = {127, 0, 0, 1};
    options.tcpPort = 0;
    options.udpPort = 0;
    Simulator simulator(options);
    std::string error;
    ASSERT_TRUE(simulator.Start(&error)) << error;

    struct Expected {
        const char* name;
        int number;
        int group;
    };
    // Both kinds count from the same first number. Receivers are spread over the transmitters in
    // turn: with two of them, the third receiver wraps around to the first, so KORA-RX-103 gets
    // group 101 and not 103.
    const std::vector<Expected> expected = {
        {"KORA-TX-101", 101, 101}, {"KORA-TX-102", 102, 102}, {"KORA-RX-101", 101, 101},
        {"KORA-RX-102", 102, 102}, {"KORA-RX-103", 103, 101},
    };
    const std::vector<DeviceState> devices = simulator.Devices();
    // Transmitters come before receivers in the result. The size must match first, because the
    // loop uses one index for both vectors.
    ASSERT_EQ(devices.size(), expected.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(devices[i].NameText(), expected[i].name);
        EXPECT_EQ(devices[i].groupId, expected[i].group);
        // The number fills the last two bytes of the MAC, high byte first: 101 gives 0 and 101,
        // and 258 would give 1 and 2.
        EXPECT_EQ(devices[i].mac[4], expected[i].number >> 8);
        EXPECT_EQ(devices[i].mac[5], expected[i].number & 0xFF);

        // The reset runs on a copy, so the simulator's own device is not touched. Name and group
        // are changed first, to values no device has, so the reset has something to restore.
        DeviceState reset = devices[i];
        reset.SetName("renamed");
        reset.groupId = 9;
        // The transmitter count and the first number are passed along because the default group
        // depends on both: number 103 is two past 101, and two modulo two transmitters leads back
        // to group 101.
        internal::FactoryReset(reset, Clock::Millis(0), Clock::Millis(0), options.txCount,
                               options.firstNumber);
        EXPECT_EQ(reset.NameText(), expected[i].name);
        EXPECT_EQ(reset.groupId, expected[i].group);
    }
}

// The larger of the two counts decides, as both kinds are numbered from the same start. 65535 with
// one of each fits although there are two devices, 65534 with two transmitters ends exactly at
// 65535, and 65535 with two receivers would need 65536.
TEST(DevsimNumbering, NumbersMustFitTheMac) {
    struct Case {
        int first;
        int tx;
        int rx;
        bool good;
    };
    const std::vector<Case> cases = {
        {1, 1, 1, true},      {65535, 1, 1, true}, {65534, 2, 1, true},
        {65535, 1, 2, false}, {0, 1, 1, false},    {-3, 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.tx) + "/" +
                     std::to_string(c.rx));
        SimOptions options;
        options.firstNumber = c.first;
        options.txCount = c.tx;
        options.rxCount = c.rx;
        std::string error;
        EXPECT_EQ(ValidateOptions(options, &error), c.good) << error;
        // The error text is filled exactly when the options are refused, so a caller may show it
        // without a second check.
        EXPECT_EQ(error.empty(), c.good);
    }
}

}  // namespace
}  // namespace kora::sim
