#pragma once

#include <cstddef>
#include <functional>

namespace kora::ctl {

// Runs `work(i)` for every i below `count`, on at most `parallel` threads at once (the calling
// thread alone when that is 1 or there is one item), and calls `emit(i)` in index order, each
// as soon as its own work and all earlier ones are done, so output keeps the order given
// while a slow item holds up only what comes after it. `emit` calls never overlap; each sees
// everything its item's `work` wrote. Returns once every item was emitted.
void RunInOrder(size_t count, int parallel, const std::function<void(size_t)>& work,
                const std::function<void(size_t)>& emit);

}  // namespace kora::ctl
