#pragma once

#include <functional>
#include <memory>

#include "common/StopSignal.h"

namespace kora::ui {

struct PostTarget;

// A worker's handle for handing closures to the UI thread. Copies share one target.
//
// Closures go into our own mutex-guarded queue; Qt is only asked to drain it on the UI
// thread. Closures posted through the same target run in the order posted. A closure is
// dropped when its window is gone by the time it is due, and one posted with a token is
// dropped when the token has been stopped by then (a stopped status thread posts nothing
// that still shows). While a closure of a target runs a nested event loop (a message box),
// later closures of that target wait for it to return; other targets go on.
class Poster {
public:
    Poster() = default;

    void Post(std::function<void()> fn) const;
    void Post(const StopSignal& token, std::function<void()> fn) const;
    bool valid() const { return target_ != nullptr; }

private:
    friend class PostOwner;
    explicit Poster(std::shared_ptr<PostTarget> target) : target_(std::move(target)) {}

    std::shared_ptr<PostTarget> target_;
};

// The window side of posting, held by a page or dialog on the UI thread.
class PostOwner {
public:
    PostOwner();  // UI thread
    ~PostOwner();
    PostOwner(const PostOwner&) = delete;
    PostOwner& operator=(const PostOwner&) = delete;

    Poster poster() const { return Poster(target_); }
    // The window is going: what is queued or posted later for it is dropped. Idempotent.
    void Close();

private:
    std::shared_ptr<PostTarget> target_;
};

// Runs every closure that is due (UI thread). Qt's event loop calls it; tests may as well.
void DrainPosts();

// Number of closures waiting (any thread); for tests.
int PendingPosts();

}  // namespace kora::ui
