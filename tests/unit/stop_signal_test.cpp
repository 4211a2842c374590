// Stop signals and their children: a child fires with any parent, so a wait that several
// signals concern watches one descriptor, and a child's own stop leaves its parents alone.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/StopSignal.h"

namespace kora {
namespace {

using namespace std::chrono_literals;

bool Readable(const StopSignal& signal) {
    pollfd fd{signal.Fd(), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1;
}

TEST(StopSignal, ChildFiresWithEitherParentAndItsDescriptorWakes) {
    for (int firing : {0, 1}) {
        SCOPED_TRACE(firing);
        StopSignal parents[2];
        const StopSignal child = StopSignal::ChildOf({&parents[0], nullptr, &parents[1]});
        EXPECT_FALSE(child.Stopped());
        EXPECT_FALSE(Readable(child));
        parents[firing].Stop();
        EXPECT_TRUE(child.Stopped());
        EXPECT_TRUE(Readable(child));
        EXPECT_FALSE(parents[1 - firing].Stopped());
    }
}

TEST(StopSignal, ChildOfAStoppedParentIsStoppedAtOnce) {
    StopSignal parent;
    parent.Stop();
    EXPECT_TRUE(StopSignal::ChildOf({&parent}).Stopped());
}

TEST(StopSignal, ChildsOwnStopLeavesTheParentAlone) {
    StopSignal parent;
    StopSignal child = StopSignal::ChildOf({&parent});
    StopSignal grandchild = StopSignal::ChildOf({&child});
    child.Stop();
    EXPECT_TRUE(grandchild.Stopped());
    EXPECT_FALSE(parent.Stopped());
    EXPECT_FALSE(Readable(parent));
}

// A wait on the child ends when a parent fires on another thread.
TEST(StopSignal, WaitOnTheChildEndsWhenAParentFires) {
    StopSignal parent;
    const StopSignal child = StopSignal::ChildOf({&parent});
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        parent.Stop();
    });
    // A bound against a hang, not a measurement.
    EXPECT_TRUE(child.WaitFor(30s));
    stopper.join();
}

// Children that are gone do not pile up or fire anything when the parent stops.
TEST(StopSignal, ChildrenThatAreGoneAreHarmless) {
    StopSignal parent;
    for (int i = 0; i < 1000; ++i) {
        (void)StopSignal::ChildOf({&parent});
    }
    const StopSignal kept = StopSignal::ChildOf({&parent});
    parent.Stop();
    EXPECT_TRUE(kept.Stopped());
}

size_t OpenDescriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator{}));
}

// A signal opens its descriptor only when a wait asks for it, so holding one per device of a
// site costs no descriptors; one asked for after the stop is readable at once.
TEST(StopSignal, DescriptorOnlyWhenAskedForAndReadableWhenAskedLate) {
    const size_t before = OpenDescriptors();
    StopSignal parent;
    std::vector<StopSignal> many;
    for (int i = 0; i < 500; ++i) {
        many.push_back(StopSignal::ChildOf({&parent}));
    }
    EXPECT_LE(OpenDescriptors(), before + 2);
    parent.Stop();
    EXPECT_TRUE(many.back().Stopped());
    EXPECT_TRUE(Readable(many.back()));
    EXPECT_TRUE(Readable(parent));
}

}  // namespace
}  // namespace kora
