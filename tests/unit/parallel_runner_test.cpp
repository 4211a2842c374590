// The runner under every bulk action: bounded concurrency, results in order, stop and
// deadlines per job.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "fleet/ParallelRunner.h"

namespace kora::fleet {
namespace {

using std::chrono::milliseconds;

TEST(ParallelRunner, EmitsInOrderWhileRunningAtMostTheLimitAtOnce) {
    for (int parallel : {1, 3, 16}) {
        SCOPED_TRACE(parallel);
        std::atomic<int> running{0};
        std::atomic<int> mostAtOnce{0};
        std::vector<size_t> emitted;
        const StopSignal stop;
        const auto ends = RunJobs(
            10, {parallel, Clock::Millis{0}}, stop,
            [&](size_t i, const StopSignal&) {
                const int now = ++running;
                int seen = mostAtOnce.load();
                while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
                }
                // Later jobs end first, so in-order emission has to hold them back.
                std::this_thread::sleep_for(milliseconds(2 * (10 - i)));
                --running;
            },
            [&](size_t i) { emitted.push_back(i); });
        EXPECT_EQ(emitted, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        EXPECT_LE(mostAtOnce.load(), parallel);
        EXPECT_EQ(ends, std::vector<JobEnd>(10, JobEnd::kFinished));
    }
}

TEST(ParallelRunner, AStopStartsNoFurtherJobAndStopsTheRunningOnes) {
    StopSignal stop;
    std::atomic<int> started{0};
    std::vector<size_t> emitted;
    const auto ends = RunJobs(
        8, {2, Clock::Millis{0}}, stop,
        [&](size_t, const StopSignal& jobStop) {
            if (++started == 2) {
                stop.Stop();
            }
            // A running job sees its own stop fire; the bound only guards against a hang.
            jobStop.WaitFor(std::chrono::seconds(10));
            EXPECT_TRUE(jobStop.Stopped());
        },
        [&](size_t i) { emitted.push_back(i); });
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(emitted.size(), 8u);
    EXPECT_EQ(ends[0], JobEnd::kFinished);
    EXPECT_EQ(ends[1], JobEnd::kFinished);
    for (size_t i = 2; i < ends.size(); ++i) {
        EXPECT_EQ(ends[i], JobEnd::kNotStarted) << i;
    }
}

TEST(ParallelRunner, AJobPastItsDeadlineIsStoppedAndSaidSo) {
    // A fast clock: 60 s of deadline pass in well under a second of real time.
    const Clock fast(1000.0);
    const StopSignal stop;
    const auto ends = RunJobs(
        3, {3, Clock::Millis{60000}}, stop,
        [&](size_t i, const StopSignal& jobStop) {
            if (i == 1) {
                jobStop.WaitFor(std::chrono::seconds(10));
            }
        },
        {}, fast);
    EXPECT_EQ(ends,
              (std::vector<JobEnd>{JobEnd::kFinished, JobEnd::kPastDeadline, JobEnd::kFinished}));
    EXPECT_FALSE(stop.Stopped());
}

size_t OpenDescriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator{}));
}

// A run over a whole site holds descriptors for the jobs in flight only: each job's stop
// (which a job's waits poll) exists while that job runs.
TEST(ParallelRunner, DescriptorsGrowWithTheJobsInFlightNotWithTheJobs) {
    const StopSignal stop;
    const size_t before = OpenDescriptors();
    std::mutex mutex;
    size_t most = 0;
    RunJobs(600, {4, Clock::Millis{0}}, stop, [&](size_t, const StopSignal& jobStop) {
        ASSERT_GE(jobStop.Fd(), 0);  // what a wait on the job's exchanges asks for
        const size_t open = OpenDescriptors();
        std::lock_guard lock(mutex);
        most = std::max(most, open);
    });
    // Four jobs' stops, plus the directory listing's own descriptor in each.
    EXPECT_LE(most, before + 8);
}

TEST(ParallelRunner, NothingToRunReturnsAtOnce) {
    const StopSignal stop;
    EXPECT_TRUE(RunJobs(0, {}, stop, [](size_t, const StopSignal&) { FAIL(); }).empty());
}

}  // namespace
}  // namespace kora::fleet
