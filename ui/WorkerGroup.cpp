/*
 * Runs worker threads that share one stop signal, and joins them when the group ends. Stop only
 * asks, firing the shared signal and the tokens handed in through StopWith; Join does the waiting.
 * The mutex guards the lists and the signal but is not held while waiting for a thread.
 */
#include "ui/WorkerGroup.h"

namespace kora::ui {

WorkerGroup::WorkerGroup(const Clock& clock) : clock_(clock) {}

WorkerGroup::~WorkerGroup() {
    Stop();
    Join();
}

void WorkerGroup::Start(std::function<void(const WorkerContext&)> body) {
    // Takes mutex_ itself, so it runs before the lock below.
    ReapFinished();
    // Shared between thread and list entry, since entries move between vectors while the thread
    // may still be running.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    WorkerContext context{clock_, stop_};
    std::thread thread([body = std::move(body), context, done] {
        body(context);
        done->store(true);
    });
    workers_.push_back({std::move(thread), std::move(done)});
}

void WorkerGroup::Stop() {
    std::vector<StopSignal> tokens;
    {
        // Fired under the lock, so a token handed in meanwhile sees the group stopped.
        std::lock_guard lock(mutex_);
        stop_.Stop();
        tokens.swap(tokens_);
    }
    for (StopSignal& token : tokens) {
        token.Stop();
    }
}

void WorkerGroup::StopWith(StopSignal token) {
    std::lock_guard lock(mutex_);
    if (stop_.Stopped()) {
        token.Stop();
        return;
    }
    // Tokens already fired are of no more use.
    std::erase_if(tokens_, [](const StopSignal& t) { return t.Stopped(); });
    tokens_.push_back(std::move(token));
}

// The entries are swapped out first: a worker calling StopWith or Running during the wait needs
// the lock, and holding it here would block both sides.
void WorkerGroup::Join() {
    std::vector<Worker> joining;
    {
        std::lock_guard lock(mutex_);
        joining.swap(workers_);
    }
    for (auto& w : joining) {
        if (w.thread.joinable()) {
            w.thread.join();
        }
    }
}

void WorkerGroup::StopAndJoin() {
    Stop();
    Join();
    std::lock_guard lock(mutex_);
    // Stop alone leaves the group stopped; a fresh signal lets workers started later run.
    stop_ = StopSignal();
}

int WorkerGroup::Running() const {
    std::lock_guard lock(mutex_);
    int running = 0;
    for (const auto& w : workers_) {
        running += w.done->load() ? 0 : 1;
    }
    return running;
}

StopSignal WorkerGroup::stopSignal() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

void WorkerGroup::ReapFinished() {
    std::vector<Worker> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->done->load()) {
                finished.push_back(std::move(*it));
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& w : finished) {
        w.thread.join();  // it has returned its body; joining takes no time
    }
}

}  // namespace kora::ui
