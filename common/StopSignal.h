#pragma once

#include <chrono>
#include <memory>

namespace kora {

// A one-way "stop now" flag shared by a worker and whoever stops it. Copies share one state.
// Besides the flag it offers a file descriptor that becomes readable once stopped, so a
// blocking poll() on sockets can wake on it, and a timed wait for interruptible sleeps.
class StopSignal {
public:
    StopSignal();

    void Stop();
    bool Stopped() const;
    // Readable (never drained) once Stop() was called. Valid as long as any copy lives.
    int Fd() const;
    // Waits up to `d` of real time; true when stopped (before or during the wait).
    bool WaitFor(std::chrono::nanoseconds d) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kora
