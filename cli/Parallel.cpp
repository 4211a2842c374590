/*
 * Worker threads draw indexes from one atomic counter, and whichever finishes an item also emits,
 * under the mutex, the run of finished items that starts at nextToEmit.
 */
#include "cli/Parallel.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace kora::ctl {

void RunInOrder(size_t count, int parallel, const std::function<void(size_t)>& work,
                const std::function<void(size_t)>& emit) {
    std::atomic<size_t> nextToTake{0};
    std::mutex mutex;
    std::vector<bool> done(count, false);
    size_t nextToEmit = 0;
    const auto worker = [&] {
        for (size_t i = nextToTake++; i < count; i = nextToTake++) {
            work(i);
            std::lock_guard lock(mutex);
            done[i] = true;
            // If items 1 and 2 finish before item 0, both stay marked in done; the thread that
            // finishes 0 then emits 0, 1 and 2.
            while (nextToEmit < count && done[nextToEmit]) {
                emit(nextToEmit++);
            }
        }
    };
    const size_t threads = std::min(count, static_cast<size_t>(std::max(parallel, 1)));
    if (threads <= 1) {
        worker();
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (size_t t = 0; t < threads; ++t) {
        pool.emplace_back(worker);
    }
    for (auto& thread : pool) {
        thread.join();
    }
}

}  // namespace kora::ctl
