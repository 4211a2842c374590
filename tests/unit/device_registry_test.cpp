// The device registry: list growth, filing scanned records, the order of the sorted lists, and
// copies taken while another thread files records.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "discovery/DeviceRegistry.h"

namespace kora {
namespace {

// Builds records by hand and checks the registry at two levels: the free functions that grow, free
// and sort a plain list, and the database that files records into an Rx and a Tx list and hands
// out copies. Sorting looks at name, infoWord2 and address but not at infoWord1, so the tests use
// infoWord1 as a tag that shows where a record ended up. The database tests read results only
// through copies, never from the stored lists.
DeviceInfo Record(const char* name, uint16_t infoWord2, Ipv4 ip, uint8_t kind = kKindTx,
                  uint16_t infoWord1 = 0) {
    DeviceInfo info{};
    // A name shorter than 32 bytes is followed by the zeros from the initialisation above.
    // Describe needs such a zero to find the end, and sorting compares those bytes too.
    std::memcpy(info.deviceName.data(), name, std::min<size_t>(std::strlen(name), 32));
    info.deviceIp = ip;
    info.infoWord1 = infoWord1;
    info.infoWord2 = infoWord2;
    info.deviceKind = kind;
    return info;
}

std::string Describe(const DeviceInfo& d) {
    return std::string(reinterpret_cast<const char*>(d.deviceName.data())) + "/" +
           std::to_string(d.infoWord2) + "/" + std::to_string(d.deviceIp[0]) + "." +
           std::to_string(d.deviceIp[1]) + "." + std::to_string(d.deviceIp[2]) + "." +
           std::to_string(d.deviceIp[3]) + "#" + std::to_string(d.infoWord1);
}

std::vector<std::string> Describe(const DeviceList& list) {
    std::vector<std::string> out;
    for (const DeviceInfo& d : list.items) {
        out.push_back(Describe(d));
    }
    return out;
}

TEST(AppendDevice, GrowsInStepsOfSixteenRecords) {
    struct Step {
        int records;
        size_t capacity;
    };
    // The counts sit on both sides of each step: 16 records still fit in 16 places, and the 17th
    // raises the capacity to 32.
    const Step steps[] = {{1, 16}, {16, 16}, {17, 32}, {32, 32}, {33, 48}};
    DeviceList list;
    EXPECT_EQ(list.items.capacity(), 0u);
    int added = 0;
    for (const Step& step : steps) {
        // The count carries over from step to step, so one list grows through all the sizes and
        // the tags run on without a gap.
        while (added < step.records) {
            AppendDevice(list, Record("dev", 0, {10, 0, 0, 1}, kKindTx, uint16_t(added)));
            ++added;
        }
        EXPECT_EQ(list.count(), step.records);
        EXPECT_EQ(list.items.capacity(), step.capacity) << step.records << " records";
    }
    for (int i = 0; i < added; ++i) {
        EXPECT_EQ(list.items[size_t(i)].infoWord1, i) << "kept in order across growth";
    }
    // Freeing must give the storage back, not just drop the count, and leave a list that can be
    // appended to again.
    FreeDeviceList(list);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.items.capacity(), 0u);
    AppendDevice(list, Record("again", 0, {10, 0, 0, 2}));
    EXPECT_EQ(list.count(), 1);
}

// Each key decides only when those before it are equal: A/5 precedes B/1 despite its larger word,
// A/2 precedes A/5, and of the two A/2 records address .3 precedes .9.
TEST(SortDeviceList, OrdersByNameThenInfoWord2ThenAddress) {
    DeviceList list;
    AppendDevice(list, Record("A", 5, {10, 0, 0, 1}));
    AppendDevice(list, Record("B", 1, {10, 0, 0, 1}));
    AppendDevice(list, Record("A", 2, {10, 0, 0, 9}));
    AppendDevice(list, Record("A", 2, {10, 0, 0, 3}));
    SortDeviceList(list);
    EXPECT_EQ(Describe(list), (std::vector<std::string>{"A/2/10.0.0.3#0", "A/2/10.0.0.9#0",
                                                        "A/5/10.0.0.1#0", "B/1/10.0.0.1#0"}));
}

TEST(SortDeviceList, KeysCompareAsUnsignedValues) {
    DeviceInfo afterZero1 = Record("A", 0, {1, 1, 1, 1});
    DeviceInfo afterZero2 = afterZero1;
    // Both names read as "A", and bytes 1 to 4 are zero in both, so only a comparison of the full
    // field can tell them apart; one that stops at the first zero would call them equal.
    afterZero1.deviceName[5] = 0x02;  // bytes after the name's end still count
    afterZero2.deviceName[5] = 0x01;
    DeviceList list;
    // As a signed char 0xE9 is negative and would sort before the letters.
    AppendDevice(list, Record("\xE9", 0, {1, 1, 1, 1}, kKindTx, 1));  // high byte: last
    AppendDevice(list, afterZero1);
    // 0x00FF must precede 0x0100. Comparing the stored bytes on a little-endian machine would
    // reverse them, since the low bytes are FF and 00.
    AppendDevice(list, Record("Z", 0x0100, {1, 1, 1, 1}, kKindTx, 2));  // word as a number
    AppendDevice(list, Record("Z", 0x00FF, {1, 1, 1, 1}, kKindTx, 3));
    // The first octet decides, 9 before 200, whatever the later octets hold.
    AppendDevice(list, Record("Y", 0, {200, 0, 0, 1}, kKindTx, 4));  // address bytewise
    AppendDevice(list, Record("Y", 0, {9, 255, 255, 255}, kKindTx, 5));
    AppendDevice(list, afterZero2);
    SortDeviceList(list);
    ASSERT_EQ(list.count(), 7);
    EXPECT_EQ(list.items[0], afterZero2);
    EXPECT_EQ(list.items[1], afterZero1);
    std::vector<int> tags;
    for (int i = 2; i < 7; ++i) {
        tags.push_back(list.items[size_t(i)].infoWord1);
    }
    EXPECT_EQ(tags, (std::vector<int>{5, 4, 3, 2, 1}));
}

// Starting from tags 1, 2, 3, the first swap exchanges X#1 with W#3 and gives 3, 2, 1. The two X
// records are equal, so nothing swaps them back; a stable sort would give 3, 1, 2 and fail here.
TEST(SortDeviceList, ASwapCarriesARecordPastItsEquals) {
    DeviceList list;
    AppendDevice(list, Record("X", 1, {10, 0, 0, 1}, kKindTx, 1));
    AppendDevice(list, Record("X", 1, {10, 0, 0, 1}, kKindTx, 2));
    AppendDevice(list, Record("W", 1, {10, 0, 0, 1}, kKindTx, 3));
    SortDeviceList(list);
    EXPECT_EQ(Describe(list),
              (std::vector<std::string>{"W/1/10.0.0.1#3", "X/1/10.0.0.1#2", "X/1/10.0.0.1#1"}));
}

// The procedure as it reads: at position i, swap in the first later record that sorts before
// the one there and scan again from i + 1; move on only when none does.
void ReferenceSort(std::vector<DeviceInfo>& items) {
    size_t i = 0;
    while (i < items.size()) {
        size_t j = i + 1;
        // Equal records do not sort before each other, so they are passed over. Each swap puts a
        // strictly smaller record at i, which is why the rescanning ends.
        while (j < items.size() && !SortsBefore(items[j], items[i])) {
            ++j;
        }
        if (j < items.size()) {
            const DeviceInfo tTmpDeviceInfo = items[i];
            items[i] = items[j];
            items[j] = tTmpDeviceInfo;
        } else {
            ++i;
        }
    }
}

TEST(SortDeviceList, SameOrderAsTheRescanningProcedure) {
    // The fixed seed lets a failing round be repeated with the same build.
    std::mt19937 rng(2024);
    const char* names[] = {"A", "B", "AB"};
    for (int round = 0; round < 400; ++round) {
        // The range includes 0 and 1, where there is nothing to swap. At the top, 70 records share
        // at most 12 distinct keys: three names, two words and two addresses.
        const int count = std::uniform_int_distribution<int>(0, 70)(rng);
        DeviceList list;
        for (int k = 0; k < count; ++k) {
            // Few distinct keys, so most records have equals; infoWord1 tells them apart.
            const uint8_t host = uint8_t(std::uniform_int_distribution<int>(1, 2)(rng));
            AppendDevice(list, Record(names[rng() % 3], uint16_t(rng() % 2), {10, 0, 0, host},
                                      kKindTx, uint16_t(k)));
        }
        // The copy must be taken before sorting, because the order of equal records depends on the
        // starting order.
        std::vector<DeviceInfo> expected = list.items;
        ReferenceSort(expected);
        SortDeviceList(list);
        ASSERT_EQ(list.items, expected) << "round " << round << ", " << count << " records";
    }
}

class DeviceInfoDbTest : public ::testing::Test {
protected:
    DeviceInfoDbTest() { db.InitDeviceInfoDb(); }

    // Returns a snapshot, so records filed later do not appear in it.
    DeviceList Copy(int kind) {
        DeviceList out;
        db.CopyDeviceList(kind, &out);
        return out;
    }

    DeviceInfoDb db;
};

TEST_F(DeviceInfoDbTest, FilesByKind) {
    struct KindCase {
        uint8_t kind;
        int rx;
        int tx;
    };
    // Filing needs an exact kind, so 2 and 255 land in neither list, while copying treats any
    // nonzero kind as Tx.
    const KindCase cases[] = {{kKindRx, 1, 0}, {kKindTx, 0, 1}, {2, 0, 0}, {255, 0, 0}};
    for (const KindCase& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind));
        // Without clearing, records from earlier cases would still be counted.
        db.ClearDeviceList(0);
        db.ClearDeviceList(1);
        db.AddScannedDevice(Record("dev", 0, {10, 0, 0, 1}, c.kind));
        EXPECT_EQ(Copy(0).count(), c.rx);
        EXPECT_EQ(Copy(1).count(), c.tx);
        EXPECT_EQ(Copy(7).count(), c.tx) << "any nonzero kind selects the Tx list";
    }
}

TEST_F(DeviceInfoDbTest, IdenticalReplyFiledOnce) {
    const DeviceInfo reply = Record("Lobby", 3, {10, 0, 0, 5}, kKindRx, 77);
    // One differing byte outside the name and address is enough to make a separate entry, so
    // duplicates are judged on the whole record.
    DeviceInfo nearly = reply;
    nearly.infoBytes[2] = 1;
    db.AddScannedDevice(reply);
    db.AddScannedDevice(reply);
    db.AddScannedDevice(nearly);
    db.AddScannedDevice(nearly);
    const DeviceList rx = Copy(kKindRx);
    ASSERT_EQ(rx.count(), 2);
    EXPECT_EQ(rx.items[0], reply);
    EXPECT_EQ(rx.items[1], nearly);
}

TEST_F(DeviceInfoDbTest, CopyIsExactAndPrivate) {
    DeviceList out;
    // The copy must replace what the caller's list held, even when there is nothing to copy.
    out.items.push_back(Record("stale", 0, {1, 2, 3, 4}));
    db.CopyDeviceList(kKindTx, &out);
    EXPECT_EQ(out.count(), 0) << "an empty list copies as empty";
    EXPECT_TRUE(out.items.empty());
    // A null target must simply be ignored.
    db.CopyDeviceList(kKindTx, nullptr);

    for (int k = 0; k < 20; ++k) {
        // The address changes with k; identical records would be filed only once and the count
        // would stay at 1.
        db.AddScannedDevice(Record("tx", 0, {10, 0, 0, uint8_t(k)}));
    }
    db.CopyDeviceList(kKindTx, &out);
    ASSERT_EQ(out.count(), 20);
    // A copy is sized to its contents, 20, not rounded up to 32 as appending would do.
    EXPECT_EQ(out.items.capacity(), 20u);
    out.items[0].infoWord1 = 999;
    EXPECT_EQ(Copy(kKindTx).items[0].infoWord1, 0) << "the copy is the caller's own";
}

TEST_F(DeviceInfoDbTest, UpdateOnlyAnExistingEntry) {
    const DeviceInfo first = Record("one", 0, {10, 0, 0, 1}, kKindRx);
    const DeviceInfo second = Record("two", 0, {10, 0, 0, 2}, kKindRx);
    const DeviceInfo renamed = Record("renamed", 0, {10, 0, 0, 2}, kKindRx);
    db.AddScannedDevice(first);
    db.AddScannedDevice(second);
    // With two entries, index 2 is the first one past the end. Out-of-range indexes, a null record
    // and an index into the empty Tx list must all change nothing.
    for (int index : {-1, 2, 100, -100000}) {
        db.UpdateDeviceEntry(kKindRx, index, &renamed);
    }
    db.UpdateDeviceEntry(kKindRx, 1, nullptr);
    db.UpdateDeviceEntry(kKindTx, 0, &renamed);
    EXPECT_EQ(Copy(kKindRx).items, (std::vector<DeviceInfo>{first, second}));
    EXPECT_EQ(Copy(kKindTx).count(), 0);

    db.UpdateDeviceEntry(kKindRx, 1, &renamed);
    EXPECT_EQ(Copy(kKindRx).items, (std::vector<DeviceInfo>{first, renamed}));
}

TEST_F(DeviceInfoDbTest, ClearEmptiesOneList) {
    db.ClearDeviceList(kKindTx);  // already empty
    db.AddScannedDevice(Record("rx", 0, {10, 0, 0, 1}, kKindRx));
    db.AddScannedDevice(Record("tx", 0, {10, 0, 0, 2}, kKindTx));
    db.ClearDeviceList(kKindTx);
    EXPECT_EQ(Copy(kKindTx).count(), 0);
    EXPECT_EQ(Copy(kKindRx).count(), 1);
    // The same record can be filed again after a clear, so the duplicate check looks only at what
    // the list holds now.
    db.AddScannedDevice(Record("tx", 0, {10, 0, 0, 2}, kKindTx));
    EXPECT_EQ(Copy(kKindTx).count(), 1);
}

TEST_F(DeviceInfoDbTest, SortsBothLists) {
    for (uint8_t kind : {kKindRx, kKindTx}) {
        db.AddScannedDevice(Record("b", 0, {10, 0, 0, 1}, kind));
        db.AddScannedDevice(Record("a", 0, {10, 0, 0, 1}, kind));
    }
    db.SortDeviceLists();
    for (int kind : {0, 1}) {
        const DeviceList list = Copy(kind);
        ASSERT_EQ(list.count(), 2);
        EXPECT_EQ(list.items[0].deviceName[0], 'a');
    }
}

// A display worker copies both lists while the scan files replies: every copy is a whole
// prefix of what was filed, in filing order.
TEST_F(DeviceInfoDbTest, CopiesWhileAnotherThreadFiles) {
    constexpr int kRecords = 1500;
    std::atomic<bool> done{false};
    std::thread scan([&] {
        for (int k = 0; k < kRecords; ++k) {
            // Kinds alternate, so k / 2 is the record's position in its own list: k = 5 goes to Tx
            // at position 2. The address holds the low 16 bits of k, which keeps the 1500 records
            // distinct so that none is dropped as a duplicate.
            const uint8_t kind = uint8_t(k % 2);
            db.AddScannedDevice(
                Record("dev", 0, {10, 0, uint8_t(k >> 8), uint8_t(k)}, kind, uint16_t(k / 2)));
        }
        done = true;
    });
    int lastCount[2] = {0, 0};
    int copies = 0;
    // At least two rounds run even if the other thread finishes before the first copy.
    while (!done || copies < 2) {
        for (int kind : {0, 1}) {
            const DeviceList list = Copy(kind);
            // Nothing clears the lists here, so a later copy may not be shorter than an earlier
            // one.
            ASSERT_GE(list.count(), lastCount[kind]);
            for (int i = 0; i < list.count(); ++i) {
                // Tag equal to index proves there is no gap, repeat or reordering.
                ASSERT_EQ(list.items[size_t(i)].infoWord1, i);
                ASSERT_EQ(list.items[size_t(i)].deviceKind, kind);
            }
            lastCount[kind] = list.count();
        }
        ++copies;
    }
    // Only after the join are the final counts certain: 750 records in each list.
    scan.join();
    EXPECT_EQ(Copy(0).count(), kRecords / 2);
    EXPECT_EQ(Copy(1).count(), kRecords / 2);
}

}  // namespace
}  // namespace kora
