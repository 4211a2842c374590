// Update's rows as a compare-then-write engine, against a scripted device.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/StopSignal.h"
#include "config/SetupRead.h"
#include "config/SetupUpdate.h"
#include "setup_fake_device.h"
#include "tests/support/setting_values_view.h"

namespace kora {
namespace {

using testing::FakeSetupDevice;
using testing::PutIpSetup;
using Calls = std::vector<std::string>;
using Rows = std::vector<int>;

// The hex that command 29 carries for `text` padded with zeros to 32 bytes.
std::string NameHex(const std::string& bytes) {
    // The result has 64 digits whatever the input: a text longer than 32 bytes is cut, a shorter
    // one filled up with "00". "Hall B" gives 48616C6C2042 and then 26 pairs of zeros.
    std::string hex;
    char b[3];
    for (size_t i = 0; i < 32; ++i) {
        // Without the cast, a byte such as 0xC3 in a signed char would widen to a negative int,
        // print as FFFFFFC3 and be cut to "FF" by the three-byte buffer.
        std::snprintf(b, sizeof b, "%02X", i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : 0);
        hex += b;
    }
    return hex;
}

// Holds the two sides of a comparison: `read` is what the transmitter answered once in SetUp, and
// Unchanged() or AllChanged() makes the new values. Tests hand both to RunUpdate and then check
// the device's call log against the outcome.
class TxUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ReadTxSetup(device, read), 0);
        // Drops whatever the read left in the log, so the tests can compare the whole list with
        // what the update sent.
        device.calls.clear();
    }
    // New values equal to what was read: the operator touched nothing.
    SettingValues Unchanged() const {
        // Starting from a copy of `read` keeps each row equal on both sides. The name alone is set
        // again, as the text an operator would see, because the name row compares texts.
        SettingValues w = read;
        w["deviceName"] = std::string("KORA-TX-001");
        return w;
    }
    // Each value differs from what the device reports, so all twelve rows have something to write.
    // A value that happened to match would drop its row and shift the expected lists in the tests
    // that use this.
    SettingValues AllChanged() const {
        SettingValues w{{"dhcpMode", int64_t{1}},
                        {"outputPath", int64_t{3}},
                        {"uartBaudrate", int64_t{9600}},
                        {"groupId", int64_t{258}},
                        {"fHdDownscaleMode", int64_t{2}},
                        {"hdDownscaleMode", int64_t{2}},
                        {"fHdKBitrate", int64_t{9000}},
                        {"hdKBitrate", int64_t{5000}},
                        {"sdKBitrate", int64_t{1000}},
                        {"macAddress", MacAddress{1, 2, 3, 4, 5, 6}},
                        {"deviceName", std::string("Stage left")}};
        PutIpSetup(w, IpSetup{{10, 0, 0, 6}, {255, 255, 0, 0}, {10, 0, 0, 254}});
        return w;
    }

    FakeSetupDevice device;
    // The old side of each comparison. RunUpdate is handed this map again and again without a new
    // read, so what one run writes doesn't change what the next one compares with.
    SettingValues read;
};

TEST_F(TxUpdate, NothingChangedSendsNothing) {
    UpdateOutcome outcome = RunUpdate(device, SetupKind::kTx, read, Unchanged());
    EXPECT_TRUE(device.calls.empty());
    EXPECT_FALSE(outcome.AnyWritten());
    EXPECT_FALSE(outcome.Failed());
    EXPECT_FALSE(outcome.stopped);
    // An empty map of new values asks for nothing: a missing value means "leave this row", not
    // "clear it".
    EXPECT_EQ(RunUpdate(device, SetupKind::kTx, read, SettingValues{}).writtenRows, Rows{});
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(TxUpdate, EveryRowInThePagesOrder) {
    UpdateOutcome outcome = RunUpdate(device, SetupKind::kTx, read, AllChanged());
    // Log entries read command=value, or command:index=value where one command serves several
    // rows. Command 263 covers rows 5 and 6 with indexes 0 and 1, command 257 covers rows 7 to 9
    // with 0 to 2, so twelve rows need only nine different commands.
    EXPECT_EQ(device.calls,
              (Calls{"1=1", "261=3", "7=9600", "5=258", "263:0=2", "263:1=2", "257:0=9000",
                     "257:1=5000", "257:2=1000", "3=10.0.0.6/255.255.0.0/10.0.0.254",
                     "9=010203040506", "29=" + NameHex("Stage left")}));
    // Rows count from 1, so the number is the place in the row table plus one.
    EXPECT_EQ(outcome.writtenRows, (Rows{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    ASSERT_TRUE(outcome.nameSent.has_value());
    EXPECT_EQ(*outcome.nameSent, FakeSetupDevice::Text("Stage left"));
}

TEST_F(TxUpdate, OnlyRowsThatDifferAreWritten) {
    SettingValues w = Unchanged();
    w["groupId"] = int64_t{8};
    // One bitrate of three: only index 1 of command 257 may go out, while indexes 0 and 2 stay
    // unsent.
    w["hdKBitrate"] = int64_t{4001};
    w["gateway"] = Ipv4{10, 0, 0, 2};  // one of the three: still one command 3 with all
    UpdateOutcome outcome = RunUpdate(device, SetupKind::kTx, read, w);
    EXPECT_EQ(device.calls, (Calls{"5=8", "257:1=4001", "3=10.0.0.5/255.255.255.0/10.0.0.2"}));
    EXPECT_EQ(outcome.writtenRows, (Rows{4, 8, 10}));
    EXPECT_FALSE(outcome.nameSent.has_value());
}

// The first failed write ends the update; the rows before it stay written.
TEST_F(TxUpdate, StopsAtTheFirstFailedWrite) {
    // `failing` is the part of a log entry before "=", so "263:1" fails row 6 while row 5, the
    // same command with index 0, still goes through.
    const struct {
        std::string failing;
        Rows written;
        int failedRow;
    } cases[] = {
        {"1", {}, 1},
        {"5", {1, 2, 3}, 4},
        {"263:1", {1, 2, 3, 4, 5}, 6},
        {"3", {1, 2, 3, 4, 5, 6, 7, 8, 9}, 10},
        {"29", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        device.calls.clear();
        // Assigning replaces the previous case's failure instead of adding to it; otherwise each
        // later case would stop at row 1.
        device.failing = {c.failing};
        // `read` still holds the values from SetUp, so each case starts again at row 1 even though
        // earlier cases have already written some rows to this device.
        UpdateOutcome outcome = RunUpdate(device, SetupKind::kTx, read, AllChanged());
        EXPECT_EQ(outcome.writtenRows, c.written);
        EXPECT_EQ(outcome.failedRow, c.failedRow);
        EXPECT_TRUE(outcome.Failed());
        // The failed write is logged too, hence the extra one: with "5" failing, rows 1 to 3 and
        // the failed row 4 make four calls.
        EXPECT_EQ(device.calls.size(), c.written.size() + 1);  // nothing after the failure
        EXPECT_FALSE(outcome.nameSent.has_value());
    }
    EXPECT_STREQ(TxUpdateRowName(4), "groupId");
    EXPECT_STREQ(TxUpdateRowName(10), "ipSetup");
}

// A setting never read is written only when a new value is given for it.
TEST_F(TxUpdate, NeverReadFieldIsWrittenOnlyWithANewValue) {
    // Two settings lose their old value, and each tests one side of the rule: outputPath has no
    // new value either, groupId does.
    SettingValues partly = read;
    partly.erase("outputPath");
    partly.erase("groupId");
    SettingValues w = Unchanged();
    w.erase("outputPath");      // no value entered
    w["groupId"] = int64_t{7};  // the device's value, but it was never read
    UpdateOutcome outcome = RunUpdate(device, SetupKind::kTx, partly, w);
    // With no old value to compare with, a new value counts as a difference, even 7, which the
    // device already holds.
    EXPECT_EQ(device.calls, (Calls{"5=7"}));
    EXPECT_EQ(outcome.writtenRows, (Rows{4}));
}

// An out-of-list value shown as an extra item and left picked maps back to itself.
TEST_F(TxUpdate, ValueOutsideTheListLeftAloneIsNotWritten) {
    device.baud = 1200;
    device.outputPath = 7;
    device.hdDownscale = 0;
    // Reads again so that the old side holds 1200, 7 and 0; with the values from SetUp,
    // Unchanged() would not describe this device.
    ASSERT_EQ(ReadTxSetup(device, read), 0);
    device.calls.clear();
    SettingValues w = Unchanged();  // the values of the items selected for what was read
    EXPECT_FALSE(RunUpdate(device, SetupKind::kTx, read, w).AnyWritten());
    w["uartBaudrate"] = int64_t{2400};  // the operator picks another item
    EXPECT_EQ(RunUpdate(device, SetupKind::kTx, read, w).writtenRows, (Rows{3}));
    EXPECT_EQ(device.calls, (Calls{"7=2400"}));
}

TEST_F(TxUpdate, StopEndsTheUpdateBetweenWrites) {
    StopSignal stop;
    // The hook raises the stop in the middle of row 3's write. That write still completes and
    // counts as written; the stop takes effect before row 4.
    device.onCall = [&](const std::string& call) {
        if (call == "7=9600")
            stop.Stop();
    };
    UpdateOutcome outcome = RunUpdate(device, SetupKind::kTx, read, AllChanged(), &stop);
    EXPECT_EQ(outcome.writtenRows, (Rows{1, 2, 3}));
    EXPECT_TRUE(outcome.stopped);
    // A stop and a failure are reported apart, so an update cut short on request has no failed
    // row.
    EXPECT_FALSE(outcome.Failed());
    EXPECT_EQ(device.calls.size(), 3u);
}

// The name row compares texts: bytes that decode to the operator's text are not rewritten.
TEST(NameRow, ComparesTextsNotBytes) {
    // In the Latin-1 case the lone byte E9 isn't valid UTF-8, yet it reads as the same text as C3
    // A9, so nothing is sent. In the last case 31 letters and a two-byte character make 33 bytes;
    // cutting at 32 would leave half a character, so the whole character goes and 31 bytes are
    // sent.
    const struct {
        const char* name;
        std::string deviceBytes;
        std::string operatorText;
        bool written;
        std::string sentBytes;
    } cases[] = {
        {"same ASCII", "Hall A", "Hall A", false, ""},
        {"Latin-1 name shown as UTF-8", "Caf\xE9 Nord", "Caf\xC3\xA9 Nord", false, ""},
        {"UTF-8 name", "Caf\xC3\xA9", "Caf\xC3\xA9", false, ""},
        {"changed", "Hall A", "Hall B", true, "Hall B"},
        {"emptied", "Hall A", "", true, ""},
        {"cut at 32 bytes on a character boundary", "x", std::string(31, 'a') + "\xC3\xA9", true,
         std::string(31, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSetupDevice device(SetupKind::kRx);
        device.name = FakeSetupDevice::Text(c.deviceBytes);
        SettingValues read;
        ASSERT_EQ(ReadRxSetup(device, read), 0);
        device.calls.clear();
        // The name is the only new value, so no other row can add a call.
        SettingValues w{{"deviceName", c.operatorText}};
        UpdateOutcome outcome = RunUpdate(device, SetupKind::kRx, read, w);
        if (c.written) {
            // An emptied name is a real change: it goes out as 32 zero bytes, unlike a missing
            // name, which sends nothing.
            EXPECT_EQ(device.calls, (Calls{"29=" + NameHex(c.sentBytes)}));
            EXPECT_EQ(outcome.writtenRows, (Rows{7}));
            EXPECT_EQ(outcome.nameSent, FakeSetupDevice::Text(c.sentBytes));
        } else {
            EXPECT_TRUE(device.calls.empty());
        }
    }
}

TEST(RxUpdate, EveryRowInThePagesOrderAndStopAtFailure) {
    FakeSetupDevice device(SetupKind::kRx);
    SettingValues read;
    ASSERT_EQ(ReadRxSetup(device, read), 0);
    device.calls.clear();
    // The IP values are added last below but go out fifth: the row table sets the order, not the
    // order in which values are entered.
    SettingValues w{{"dhcpMode", int64_t{1}},
                    {"screenMode", int64_t{0}},
                    {"uartBaudrate", int64_t{57600}},
                    {"groupId", int64_t{65535}},
                    {"macAddress", MacAddress{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
                    {"deviceName", std::string("Lobby")},
                    {"osdMode", int64_t{2}}};
    PutIpSetup(w, IpSetup{{10, 0, 0, 7}, {255, 0, 0, 0}, {0, 0, 0, 0}});
    UpdateOutcome outcome = RunUpdate(device, SetupKind::kRx, read, w);
    EXPECT_EQ(device.calls,
              (Calls{"1=1", "257=0", "7=57600", "5=65535", "3=10.0.0.7/255.0.0.0/0.0.0.0",
                     "9=AABBCCDDEEFF", "29=" + NameHex("Lobby"), "265=2"}));
    EXPECT_EQ(outcome.writtenRows, (Rows{1, 2, 3, 4, 5, 6, 7, 8}));

    device.calls.clear();
    device.failing = {"9"};
    // All eight rows still differ from `read`, so rows 7 and 8 are missing from the log only
    // because row 6 failed.
    outcome = RunUpdate(device, SetupKind::kRx, read, w);
    EXPECT_EQ(outcome.writtenRows, (Rows{1, 2, 3, 4, 5}));
    EXPECT_EQ(outcome.failedRow, 6);
    EXPECT_STREQ(RxUpdateRowName(outcome.failedRow), "macAddress");
    EXPECT_EQ(device.calls.back(), "9=AABBCCDDEEFF");
}

// Outcomes report row numbers, so a row inserted or moved here changes the meaning of each number
// after it.
TEST(UpdateRows, NamesInThePagesOrder) {
    std::vector<std::string> tx;
    for (const auto& row : TxUpdateRows())
        tx.push_back(row.name);
    EXPECT_EQ(tx, (std::vector<std::string>{"dhcpMode", "outputPath", "uartBaudrate", "groupId",
                                            "fHdDownscaleMode", "hdDownscaleMode", "fHdKBitrate",
                                            "hdKBitrate", "sdKBitrate", "ipSetup", "macAddress",
                                            "deviceName"}));
    std::vector<std::string> rx;
    for (const auto& row : RxUpdateRows())
        rx.push_back(row.name);
    EXPECT_EQ(rx, (std::vector<std::string>{"dhcpMode", "screenMode", "uartBaudrate", "groupId",
                                            "ipSetup", "macAddress", "deviceName", "osdMode"}));
    // Numbers outside the table, here one past the twelfth row and one before the first, give an
    // empty string rather than a null pointer.
    EXPECT_STREQ(TxUpdateRowName(13), "");
    EXPECT_STREQ(RxUpdateRowName(0), "");
}

}  // namespace
}  // namespace kora
