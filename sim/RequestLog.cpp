/*
 * Records requests from the simulated devices, optionally to a file and optionally in memory,
 * under one mutex. Add writes the line, updates the counters and wakes threads blocked in WaitFor,
 * while Entries and Overlaps read the same state. Open sets the destination and should run before
 * the first Add.
 */
#include "sim/RequestLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

namespace kora::sim::internal {

namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 15]);
    }
    return text;
}

}  // namespace

RequestLog::~RequestLog() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

bool RequestLog::Open(const std::string& path, bool keep, std::string* error) {
    std::lock_guard lock(mutex_);
    keep_ = keep;
    if (path.empty()) {
        return true;
    }
    // "w" empties an existing file; "e" keeps the descriptor from leaking into programs started by
    // exec.
    file_ = std::fopen(path.c_str(), "we");
    if (file_ == nullptr) {
        *error = "cannot open log file " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string RequestLog::JsonLine(const LogEntry& entry) {
    // ordered_json keeps the keys in the order written here; the plain json type would sort them.
    nlohmann::ordered_json line = {
        {"t", entry.timeMs},
        {"device", FormatIpv4(entry.device)},
        {"proto", entry.proto},
        {"code", entry.code},
        {"payload", Hex(entry.payload)},
        {"host", FormatIpv4(entry.host)},
        {"port", entry.port},
    };
    if (entry.overlap) {
        line["overlap"] = true;
    }
    if (!entry.Taken()) {
        line["ignored"] = entry.ignored;
    }
    return line.dump();
}

void RequestLog::Add(LogEntry entry) {
    {
        std::lock_guard lock(mutex_);
        overlaps_ += entry.overlap ? 1 : 0;
        if (file_ != nullptr) {
            // Formatting and writing under the lock keeps lines whole and in the same order as
            // entries_.
            const std::string line = JsonLine(entry) + "\n";
            std::fwrite(line.data(), 1, line.size(), file_);
            std::fflush(file_);
        }
        // Overlaps are counted by now, but without keeping, taken_ and entries_ don't grow and
        // WaitFor sees no progress.
        if (!keep_) {
            return;
        }
        // Taken() must be read before the entry is moved away.
        taken_ += entry.Taken() ? 1 : 0;
        entries_.push_back(std::move(entry));
    }
    // Notifying after the lock is released lets a woken waiter take the mutex at once.
    added_.notify_all();
}

std::vector<LogEntry> RequestLog::Entries(LogView view) const {
    std::lock_guard lock(mutex_);
    if (view == LogView::kAll) {
        return entries_;
    }
    std::vector<LogEntry> taken;
    // taken_ matches the number of entries copied below, so one allocation is enough.
    taken.reserve(taken_);
    std::copy_if(entries_.begin(), entries_.end(), std::back_inserter(taken),
                 [](const LogEntry& e) { return e.Taken(); });
    return taken;
}

// Resets memory and counters only; lines already in the file stay, and a later WaitFor counts from
// zero.
void RequestLog::Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    taken_ = 0;
    overlaps_ = 0;
}

size_t RequestLog::Overlaps() const {
    std::lock_guard lock(mutex_);
    return overlaps_;
}

// The caller must hold mutex_.
size_t RequestLog::CountLocked(LogView view) const {
    return view == LogView::kAll ? entries_.size() : taken_;
}

bool RequestLog::WaitFor(size_t count, std::chrono::milliseconds wait, LogView view) const {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so a count already reached returns true at once. On
    // time-out the result is its last test.
    return added_.wait_for(lock, wait, [&] { return CountLocked(view) >= count; });
}

}  // namespace kora::sim::internal
