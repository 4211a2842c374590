// kora-ctl over a site larger than its descriptors and with many silent devices, against
// simulated devices on loopback: every live device is read under a small open-file limit, the
// answering devices keep their status period beside twenty silent ones, and a run in which a
// device failed says how many and exits 1.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/SetupFormat.h"
#include "tests/integration/kora_ctl_process.h"

namespace kora {
namespace {

using Json = nlohmann::ordered_json;
using test::CtlRun;
using test::RunCtl;

// Soft and hard alike, so the program cannot raise it: what it reads must fit in it.
void LimitDescriptorsTo64() {
    const rlimit limit{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(KoraCtlScale, ListReadsEveryLiveDeviceOfASiteLargerThanItsDescriptorLimit) {
    if (test::CtlPath().empty()) {
        GTEST_SKIP() << "kora-ctl is not built in this tree";
    }
    test::CtlBed bed(10, 140);
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    std::set<std::string> silent;
    for (size_t i = 0; i < 140; i += 35) {
        ASSERT_TRUE(bed.simulator().SetFault(bed.Rx(i), "no-reply"));
        silent.insert(FormatIpv4(bed.Rx(i)));
    }
    const CtlRun run = RunCtl(
        bed.Args({"list", "--json", "--parallel", "4", "--target", "127.0.0.0/24"}, bed.Tx(0)),
        std::chrono::seconds(120), {}, false, LimitDescriptorsTo64);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("150 device(s): 146 read, 4 failed"), std::string::npos) << run.err;
    const Json devices = Json::parse(run.out);
    ASSERT_EQ(devices.size(), 150u);
    for (const auto& d : devices) {
        const std::string address = d["address"];
        if (silent.count(address) != 0) {
            EXPECT_NE(d["error"].get<std::string>().find("does not answer: no reply"),
                      std::string::npos)
                << d.dump();
            continue;
        }
        const auto state = bed.simulator().Device(*ParseIpv4(address));
        ASSERT_TRUE(state.has_value()) << address;
        EXPECT_FALSE(d.contains("error")) << d.dump();
        EXPECT_EQ(d["macAddress"], FormatMac(state->mac)) << address;
        EXPECT_EQ(d["online"], true) << address;
    }
}

// Twenty receivers that do not answer (a reply wait of 1.35 s each, on the real clock) and
// one transmitter that does, read and watched four at a time.
TEST(KoraCtlScale, WatchKeepsTheAnsweringDevicesPeriodBesideTwentySilentOnes) {
    if (test::CtlPath().empty()) {
        GTEST_SKIP() << "kora-ctl is not built in this tree";
    }
    test::CtlBed bed(1, 20);
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    for (size_t i = 0; i < 20; ++i) {
        ASSERT_TRUE(bed.simulator().SetFault(bed.Rx(i), "no-reply"));
    }
    const Ipv4 tx = bed.Tx(0);
    std::vector<std::string> args =
        bed.Args({"list", "--json", "--watch", "--parallel", "4", "--target", "127.0.0.0/27"}, tx);
    args.resize(args.size() - 2);  // no --speed-up: the status period is a real second
    args.insert(args.end(), {"--receive-wait-ms", "50"});

    std::atomic<bool> listed{false};
    std::atomic<bool> silenced{false};
    std::atomic<int> polledInSixSeconds{-1};
    std::chrono::steady_clock::time_point silencedAt;
    std::thread operatorSide([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!listed && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const int64_t from = bed.simulator().clock().Now().count();
        std::this_thread::sleep_for(std::chrono::seconds(6));
        int polls = 0;
        for (const auto& e : bed.simulator().Log()) {
            // Command 13 (link status) opens every status round of the transmitter.
            polls += e.proto == "tcp" && e.device == tx && e.code == 13 && e.timeMs >= from;
        }
        polledInSixSeconds = polls;
        silencedAt = std::chrono::steady_clock::now();
        bed.simulator().SetFault(tx, "no-reply");
        silenced = true;
    });
    std::chrono::steady_clock::duration noticedAfter{};
    const std::string offline = "\"event\":\"offline\"";
    const CtlRun run = RunCtl(args, std::chrono::seconds(90), [&](const std::string& out) {
        listed = listed || out.find('\n') != std::string::npos;
        const bool noticed = silenced && out.find(offline) != std::string::npos;
        if (noticed && noticedAfter == std::chrono::steady_clock::duration{}) {
            noticedAfter = std::chrono::steady_clock::now() - silencedAt;
        }
        return noticed;
    });
    operatorSide.join();
    EXPECT_FALSE(run.timedOut) << run.out;
    // Once a second; a loaded machine may stretch a period or two.
    EXPECT_GE(polledInSixSeconds.load(), 4);
    // Three missed polls, each a reply wait rounded up to the period: about 6 s.
    EXPECT_GT(noticedAfter, std::chrono::seconds(0));
    EXPECT_LT(noticedAfter, std::chrono::seconds(12));
    const size_t at = run.out.find(offline);
    ASSERT_NE(at, std::string::npos) << run.out;
    const size_t start = run.out.rfind('\n', at) + 1;
    const Json event = Json::parse(run.out.substr(start, run.out.find('\n', at) - start));
    EXPECT_EQ(event["address"], FormatIpv4(tx));
}

}  // namespace
}  // namespace kora
