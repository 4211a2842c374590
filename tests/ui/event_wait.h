#pragma once

// Waiting in window tests: the UI thread keeps processing events meanwhile.

#include <QCoreApplication>

#include <chrono>
#include <functional>

namespace kora::test {

// Processes events until `done` holds; false when `bound` (real time) passed first. The
// bound is against hangs, not a measurement.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Processes events for `d` of real time.
inline void Pump(std::chrono::milliseconds d) {
    WaitUntil([] { return false; }, d);
}

}  // namespace kora::test
