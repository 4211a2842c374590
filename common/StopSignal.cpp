#include "common/StopSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/UniqueFd.h"

namespace kora {

struct StopSignal::State {
    std::atomic<bool> stopped{false};
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::weak_ptr<State>> children;  // guarded by mutex
    UniqueFd fd;                                 // guarded by mutex; opened by Fd()
};

namespace {

void MakeReadable(int fd) {
    const uint64_t one = 1;
    // The counter only needs to be nonzero; one retry covers an interrupted write.
    if (::write(fd, &one, sizeof one) < 0) {
        (void)::write(fd, &one, sizeof one);
    }
}

}  // namespace

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

StopSignal StopSignal::ChildOf(std::initializer_list<const StopSignal*> parents) {
    StopSignal child;
    bool parentStopped = false;
    for (const StopSignal* parent : parents) {
        if (parent == nullptr) {
            continue;
        }
        State& p = *parent->state_;
        std::lock_guard lock(p.mutex);
        if (p.stopped.load()) {
            parentStopped = true;
            continue;
        }
        // Children that are gone leave their slot here; drop them as new ones come.
        std::erase_if(p.children, [](const std::weak_ptr<State>& c) { return c.expired(); });
        p.children.push_back(child.state_);
    }
    if (parentStopped) {
        child.Stop();
    }
    return child;
}

void StopSignal::Fire(const std::shared_ptr<State>& state) {
    std::vector<std::shared_ptr<State>> children;
    {
        std::lock_guard lock(state->mutex);
        if (state->stopped.exchange(true)) {
            return;
        }
        for (const auto& weak : state->children) {
            if (auto child = weak.lock()) {
                children.push_back(std::move(child));
            }
        }
        state->children.clear();
        // Under the lock: Fd() opening the descriptor right now sees `stopped` or this write.
        if (state->fd.valid()) {
            MakeReadable(state->fd.get());
        }
    }
    state->changed.notify_all();
    // Outside the parent's lock: a child takes its own.
    for (const auto& child : children) {
        Fire(child);
    }
}

void StopSignal::Stop() {
    Fire(state_);
}

bool StopSignal::Stopped() const {
    return state_->stopped.load();
}

int StopSignal::Fd() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->fd.valid()) {
        // Not kept when it fails (out of descriptors): a later wait tries again.
        state_->fd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (state_->fd.valid() && state_->stopped.load()) {
            MakeReadable(state_->fd.get());
        }
    }
    return state_->fd.get();
}

bool StopSignal::WaitFor(std::chrono::nanoseconds d) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, d, [this] { return state_->stopped.load(); });
}

}  // namespace kora
