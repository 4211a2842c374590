/*
 * Gathers diagnostic text in a mutex-guarded record: the sink appends to it and the readers work
 * on copies, so a test can look while another thread still writes.
 */
#include "tests/support/link_capture_sink.h"

namespace kora::test {

CaptureSink::CaptureSink() : record_(std::make_shared<Record>()) {}

DiagnosticSink CaptureSink::Sink() const {
    return [record = record_](const std::string& text) {
        std::lock_guard lock(record->mutex);
        record->text += text;
    };
}

std::string CaptureSink::Text() const {
    std::lock_guard lock(record_->mutex);
    return record_->text;
}

bool CaptureSink::Contains(std::string_view part) const {
    return Count(part) > 0;
}

int CaptureSink::Count(std::string_view part) const {
    const std::string text = Text();
    // An empty part would match without moving `at` forward, and the loop below would never end.
    if (part.empty()) {
        return 0;
    }
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

void CaptureSink::Clear() {
    std::lock_guard lock(record_->mutex);
    record_->text.clear();
}

}  // namespace kora::test
