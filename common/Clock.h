#pragma once

#include <atomic>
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
    virtual ~Clock() = default;

    // Monotonic time on this clock's scale.
    virtual Millis Now() const;
    // Sleeps `d` on this clock's scale. Returns false (early) when `stop` fired.
    virtual bool SleepFor(Millis d, const StopSignal* stop = nullptr) const;
    // Converts a span on this clock's scale into real time.
    virtual std::chrono::nanoseconds ToReal(Millis d) const;
    double SpeedUp() const { return speedUp_; }

private:
    double speedUp_;
    std::chrono::steady_clock::time_point origin_;
};

// A clock for tests that moves only when told: Now() starts at 0 and a sleep advances it at
// once, so rules timed in minutes run in no time. Whatever stands for a wait elsewhere (a test
// channel's receive wait) calls Advance(). Only code that waits through the clock may use it.
class ManualClock : public Clock {
public:
    Millis Now() const override { return Millis(now_.load()); }
    // Advances by `d` unless `stop` has fired (then false, as a sleep cut short).
    bool SleepFor(Millis d, const StopSignal* stop = nullptr) const override;
    std::chrono::nanoseconds ToReal(Millis) const override { return std::chrono::nanoseconds(0); }
    void Advance(Millis d) const { now_ += d.count(); }

private:
    mutable std::atomic<Millis::rep> now_{0};
};

// The production clock (speed-up 1).
const Clock& RealClock();

}  // namespace kora
