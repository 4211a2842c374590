/*
 * Scales steady time by a speed-up factor: a sleep turns its span into real time through ToReal
 * and waits on the thread or the stop signal, while the manual clock just moves its counter.
 */
#include "common/Clock.h"

#include <thread>

#include "common/StopSignal.h"

namespace kora {

// A zero, negative or NaN factor becomes 1, as ToReal divides by it.
Clock::Clock(double speedUp)
    : speedUp_(speedUp > 0 ? speedUp : 1.0), origin_(std::chrono::steady_clock::now()) {}

Clock::Millis Clock::Now() const {
    const auto real = std::chrono::steady_clock::now() - origin_;
    const double scaled = std::chrono::duration<double, std::milli>(real).count() * speedUp_;
    return Millis(static_cast<Millis::rep>(scaled));
}

std::chrono::nanoseconds Clock::ToReal(Millis d) const {
    if (d.count() <= 0) {
        return std::chrono::nanoseconds(0);
    }
    // At speed-up 10, 500 ms become 50 ms of real time.
    const double ns = std::chrono::duration<double, std::nano>(d).count() / speedUp_;
    return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(ns));
}

bool Clock::SleepFor(Millis d, const StopSignal* stop) const {
    const auto real = ToReal(d);
    if (stop == nullptr) {
        std::this_thread::sleep_for(real);
        return true;
    }
    // WaitFor is true when stopped, the reverse of this result.
    return !stop->WaitFor(real);
}

bool ManualClock::SleepFor(Millis d, const StopSignal* stop) const {
    if (stop != nullptr && stop->Stopped()) {
        return false;
    }
    Advance(d);
    return true;
}

const Clock& RealClock() {
    static const Clock clock(1.0);
    return clock;
}

}  // namespace kora
