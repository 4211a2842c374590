// Handing work from workers to the UI thread: the posting queue, worker groups and the local
// event loop in which the UI thread waits for a device sequence.

#include <QDialog>
#include <QPushButton>
#include <QShortcut>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "event_wait.h"
#include "ui/LocalLoop.h"
#include "ui/Posting.h"
#include "ui/WorkerGroup.h"
#include "ui_test_main.h"

namespace kora {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

using test::WaitUntil;

// Checks that work handed over by worker threads reaches the UI thread in order, and is dropped
// once its window is gone or its token is stopped. Closures go through a Poster taken from a
// PostOwner and run when Qt's event loop turns or DrainPosts is called, so data touched only
// inside them needs no lock, while flags that workers write are atomic. The WorkerGroup tests
// cover threads that sleep on a clock and wake on a stop. The LocalLoopTest cases cover
// RunSequence, which runs a device sequence while the UI thread turns an event loop that refuses
// input to windows already open.
TEST(Posting, PostsFromOneWorkerArriveInOrder) {
    ui::PostOwner owner;
    constexpr int kPosts = 2000;
    std::vector<std::pair<int, int>> seen;  // UI thread only
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) {
        workers.emplace_back([poster = owner.poster(), w, &seen] {
            for (int i = 0; i < kPosts; ++i) {
                // The closure copies w and i, because the loop has moved on by the time the UI
                // thread runs it.
                poster.Post([&seen, w, i] { seen.emplace_back(w, i); });
            }
        });
    }
    // Qt's event loop drains while the workers are still posting.
    ASSERT_TRUE(WaitUntil([&] { return seen.size() == 3u * kPosts; }));
    for (auto& t : workers) {
        t.join();
    }
    // next[w] is the number due from worker w. Workers may interleave: (0,0), (1,0), (0,1) passes,
    // while (0,1) ahead of (0,0) fails.
    std::vector<int> next(3, 0);
    for (const auto& [w, i] : seen) {
        ASSERT_EQ(i, next[static_cast<size_t>(w)]) << "worker " << w;
        ++next[static_cast<size_t>(w)];
    }
}

TEST(Posting, ClosuresOfAWindowThatIsGoneAreDropped) {
    bool ran = false;
    // The owner lives on the heap so that it can be destroyed while the copied poster lives on.
    auto owner = std::make_unique<ui::PostOwner>();
    const ui::Poster poster = owner->poster();
    poster.Post([&ran] { ran = true; });
    owner.reset();
    EXPECT_EQ(ui::PendingPosts(), 0);  // released with the window
    // A poster may outlive its window; a post made through it then has to be dropped as well.
    poster.Post([&ran] { ran = true; });
    // Both ways of delivery are run, so a false flag means the closures were dropped, not merely
    // late.
    ui::DrainPosts();
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

TEST(Posting, ClosuresCarryingAStoppedTokenAreDropped) {
    ui::PostOwner owner;
    StopSignal statusThread;
    StopSignal otherThread;
    std::vector<int> ran;
    owner.poster().Post(statusThread, [&ran] { ran.push_back(1); });
    owner.poster().Post(otherThread, [&ran] { ran.push_back(2); });
    owner.poster().Post([&ran] { ran.push_back(3); });
    statusThread.Stop();  // stopped after posting but before the closure was due
    ui::DrainPosts();
    // The token is looked at when a closure is due. Closure 1 is dropped, while 2, with a live
    // token, and 3, with none, still run in posting order.
    EXPECT_EQ(ran, (std::vector<int>{2, 3}));
}

TEST(Posting, AWindowsLaterClosuresWaitForItsNestedLoop) {
    ui::PostOwner dialog;
    ui::PostOwner page;
    std::vector<std::string> order;
    // This closure is still on the stack while qWait turns the event loop. The dialog's next
    // closure is therefore held back until it returns, and the page's closure, though posted
    // later, overtakes it.
    dialog.poster().Post([&] {
        order.push_back("box opens");
        dialog.poster().Post([&] { order.push_back("dialog later"); });
        page.poster().Post([&] { order.push_back("page"); });
        QTest::qWait(50);  // a nested event loop, as a message box runs
        order.push_back("box closes");
    });
    ASSERT_TRUE(WaitUntil([&] { return order.size() == 4; }));
    const std::vector<std::string> expected{"box opens", "page", "box closes", "dialog later"};
    EXPECT_EQ(order, expected);
}

TEST(WorkerGroup, StopWakesSleepingWorkersAndJoinWaitsForThem) {
    ui::WorkerGroup group;  // the real clock: a worker would sleep a minute
    std::atomic<int> wokeEarly{0};
    for (int i = 0; i < 3; ++i) {
        group.Start([&wokeEarly](const ui::WorkerContext& context) {
            // Sleep returns false when a stop cuts it short, so only workers that were woken are
            // counted.
            if (!context.Sleep(60s)) {
                ++wokeEarly;
            }
        });
    }
    EXPECT_EQ(group.Running(), 3);
    const auto start = SteadyClock::now();
    group.StopAndJoin();
    // Two seconds is far below the 60 second sleep, so this fails if the join waited the sleep
    // out.
    EXPECT_LT(SteadyClock::now() - start, 2s);
    EXPECT_EQ(wokeEarly.load(), 3);
    EXPECT_EQ(group.Running(), 0);

    // The group starts afresh after StopAndJoin.
    std::atomic<bool> stoppedAtStart{true};
    // The flag starts as true, so the check below fails both when the worker never ran and when
    // the earlier stop still held. Join waits without asking the worker to stop.
    group.Start([&](const ui::WorkerContext& context) { stoppedAtStart = context.Stopped(); });
    group.Join();
    EXPECT_FALSE(stoppedAtStart.load());
}

TEST(WorkerGroup, DestroyingTheGroupStopsAndJoins) {
    std::atomic<bool> finished{false};
    {
        ui::WorkerGroup group;
        group.Start([&finished](const ui::WorkerContext& context) {
            // Only a stop ends this loop, so a destructor that joined without stopping would hang
            // here.
            while (context.Sleep(10ms)) {
            }
            finished = true;
        });
    }
    // The flag outlives the group and is the last thing the worker sets, so true means the
    // destructor waited for it.
    EXPECT_TRUE(finished.load());
}

TEST(WorkerGroup, SleepsRunOnTheGroupsClock) {
    const Clock fast(1000.0);
    ui::WorkerGroup group(fast);
    std::atomic<bool> slept{false};
    const auto start = SteadyClock::now();
    // At a factor of 1000, five seconds pass in about 5 ms. A true result means the sleep ran its
    // full length and was not cut short.
    group.Start([&slept](const ui::WorkerContext& context) { slept = context.Sleep(5s); });
    group.Join();
    EXPECT_TRUE(slept.load());
    EXPECT_LT(SteadyClock::now() - start, 2s);
}

// A window that hears of close requests.
class ListeningWindow : public QWidget, public ui::CloseRequestListener {
public:
    void OnCloseRequested() override { ++closeRequests; }
    int closeRequests = 0;
};

// Gives each case a shown window with a button that counts its clicks. The owner is declared last
// and so destroyed first, before the window and counters that a closure may touch.
class LocalLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        button = new QPushButton(QStringLiteral("Update"), &window);
        QObject::connect(button, &QPushButton::clicked, [this] { ++clicks; });
        window.resize(200, 100);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    ListeningWindow window;
    QPushButton* button = nullptr;
    int clicks = 0;
    ui::PostOwner owner;
};

TEST_F(LocalLoopTest, RefusesInputDeliversPostsAndShowsBusyUntilTheSequenceEnds) {
    // A Qt shortcut fires only in an active window; without this, a count of zero during the run
    // would prove nothing.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_K), &window);
    int shortcuts = 0;
    QObject::connect(shortcut, &QShortcut::activated, [&shortcuts] { ++shortcuts; });
    std::atomic<bool> delivered{false};
    bool busyCursor = false;
    // Starting from -1 tells a timer that never fired from one that fired and counted nothing.
    int clicksDuringRun = -1;
    int shortcutsDuringRun = -1;
    // The timer fires inside the loop of RunSequence. It copies the counts at once, because the
    // clicks and keys after the run change them.
    QTimer::singleShot(20, &window, [&] {
        busyCursor = QApplication::overrideCursor() != nullptr &&
                     QApplication::overrideCursor()->shape() == Qt::WaitCursor;
        QTest::mouseClick(button, Qt::LeftButton);
        QTest::keyClick(button, Qt::Key_Space);
        QTest::keyClick(button, Qt::Key_K, Qt::ControlModifier);
        clicksDuringRun = clicks;
        shortcutsDuringRun = shortcuts;
    });
    const auto end = ui::RunSequence([&](const StopSignal& stop) {
        owner.poster().Post([&delivered] { delivered = true; });
        // The sequence goes on only once the UI thread took its closure.
        for (int i = 0; i < 1000 && !delivered.load() && !stop.Stopped(); ++i) {
            std::this_thread::sleep_for(5ms);
        }
        // Keeps the sequence alive well past the 20 ms timer, so that the input is tried while it
        // still runs.
        std::this_thread::sleep_for(100ms);
    });
    EXPECT_EQ(end, ui::SequenceEnd::Completed);
    EXPECT_TRUE(delivered.load());
    EXPECT_TRUE(busyCursor);
    EXPECT_EQ(clicksDuringRun, 0);
    EXPECT_EQ(shortcutsDuringRun, 0);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(window.isVisible());
    QTest::mouseClick(button, Qt::LeftButton);  // input works again afterwards
    EXPECT_EQ(clicks, 1);
    QTest::keyClick(button, Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(shortcuts, 1);
}

TEST_F(LocalLoopTest, ACloseRequestStopsTheSequenceAndThenCloses) {
    std::atomic<bool> sawStop{false};
    bool openWhileRunning = false;
    QTimer::singleShot(20, &window, [&] {
        window.close();
        openWhileRunning = window.isVisible();
    });
    const auto start = SteadyClock::now();
    // WaitFor returns true when the stop arrives, and would take 30 seconds to give up without
    // one.
    const auto end =
        ui::RunSequence([&sawStop](const StopSignal& stop) { sawStop = stop.WaitFor(30s); });
    EXPECT_LT(SteadyClock::now() - start, 5s);
    EXPECT_EQ(end, ui::SequenceEnd::CloseRequested);
    EXPECT_TRUE(sawStop.load());
    EXPECT_TRUE(openWhileRunning);  // the close waited for the sequence
    // The window was closed by the one request made during the run; nothing here calls close()
    // again.
    EXPECT_FALSE(window.isVisible());
    EXPECT_GE(window.closeRequests, 1);
}

TEST_F(LocalLoopTest, AWindowOpenedDuringTheLoopTakesInput) {
    std::atomic<bool> boxClosed{false};
    bool accepted = false;
    const auto end = ui::RunSequence([&](const StopSignal& stop) {
        // The box is built in a posted closure because widgets belong to the UI thread; exec()
        // then nests a further loop inside the sequence's own.
        owner.poster().Post([&] {
            QDialog box(&window);
            auto* ok = new QPushButton(QStringLiteral("OK"), &box);
            QObject::connect(ok, &QPushButton::clicked, &box, &QDialog::accept);
            QTimer::singleShot(20, ok, [ok] { QTest::mouseClick(ok, Qt::LeftButton); });
            QTimer::singleShot(5000, &box, &QDialog::reject);  // fail rather than hang
            accepted = box.exec() == QDialog::Accepted;
            boxClosed = true;
        });
        // Waits up to 2000 times 5 ms, about ten seconds, which is longer than the five seconds
        // after which a stuck box rejects itself.
        for (int i = 0; i < 2000 && !boxClosed.load() && !stop.Stopped(); ++i) {
            std::this_thread::sleep_for(5ms);
        }
    });
    // Closing the box does not count as a close request for the sequence.
    EXPECT_EQ(end, ui::SequenceEnd::Completed);
    EXPECT_TRUE(boxClosed.load());
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(window.isVisible());
}

}  // namespace
}  // namespace kora
