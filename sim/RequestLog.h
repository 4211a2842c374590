#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "sim/Simulator.h"

namespace kora::sim::internal {

// The requests the devices received: kept in memory for Log() and, when a path is given,
// written as one JSON line each, flushed per line.
class RequestLog {
public:
    RequestLog() = default;
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    bool Open(const std::string& path, bool keep, std::string* error);
    void Add(LogEntry entry);
    std::vector<LogEntry> Entries(LogView view) const;
    void Clear();
    bool WaitFor(size_t count, std::chrono::milliseconds wait, LogView view) const;
    size_t Overlaps() const;

    // {"t":..,"device":"..","proto":"..","code":..,"payload":"hex","host":"..","port":..}
    // and at the end "overlap":true for an overlapping request, "ignored":"why" for one that
    // was ignored.
    static std::string JsonLine(const LogEntry& entry);

private:
    size_t CountLocked(LogView view) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::vector<LogEntry> entries_;
    size_t taken_ = 0;     // entries_ a device took
    size_t overlaps_ = 0;  // entries added with overlap, kept or not
    bool keep_ = true;
    std::FILE* file_ = nullptr;
};

}  // namespace kora::sim::internal
