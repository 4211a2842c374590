#pragma once

#include <chrono>

namespace kora {

class StopSignal;

// Every sleep and every timed bound of the program goes through a Clock, so tests can run
// the real timing rules faster. A clock with speed-up k sleeps 1/k of the requested time and
// reports k times the real elapsed time; speed-up 1 is the production clock.
class Clock {
public:
    using Millis = std::chrono::milliseconds;

    explicit Clock(double speedUp = 1.0);

    // Monotonic time on this clock's scale.
    Millis Now() const;
    // Sleeps `d` on this clock's scale. Returns false (early) when `stop` fired.
    bool SleepFor(Millis d, const StopSignal* stop = nullptr) const;
    // Converts a span on this clock's scale into real time.
    std::chrono::nanoseconds ToReal(Millis d) const;
    double SpeedUp() const { return speedUp_; }

private:
    double speedUp_;
    std::chrono::steady_clock::time_point origin_;
};

// The production clock (speed-up 1).
const Clock& RealClock();

}  // namespace kora
