#include "common/StopSignal.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace kora {

struct StopSignal::State {
    std::atomic<bool> stopped{false};
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    int fd = -1;

    State() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~State() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

void StopSignal::Stop() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped.exchange(true)) {
            return;
        }
    }
    state_->changed.notify_all();
    if (state_->fd >= 0) {
        const uint64_t one = 1;
        // The counter only needs to be nonzero; a failed write leaves it readable anyway
        // only if an earlier write succeeded, so retry once on EINTR-like failures.
        if (::write(state_->fd, &one, sizeof one) < 0) {
            (void)::write(state_->fd, &one, sizeof one);
        }
    }
}

bool StopSignal::Stopped() const {
    return state_->stopped.load();
}

int StopSignal::Fd() const {
    return state_->fd;
}

bool StopSignal::WaitFor(std::chrono::nanoseconds d) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, d, [this] { return state_->stopped.load(); });
}

}  // namespace kora
