#include "sim/RequestLog.h"

#include <cerrno>
#include <cstring>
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
    file_ = std::fopen(path.c_str(), "we");
    if (file_ == nullptr) {
        *error = "cannot open log file " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string RequestLog::JsonLine(const LogEntry& entry) {
    const nlohmann::ordered_json line = {
        {"t", entry.timeMs},
        {"device", FormatIpv4(entry.device)},
        {"proto", entry.proto},
        {"code", entry.code},
        {"payload", Hex(entry.payload)},
        {"host", FormatIpv4(entry.host)},
        {"port", entry.port},
    };
    return line.dump();
}

void RequestLog::Add(LogEntry entry) {
    {
        std::lock_guard lock(mutex_);
        if (file_ != nullptr) {
            const std::string line = JsonLine(entry) + "\n";
            std::fwrite(line.data(), 1, line.size(), file_);
            std::fflush(file_);
        }
        if (!keep_) {
            return;
        }
        entries_.push_back(std::move(entry));
    }
    added_.notify_all();
}

std::vector<LogEntry> RequestLog::Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

void RequestLog::Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

bool RequestLog::WaitFor(size_t count, std::chrono::milliseconds wait) const {
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, wait, [&] { return entries_.size() >= count; });
}

}  // namespace kora::sim::internal
