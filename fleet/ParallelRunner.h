#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "common/Clock.h"
#include "common/StopSignal.h"

namespace kora::fleet {

// How one job of a run ended, as the runner saw it.
enum class JobEnd {
    kFinished,     // the job ran and returned before its deadline
    kNotStarted,   // the run was stopped before the job's turn came
    kPastDeadline  // the job returned, but only after its stop fired at the deadline
};

struct RunLimits {
    int parallel = 16;          // jobs at once; 1 runs them on the calling thread
    Clock::Millis deadline{0};  // per job, on `clock`'s scale; 0 for none
};

// Runs `job(i, jobStop)` for every i below `count`, at most `limits.parallel` at once. Each
// job has its own stop signal: it fires when `stop` fires (the run is being stopped) or when
// the job's deadline passes. A job ends between exchanges by passing `jobStop` to them. Once
// `stop` fired no further job starts. `emit(i)` (optional) is called in index order, each
// as soon as its job and all earlier ones ended, never two at once; jobs that never started
// are emitted too. Returns how each job ended, by index.
std::vector<JobEnd> RunJobs(size_t count, const RunLimits& limits, const StopSignal& stop,
                            const std::function<void(size_t, const StopSignal&)>& job,
                            const std::function<void(size_t)>& emit = {},
                            const Clock& clock = RealClock());

// RunJobs for work that needs no stop or deadline of its own: `work(i)` for every i, at most
// `parallel` at once, `emit(i)` in index order as soon as its work and all earlier ones are
// done, each seeing everything its work wrote.
void RunInOrder(size_t count, int parallel, const std::function<void(size_t)>& work,
                const std::function<void(size_t)>& emit);

}  // namespace kora::fleet

namespace kora::fleet {

// What a picker answers when no job may start now: one running must end first.
inline constexpr size_t kNoJobYet = static_cast<size_t>(-1);
// What a picker answers when no job is left to start.
inline constexpr size_t kNoJobLeft = static_cast<size_t>(-2);

// The order of a run decided as it goes (by what is running), not fixed up front. Both are
// called under the runner's lock, never two at once.
struct JobPicker {
    // The next job to start, or kNoJobYet, or kNoJobLeft.
    std::function<size_t()> pick;
    // Job `i` ended (optional).
    std::function<void(size_t)> ended;
};

// Like RunJobs, but each free worker starts the job `picker.pick()` names; a worker whose
// picker says kNoJobYet waits for a running job to end. Ends once the picker says
// kNoJobLeft, or says kNoJobYet while nothing runs (nothing could change its answer), or
// `stop` fired. A job's deadline counts from its own start, not from the wait before it.
void RunPickedJobs(const RunLimits& limits, const StopSignal& stop, const JobPicker& picker,
                   const std::function<void(size_t, const StopSignal&)>& job,
                   const Clock& clock = RealClock());

}  // namespace kora::fleet
