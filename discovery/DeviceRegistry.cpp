#include "discovery/DeviceRegistry.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kora {

bool SortsBefore(const DeviceInfo& a, const DeviceInfo& b) {
    const int byName = std::memcmp(a.deviceName.data(), b.deviceName.data(), a.deviceName.size());
    if (byName != 0) {
        return byName < 0;
    }
    if (a.infoWord2 != b.infoWord2) {
        return a.infoWord2 < b.infoWord2;
    }
    return std::memcmp(a.deviceIp.data(), b.deviceIp.data(), a.deviceIp.size()) < 0;
}

namespace {

constexpr size_t kGrowthStep = 16;

// The exchange procedure: at position i, find the first later record that sorts before the
// one at i, swap it in and scan again from i + 1. After a swap, every record up to the swap
// position sorts no earlier than the old record at i, which sorts after the new one, so the
// rescan would pass them all again: going on from the swap position gives the same order.
template <typename T, typename Before>
void ExchangeSort(std::vector<T>& items, Before before) {
    const size_t count = items.size();
    for (size_t i = 0; i < count; ++i) {
        T atI = items[i];  // the record at position i, held out of the array while scanning
        for (size_t j = i + 1; j < count; ++j) {
            if (before(items[j], atI)) {
                std::swap(atI, items[j]);
            }
        }
        items[i] = atI;
    }
}

// The procedure only asks "does j sort before i?", so it makes the same exchanges on each
// record's rank among all records (equal keys, equal rank) as on the records themselves.
// Ranking costs n log n key comparisons; the n^2 / 2 of the procedure become integer ones.
void SortByRank(std::vector<DeviceInfo>& items) {
    const size_t count = items.size();
    std::vector<uint32_t> order(count);
    for (size_t k = 0; k < count; ++k) {
        order[k] = static_cast<uint32_t>(k);
    }
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return SortsBefore(items[a], items[b]); });
    // Rank in the high half, record index in the low half.
    std::vector<uint64_t> ranked(count);
    uint64_t rank = 0;
    for (size_t k = 0; k < count; ++k) {
        if (k > 0 && SortsBefore(items[order[k - 1]], items[order[k]])) {
            ++rank;
        }
        ranked[order[k]] = rank << 32 | order[k];
    }
    ExchangeSort(ranked, [](uint64_t a, uint64_t b) { return a >> 32 < b >> 32; });
    std::vector<DeviceInfo> sorted(count);
    for (size_t k = 0; k < count; ++k) {
        sorted[k] = items[static_cast<uint32_t>(ranked[k])];
    }
    std::copy(sorted.begin(), sorted.end(), items.begin());  // keeps the list's block
}

}  // namespace

void AppendDevice(DeviceList& list, const DeviceInfo& record) {
    const size_t count = list.items.size();
    if (count % kGrowthStep == 0) {
        list.items.reserve(count + kGrowthStep);
    }
    list.items.push_back(record);
}

void SortDeviceList(DeviceList& list) {
    SortByRank(list.items);
}

void FreeDeviceList(DeviceList& list) {
    std::vector<DeviceInfo>().swap(list.items);
}

void DeviceInfoDb::CopyDeviceList(int kind, DeviceList* out) {
    if (out == nullptr) {
        return;
    }
    std::vector<DeviceInfo> copy;
    {
        std::lock_guard<std::mutex> lock(deviceInfoDbMutex_);
        const DeviceList& list = Select(kind);
        copy.assign(list.items.begin(), list.items.end());
    }
    out->items = std::move(copy);
}

void DeviceInfoDb::UpdateDeviceEntry(int kind, int index, const DeviceInfo* record) {
    if (record == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(deviceInfoDbMutex_);
    DeviceList& list = Select(kind);
    if (index >= 0 && index < list.count()) {
        list.items[static_cast<size_t>(index)] = *record;
        IndexOf(kind).stale = true;
    }
}

void DeviceInfoDb::ClearDeviceList(int kind) {
    std::lock_guard<std::mutex> lock(deviceInfoDbMutex_);
    FreeDeviceList(Select(kind));
    IndexOf(kind) = RecordIndex{};
}

void DeviceInfoDb::AddScannedDevice(const DeviceInfo& record) {
    if (record.deviceKind != kKindRx && record.deviceKind != kKindTx) {
        return;
    }
    std::lock_guard<std::mutex> lock(deviceInfoDbMutex_);
    const auto start = std::chrono::steady_clock::now();
    FileRecord(record);
    filingTime_ += std::chrono::steady_clock::now() - start;
}

std::chrono::nanoseconds DeviceInfoDb::FilingTime() {
    std::lock_guard<std::mutex> lock(deviceInfoDbMutex_);
    return filingTime_;
}

void DeviceInfoDb::FileRecord(const DeviceInfo& record) {
    DeviceList& list = Select(record.deviceKind);
    RecordIndex& index = IndexOf(record.deviceKind);
    if (index.stale) {
        index.records = {list.items.begin(), list.items.end()};
        index.stale = false;
    }
    if (index.records.contains(record)) {
        return;
    }
    const int before = list.count();
    AppendDevice(list, record);
    if (list.count() != before) {
        index.records.insert(record);
    }
}

size_t DeviceInfoDb::RecordHash::operator()(const DeviceInfo& record) const {
    // FNV-1a over the 44 bytes.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    uint64_t hash = 14695981039346656037ull;
    for (size_t i = 0; i < sizeof record; ++i) {
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    }
    return static_cast<size_t>(hash);
}

void DeviceInfoDb::SortDeviceLists() {
    std::lock_guard<std::mutex> lock(deviceInfoDbMutex_);
    SortDeviceList(tx_);
    SortDeviceList(rx_);
}

}  // namespace kora
