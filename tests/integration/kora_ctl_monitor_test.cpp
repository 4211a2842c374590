// kora-ctl monitor against simulated devices on loopback, the way Prometheus and an operator
// meet it: a scrape is answered while other clients hold connections open without finishing a
// request, and Ctrl-C or SIGTERM ends it promptly whatever it is doing.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/UniqueFd.h"
#include "config/SetupFormat.h"
#include "tests/integration/kora_ctl_process.h"

namespace kora {
namespace {

using Millis = std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

Millis Since(Steady::time_point start) {
    return std::chrono::duration_cast<Millis>(Steady::now() - start);
}

// A TCP connection to 127.0.0.1:`port`; invalid when it could not be made.
UniqueFd Connect(uint16_t port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd.valid() ||
        connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return UniqueFd();
    }
    return fd;
}

bool SendAll(int fd, const std::string& bytes) {
    const auto size = static_cast<ssize_t>(bytes.size());
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == size;
}

struct Scrape {
    bool complete = false;  // the server answered and closed within the bound
    std::string reply;
    Millis took{0};
};

// GET /metrics on a fresh connection, read until the server closes it or `bound` passes.
Scrape GetMetrics(uint16_t port, Millis bound) {
    Scrape scrape;
    const auto start = Steady::now();
    UniqueFd fd = Connect(port);
    if (!fd.valid() || !SendAll(fd.get(),
                                "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Connection: close\r\n\r\n")) {
        return scrape;
    }
    for (;;) {
        const Millis left = bound - Since(start);
        pollfd p{fd.get(), POLLIN, 0};
        if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) != 1) {
            break;
        }
        char buffer[65536];
        const ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            scrape.complete = n == 0 && scrape.reply.rfind("HTTP/1.1 200", 0) == 0;
            break;
        }
        scrape.reply.append(buffer, static_cast<size_t>(n));
    }
    scrape.took = Since(start);
    return scrape;
}

// The devices a scrape reports up.
int DevicesUp(const std::string& reply) {
    static const std::regex up(R"(\nkora_device_up\{[^}]*\} 1)");
    return static_cast<int>(
        std::distance(std::sregex_iterator(reply.begin(), reply.end(), up), {}));
}

// kora-ctl monitor as a child process; its output goes to a file, so it never waits for a
// reader. Killed when it is still running at the end of the test.
class Monitor {
public:
    explicit Monitor(const std::vector<std::string>& args) {
        char pattern[] = "/tmp/kora-ctl-monitor-XXXXXX";
        const int out = mkstemp(pattern);
        if (out < 0) {
            return;
        }
        output_ = pattern;
        test::CtlCommandLine line(args);
        std::vector<char*>& argv = line.argv;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out, 1);
            dup2(out, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out);
    }

    ~Monitor() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (!output_.empty()) {
            std::filesystem::remove(output_);
        }
    }

    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    std::string Output() const {
        std::ifstream file(output_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // The port of /metrics, once the monitor has said where it serves; 0 when it did not
    // within `bound`.
    uint16_t Port(Millis bound) const {
        static const std::regex serving(R"(serving metrics at http://127\.0\.0\.1:(\d+)/metrics)");
        const auto start = Steady::now();
        while (Since(start) < bound) {
            const std::string text = Output();
            std::smatch match;
            if (std::regex_search(text, match, serving)) {
                return static_cast<uint16_t>(std::stoi(match[1]));
            }
            std::this_thread::sleep_for(20ms);
        }
        return 0;
    }

    // Sends `signal` and waits at most `bound` for the monitor to end: how long it took, or
    // nothing when it was still running (then it is killed).
    std::optional<Millis> EndWith(int signal, Millis bound) {
        const auto start = Steady::now();
        kill(pid_, signal);
        while (Since(start) < bound) {
            int wstatus = 0;
            if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
                return Since(start);
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

    int ExitStatus() const { return status_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string output_;
};

// One transmitter (127.0.0.2) and one receiver (127.0.0.3).
class KoraCtlMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::CtlPath().empty()) {
            GTEST_SKIP() << "kora-ctl is not built in this tree";
        }
        ASSERT_TRUE(bed.Ready()) << bed.Error();
    }

    // The monitor's command line aimed at the simulator, its devices' clock `speedUp` times
    // faster than real time (the HTTP side always runs on real time).
    // With `scanPort`, scans go to that UDP port instead of the simulator's.
    std::vector<std::string> Args(const std::string& speedUp,
                                  std::optional<uint16_t> scanPort = std::nullopt) {
        return {"monitor",
                "--listen",
                "127.0.0.1:0",
                "--target",
                "127.0.0.0/29",
                "--status-interval",
                "1",
                "--tcp-port",
                "0",
                "--udp-port",
                "0",
                "--device-tcp-port",
                std::to_string(bed.simulator().TcpPort()),
                "--device-udp-port",
                std::to_string(scanPort.value_or(bed.simulator().UdpPort())),
                "--bind",
                "127.0.0.1",
                "--system-ip",
                "127.0.0.1",
                "--scan-destination",
                FormatIpv4(bed.Tx()),
                "--speed-up",
                speedUp};
    }

    // Scrapes until both devices are reported up; false when they were not within 20 s.
    static bool BothDevicesUp(uint16_t port) {
        const auto start = Steady::now();
        while (Since(start) < 20s) {
            if (DevicesUp(GetMetrics(port, 5s).reply) == 2) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    test::CtlBed bed{1, 1};
};

// The value of the sample of `name` whose labels include `address` (any sample when empty);
// nothing when the scrape has none.
std::optional<double> Sample(const std::string& reply, const std::string& name,
                             const std::string& address = {}) {
    std::istringstream lines(reply);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name, 0) != 0 ||
            (line.size() > name.size() && line[name.size()] != '{' && line[name.size()] != ' ')) {
            continue;
        }
        if (!address.empty() && line.find("address=\"" + address + "\"") == std::string::npos) {
            continue;
        }
        return std::stod(line.substr(line.rfind(' ') + 1));
    }
    return std::nullopt;
}

// Scrapes until `wanted` holds; false when it did not within 20 s. `last` keeps the last reply.
bool ScrapeUntil(uint16_t port, const std::function<bool(const std::string&)>& wanted,
                 std::string& last) {
    const auto start = Steady::now();
    while (Since(start) < 20s) {
        last = GetMetrics(port, 5s).reply;
        if (wanted(last)) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// What the alert rules look at besides up: the receiver turns to "no transmitter found" once
// its group has none, and the scan reports whether any device answered it.
TEST_F(KoraCtlMonitor, ServesWhetherAReceiverFollowsAFoundTransmitter) {
    Monitor monitor(Args("20"));
    const uint16_t port = monitor.Port(10s);
    ASSERT_NE(port, 0) << monitor.Output();
    const std::string rx = FormatIpv4(bed.Rx());
    std::string reply;
    ASSERT_TRUE(ScrapeUntil(
        port,
        [&](const std::string& r) {
            return DevicesUp(r) == 2 && Sample(r, "kora_receiver_transmitter_found", rx);
        },
        reply))
        << reply;
    EXPECT_EQ(Sample(reply, "kora_receiver_transmitter_found", rx), 1.0) << reply;
    EXPECT_EQ(Sample(reply, "kora_receiver_transmitter_found", FormatIpv4(bed.Tx())), std::nullopt)
        << "a transmitter follows nothing";
    EXPECT_EQ(Sample(reply, "kora_scan_success"), 1.0) << reply;
    EXPECT_NE(reply.find("group=\"1\""), std::string::npos) << "the group label of the info";

    // A receiver in a group without a transmitter shows 0.0.0.0.
    ASSERT_TRUE(bed.simulator().WithDevice(bed.Rx(), [](sim::DeviceState& d) { d.groupId = 9; }));
    EXPECT_TRUE(ScrapeUntil(
        port,
        [&](const std::string& r) {
            return Sample(r, "kora_receiver_transmitter_found", rx) == 0.0 &&
                   r.find("tx_address=\"0.0.0.0\"") != std::string::npos;
        },
        reply))
        << reply;
    EXPECT_EQ(Sample(reply, "kora_device_up", rx), 1.0) << "still up";
}

TEST_F(KoraCtlMonitor, AScanThatNoDeviceAnswersCountsAsFailed) {
    // A socket that takes the queries and never answers.
    UniqueFd silent(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_TRUE(silent.valid());
    ASSERT_EQ(bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(silent.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    Monitor monitor(Args("20", ntohs(address.sin_port)));
    const uint16_t port = monitor.Port(10s);
    ASSERT_NE(port, 0) << monitor.Output();
    std::string reply;
    // Before the first scan ends there is no verdict, then it is 0.
    ASSERT_TRUE(ScrapeUntil(
        port, [](const std::string& r) { return Sample(r, "kora_scans_total") >= 1.0; }, reply))
        << reply;
    EXPECT_EQ(Sample(reply, "kora_scan_success"), 0.0) << reply;
    EXPECT_EQ(Sample(reply, "kora_scan_devices_found"), 0.0) << reply;
}

// The names of the metrics in `text`: the words that start with kora_ (the shipped rules and
// dashboard name the monitor's metrics so, and nothing else).
std::set<std::string> MetricNamesIn(const std::string& text) {
    static const std::regex name(R"(\bkora_[a-z0-9_]+)");
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), name);
         it != std::sregex_iterator(); ++it) {
        names.insert(it->str());
    }
    return names;
}

// The metric names of a scrape that have a sample (not only a HELP or TYPE line).
std::set<std::string> ServedNames(const std::string& reply) {
    static const std::regex sample(R"(\n(kora_[a-z0-9_]+)[{ ])");
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(reply.begin(), reply.end(), sample);
         it != std::sregex_iterator(); ++it) {
        names.insert((*it)[1].str());
    }
    return names;
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The alert rules and the dashboard shipped in dist/prometheus/ use only metrics that the
// monitor serves: a renamed metric shows here, not as an alert that never fires.
TEST_F(KoraCtlMonitor, TheShippedRulesAndDashboardUseOnlyServedMetrics) {
    const std::filesystem::path dir = KORA_PROMETHEUS_DIR;
    Monitor monitor(Args("20"));
    const uint16_t port = monitor.Port(10s);
    ASSERT_NE(port, 0) << monitor.Output();
    // Every family has a sample once both devices are up, their status read and the
    // receiver's transmitter known.
    std::string reply;
    ASSERT_TRUE(ScrapeUntil(
        port,
        [&](const std::string& r) {
            return DevicesUp(r) == 2 && Sample(r, "kora_receiver_transmitter_found") &&
                   Sample(r, "kora_device_link_up");
        },
        reply))
        << reply;
    const std::set<std::string> served = ServedNames(reply);
    for (const char* file : {"kora-alerts.yml", "grafana-dashboard.json"}) {
        const std::string text = ReadFile(dir / file);
        ASSERT_FALSE(text.empty()) << dir / file;
        const std::set<std::string> used = MetricNamesIn(text);
        EXPECT_GE(used.size(), 5U) << file << " names too few metrics: is the pattern right?";
        for (const auto& name : used) {
            EXPECT_TRUE(served.count(name)) << file << " uses " << name << ", which is not served";
        }
    }
}

// Clients that hold the endpoint's connections without finishing a request: idle ones that
// never send a byte, and slow ones that send a header line now and then and never end it.
struct HeldConnections {
    const char* what;
    int idle;
    int slow;
};

class KoraCtlMonitorHeld : public KoraCtlMonitor,
                           public ::testing::WithParamInterface<HeldConnections> {};

TEST_P(KoraCtlMonitorHeld, AScrapeIsAnsweredWellInsidePrometheusTimeOut) {
    Monitor monitor(Args("20"));
    const uint16_t port = monitor.Port(10s);
    ASSERT_NE(port, 0) << monitor.Output();
    ASSERT_TRUE(BothDevicesUp(port)) << monitor.Output();

    const HeldConnections& held = GetParam();
    std::vector<UniqueFd> connections;
    for (int i = 0; i < held.idle + held.slow; ++i) {
        connections.push_back(Connect(port));
        ASSERT_TRUE(connections.back().valid());
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (int line = 0; !done; ++line) {
            for (int i = held.idle; i < held.idle + held.slow; ++i) {
                SendAll(connections[static_cast<size_t>(i)].get(),
                        line == 0 ? "GET /metrics HTTP/1.1\r\n"
                                  : "X-Line-" + std::to_string(line) + ": slow\r\n");
            }
            std::this_thread::sleep_for(200ms);
        }
    });
    std::this_thread::sleep_for(300ms);  // the held connections are taken first

    // Prometheus gives up after 10 s; the bound leaves room for a loaded machine.
    const Scrape scrape = GetMetrics(port, 12s);
    done = true;
    trickle.join();
    EXPECT_TRUE(scrape.complete) << "no whole reply within 12 s";
    EXPECT_LT(scrape.took, 5s);
    EXPECT_EQ(DevicesUp(scrape.reply), 2) << scrape.reply;
}

INSTANTIATE_TEST_SUITE_P(Clients, KoraCtlMonitorHeld,
                         ::testing::Values(HeldConnections{"TwoIdle", 2, 0},
                                           HeldConnections{"ManyIdle", 40, 0},
                                           HeldConnections{"ManySlow", 0, 40}),
                         [](const auto& info) { return std::string(info.param.what); });

// Where the monitor is when the signal comes, and the signal. Either way two clients hold
// idle connections to the endpoint.
enum class Doing { kWaitingForTheNextRound, kScanning, kReadingASilentDevice };

struct StopAt {
    const char* what;
    int signal;
    Doing doing;
};

class KoraCtlMonitorStop : public KoraCtlMonitor, public ::testing::WithParamInterface<StopAt> {};

TEST_P(KoraCtlMonitorStop, EndsWithinASecond) {
    const StopAt& c = GetParam();
    if (c.doing == Doing::kReadingASilentDevice) {
        ASSERT_TRUE(bed.simulator().SetFault(bed.Rx(), "no-reply"));
    }
    // On the real clock the first scan lasts over three seconds and a silent device's reply
    // wait ten.
    Monitor monitor(Args(c.doing == Doing::kWaitingForTheNextRound ? "20" : "1"));
    const uint16_t port = monitor.Port(10s);
    ASSERT_NE(port, 0) << monitor.Output();
    // Whether a device has been sent a command: the scan is over.
    const auto asked = [&](const Ipv4& device) {
        for (const auto& e : bed.simulator().Log()) {
            if (e.proto == "tcp" && e.device == device) {
                return true;
            }
        }
        return false;
    };
    if (c.doing == Doing::kReadingASilentDevice) {
        const auto start = Steady::now();
        while (!asked(bed.Rx()) && Since(start) < 20s) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(asked(bed.Rx())) << monitor.Output();
    } else if (c.doing == Doing::kWaitingForTheNextRound) {
        ASSERT_TRUE(BothDevicesUp(port)) << monitor.Output();
    }
    std::vector<UniqueFd> idle;
    for (int i = 0; i < 2; ++i) {
        idle.push_back(Connect(port));
        ASSERT_TRUE(idle.back().valid());
    }
    std::this_thread::sleep_for(50ms);  // the server has taken them
    if (c.doing == Doing::kScanning) {
        ASSERT_FALSE(asked(bed.Tx()) || asked(bed.Rx())) << "the scan is over";
    }

    const std::optional<Millis> took = monitor.EndWith(c.signal, 10s);
    ASSERT_TRUE(took.has_value()) << "still running 10 s after the signal";
    // Every command ends within 2 s of Ctrl-C; the monitor has nothing that needs more than a
    // fraction of that, so it is held to half, leaving the rest to a loaded machine.
    EXPECT_LT(*took, 1s);
    EXPECT_EQ(monitor.ExitStatus(), 0) << monitor.Output();
}

INSTANTIATE_TEST_SUITE_P(
    States, KoraCtlMonitorStop,
    ::testing::Values(StopAt{"InterruptedBetweenRounds", SIGINT, Doing::kWaitingForTheNextRound},
                      StopAt{"TerminatedBetweenRounds", SIGTERM, Doing::kWaitingForTheNextRound},
                      StopAt{"InterruptedWhileScanning", SIGINT, Doing::kScanning},
                      StopAt{"InterruptedWhileReadingASilentDevice", SIGINT,
                             Doing::kReadingASilentDevice}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace kora
