// The simulator over real loopback sockets, driven by a raw test host: what each device
// answers, how it changes state, and what each fault puts on the wire.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "common/Clock.h"
#include "common/Ipv4.h"
#include "sim/Simulator.h"
#include "tests/support/sim_host.h"

namespace kora::sim {
namespace {

using test::Bytes;
using test::RawFrame;
using test::SimHost;
using namespace std::chrono_literals;

// Factor between simulated and real time: the simulator's durations shrink by it, so a 200 ms
// downtime lasts 10 ms real and 600000 ms lasts 30 s real. Waits given to the host are real time
// and are not scaled.
constexpr double kSpeedUp = 20.0;
// Options() sets no first address, so these constants must match the simulator's default
// numbering: transmitters first, then receivers, without a gap.
constexpr Ipv4 kTx1{127, 0, 0, 2};
constexpr Ipv4 kTx2{127, 0, 0, 3};
constexpr Ipv4 kRx1{127, 0, 0, 4};
constexpr Ipv4 kRx2{127, 0, 0, 5};
constexpr Ipv4 kNobody{127, 0, 0, 1};  // not a device: a query sent there reaches all

// Spaces may stand only between byte pairs, so "00 01C2" gives 00, 01, C2. A lone last digit is
// dropped by the loop bound, and text that is not hex makes std::stoi throw, which fails the test.
Bytes Hex(std::string_view text) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        bytes.push_back(
            static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return bytes;
}

// Names and version strings travel as 32-byte fields. Shorter text is padded with zeros; longer
// text is cut at 32 bytes and then has no terminator.
Bytes Text32(const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    bytes.resize(32, 0);
    return bytes;
}

// The first argument is taken by value and extended, so the caller's bytes stay as they were and
// calls can be nested.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Most significant byte first: 20000 is 0x4E20 and becomes 00 00 4E 20.
Bytes Be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// One command 37 piece: type, total, offset, length, then the bytes.
Bytes Piece(uint8_t type, uint32_t total, uint32_t offset, uint32_t length, const Bytes& data) {
    // The header is 1 + 4 + 4 + 4 = 13 bytes. The length is a parameter of its own, not
    // data.size(), so that a test can announce a length that differs from what it sends.
    return Concat(Concat(Concat(Concat({type}, Be32(total)), Be32(offset)), Be32(length)), data);
}

// Neighbouring bytes differ (3, 10, 17, ...), so a lost or shifted byte shows up when images are
// compared. The pattern repeats every 256 bytes.
Bytes Image(size_t size) {
    Bytes image(size);
    for (size_t i = 0; i < size; ++i) {
        image[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return image;
}

// Each test gets a running simulator from SetUp and talks to it through host_. Ask is the bare
// exchange and may come back empty; AskPayload adds the checks on a normal reply; AskUntilAnswered
// bridges a reboot. A test that needs other options calls StartSim again, which replaces the
// simulator and its ports, so ports must be read from sim_ at each use.
class SimulatorTest : public ::testing::Test {
protected:
    SimulatorTest() : clock_(kSpeedUp) {}

    // Two transmitters and two receivers on kernel-picked ports.
    SimOptions Options() const {
        // Port 0 lets the kernel pick, so tests can run side by side; the real numbers are known
        // only after Start. The upgrade time of 30 s real is longer than a test should take, so an
        // upgrade stays in progress until FinishUpgrading ends it.
        SimOptions options;
        options.txCount = 2;
        options.rxCount = 2;
        options.tcpPort = 0;
        options.udpPort = 0;
        options.clock = &clock_;
        options.rebootDowntime = 200ms;
        options.factoryResetDowntime = 200ms;
        options.upgradingTime = 600000ms;
        return options;
    }

    // A fatal assertion in here leaves only this function, not the test that called it. When SetUp
    // fails this way, gtest skips the test body.
    void StartSim(SimOptions options) {
        sim_ = std::make_unique<Simulator>(std::move(options));
        std::string error;
        ASSERT_TRUE(sim_->Start(&error)) << error;
        ASSERT_TRUE(host_.ok());
    }
    void SetUp() override { StartSim(Options()); }

    // An empty result means that no reply came within the wait, which some tests expect. The
    // default payload is one zero byte, not an empty payload.
    std::optional<RawFrame> Ask(const Ipv4& device, int code, const Bytes& payload = {0},
                                std::chrono::milliseconds wait = 5s) {
        return host_.Request(device, sim_->TcpPort(), code, payload, wait);
    }
    // The reply's payload, after checking that it is a good frame with code + 1.
    Bytes AskPayload(const Ipv4& device, int code, const Bytes& payload = {0}) {
        // Failures here are not fatal: with no reply the result is empty, so a caller that indexes
        // into it must check the size first. The failure code 0xFFFE would break the code + 1
        // check, so tests of unknown commands use Ask instead.
        const auto reply = Ask(device, code, payload);
        if (!reply) {
            ADD_FAILURE() << "no reply to " << code;
            return {};
        }
        EXPECT_EQ(reply->code, code + 1);
        EXPECT_TRUE(reply->headerSumOk && reply->payloadSumOk);
        return reply->payload;
    }
    // Asks until the device answers (it may be rebooting), within a bound.
    std::optional<RawFrame> AskUntilAnswered(const Ipv4& device, int code) {
        // The bound is on the real clock, not on clock_, which would use up 10 s in half a second.
        // Each try waits 100 ms, so the last one can run slightly past the deadline.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto reply = Ask(device, code, {0}, 100ms)) {
                return reply;
            }
        }
        return std::nullopt;
    }

    // Members are destroyed in reverse order, so the simulator goes first. It holds a pointer to
    // clock_ through its options, so clock_ must stay declared before sim_.
    Clock clock_;
    SimHost host_;
    std::unique_ptr<Simulator> sim_;
};

// ---- reads and writes -------------------------------------------------------------------

struct ReadCase {
    const char* name;
    Ipv4 device;
    int code;
    Bytes request;
    // The whole payload has to match. Many replies lead with a status byte, as in "01 00 00" for a
    // refused bitrate class, but names, versions, the running address and a receiver's source have
    // none.
    Bytes reply;
};

// These are the values of a freshly started simulator, so nothing may be written before the loop.
// Codes from 259 up depend on the kind of device: 267 and 269 each appear once for a transmitter
// and once for a receiver. Numbers are big-endian: 00 01 C2 00 is 115200 baud and 1F 40 is 8000. A
// receiver's source is the transmitter that shares its group, so the second receiver, in group 2,
// reports 127.0.0.3.
TEST_F(SimulatorTest, ReadsAnswerWithTheDevicesValues) {
    const std::vector<ReadCase> cases = {
        {"link", kTx1, 13, {0}, Hex("00 01")},
        {"hdcp tx1", kTx1, 15, {0}, Hex("00 00")},
        {"hdcp tx2", kTx2, 15, {0}, Hex("00 01")},
        {"video lock", kRx1, 17, {0}, Hex("00 01")},
        {"group tx2", kTx2, 19, {0}, Hex("00 00 02")},
        {"group rx2", kRx2, 19, {0}, Hex("00 00 02")},
        {"dhcp", kTx1, 21, {0}, Hex("00 00")},
        {"baud", kRx1, 23, {0}, Hex("00 00 01 C2 00")},
        {"ip config", kTx1, 25, {0}, Hex("00 7F000002 FFFFFF00 7F000001")},
        {"mac tx1", kTx1, 27, {0}, Hex("00 02 4B 4F 54 00 01")},
        {"mac rx2", kRx2, 27, {0}, Hex("00 02 4B 4F 52 00 02")},
        {"name tx", kTx1, 31, {0}, Text32("KORA-TX-001")},
        {"name rx", kRx2, 31, {0}, Text32("KORA-RX-002")},
        {"running ip", kRx1, 41, {0}, Hex("7F000004 FFFFFF00 7F000001")},
        {"bitrate fhd", kTx1, 265, {0}, Hex("00 1F 40")},
        {"bitrate hd", kTx1, 265, {1}, Hex("00 0F A0")},
        {"bitrate sd", kTx1, 265, {2}, Hex("00 07 D0")},
        {"bitrate bad class", kTx1, 265, {3}, Hex("01 00 00")},
        {"output path", kTx1, 267, {0}, Hex("00 00")},
        {"downscale", kTx1, 269, {0}, Hex("00 00 01")},
        {"versions",
         kTx1,
         271,
         {0},
         Concat(Text32("TX-FW 2.4.1 (2024-05-14)"), Text32("ENC-FW 1.9.3"))},
        {"rx streams", kRx1, 259, {0}, Hex("00 01")},
        {"screen", kRx1, 261, {0}, Hex("00 01")},
        {"source tx rx1", kRx1, 263, {0}, Hex("7F000002")},
        {"source tx rx2", kRx2, 263, {0}, Hex("7F000003")},
        {"osd in p0", kRx1, 267, {0}, Hex("00 00")},
        {"rx version", kRx1, 269, {0}, Text32("RX-FW 2.4.1 (2024-05-14)")},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AskPayload(c.device, c.code, c.request), c.reply);
    }
}

TEST_F(SimulatorTest, ReplyComesFromTheDevicesAddressToTheEnvelopesPort) {
    // Sending and accepting are done separately here because the reply arrives on a new connection
    // that the device opens to the host. This gives access to the peer address and to the raw
    // bytes, which are compared as a whole frame.
    ASSERT_TRUE(host_.SendCommand(kRx2, sim_->TcpPort(), 13, {0}));
    const auto reply = host_.AcceptConnection(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->peer, kRx2);
    EXPECT_EQ(reply->bytes, test::MakeFrame(14, Hex("00 01")));
}

TEST_F(SimulatorTest, TransmitterStreamTableHasStatusCountAndEntries) {
    const Bytes p = AskPayload(kTx1, 259);
    // Six leading bytes and three entries of 128 make 390. The size must be asserted first because
    // the lines below index into the payload.
    ASSERT_EQ(p.size(), 6u + 3 * 128);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[5], 3);
    // The first entry starts at offset 6, and its text is read up to the first zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[6])), "FHD 1920x1080p60 8000 kbps");
}

TEST_F(SimulatorTest, UnknownCommandsGetTheFailureCode) {
    // 271 is a valid read on a transmitter but unknown to a receiver, 2 is the reply code of
    // command 1, and 254 is the scan query, which is served over UDP only.
    for (const auto& [device, code] : {std::pair{kRx1, 271}, {kTx1, 2}, {kTx1, 254}, {kTx1, 300}}) {
        const auto reply = Ask(device, code);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code, 0xFFFE);
        // The payload names the refused code in two bytes, high byte first: 300 comes back as 01
        // 2C.
        EXPECT_EQ(reply->payload,
                  (Bytes{static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)}));
    }
}

struct WriteCase {
    const char* name;
    Ipv4 device;
    int setCode;
    Bytes set;
    uint8_t status;  // 0 accepted, 1 refused (value unchanged)
    // When this equals setCode the row writes nothing and only checks the read.
    int getCode;
    Bytes get;
    Bytes expected;
};

// The rows run in order against one simulator, and later rows build on earlier ones. "baud short"
// is refused and must still read the 9600 (00 00 25 80) of the row before it, and "downscale hd"
// expects the 02 that "downscale fhd" left. Reordering or removing a row can break those after it.
TEST_F(SimulatorTest, WritesAreReadBack) {
    // The name holds a two-byte UTF-8 character, so it also shows that bytes above 0x7F come back
    // unchanged.
    const Bytes name = Text32("B\xC3\xBCro 7");
    // An accepted value need not read back as sent: screen value 2 reads as 0. A new address
    // configuration is stored at once while the running address stays, and a receiver whose group
    // has no transmitter, here 9, reports the source 0.0.0.0.
    const std::vector<WriteCase> cases = {
        {"dhcp on", kTx1, 1, {1}, 0, 21, {0}, Hex("00 01")},
        {"group", kRx1, 5, Hex("01 02"), 0, 19, {0}, Hex("00 01 02")},
        {"baud", kTx2, 7, Hex("00 00 25 80"), 0, 23, {0}, Hex("00 00 00 25 80")},
        {"baud short", kTx2, 7, Hex("00 00 25"), 1, 23, {0}, Hex("00 00 00 25 80")},
        {"mac", kRx2, 9, Hex("AA BB CC DD EE FF"), 0, 27, {0}, Hex("00 AA BB CC DD EE FF")},
        {"name", kTx1, 29, name, 0, 31, {0}, name},
        {"ip config",
         kTx2,
         3,
         Hex("7F000032 FF000000 7F0000FE"),
         0,
         25,
         {0},
         Hex("00 7F000032 FF000000 7F0000FE")},
        {"running ip unchanged", kTx2, 41, {0}, 0, 41, {0}, Hex("7F000003 FFFFFF00 7F000001")},
        {"bitrate hd", kTx1, 257, Hex("01 13 88"), 0, 265, {1}, Hex("00 13 88")},
        {"bitrate bad class", kTx1, 257, Hex("03 13 88"), 1, 265, {1}, Hex("00 13 88")},
        {"output path", kTx1, 261, {3}, 0, 267, {0}, Hex("00 03")},
        {"output path 4", kTx1, 261, {4}, 1, 267, {0}, Hex("00 03")},
        {"downscale fhd", kTx1, 263, Hex("00 02"), 0, 269, {0}, Hex("00 02 01")},
        {"downscale hd", kTx1, 263, Hex("01 02"), 0, 269, {0}, Hex("00 02 02")},
        {"downscale hd 0", kTx1, 263, Hex("01 00"), 1, 269, {0}, Hex("00 02 02")},
        {"screen off", kRx1, 257, {0}, 0, 261, {0}, Hex("00 00")},
        {"screen 2 is off", kRx1, 257, {2}, 0, 261, {0}, Hex("00 00")},
        {"osd off", kRx2, 265, {2}, 0, 267, {0}, Hex("02 00")},
        {"osd 3", kRx2, 265, {3}, 1, 267, {0}, Hex("02 00")},
        {"rx follows group 2", kRx1, 5, Hex("00 02"), 0, 263, {0}, Hex("7F000003")},
        {"rx follows nobody", kRx1, 5, Hex("00 09"), 0, 263, {0}, Hex("00000000")},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this test the read-only row would be sent as a write too, and its one-byte
        // status check would fail on the 12-byte reply.
        if (c.setCode != c.getCode) {
            EXPECT_EQ(AskPayload(c.device, c.setCode, c.set), Bytes{c.status});
        }
        EXPECT_EQ(AskPayload(c.device, c.getCode, c.get), c.expected);
    }
}

// ---- reboot and factory reset -------------------------------------------------------------

TEST_F(SimulatorTest, NewAddressTakesEffectAtReboot) {
    // The same address as 7F000032 in the payloads below: 0x32 is 50.
    const Ipv4 moved{127, 0, 0, 50};
    EXPECT_EQ(AskPayload(kTx2, 3, Hex("7F000032 FFFFFF00 7F000001")), Bytes{0});
    EXPECT_EQ(AskPayload(kTx2, 13), Hex("00 01"));  // still at the old address

    ASSERT_TRUE(host_.SendCommand(kTx2, sim_->TcpPort(), 240, {0}));
    const auto reply = host_.AcceptConnection(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->peer, kTx2);  // the reboot reply still comes from the old address
    EXPECT_EQ(reply->bytes, test::MakeFrame(241, {0}));

    // The downtime ends at a moment the test can't know exactly, so it polls the new address
    // instead of sleeping.
    const auto back = AskUntilAnswered(moved, 13);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->payload, Hex("00 01"));
    EXPECT_EQ(AskPayload(moved, 41), Hex("7F000032 FFFFFF00 7F000001"));
    // Silence is the expected result, so the wait is short; the default would cost 5 s.
    EXPECT_FALSE(Ask(kTx2, 13, {0}, 200ms));
    // The moved device keeps its place in the list, and only its address changes.
    EXPECT_EQ(sim_->Addresses(DeviceKind::kTx), (std::vector<Ipv4>{kTx1, moved}));
}

TEST_F(SimulatorTest, DhcpKeepsTheLeaseAcrossReboot) {
    EXPECT_EQ(AskPayload(kRx1, 1, {1}), Bytes{0});
    EXPECT_EQ(AskPayload(kRx1, 3, Hex("7F000033 FFFFFF00 7F000001")), Bytes{0});
    EXPECT_EQ(AskPayload(kRx1, 240), Bytes{0});
    const auto back = AskUntilAnswered(kRx1, 41);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->payload, Hex("7F000004 FFFFFF00 7F000001"));
}

TEST_F(SimulatorTest, RebootedDeviceIsSilentForTheDowntime) {
    SimOptions options = Options();
    options.rebootDowntime = 600000ms;  // 30 s real: far beyond this test
    StartSim(options);
    EXPECT_EQ(AskPayload(kRx1, 240), Bytes{0});
    // Drops the entry of the reboot command itself, so that only the two requests sent during the
    // downtime are counted below.
    sim_->ClearLog();
    EXPECT_FALSE(Ask(kRx1, 13, {0}, 300ms));
    EXPECT_TRUE(sim_->Log().empty());  // a device that is away takes nothing
    ASSERT_TRUE(host_.SendQuery(kRx1, sim_->UdpPort(), 0, 0));
    // A device that is down sends nothing back to wait for, so the log is the only sign that the
    // query has been handled.
    ASSERT_TRUE(sim_->WaitForLog(2, 5s, LogView::kAll));
    const std::vector<LogEntry> ignored = sim_->Log(LogView::kAll);
    ASSERT_EQ(ignored.size(), 2u);
    // The order is fixed because Ask waited out its 300 ms before the query was sent.
    for (const auto& [entry, proto, code] :
         {std::tuple{ignored[0], "tcp", 13}, std::tuple{ignored[1], "udp", 254}}) {
        EXPECT_EQ(entry.ignored, kIgnoredDeviceDown);
        EXPECT_EQ(entry.proto, proto);
        EXPECT_EQ(entry.device, kRx1);
        EXPECT_EQ(entry.code, code);
    }
    const auto device = sim_->Device(kRx1);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->reboots, 1);
    // downUntil is in simulated time. The bound lies 100000 ms below the configured downtime,
    // which leaves about 5 s real for the steps since the reboot.
    EXPECT_GT(device->downUntil, clock_.Now() + 500000ms);
    EXPECT_EQ(AskPayload(kRx2, 13), Hex("00 01"));  // the others carry on
}

TEST_F(SimulatorTest, FactoryResetRestoresDefaultsButKeepsTheAddress) {
    // Four settings are moved off their defaults so that each can be seen to return: name, group
    // 7, a bitrate of 16 and the stored address 127.0.0.64.
    EXPECT_EQ(AskPayload(kTx1, 29, Text32("Studio")), Bytes{0});
    EXPECT_EQ(AskPayload(kTx1, 5, Hex("00 07")), Bytes{0});
    EXPECT_EQ(AskPayload(kTx1, 257, Hex("00 00 10")), Bytes{0});
    EXPECT_EQ(AskPayload(kTx1, 3, Hex("7F000040 FFFFFF00 7F000001")), Bytes{0});

    ASSERT_TRUE(host_.SendCommand(kTx1, sim_->TcpPort(), 35, {0}));
    const auto reply = host_.AcceptConnection(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes, test::MakeFrame(36, {0}));

    const auto link = AskUntilAnswered(kTx1, 13);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->payload, Hex("00 01"));
    EXPECT_EQ(AskPayload(kTx1, 31), Text32("KORA-TX-001"));
    EXPECT_EQ(AskPayload(kTx1, 19), Hex("00 00 01"));
    EXPECT_EQ(AskPayload(kTx1, 265, {0}), Hex("00 1F 40"));
    EXPECT_EQ(AskPayload(kTx1, 25), Hex("00 7F000002 FFFFFF00 7F000001"));
    EXPECT_EQ(sim_->Device(kTx1)->factoryResets, 1);
}

// ---- firmware upload ------------------------------------------------------------------------

class UploadTest : public SimulatorTest {
protected:
    // Sends `image` in pieces of at most 8192 bytes; returns the status of each reply 38.
    std::vector<uint8_t> Upload(const Ipv4& device, uint8_t type, const Bytes& image) {
        std::vector<uint8_t> statuses;
        // The last piece carries what is left: 20000 bytes go out as 8192, 8192 and 3616. An empty
        // image sends nothing and returns no statuses.
        for (size_t offset = 0; offset < image.size(); offset += 8192) {
            const size_t n = std::min<size_t>(8192, image.size() - offset);
            const Bytes data(image.begin() + static_cast<long>(offset),
                             image.begin() + static_cast<long>(offset + n));
            const Bytes reply =
                AskPayload(device, 37,
                           Piece(type, static_cast<uint32_t>(image.size()),
                                 static_cast<uint32_t>(offset), static_cast<uint32_t>(n), data));
            // 0xEE stands for a reply that isn't exactly one byte. No test expects it as a status,
            // so a malformed reply fails the comparison.
            statuses.push_back(reply.size() == 1 ? reply[0] : 0xEE);
        }
        return statuses;
    }
    // As the tests below use them: 0 is an upload in progress, 1 is upgrading, 2 is done and 3 is
    // no uploaded image.
    uint8_t State(const Ipv4& device) {
        const Bytes p = AskPayload(device, 39);
        return p.size() == 1 ? p[0] : 0xEE;
    }
    void FinishUpgrading(const Ipv4& device) {
        // Moves the end of the upgrade to the present simulated time, so the next State call finds
        // it over without a wait of 30 s real.
        sim_->WithDevice(device, [&](DeviceState& d) { d.upload.upgradeEndsAt = clock_.Now(); });
    }
};

TEST_F(UploadTest, GoodUploadThenUpgradingThenSuccess) {
    // Transmitters take image types 1 and 2, receivers take type 0.
    const struct {
        Ipv4 device;
        uint8_t type;
    } cases[] = {{kTx1, 1}, {kTx2, 2}, {kRx1, 0}};
    const Bytes image = Image(20000);  // 8192 + 8192 + 3616
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        EXPECT_EQ(State(c.device), 3);  // nothing uploaded: an upgrade without image fails
        const Bytes first(image.begin(), image.begin() + 8192);
        // One piece of three leaves the upload open, hence state 0. Upload then begins again at
        // offset 0, which discards this piece, so the final image holds exactly 20000 bytes.
        EXPECT_EQ(AskPayload(c.device, 37, Piece(c.type, 20000, 0, 8192, first)), Bytes{0});
        EXPECT_EQ(State(c.device), 0);
        EXPECT_EQ(Upload(c.device, c.type, image), (std::vector<uint8_t>{0, 0, 0}));
        EXPECT_EQ(State(c.device), 1);
        // Asked twice to show that the query itself doesn't move the upgrade along. The same holds
        // for state 2 below, and the completed count stays at 1.
        EXPECT_EQ(State(c.device), 1);
        FinishUpgrading(c.device);
        EXPECT_EQ(State(c.device), 2);
        EXPECT_EQ(State(c.device), 2);
        const auto device = sim_->Device(c.device);
        EXPECT_EQ(device->upload.image, image);
        EXPECT_EQ(device->upload.upgradesCompleted, 1);
    }
}

TEST_F(UploadTest, OnePieceImagesOfBoundarySizes) {
    // 8193 is the smallest size that needs a second piece, here of one byte. All sizes go to the
    // same device, so each later round also shows that a new upload is accepted while the previous
    // upgrade is still running.
    for (size_t size : {size_t{1}, size_t{8192}, size_t{8193}}) {
        SCOPED_TRACE(size);
        const Bytes image = Image(size);
        const std::vector<uint8_t> expected(size > 8192 ? 2 : 1, 0);
        EXPECT_EQ(Upload(kRx2, 0, image), expected);
        EXPECT_EQ(State(kRx2), 1);
        EXPECT_EQ(sim_->Device(kRx2)->upload.image, image);
    }
}

struct BadPieceCase {
    const char* name;
    Ipv4 device;
    Bytes piece;
    // One status for each kind of fault: 240 for the type, 241 for the total size, 242 for the
    // offset and 243 for the length or a cut header.
    uint8_t status;
};

TEST_F(UploadTest, BadPiecesAreRefusedWithTheirStatus) {
    const Bytes data = Image(100);
    // Each row breaks one rule and keeps to the others where it can: the 8193-byte piece has a
    // total of 9000, so it doesn't also run past the end. No row is accepted, so no upload is ever
    // open, which the row with offset 100 depends on. The last row has 7 of the 13 header bytes.
    const std::vector<BadPieceCase> cases = {
        {"rx type on tx", kTx1, Piece(0, 100, 0, 100, data), 240},
        {"type 3 on tx", kTx1, Piece(3, 100, 0, 100, data), 240},
        {"tx type on rx", kRx1, Piece(1, 100, 0, 100, data), 240},
        {"size 0", kTx1, Piece(1, 0, 0, 100, data), 241},
        {"size too big", kRx1, Piece(0, (64u << 20) + 1, 0, 100, data), 241},
        {"no upload begun", kTx1, Piece(1, 200, 100, 100, data), 242},
        {"length 0", kTx1, Piece(1, 100, 0, 0, {}), 243},
        {"length over 8192", kRx1, Piece(0, 9000, 0, 8193, Image(8193)), 243},
        {"length not what came", kTx1, Piece(1, 100, 0, 100, Image(99)), 243},
        {"past the end", kTx1, Piece(1, 50, 0, 100, data), 243},
        {"header cut short", kRx1, Hex("00 00 00 00 64 00 00"), 243},
    };
    for (const BadPieceCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AskPayload(c.device, 37, c.piece), Bytes{c.status});
    }
}

TEST_F(UploadTest, LaterPiecesMustFollowOnAndMatchTheFirst) {
    const Bytes data = Image(100);
    // Opens an upload of 300 bytes. With 100 received, the next piece must start at 100 and repeat
    // the same type and total.
    EXPECT_EQ(AskPayload(kTx1, 37, Piece(2, 300, 0, 100, data)), Bytes{0});
    EXPECT_EQ(AskPayload(kTx1, 37, Piece(2, 300, 200, 100, data)), Bytes{242});  // skips 100
    EXPECT_EQ(AskPayload(kTx1, 37, Piece(2, 300, 0 + 50, 100, data)), Bytes{242});
    EXPECT_EQ(AskPayload(kTx1, 37, Piece(1, 300, 100, 100, data)), Bytes{240});  // other type
    EXPECT_EQ(AskPayload(kTx1, 37, Piece(2, 400, 100, 100, data)), Bytes{241});  // other size
    // The four refusals above left the upload as it was, so the right piece is still accepted.
    EXPECT_EQ(AskPayload(kTx1, 37, Piece(2, 300, 100, 100, data)), Bytes{0});
    // Only the two accepted pieces of 100 bytes count.
    EXPECT_EQ(sim_->Device(kTx1)->upload.received, 200u);
    // Offset 0 starts over with a new image.
    EXPECT_EQ(AskPayload(kTx1, 37, Piece(1, 100, 0, 100, data)), Bytes{0});
    // The new image is complete with its single piece, 100 of 100 bytes, so the upgrade begins at
    // once.
    EXPECT_EQ(State(kTx1), 1);
    EXPECT_EQ(sim_->Device(kTx1)->upload.image, data);
}

TEST_F(UploadTest, RebootForgetsTheUpload) {
    // Ten bytes are the whole image, so the upload is complete and upgrading when the reboot
    // comes. State 3 afterwards means that even a complete image is forgotten.
    EXPECT_EQ(Upload(kRx1, 0, Image(10)), std::vector<uint8_t>{0});
    EXPECT_EQ(AskPayload(kRx1, 240), Bytes{0});
    ASSERT_TRUE(AskUntilAnswered(kRx1, 13));
    EXPECT_EQ(State(kRx1), 3);
}

// ---- scan -----------------------------------------------------------------------------------

struct ScanRecordView {
    std::string name;
    Ipv4 address;
    int word1, word2, kind;
    Bytes infoBytes;
};

// Splits the 44-byte record: name in bytes 0 to 31, address in 32 to 35, two big-endian words, the
// kind in byte 40 and three info bytes. 02 04 in the first word gives 0x0204. The caller must have
// checked the size, since nothing is checked here.
ScanRecordView ReadRecord(const Bytes& p) {
    return {std::string(reinterpret_cast<const char*>(p.data())),
            {p[32], p[33], p[34], p[35]},
            p[36] << 8 | p[37],
            p[38] << 8 | p[39],
            p[40],
            Bytes(p.begin() + 41, p.begin() + 44)};
}

TEST_F(SimulatorTest, ScanQueryIsAnsweredFromEachDevicesAddress) {
    ASSERT_TRUE(host_.SendQuery(kNobody, sim_->UdpPort(), 0, 0));
    const auto datagrams = host_.ReceiveDatagrams(300ms);
    ASSERT_EQ(datagrams.size(), 4u);
    for (const auto& datagram : datagrams) {
        const auto frame = test::ReadRawFrame(datagram.bytes);
        ASSERT_TRUE(frame);
        // Equal sizes mean that the datagram holds one frame and nothing after it.
        EXPECT_EQ(frame->size, datagram.bytes.size());
        EXPECT_EQ(frame->code, 255);
        EXPECT_TRUE(frame->headerSumOk && frame->payloadSumOk);
        ASSERT_EQ(frame->payload.size(), 44u);
        const ScanRecordView record = ReadRecord(frame->payload);
        EXPECT_EQ(record.address, datagram.peer);
        // Looking the device up by the address in the record makes the checks independent of the
        // order in which the replies arrive.
        const auto device = sim_->Device(record.address);
        ASSERT_TRUE(device);
        EXPECT_EQ(record.name, device->NameText());
        EXPECT_EQ(record.kind, device->IsTx() ? 1 : 0);
        EXPECT_EQ(record.word1, 0x0204);
        EXPECT_EQ(record.word2, device->groupId);
        EXPECT_EQ(record.infoBytes, (Bytes{device->link, device->videoLock, device->hdcp}));
    }
}

TEST_F(SimulatorTest, ScanFilterAndDestinationChooseWhoAnswers) {
    // Kind 1 selects transmitters and 0 receivers, but only when the filter byte is 1. The last
    // row shows that the filter also applies to a device that is addressed directly: a transmitter
    // asked for receivers stays silent.
    const struct {
        const char* name;
        Ipv4 destination;
        uint8_t filter, kind;
        std::vector<Ipv4> expected;
    } cases[] = {
        {"all", kNobody, 0, 0, {kTx1, kTx2, kRx1, kRx2}},
        {"kind ignored without filter", kNobody, 0, 1, {kTx1, kTx2, kRx1, kRx2}},
        {"tx only", kNobody, 1, 1, {kTx1, kTx2}},
        {"rx only", kNobody, 1, 0, {kRx1, kRx2}},
        {"one device", kTx2, 0, 0, {kTx2}},
        {"one device of the other kind", kTx2, 1, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(host_.SendQuery(c.destination, sim_->UdpPort(), c.filter, c.kind));
        std::vector<Ipv4> from;
        for (const auto& datagram : host_.ReceiveDatagrams(300ms)) {
            from.push_back(datagram.peer);
        }
        // UDP gives no order among replies from several devices, so the senders are sorted to
        // match the ascending lists above.
        std::sort(from.begin(), from.end());
        EXPECT_EQ(from, c.expected);
    }
}

// Without stray queries reaching all, the simulated devices stand for hosts of a routed
// range: a query to an address that no device has goes unanswered, and is logged as such.
TEST_F(SimulatorTest, StrayQueriesCanReachNoDevice) {
    SimOptions options = Options();
    options.strayQueriesReachAll = false;
    StartSim(options);
    const struct {
        Ipv4 destination;
        std::vector<Ipv4> expected;
    } cases[] = {{kNobody, {}}, {kRx2, {kRx2}}};
    // At most one device answers in either case, so the senders need no sorting here.
    for (const auto& c : cases) {
        SCOPED_TRACE(FormatIpv4(c.destination));
        ASSERT_TRUE(host_.SendQuery(c.destination, sim_->UdpPort(), 0, 0));
        std::vector<Ipv4> from;
        for (const auto& datagram : host_.ReceiveDatagrams(300ms)) {
            from.push_back(datagram.peer);
        }
        EXPECT_EQ(from, c.expected);
    }
    const auto log = sim_->Log(LogView::kAll);
    ASSERT_FALSE(log.empty());
    // The first entry is the query to kNobody, which was sent first. It shows only in the full
    // view, because the default view leaves ignored requests out.
    EXPECT_EQ(log.front().ignored, kIgnoredNoSuchDevice);
}

TEST_F(SimulatorTest, ScanReplyOverrideIsSentAsGiven) {
    // The override is keyed by the request code, 254, while the reply still goes out with code
    // 255. Only the payload is replaced, here by 3 bytes instead of 44; the frame around it stays
    // well formed.
    ASSERT_TRUE(sim_->SetReplyOverride(kRx1, 254, Hex("01 02 03")));
    ASSERT_TRUE(host_.SendQuery(kRx1, sim_->UdpPort(), 0, 0));
    const auto datagram = host_.ReceiveDatagram(5s);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->bytes, test::MakeFrame(255, Hex("01 02 03")));
}

// ---- request log ----------------------------------------------------------------------------

TEST_F(SimulatorTest, LogRecordsEveryRequestInOrderAndWritesJsonLines) {
    // The process id keeps test processes that run at the same time from writing to the same file.
    const std::string path =
        ::testing::TempDir() + "simulator_log_" + std::to_string(::getpid()) + ".jsonl";
    SimOptions options = Options();
    options.logPath = path;
    StartSim(options);
    EXPECT_EQ(AskPayload(kTx1, 5, Hex("01 02")), Bytes{0});
    ASSERT_TRUE(host_.SendQuery(kNobody, sim_->UdpPort(), 1, 0));
    // Two receivers answer, yet the query makes a single log entry. Collecting the replies also
    // makes sure that the query was handled before the log is read.
    EXPECT_EQ(host_.ReceiveDatagrams(300ms).size(), 2u);

    const std::vector<LogEntry> log = sim_->Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].device, kTx1);
    EXPECT_EQ(log[0].proto, "tcp");
    EXPECT_EQ(log[0].code, 5);
    EXPECT_EQ(log[0].payload, Hex("01 02"));
    EXPECT_EQ(log[0].host, host_.address());
    EXPECT_EQ(log[0].port, host_.TcpPort());
    // The log keeps the address the query was sent to, not the devices that answered it.
    EXPECT_EQ(log[1].device, kNobody);
    EXPECT_EQ(log[1].proto, "udp");
    EXPECT_EQ(log[1].code, 254);
    EXPECT_EQ(log[1].port, host_.UdpPort());
    EXPECT_LE(log[0].timeMs, log[1].timeMs);

    std::ifstream file(path);
    std::string line;
    std::vector<nlohmann::json> lines;
    // The simulator is still running here, so this also requires each entry to be in the file by
    // now, not only after a stop.
    while (std::getline(file, line)) {
        lines.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(lines.size(), 2u);
    // Requests that were taken carry no such key at all, rather than an empty value.
    EXPECT_FALSE(lines[0].contains("ignored"));
    EXPECT_FALSE(lines[1].contains("ignored"));
    EXPECT_EQ(lines[0]["t"], log[0].timeMs);
    EXPECT_EQ(lines[0]["device"], "127.0.0.2");
    EXPECT_EQ(lines[0]["proto"], "tcp");
    EXPECT_EQ(lines[0]["code"], 5);
    EXPECT_EQ(lines[0]["payload"], "0102");
    EXPECT_EQ(lines[0]["host"], "127.0.0.1");
    EXPECT_EQ(lines[0]["port"], host_.TcpPort());
    // The scan query has a 10-byte payload, written as 20 hex digits; the leading 01 is the filter
    // given above.
    EXPECT_EQ(lines[1]["payload"], "01000000000000000000");
    std::remove(path.c_str());
}

struct IgnoredCase {
    const char* name;
    bool tcp;
    Ipv4 to;
    Bytes bytes;
    std::string_view reason;
    int code;           // -1: no frame could be read; the payload is then the bytes
    bool replyAddress;  // the envelope's header is whole, so host and port are known
};

TEST_F(SimulatorTest, IgnoredRequestsAreLoggedWithWhyButKeptOutOfTheTakenLog) {
    const std::string path =
        ::testing::TempDir() + "simulator_ignored_" + std::to_string(::getpid()) + ".jsonl";
    SimOptions options = Options();
    options.logPath = path;
    StartSim(options);
    // Differs from the host's own port on purpose of the check below: the logged port must be the
    // one in the envelope.
    const uint16_t port = 4321;
    const auto envelope = [&](const Bytes& frame) {
        return test::MakeEnvelope(host_.address(), port, frame);
    };
    const Bytes command = test::MakeFrame(13, {0});
    Bytes badHeader = command;
    // Byte 5 holds the header sum, which adds up the four bytes before it, so flipping one bit
    // spoils the sum and nothing else.
    badHeader[5] ^= 1;
    Bytes badPayload = command;
    badPayload.back() ^= 1;
    const Bytes whole = envelope(command);
    // One byte short: the envelope's header is whole, so host and port can still be read, but the
    // frame is incomplete. In the foreign bytes below the magic itself is wrong, so the log must
    // show no host or port.
    const Bytes cut(whole.begin(), whole.end() - 1);
    const Bytes foreign =
        Concat({'K', 'O', 'R', 'A', '_', 'X', 'X', 'X', 127, 0, 0, 1, 0, 1}, command);
    const std::vector<IgnoredCase> cases = {
        {"tcp foreign magic", true, kTx1, foreign, kIgnoredMalformedEnvelope, -1, false},
        {"tcp cut short", true, kTx1, cut, kIgnoredMalformedEnvelope, -1, true},
        {"tcp header sum", true, kTx1, envelope(badHeader), kIgnoredBadFrame, -1, true},
        {"tcp payload sum", true, kRx2, envelope(badPayload), kIgnoredBadFrame, -1, true},
        {"tcp no device there", true, kNobody, whole, kIgnoredNoSuchDevice, 13, true},
        {"udp too short", false, kTx1, Hex("4B 4F 52 41"), kIgnoredMalformedEnvelope, -1, false},
        {"udp cut short", false, kTx1, cut, kIgnoredMalformedEnvelope, -1, true},
        {"udp no start byte", false, kNobody, envelope(Hex("00 00 0D 00 02 0F 00 00")),
         kIgnoredBadFrame, -1, true},
        {"udp command", false, kTx1, whole, kIgnoredNotAScanQuery, 13, true},
    };
    for (const IgnoredCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the log in memory, so each case expects exactly one entry. The file is not cut
        // back, which is why it holds the entries of all nine cases at the end.
        sim_->ClearLog();
        if (c.tcp) {
            ASSERT_TRUE(host_.SendTcpBytes(c.to, sim_->TcpPort(), c.bytes));
        } else {
            ASSERT_TRUE(host_.SendUdpBytes(c.to, sim_->UdpPort(), c.bytes));
        }
        ASSERT_TRUE(sim_->WaitForLog(1, 5s, LogView::kAll));
        const std::vector<LogEntry> log = sim_->Log(LogView::kAll);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].ignored, c.reason);
        EXPECT_FALSE(log[0].Taken());
        EXPECT_EQ(log[0].proto, c.tcp ? "tcp" : "udp");
        EXPECT_EQ(log[0].device, c.to);
        EXPECT_EQ(log[0].code, c.code);
        // When no frame could be read, the log keeps the raw bytes as they came; otherwise it
        // keeps the frame's payload, here one zero byte.
        EXPECT_EQ(log[0].payload, c.code < 0 ? c.bytes : Bytes{0});
        EXPECT_EQ(log[0].host, c.replyAddress ? host_.address() : Ipv4{});
        EXPECT_EQ(log[0].port, c.replyAddress ? port : 0);
        EXPECT_TRUE(sim_->Log().empty());
        // The default view of the wait counts taken requests only, so the ignored entry must not
        // satisfy it.
        EXPECT_FALSE(sim_->WaitForLog(1, 0ms));
    }
    EXPECT_FALSE(host_.AcceptConnection(100ms));
    EXPECT_FALSE(host_.ReceiveDatagram(0ms));

    std::ifstream file(path);
    std::vector<std::string> reasons;
    for (std::string line; std::getline(file, line);) {
        // The fallback text turns a line without a reason into a plain mismatch in the comparison
        // below, instead of an exception.
        reasons.push_back(nlohmann::json::parse(line).value("ignored", "<taken>"));
    }
    std::vector<std::string> expected;
    for (const IgnoredCase& c : cases) {
        expected.emplace_back(c.reason);
    }
    EXPECT_EQ(reasons, expected);
    std::remove(path.c_str());
}

// ---- robustness -----------------------------------------------------------------------------

TEST_F(SimulatorTest, BadInputIsIgnoredAndServiceGoesOn) {
    const Bytes good = test::MakeFrame(13, {0});
    Bytes badHeader = good;
    badHeader[5] ^= 1;
    Bytes badPayload = good;
    badPayload.back() ^= 1;
    // The envelopes name the host's real port, so a wrongly sent reply would reach the host and be
    // noticed below.
    const Bytes whole = test::MakeEnvelope(host_.address(), host_.TcpPort(), good);
    const std::vector<Bytes> junk = {
        {},
        Hex("00 01 02"),
        Concat({'K', 'O', 'R', 'A', '_', 'X', 'X', 'X', 127, 0, 0, 1, 0, 1}, good),
        test::MakeEnvelope(host_.address(), host_.TcpPort(), badHeader),
        test::MakeEnvelope(host_.address(), host_.TcpPort(), badPayload),
        test::MakeEnvelope(host_.address(), host_.TcpPort(), Hex("74 00 0D 00 00 0D")),
        Bytes(whole.begin(), whole.end() - 1),
        Bytes(12000, 0x74),
    };
    // Each item goes over both transports, and the results of the sends are not checked. An empty
    // item still makes a datagram over UDP, while over TCP it is a connection without a byte.
    for (const Bytes& bytes : junk) {
        host_.SendTcpBytes(kTx1, sim_->TcpPort(), bytes);
        host_.SendUdpBytes(kTx1, sim_->UdpPort(), bytes);
    }
    // A command over UDP is foreign there.
    host_.SendUdpBytes(kTx1, sim_->UdpPort(),
                       test::MakeEnvelope(host_.address(), host_.UdpPort(), good));
    EXPECT_FALSE(host_.AcceptConnection(300ms));
    EXPECT_FALSE(host_.ReceiveDatagram(100ms));
    EXPECT_TRUE(sim_->Log().empty());
    // Every datagram and every connection that brought a byte is in the log, as ignored: all
    // the junk but the empty connection, and the command over UDP.
    const size_t received = (junk.size() - 1) + junk.size() + 1;
    // With 8 items of junk this is 7 over TCP, 8 over UDP and the stray command: 16 entries.
    ASSERT_TRUE(sim_->WaitForLog(received, 5s, LogView::kAll));
    const std::vector<LogEntry> log = sim_->Log(LogView::kAll);
    // The wait ends once enough entries are there; the exact count also catches a request that was
    // logged twice.
    EXPECT_EQ(log.size(), received);
    EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const LogEntry& e) { return e.Taken(); }));
    EXPECT_EQ(AskPayload(kTx1, 13), Hex("00 01"));
}

TEST_F(SimulatorTest, StartRefusesBadOptionsAndTakenPorts) {
    SimOptions taken = Options();
    // The simulator from SetUp still holds this port, so the second one can't bind it.
    taken.tcpPort = sim_->TcpPort();
    std::string error;
    EXPECT_FALSE(Simulator(taken).Start(&error));
    EXPECT_NE(error.find("bind"), std::string::npos) << error;

    SimOptions noDevice = Options();
    // The fault names an address that none of the four devices has. The error must contain that
    // address, so that the bad entry can be found.
    noDevice.faults.push_back({{127, 0, 0, 99}, Fault::NoReply()});
    EXPECT_FALSE(Simulator(noDevice).Start(&error));
    EXPECT_NE(error.find("127.0.0.99"), std::string::npos) << error;

    SimOptions none = Options();
    none.txCount = 0;
    none.rxCount = 0;
    EXPECT_FALSE(Simulator(none).Start(&error));

    EXPECT_FALSE(sim_->Start(&error));  // once only
    // Stopping twice must be harmless.
    sim_->Stop();
    sim_->Stop();
    EXPECT_FALSE(sim_->Running());
}

TEST(SimulatorAddresses, SkipHostPartsZeroAnd255) {
    SimOptions options;
    options.txCount = 3;
    options.rxCount = 1;
    options.firstAddress = {10, 1, 0, 254};
    EXPECT_EQ(DeviceAddresses(options),
              (std::vector<Ipv4>{{10, 1, 0, 254}, {10, 1, 1, 1}, {10, 1, 1, 2}, {10, 1, 1, 3}}));
    // Four devices don't fit here: 253 and 254 are usable, 255 is skipped, and no address follows
    // it.
    options.firstAddress = {255, 255, 255, 253};
    std::string error;
    EXPECT_FALSE(ValidateOptions(options, &error));
}

}  // namespace
}  // namespace kora::sim
