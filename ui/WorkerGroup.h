#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Clock.h"
#include "common/StopSignal.h"

namespace kora::ui {

// What a worker gets: the group's stop signal and clock. Sleeps wake early on stop.
struct WorkerContext {
    const Clock& clock;
    StopSignal stop;

    // False when the group was stopped before or during the sleep.
    bool Sleep(std::chrono::milliseconds d) const { return clock.SleepFor(d, &stop); }
    bool Stopped() const { return stop.Stopped(); }
};

// The worker threads of one page or dialog. Destroying the group stops and joins them.
class WorkerGroup {
public:
    explicit WorkerGroup(const Clock& clock = RealClock());
    ~WorkerGroup();
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;

    // Runs `body` on a new thread. A worker started after Stop() starts stopped.
    void Start(std::function<void(const WorkerContext&)> body);
    // Fires the stop signal and returns at once.
    void Stop();
    // `token` fires too when the group stops (fired at once if it has): work that can also
    // be stopped alone, such as a status watch that a new scan replaces.
    void StopWith(StopSignal token);
    // Waits for every worker started so far.
    void Join();
    // Stop, Join, then arms a fresh stop signal so the group can start workers again.
    void StopAndJoin();

    // Workers that have not returned yet.
    int Running() const;
    const Clock& clock() const { return clock_; }
    StopSignal stopSignal() const;

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void ReapFinished();

    const Clock& clock_;
    mutable std::mutex mutex_;
    StopSignal stop_;
    std::vector<Worker> workers_;
    std::vector<StopSignal> tokens_;
};

}  // namespace kora::ui
