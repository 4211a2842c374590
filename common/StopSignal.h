#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>

namespace kora {

// A one-way "stop now" flag shared by a worker and whoever stops it. Copies share one state.
// Besides the flag it offers a file descriptor that becomes readable once stopped, so a
// blocking poll() on sockets can wake on it, and a timed wait for interruptible sleeps. The
// descriptor is opened on first use only: a signal that nobody polls (a job's, a device's, a
// whole site's worth of them) holds none.
// A child signal fires with any of its parents, so a wait that several signals concern
// watches one descriptor.
class StopSignal {
public:
    StopSignal();

    // A new signal that fires when any of `parents` fires (at once when one already has) and
    // by its own Stop(), which leaves the parents alone. Null parents are skipped.
    static StopSignal ChildOf(std::initializer_list<const StopSignal*> parents);

    void Stop();
    bool Stopped() const;
    // Readable (never drained) once Stop() was called. Valid as long as any copy lives; -1
    // when no descriptor could be opened (a poll then skips it and only the flag tells).
    int Fd() const;
    // Waits up to `d` of real time; true when stopped (before or during the wait).
    bool WaitFor(std::chrono::nanoseconds d) const;

private:
    struct State;
    static void Fire(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

}  // namespace kora
