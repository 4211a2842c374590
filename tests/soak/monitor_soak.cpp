// A long run of `kora-ctl monitor` against simulated devices whose faults come and go: its
// heap in use and open descriptors stay flat after a warm-up, no status round
// outlives the bound of one exchange, and at the end every device that answers is reported
// up. Not a unit test: scripts/test runs it on a fast clock, scripts/soak-monitor at full
// length. Exit status 0 when every check held.
//
// Usage: monitor_soak [--devices N] [--minutes M] [--speed-up K]
//   minutes are on the devices' clock; with speed-up K the run takes M/K real minutes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/Clock.h"
#include "config/SetupFormat.h"
#include "sim/Simulator.h"

namespace {

using kora::Clock;
using kora::Ipv4;
using Millis = std::chrono::milliseconds;

struct SoakOptions {
    int devices = 200;
    int minutes = 10;
    double speedUp = 5.0;
};

bool ParseArgs(int argc, char** argv, SoakOptions& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--devices") {
            options.devices = std::atoi(value.c_str());
        } else if (name == "--minutes") {
            options.minutes = std::atoi(value.c_str());
        } else if (name == "--speed-up") {
            options.speedUp = std::atof(value.c_str());
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && options.devices >= 2 && options.devices <= 250 &&
           options.minutes >= 2 && options.speedUp >= 1.0 && options.speedUp <= 100.0;
}

// A free loopback port of `type`, found by letting the kernel pick one.
uint16_t FreePort(int type) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

// GET /metrics from the monitor; empty when it could not be read.
std::string Scrape(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return {};
    }
    timeval bound{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buffer[65536];
            for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
                reply.append(buffer, static_cast<size_t>(n));
            }
        }
    }
    close(fd);
    return reply;
}

// One sample of the monitor's footprint, at `minutes` on the devices' clock.
struct Sample {
    double minutes = 0;
    double rssKb = 0;
    double heapKb = 0;
    long descriptors = 0;
};

// The trend of `value` over time in kB per hour: the median of the slopes between every two
// samples (Theil and Sen), which one odd minute cannot tip the way it tips a least-squares fit.
double SlopePerHour(const std::vector<Sample>& samples, double Sample::*value) {
    std::vector<double> slopes;
    for (size_t i = 0; i < samples.size(); ++i) {
        for (size_t j = i + 1; j < samples.size(); ++j) {
            const double minutes = samples[j].minutes - samples[i].minutes;
            if (minutes > 0) {
                slopes.push_back((samples[j].*value - samples[i].*value) / minutes * 60.0);
            }
        }
    }
    if (slopes.empty()) {
        return 0.0;
    }
    const auto middle = slopes.begin() + static_cast<long>(slopes.size() / 2);
    std::nth_element(slopes.begin(), middle, slopes.end());
    return *middle;
}

// The link's cap on exchanges in flight, which the monitor keeps (--parallel and the lane of
// devices that missed their poll stay under it).
constexpr long kExchangesInFlight = 64;

// kora_device_up by address, from a scrape; `rows` (optional) counts its rows, which is more
// than the addresses when a device is listed twice.
std::map<std::string, int> UpByAddress(const std::string& metrics, size_t* rows = nullptr) {
    static const std::regex line(R"re(kora_device_up\{[^}]*address="([0-9.]+)"[^}]*\} ([01]))re");
    std::map<std::string, int> up;
    size_t count = 0;
    for (std::sregex_iterator it(metrics.begin(), metrics.end(), line), end; it != end; ++it) {
        up[(*it)[1]] = std::stoi((*it)[2]);
        ++count;
    }
    if (rows != nullptr) {
        *rows = count;
    }
    return up;
}

int DevicesUp(const std::string& metrics) {
    int up = 0;
    for (const auto& [address, value] : UpByAddress(metrics)) {
        up += value;
    }
    return up;
}

double Gauge(const std::string& metrics, const std::string& name) {
    const std::regex line("\n" + name + " ([0-9.eE+-]+)");
    std::smatch match;
    return std::regex_search(metrics, match, line) ? std::stod(match[1]) : -1.0;
}

// Resident kilobytes and open descriptors of `pid`.
std::pair<long, long> Footprint(pid_t pid) {
    long rssKb = -1;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            rssKb = std::atol(line.c_str() + 6);
        }
    }
    long fds = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++fds;
    }
    return {rssKb, fds};
}

// The kora-ctl of this build (programs share one output folder).
std::string CtlPath() {
    return (std::filesystem::canonical("/proc/self/exe").parent_path() / "kora-ctl").string();
}

}  // namespace

int main(int argc, char** argv) {
    SoakOptions options;
    if (!ParseArgs(argc, argv, options)) {
        std::cerr << "usage: monitor_soak [--devices 2-250] [--minutes M>=2] [--speed-up 1-100]\n";
        return 2;
    }
    const Clock clock(options.speedUp);
    kora::sim::SimOptions sim;
    sim.txCount = options.devices / 2;
    sim.rxCount = options.devices - sim.txCount;
    sim.firstAddress = {127, 0, 1, 1};
    sim.tcpPort = 0;
    sim.udpPort = 0;
    sim.clock = &clock;
    sim.keepLog = false;
    kora::sim::Simulator simulator(sim);
    std::string error;
    if (!simulator.Start(&error)) {
        std::cerr << "monitor_soak: simulator: " << error << "\n";
        return 1;
    }
    const std::vector<Ipv4> addresses = kora::sim::DeviceAddresses(sim);

    const uint16_t metricsPort = FreePort(SOCK_STREAM);
    const uint16_t scanPort = FreePort(SOCK_DGRAM);
    const std::string speed = std::to_string(options.speedUp);
    std::vector<std::string> args = {CtlPath(),
                                     "monitor",
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(metricsPort),
                                     "--target",
                                     "127.0.1.0/24",
                                     "--status-interval",
                                     "5",
                                     "--scan-interval",
                                     "60",
                                     "--parallel",
                                     "32",
                                     "--tcp-port",
                                     "0",
                                     "--udp-port",
                                     std::to_string(scanPort),
                                     "--device-tcp-port",
                                     std::to_string(simulator.TcpPort()),
                                     "--device-udp-port",
                                     std::to_string(simulator.UdpPort()),
                                     "--bind",
                                     "127.0.0.1",
                                     "--system-ip",
                                     "127.0.0.1",
                                     "--scan-destination",
                                     "127.0.1.1",
                                     "--speed-up",
                                     speed};
    std::vector<char*> argvCtl;
    for (auto& a : args) {
        argvCtl.push_back(a.data());
    }
    argvCtl.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Event lines are not checked here; keep the run's output short.
        freopen("/dev/null", "w", stdout);
        // No per-thread caches of freed blocks: blocks parked in them count as in use, and
        // threads come and go with the work, which would blur the heap's trend.
        setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
        execv(argvCtl[0], argvCtl.data());
        _exit(127);
    }

    std::mt19937 random(20261216);
    const std::vector<std::string> faults = {"no-reply", "late-reply=3000", "bad-header-checksum",
                                             "bad-payload-checksum", "reboot"};
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in scanAddress{};
    scanAddress.sin_family = AF_INET;
    scanAddress.sin_port = htons(scanPort);
    scanAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    int failures = 0;
    const auto fail = [&](const std::string& what) {
        std::cout << "FAIL: " << what << std::endl;
        ++failures;
    };
    // Samples after the warm-up (a fifth of the run, at least a minute): the allocator and the
    // thread pool settle first, then a leak is what still grows.
    const double warmUpMinutes = std::max(1.0, options.minutes / 5.0);
    std::vector<Sample> samples;
    double longestRound = 0;
    const Millis runFor(options.minutes * 60000);
    const Millis churnEvery(20000);
    const Clock::Millis start = clock.Now();
    std::vector<Ipv4> faulted;
    const Millis sampleEvery(2000);
    int minute = 0;
    Sample floor{0, 1e18, 1e18, 1L << 40};
    while (clock.Now() - start < runFor) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            fail("kora-ctl monitor ended early");
            break;
        }
        // Faults come and go: the devices of the last turn are mended, a few others break.
        for (const Ipv4& ip : faulted) {
            simulator.ClearFaults(ip);
        }
        faulted.clear();
        for (int i = 0; i < options.devices / 10; ++i) {
            const Ipv4 ip = addresses[random() % addresses.size()];
            const std::string& fault = faults[random() % faults.size()];
            if (fault == "reboot") {
                simulator.WithDevice(ip, [&](kora::sim::DeviceState& device) {
                    device.downUntil = clock.Now() + Millis(15000);
                });
            } else {
                simulator.SetFault(ip, fault);
                faulted.push_back(ip);
            }
        }
        // Garbage on the monitor's scan port: random lengths and bytes.
        for (int i = 0; i < 20; ++i) {
            std::vector<uint8_t> junk(random() % 200);
            for (auto& byte : junk) {
                byte = static_cast<uint8_t>(random());
            }
            sendto(udp, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&scanAddress),
                   sizeof scanAddress);
        }
        // Between the churns, the footprint every two seconds; each minute keeps its floor,
        // the moment the fewest exchanges were in flight, so their buffers and descriptors
        // do not hide or fake a trend.
        const int steps = static_cast<int>(churnEvery / sampleEvery);
        for (int step = 0; step < steps; ++step) {
            clock.SleepFor(sampleEvery);
            const std::string metrics = Scrape(metricsPort);
            longestRound =
                std::max(longestRound, Gauge(metrics, "kora_status_round_duration_seconds"));
            const auto footprint = Footprint(pid);
            const double heapKb = Gauge(metrics, "kora_process_heap_bytes") / 1024.0;
            const int nowMinute = static_cast<int>((clock.Now() - start) / Millis(60000));
            if (nowMinute != minute) {
                if (floor.minutes >= warmUpMinutes && floor.heapKb >= 0) {
                    samples.push_back(floor);
                }
                std::cout << "minute " << minute << ": rss " << floor.rssKb << " kB, heap "
                          << static_cast<long>(floor.heapKb) << " kB, " << floor.descriptors
                          << " descriptors (floors), devices up " << DevicesUp(metrics)
                          << ", longest status round " << longestRound << " s" << std::endl;
                minute = nowMinute;
                floor = {static_cast<double>(minute), 1e18, 1e18, 1L << 40};
            }
            floor.rssKb = std::min(floor.rssKb, static_cast<double>(footprint.first));
            floor.heapKb = std::min(floor.heapKb, heapKb);
            floor.descriptors = std::min(floor.descriptors, footprint.second);
        }
    }
    close(udp);

    // Every fault mended: after three status rounds every device must be reported up.
    simulator.ClearFaults();
    for (const Ipv4& ip : addresses) {
        simulator.WithDevice(ip, [](kora::sim::DeviceState& device) { device.downUntil = {}; });
    }
    std::map<std::string, int> up;
    size_t rows = 0;
    for (int round = 0; round < 6; ++round) {
        clock.SleepFor(Millis(10000));
        up = UpByAddress(Scrape(metricsPort), &rows);
        int count = 0;
        for (const auto& [address, value] : up) {
            count += value;
        }
        if (count == options.devices) {
            break;
        }
    }
    for (const Ipv4& ip : addresses) {
        const auto it = up.find(kora::FormatIpv4(ip));
        if (it == up.end() || it->second != 1) {
            fail(kora::FormatIpv4(ip) + " answers but is not reported up");
        }
    }
    // Every rescan meets devices whose reads fail; each must still be listed once, else the
    // inventory grows by one each time a device's reads fail at a scan.
    if (rows != up.size()) {
        fail(std::to_string(rows) + " devices listed at " + std::to_string(up.size()) +
             " addresses");
    }
    // No leak: over the second half of the samples, the fitted trend of the heap in use stays
    // under 1 % of the footprint per hour. The resident size is fitted too and shown: it also
    // moves with the allocator's pages and the stacks of the threads running, which settle
    // over the first hours of a run without anything being lost.
    const std::vector<Sample> later(samples.begin() + static_cast<long>(samples.size() / 2),
                                    samples.end());
    if (later.size() < 4) {
        fail("too few samples after the warm-up");
    } else {
        double footprintKb = 0;
        for (const Sample& sample : later) {
            footprintKb += sample.rssKb;
        }
        footprintKb /= static_cast<double>(later.size());
        const double heapPerHour = SlopePerHour(later, &Sample::heapKb);
        const double rssPerHour = SlopePerHour(later, &Sample::rssKb);
        const double allowed = footprintKb / 100.0;
        std::cout << "second half (minutes " << later.front().minutes << " to "
                  << later.back().minutes << ", " << later.size() << " samples): heap in use "
                  << heapPerHour << " kB/h, resident " << rssPerHour << " kB/h; footprint "
                  << footprintKb << " kB, 1 % of it " << allowed << " kB/h" << std::endl;
        if (heapPerHour > allowed) {
            fail("the heap in use grows " + std::to_string(heapPerHour) +
                 " kB per hour, over 1 % of the footprint (" + std::to_string(allowed) + " kB)");
        }
        // Descriptors: at the end no more than at the warm-up, but for those of the exchanges
        // that happen to be in flight (at most the link's cap, each a connection and a wake-up).
        const long inFlightAllowance = 2 * kExchangesInFlight;
        if (samples.back().descriptors > samples.front().descriptors + inFlightAllowance) {
            fail("open descriptors grew: " + std::to_string(samples.front().descriptors) +
                 " at the warm-up, " + std::to_string(samples.back().descriptors) + " at the end");
        }
    }
    // A status round lasts as long as its slowest device: one exchange, bounded at 60 s.
    if (longestRound > 60.0) {
        fail("a status round took " + std::to_string(longestRound) + " s");
    }
    kill(pid, SIGINT);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(Millis(50));
    }
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        fail("kora-ctl monitor did not end within 5 s of Ctrl-C");
    }
    std::cout << (failures == 0 ? "monitor soak: passed" : "monitor soak: FAILED") << " ("
              << options.devices << " devices, " << options.minutes << " min at " << options.speedUp
              << "x)" << std::endl;
    return failures == 0 ? 0 : 1;
}
