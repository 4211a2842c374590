#include "fleet/ParallelRunner.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kora::fleet {
namespace {

// What the runner keeps of every job: how it ended. A job's stop signal lives only while the
// job runs (see Running), so a run over a whole site holds descriptors for the jobs in flight.
struct JobSlot {
    bool ended = false;
    JobEnd end = JobEnd::kNotStarted;
};

// A job in flight, as the watcher sees it.
struct Running {
    size_t index;
    StopSignal* stop;
    Clock::Millis startedAt;
};

// Fires a job's stop when the run's stop fires or its deadline passes, until no worker is
// left. Wakes at least every 20 ms of real time, which is well inside any deadline a caller
// sets.
void WatchRunning(std::mutex& mutex, std::condition_variable& changed,
                  const std::vector<Running>& running, const size_t& workersLeft,
                  const RunLimits& limits, const StopSignal& stop, const Clock& clock) {
    std::unique_lock lock(mutex);
    while (workersLeft > 0) {
        const Clock::Millis now = clock.Now();
        for (const Running& r : running) {
            if (stop.Stopped() ||
                (limits.deadline.count() > 0 && now - r.startedAt >= limits.deadline)) {
                r.stop->Stop();
            }
        }
        changed.wait_for(lock, std::chrono::milliseconds(20));
    }
}

// Runs `worker` on `threads` threads (on the caller's own when one is enough) beside the
// watcher, and joins them all.
void RunWorkers(size_t threads, const std::function<void()>& worker,
                const std::function<void()>& watch) {
    std::thread watcher(watch);
    if (threads == 1) {
        worker();
    } else {
        std::vector<std::thread> pool;
        pool.reserve(threads);
        for (size_t t = 0; t < threads; ++t) {
            pool.emplace_back(worker);
        }
        for (auto& thread : pool) {
            thread.join();
        }
    }
    watcher.join();
}

}  // namespace

std::vector<JobEnd> RunJobs(size_t count, const RunLimits& limits, const StopSignal& stop,
                            const std::function<void(size_t, const StopSignal&)>& job,
                            const std::function<void(size_t)>& emit, const Clock& clock) {
    std::vector<JobSlot> slots(count);
    std::vector<Running> running;  // at most one entry per worker
    std::mutex mutex;
    std::condition_variable changed;
    size_t nextToTake = 0;
    size_t nextToEmit = 0;
    size_t workersLeft = 0;

    // Emits every job, in order, whose own end and all earlier ones are known. Caller holds
    // `mutex`; emit calls never overlap because they all run under it.
    const auto emitReady = [&] {
        while (nextToEmit < count && slots[nextToEmit].ended) {
            if (emit) {
                emit(nextToEmit);
            }
            ++nextToEmit;
        }
    };

    const auto worker = [&] {
        std::unique_lock lock(mutex);
        while (nextToTake < count) {
            const size_t index = nextToTake++;
            JobSlot& slot = slots[index];
            if (stop.Stopped()) {
                slot.ended = true;
                emitReady();
                continue;
            }
            StopSignal jobStop;
            running.push_back({index, &jobStop, clock.Now()});
            changed.notify_all();  // the watcher learns the new deadline
            lock.unlock();
            job(index, jobStop);
            lock.lock();
            std::erase_if(running, [&](const Running& r) { return r.index == index; });
            slot.end = jobStop.Stopped() && !stop.Stopped() && limits.deadline.count() > 0
                           ? JobEnd::kPastDeadline
                           : JobEnd::kFinished;
            slot.ended = true;
            emitReady();
        }
        if (--workersLeft == 0) {
            changed.notify_all();
        }
    };

    const size_t threads = std::min(count, static_cast<size_t>(std::max(limits.parallel, 1)));
    if (threads == 0) {
        return {};
    }
    workersLeft = threads;
    RunWorkers(threads, worker,
               [&] { WatchRunning(mutex, changed, running, workersLeft, limits, stop, clock); });

    std::vector<JobEnd> ends;
    ends.reserve(count);
    for (const JobSlot& slot : slots) {
        ends.push_back(slot.end);
    }
    return ends;
}

void RunInOrder(size_t count, int parallel, const std::function<void(size_t)>& work,
                const std::function<void(size_t)>& emit) {
    RunJobs(
        count, {parallel, {}}, StopSignal(), [&](size_t i, const StopSignal&) { work(i); }, emit);
}

void RunPickedJobs(const RunLimits& limits, const StopSignal& stop, const JobPicker& picker,
                   const std::function<void(size_t, const StopSignal&)>& job, const Clock& clock) {
    std::vector<Running> running;
    std::mutex mutex;
    std::condition_variable changed;
    bool over = false;  // no job is left, or none can start any more
    size_t workersLeft = 0;

    const auto worker = [&] {
        std::unique_lock lock(mutex);
        while (!over && !stop.Stopped()) {
            const size_t index = picker.pick();
            if (index == kNoJobLeft || (index == kNoJobYet && running.empty())) {
                over = true;
                changed.notify_all();
                break;
            }
            if (index == kNoJobYet) {
                // Woken when a job ends; the timed wait also notices the run's stop.
                changed.wait_for(lock, std::chrono::milliseconds(20));
                continue;
            }
            StopSignal jobStop;
            running.push_back({index, &jobStop, clock.Now()});
            changed.notify_all();
            lock.unlock();
            job(index, jobStop);
            lock.lock();
            std::erase_if(running, [&](const Running& r) { return r.index == index; });
            if (picker.ended) {
                picker.ended(index);
            }
            changed.notify_all();
        }
        if (--workersLeft == 0) {
            changed.notify_all();
        }
    };

    const auto threads = static_cast<size_t>(std::max(limits.parallel, 1));
    workersLeft = threads;
    RunWorkers(threads, worker,
               [&] { WatchRunning(mutex, changed, running, workersLeft, limits, stop, clock); });
}

}  // namespace kora::fleet
