/*
 * Checks both directions of a device scan without a network. On the way out, a scope is turned
 * into a query rule and the rule into the bytes of a frame. On the way in, hand-built reply
 * payloads go through HandleScanReply into a registry, and the tests read back the receiver and
 * transmitter lists. Each test that files replies has a registry of its own, so no entries carry
 * over between tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "discovery/DeviceRegistry.h"
#include "discovery/Scan.h"
#include "link/FrameCodec.h"

namespace kora {
namespace {

using Bytes = std::vector<uint8_t>;

struct RuleCase {
    int scope;
    int filterByKind;
    int kind;
};

class QueryRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(QueryRuleTest, ScopeSelectsKindFilter) {
    const RuleCase& c = GetParam();
    const ScanQueryRule rule = QueryRuleFor(c.scope);
    EXPECT_EQ(rule.filterByKind, c.filterByKind);
    EXPECT_EQ(rule.kind, c.kind);
    EXPECT_EQ(rule.queryByte2, 0);
    EXPECT_EQ(rule.queryWord, 0);
    EXPECT_EQ(rule.queryByte5, 0);
    EXPECT_EQ(rule.queryAddress, (Ipv4{0, 0, 0, 0}));
}

// The receiver rule has kind 0, the same as the unfiltered rule, so only filterByKind tells them
// apart. The plain scopes 3 and -1 expect no filter, as All does.
INSTANTIATE_TEST_SUITE_P(Scopes, QueryRuleTest,
                         ::testing::Values(RuleCase{RxOnly, 1, 0}, RuleCase{TxOnly, 1, 1},
                                           RuleCase{All, 0, 0}, RuleCase{3, 0, 0},
                                           RuleCase{-1, 0, 0}));

// ASSERT macros need a function returning void, so a failed encoding is only recorded here and the
// caller still compares the bytes it got.
Bytes Encoded(const ScanQueryRule& rule) {
    CommandStream stream;
    EXPECT_EQ(EncodeScanQuery(rule, stream), 0);
    return stream.bytes;
}

// Six header bytes and eleven more make 17. The last byte is the sum of the ten payload bytes
// before it, without the header, so it is zero here.
TEST(ScanQueryFrame, AllIsHeaderAndElevenZeroBytes) {
    Bytes expected{0x74, 0x00, 0xFE, 0x00, 0x0B, 0x09};
    expected.resize(17, 0x00);
    EXPECT_EQ(Encoded(QueryRuleFor(All)), expected);
}

// The resize fills up to index 15 with zeros, then the sum goes to index 16: 1 + 1 = 2 for
// transmitters, 1 + 0 = 1 for receivers.
TEST(ScanQueryFrame, KindFilterLeadsThePayload) {
    Bytes tx{0x74, 0x00, 0xFE, 0x00, 0x0B, 0x09, 0x01, 0x01};
    tx.resize(16, 0x00);
    tx.push_back(0x02);
    EXPECT_EQ(Encoded(QueryRuleFor(TxOnly)), tx);

    Bytes rx{0x74, 0x00, 0xFE, 0x00, 0x0B, 0x09, 0x01, 0x00};
    rx.resize(16, 0x00);
    rx.push_back(0x01);
    EXPECT_EQ(Encoded(QueryRuleFor(RxOnly)), rx);
}

// The payload should count from 1 to 10, so two swapped fields would show. The word 0x10405
// arrives as 04 05: the bits above 16 are dropped and the high byte comes first.
TEST(ScanQueryFrame, EveryFieldHasItsPlace) {
    ScanQueryRule rule;
    rule.filterByKind = 0x101;  // only the low byte travels
    rule.kind = 0x02;
    rule.queryByte2 = 0x03;
    rule.queryWord = 0x10405;
    rule.queryByte5 = 0x06;
    rule.queryAddress = {0x07, 0x08, 0x09, 0x0A};
    const Bytes frame = Encoded(rule);
    // Must stop the test on a short frame, because the iterators below reach up to index 16.
    ASSERT_EQ(frame.size(), 17u);
    const Bytes payload(frame.begin() + 6, frame.begin() + 16);
    EXPECT_EQ(payload, (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}));
    EXPECT_EQ(frame[16], 0x37);  // 1 + 2 + ... + 10 = 55
}

// Replies are decoded straight from the payload a parser would hand over.
Bytes ReplyPayload(const char* name, Ipv4 ip, uint8_t kind, size_t size) {
    // The record is 32 name bytes, 4 address bytes, two words with the high byte first, the kind
    // at byte 40 and three info bytes at 41 to 43, 44 in all. The zero fill ends a shorter name.
    Bytes record(32, 0);
    record.reserve(std::max<size_t>(size, 44));
    std::copy(name, name + std::strlen(name), record.begin());
    record.insert(record.end(), ip.begin(), ip.end());
    record.insert(record.end(), {0x12, 0x34, 0xAB, 0xCD, kind, 0xA1, 0xB2, 0xC3});
    // A size below 44 cuts the record instead: 43 loses the last info byte, and 0 leaves an empty
    // payload.
    record.resize(size, 0xEE);  // bytes past the record must not matter
    return record;
}

CommandSet Reply(Bytes payload) {
    CommandSet reply;
    reply.code = kScanReplyCode;
    reply.payload = std::move(payload);
    return reply;
}

DeviceList Copy(DeviceInfoDb& db, int kind) {
    DeviceList list;
    db.CopyDeviceList(kind, &list);
    return list;
}

TEST(ScanReplyDecoding, RecordFieldsComeFromTheirBytes) {
    DeviceInfoDb db;
    HandleScanReply(db, Reply(ReplyPayload("Encoder-1", {10, 0, 0, 7}, kKindTx, 44)));
    const DeviceList tx = Copy(db, kKindTx);
    ASSERT_EQ(tx.count(), 1);
    const DeviceInfo& d = tx.items[0];
    EXPECT_STREQ(reinterpret_cast<const char*>(d.deviceName.data()), "Encoder-1");
    EXPECT_EQ(d.deviceIp, (Ipv4{10, 0, 0, 7}));
    EXPECT_EQ(d.infoWord1, 0x1234);
    EXPECT_EQ(d.infoWord2, 0xABCD);
    EXPECT_EQ(d.deviceKind, kKindTx);
    EXPECT_EQ(d.infoBytes, (std::array<uint8_t, 3>{0xA1, 0xB2, 0xC3}));
    EXPECT_EQ(Copy(db, kKindRx).count(), 0);
}

TEST(ScanReplyDecoding, NameFieldIsKeptWholeAsSent) {
    Bytes payload = ReplyPayload("Rx", {10, 0, 0, 8}, kKindRx, 44);
    payload[20] = 0x99;  // after the terminating zero: stored as received
    DeviceInfoDb db;
    HandleScanReply(db, Reply(payload));
    const DeviceList rx = Copy(db, kKindRx);
    ASSERT_EQ(rx.count(), 1);
    // The whole field is compared because a string comparison would stop at the zero in byte 2 and
    // miss byte 20.
    EXPECT_TRUE(
        std::equal(rx.items[0].deviceName.begin(), rx.items[0].deviceName.end(), payload.begin()));
}

struct SizeCase {
    size_t size;
    int filed;
};

class ScanReplySizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ScanReplySizeTest, OnlyTheFirst44BytesCount) {
    DeviceInfoDb db;
    HandleScanReply(db, Reply(ReplyPayload("Dev", {10, 0, 0, 9}, kKindRx, GetParam().size)));
    const DeviceList rx = Copy(db, kKindRx);
    ASSERT_EQ(rx.count(), GetParam().filed);
    // With no device filed there is no first item to look at.
    if (rx.count() == 1) {
        EXPECT_EQ(rx.items[0].infoBytes, (std::array<uint8_t, 3>{0xA1, 0xB2, 0xC3}));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ScanReplySizeTest,
                         ::testing::Values(SizeCase{0, 0}, SizeCase{43, 0}, SizeCase{44, 1},
                                           SizeCase{45, 1}, SizeCase{1400, 1}));

// Kinds 2 and 0xFF must land in neither list, which the counts of one show.
TEST(ScanReplyDecoding, KindDecidesTheList) {
    DeviceInfoDb db;
    HandleScanReply(db, Reply(ReplyPayload("A", {10, 0, 0, 1}, 0, 44)));
    HandleScanReply(db, Reply(ReplyPayload("B", {10, 0, 0, 2}, 1, 44)));
    HandleScanReply(db, Reply(ReplyPayload("C", {10, 0, 0, 3}, 2, 44)));
    HandleScanReply(db, Reply(ReplyPayload("D", {10, 0, 0, 4}, 0xFF, 44)));
    const DeviceList rx = Copy(db, kKindRx);
    const DeviceList tx = Copy(db, kKindTx);
    ASSERT_EQ(rx.count(), 1);
    ASSERT_EQ(tx.count(), 1);
    EXPECT_EQ(rx.items[0].deviceIp, (Ipv4{10, 0, 0, 1}));
    EXPECT_EQ(tx.items[0].deviceIp, (Ipv4{10, 0, 0, 2}));
}

TEST(ScanReplyDecoding, RepeatedReplyIsFiledOnceAndAVariantTwice) {
    DeviceInfoDb db;
    const Bytes payload = ReplyPayload("Same", {10, 0, 0, 5}, kKindTx, 44);
    for (int i = 0; i < 11; ++i) {
        HandleScanReply(db, Reply(payload));
    }
    Bytes variant = payload;
    // Byte 43 is the last info byte, so 0xC3 becomes 0xC2 while name and address stay equal.
    // Eleven equal replies and this one give two entries: a match in name and address alone does
    // not make a duplicate.
    variant[43] ^= 0x01;  // differs in infoBytes only
    HandleScanReply(db, Reply(variant));
    EXPECT_EQ(Copy(db, kKindTx).count(), 2);
}

}  // namespace
}  // namespace kora
