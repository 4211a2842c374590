// The Devices page with a site of 200 devices, a third of which answer late: the window thread
// never blocks for long while the page scans, lists and polls them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "event_wait.h"
#include "fleet/gui/DevicesPage.h"
#include "resources/ResourceIds.h"
#include "tests/support/loopback_bed.h"
#include "ui_test_main.h"

namespace kora::test {
namespace {

using namespace std::chrono_literals;
using Micros = std::chrono::microseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr int kTransmitters = 100;
constexpr int kReceivers = 100;
constexpr double kSpeedUp = 20.0;
// Real time: one late reply lasts three times as long as the window thread may ever block.
constexpr auto kReplyDelay = 300ms;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// The longest the window thread may be kept from its events. A sanitizer slows the thread's own
// work (a table refresh, a column fit) several times over, so there the bound is doubled, still
// short of one late reply; the time the thread spends waiting for a CPU is never counted (see
// BlockProbe).
constexpr Micros kLongestBlock = kSanitized ? Micros(200ms) : Micros(100ms);

// Nanoseconds the calling thread has spent runnable but waiting for a CPU; nothing when the
// kernel does not keep the figure.
std::optional<long long> RunQueueWaitNs() {
    const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    char text[128] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    long long running = 0;
    long long waiting = 0;
    if (n <= 0 || std::sscanf(text, "%lld %lld", &running, &waiting) != 2) {
        return std::nullopt;
    }
    return waiting;
}

// Ticks on the window thread every 10 ms and keeps the longest time between two ticks. The
// time the thread waited for a CPU meanwhile is taken off: a loaded machine delays every
// thread, but what counts is the window thread being held by the page's work or waits.
class BlockProbe {
public:
    BlockProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    }

    void Start() {
        last_.reset();
        timer_.start();
    }
    void Stop() { timer_.stop(); }

    Micros LongestBlock() const { return longestBlock_; }
    Micros LongestGap() const { return longestGap_; }
    int Ticks() const { return ticks_; }

private:
    struct Mark {
        SteadyClock::time_point at;
        std::optional<long long> waitNs;
    };

    void Tick() {
        const Mark now{SteadyClock::now(), RunQueueWaitNs()};
        ++ticks_;
        if (last_) {
            const auto gap = std::chrono::duration_cast<Micros>(now.at - last_->at);
            Micros block = gap;
            if (now.waitNs && last_->waitNs) {
                block -= std::chrono::duration_cast<Micros>(
                    std::chrono::nanoseconds(*now.waitNs - *last_->waitNs));
            }
            longestGap_ = std::max(longestGap_, gap);
            longestBlock_ = std::max(longestBlock_, block);
        }
        last_ = now;
    }

    QTimer timer_;
    std::optional<Mark> last_;
    Micros longestBlock_{0};
    Micros longestGap_{0};
    int ticks_ = 0;
};

TEST(DevicesPageResponsive, TheWindowThreadNeverBlocksWhileTwoHundredDevicesArePolled) {
    LoopbackOptions options;
    options.speedUp = kSpeedUp;
    options.txCount = kTransmitters;
    options.rxCount = kReceivers;
    LoopbackBed bed(options);
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    constexpr int kDevices = kTransmitters + kReceivers;
    auto page = std::make_unique<DevicesPage>(bed.link(), bed.clock());
    page->SetScanMs(2000);  // 100 ms of real time, for the unicast queries to every address
    page->CreateControls();
    page->OnInitDialog();
    page->OnSetActive();
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    int tableUpdates = 0;
    QObject::connect(&page->Model(), &QAbstractItemModel::dataChanged,
                     [&tableUpdates] { ++tableUpdates; });

    BlockProbe probe;
    probe.Start();
    page->SetItemText(res::IDC_DEV_TARGETS, QStringLiteral("127.0.0.0/24"));
    page->ItemAs<QAbstractButton>(res::IDC_DEV_SCAN)->click();
    ASSERT_TRUE(WaitUntil([&] { return !page->Busy(); }, 60s));
    ASSERT_EQ(page->Model().rowCount(), kDevices);

    // Every third device answers late from now on: each of its status reads holds a reply
    // delay per exchange.
    std::set<Ipv4> late;
    const int lateMs = static_cast<int>(kReplyDelay.count() * kSpeedUp);  // on the device clock
    for (size_t i = 0; i < static_cast<size_t>(kDevices); i += 3) {
        const Ipv4 device = page->Model().Device(static_cast<int>(i)).address;
        ASSERT_TRUE(bed.simulator().SetFault(device, "late-reply=" + std::to_string(lateMs)));
        late.insert(device);
    }
    const auto lateFrom = std::chrono::system_clock::now();
    const int updatesBefore = tableUpdates;
    // A status read that ended before the switch is taken in within a status period (50 ms of
    // real time); a device last seen a reply delay after the switch was read late.
    const auto readSinceSwitch = [&](const fleet::InventoryDevice& device) {
        return device.online && device.lastSeen && *device.lastSeen >= lateFrom + kReplyDelay;
    };
    const auto everyDeviceReadSince = [&] {
        const auto& devices = page->Model().Devices();
        return std::all_of(devices.begin(), devices.end(), readSinceSwitch);
    };
    const bool polled = WaitUntil(everyDeviceReadSince, 60s);
    probe.Stop();

    std::string unread;
    for (const auto& device : page->Model().Devices()) {
        if (!readSinceSwitch(device)) {
            unread += " " + FormatIpv4(device.address) + (late.count(device.address) ? "*" : "");
        }
    }
    EXPECT_TRUE(polled) << "not read since the switch (* late):" << unread;
    // Shown: the table was updated round after round and counts every device online.
    EXPECT_GE(tableUpdates - updatesBefore, 3);
    EXPECT_EQ(page->ItemText(res::IDC_DEV_SUM_ONLINE), QStringLiteral("%1 online").arg(kDevices));
    EXPECT_GT(probe.Ticks(), 100);
    EXPECT_LT(probe.LongestBlock(), kLongestBlock)
        << "longest time between two ticks: " << probe.LongestGap().count() << " us";
    RecordProperty("longest_block_us", std::to_string(probe.LongestBlock().count()));
    RecordProperty("longest_gap_us", std::to_string(probe.LongestGap().count()));
    std::printf("window thread: longest block %lld us, longest gap %lld us, %d ticks\n",
                static_cast<long long>(probe.LongestBlock().count()),
                static_cast<long long>(probe.LongestGap().count()), probe.Ticks());

    page.reset();  // stops and joins the page's workers before the link goes
}

}  // namespace
}  // namespace kora::test
