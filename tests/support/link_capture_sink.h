#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "link/Link.h"

namespace kora::test {

// Collects a link's diagnostic text. Copies share one record, and the sink it hands out keeps
// that record alive, so it may outlive the CaptureSink object.
class CaptureSink {
public:
    CaptureSink();

    DiagnosticSink Sink() const;
    std::string Text() const;
    bool Contains(std::string_view part) const;
    int Count(std::string_view part) const;
    void Clear();

private:
    struct Record {
        std::mutex mutex;
        std::string text;
    };
    std::shared_ptr<Record> record_;
};

}  // namespace kora::test
