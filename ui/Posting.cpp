/*
 * Carries closures from any thread to the UI thread through one process-wide queue. Post appends
 * an item and wakes the Dispatcher with a Qt event, whose handler calls DrainPosts to run what is
 * due. The mutex guards the queue and is never held while a closure runs; the flags in PostTarget
 * are not changed under it and belong to the UI thread.
 */
#include "ui/Posting.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <deque>
#include <mutex>
#include <optional>

namespace kora::ui {

// UI-thread state of one window as the queue sees it.
struct PostTarget {
    bool alive = true;  // cleared by PostOwner::Close
    bool busy = false;  // one of its closures is running
};

namespace {

struct Item {
    // Shared, so the flags outlive the PostOwner while an item still refers to them.
    std::shared_ptr<PostTarget> target;
    std::optional<StopSignal> token;
    std::function<void()> fn;
};

class Dispatcher;

struct Queue {
    std::mutex mutex;
    std::deque<Item> items;
    // True while a drain event is on its way, so a burst of posts costs one event.
    bool wakePending = false;
    Dispatcher* dispatcher = nullptr;
};

Queue& TheQueue() {
    static Queue queue;
    return queue;
}

QEvent::Type DrainEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// Lives on the UI thread as a child of the application; its only job is to drain.
class Dispatcher : public QObject {
public:
    explicit Dispatcher(QObject* parent) : QObject(parent) {}
    ~Dispatcher() override {
        std::lock_guard lock(TheQueue().mutex);
        // From here on Enqueue only stores items, as there is no object to wake.
        TheQueue().dispatcher = nullptr;
    }

    bool event(QEvent* e) override {
        if (e->type() == DrainEventType()) {
            DrainPosts();
            return true;
        }
        return QObject::event(e);
    }
};

void EnsureDispatcher() {
    auto* app = QCoreApplication::instance();
    if (app == nullptr) {
        return;
    }
    Queue& q = TheQueue();
    std::lock_guard lock(q.mutex);
    if (q.dispatcher == nullptr) {
        q.dispatcher = new Dispatcher(app);
        // An event sent to an earlier dispatcher died with it; a flag left set would suppress
        // every later wake.
        q.wakePending = false;
    }
}

void Enqueue(Item item) {
    Queue& q = TheQueue();
    std::lock_guard lock(q.mutex);
    q.items.push_back(std::move(item));
    if (!q.wakePending && q.dispatcher != nullptr) {
        q.wakePending = true;
        // Posted under the lock, which the Dispatcher's destructor also takes, so the receiver
        // cannot vanish between the check and the call.
        QCoreApplication::postEvent(q.dispatcher, new QEvent(DrainEventType()));
    }
}

// Takes the first item whose target is not busy; false when there is none.
bool TakeNext(Item& out) {
    Queue& q = TheQueue();
    std::lock_guard lock(q.mutex);
    for (auto it = q.items.begin(); it != q.items.end(); ++it) {
        // With A1 running a nested loop and A2, B1, A3 queued, the inner drain takes B1. A2 and A3
        // stay for the outer drain, which resumes when A1 returns.
        if (!it->target->busy) {
            out = std::move(*it);
            q.items.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace

void Poster::Post(std::function<void()> fn) const {
    if (target_ != nullptr && fn) {
        Enqueue({target_, std::nullopt, std::move(fn)});
    }
}

void Poster::Post(const StopSignal& token, std::function<void()> fn) const {
    if (target_ != nullptr && fn) {
        Enqueue({target_, token, std::move(fn)});
    }
}

PostOwner::PostOwner() : target_(std::make_shared<PostTarget>()) {
    EnsureDispatcher();
}

PostOwner::~PostOwner() {
    Close();
}

void PostOwner::Close() {
    if (!target_->alive) {
        return;
    }
    target_->alive = false;
    // Release the dead window's closures now rather than at the next drain.
    std::deque<Item> dropped;
    {
        // The closures are moved to dropped, which outlives this lock: destroying one may run code
        // that posts again, and the mutex is not recursive.
        Queue& q = TheQueue();
        std::lock_guard lock(q.mutex);
        for (auto it = q.items.begin(); it != q.items.end();) {
            if (it->target == target_) {
                dropped.push_back(std::move(*it));
                it = q.items.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void DrainPosts() {
    {
        Queue& q = TheQueue();
        std::lock_guard lock(q.mutex);
        // Cleared before the first take, so a post that arrives during the drain sends a new event
        // and cannot be missed.
        q.wakePending = false;
    }
    Item item;
    while (TakeNext(item)) {
        const bool due = item.target->alive && !(item.token && item.token->Stopped());
        if (due) {
            const auto target = item.target;
            target->busy = true;
            item.fn();
            target->busy = false;
        }
        // Destroys the closure and its captures here, outside the lock; otherwise the assignment
        // in TakeNext would destroy them while holding it.
        item = Item{};
    }
}

int PendingPosts() {
    Queue& q = TheQueue();
    // Closures whose token has been stopped still count until a drain reaches them; the one
    // running does not.
    std::lock_guard lock(q.mutex);
    return static_cast<int>(q.items.size());
}

}  // namespace kora::ui
