#pragma once

// Runs the kora-ctl program built next to the test program, with a bounded wait, and
// collects its exit status, standard output and standard error.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/SetupFormat.h"
#include "sim/Simulator.h"

namespace kora::test {

struct CtlRun {
    int status = -1;  // exit status; -1 when it did not exit normally
    std::string out;
    std::string err;
    bool timedOut = false;
    std::chrono::milliseconds took{0};
};

// The kora-ctl of this build (programs share one output folder); empty when not built.
inline std::string CtlPath() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return {};
    }
    auto ctl = self.parent_path() / "kora-ctl";
    return std::filesystem::exists(ctl, ec) ? ctl.string() : std::string();
}

// kora-ctl's command line for execv: the program, then `args`. Not copied: `argv` points
// into `words`.
struct CtlCommandLine {
    explicit CtlCommandLine(const std::vector<std::string>& args) : words{CtlPath()} {
        words.insert(words.end(), args.begin(), args.end());
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
    }
    CtlCommandLine(const CtlCommandLine&) = delete;
    CtlCommandLine& operator=(const CtlCommandLine&) = delete;

    std::vector<std::string> words;
    std::vector<char*> argv;
};

// Runs kora-ctl with `args`. `interruptWhen`, when given, is asked after each piece of
// standard output; once it says yes the program gets SIGINT. After `bound` it is killed.
// With `terminal` its standard output is a pseudo-terminal (which writes "\n" as "\r\n").
// `inChild` runs in the child right before the program starts (async-signal-safe calls only).
inline CtlRun RunCtl(const std::vector<std::string>& args,
                     std::chrono::milliseconds bound = std::chrono::seconds(60),
                     const std::function<bool(const std::string&)>& interruptWhen = {},
                     bool terminal = false, void (*inChild)() = nullptr) {
    CtlRun run;
    CtlCommandLine line(args);
    std::vector<char*>& argv = line.argv;

    int outPipe[2];
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        return run;
    }
    if (terminal) {
        if (openpty(&outPipe[0], &outPipe[1], nullptr, nullptr, nullptr) != 0) {
            return run;
        }
        fcntl(outPipe[0], F_SETFD, FD_CLOEXEC);
        fcntl(outPipe[1], F_SETFD, FD_CLOEXEC);
    } else if (pipe2(outPipe, O_CLOEXEC) != 0) {
        return run;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        if (inChild != nullptr) {
            inChild();
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    bool interrupted = false;
    while (open > 0) {
        const auto left = bound - (std::chrono::steady_clock::now() - start);
        const int waitMs =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
        if (waitMs <= 0) {
            run.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, waitMs) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            // A terminal's reading side ends with EIO once the program has gone.
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            (i == 0 ? run.out : run.err).append(buffer, static_cast<size_t>(n));
        }
        if (interruptWhen && !interrupted && interruptWhen(run.out)) {
            interrupted = true;
            kill(pid, SIGINT);
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0)
            close(fd.fd);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return run;
}

// For `inChild` of RunCtl: standard input at its end, as in a script run without a terminal
// (kora-ctl then never asks, whatever the test's own input is).
inline void InputFromNothing() {
    const int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0) {
        dup2(fd, 0);
        close(fd);
    }
}

// kora-ctl on a pseudo-terminal, as an operator runs it: it asks before it changes several
// devices. The test answers or interrupts through this.
struct Terminal {
    int fd = -1;
    pid_t pid = -1;
    void Type(const std::string& text) const {
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void Interrupt() const { kill(pid, SIGINT); }
};

// Runs kora-ctl with `args` on a terminal (input, output and error), calling `step` with all
// it wrote so far after each piece of output and every 20 ms; killed after `bound`.
inline CtlRun RunOnTerminal(const std::vector<std::string>& args, std::chrono::milliseconds bound,
                            const std::function<void(const std::string&, const Terminal&)>& step) {
    CtlRun run;
    CtlCommandLine line(args);
    std::vector<char*>& argv = line.argv;
    Terminal terminal;
    const auto start = std::chrono::steady_clock::now();
    terminal.pid = forkpty(&terminal.fd, nullptr, nullptr, nullptr);
    if (terminal.pid < 0) {
        return run;
    }
    if (terminal.pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    for (;;) {
        if (std::chrono::steady_clock::now() - start > bound) {
            run.timedOut = true;
            kill(terminal.pid, SIGKILL);
            break;
        }
        pollfd fd = {terminal.fd, POLLIN, 0};
        if (poll(&fd, 1, 20) > 0) {
            char buffer[4096];
            // The terminal's side ends with EIO once the program has gone.
            const ssize_t n = read(terminal.fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            run.out.append(buffer, static_cast<size_t>(n));
        }
        step(run.out, terminal);
    }
    close(terminal.fd);
    int wstatus = 0;
    waitpid(terminal.pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return run;
}

// Simulated devices on loopback (kernel-picked ports, real clock, short downtimes) and the
// kora-ctl options that point a run at them.
class CtlBed {
public:
    explicit CtlBed(int txCount = 1, int rxCount = 1,
                    std::chrono::milliseconds upgradingTime = std::chrono::milliseconds(5000)) {
        sim::SimOptions options;
        options.upgradingTime = upgradingTime;
        options.txCount = txCount;
        options.rxCount = rxCount;
        options.firstAddress = {127, 0, 0, 2};
        Start(std::move(options));
    }
    // These devices (a site's twin), on the same ports and downtimes.
    explicit CtlBed(std::vector<sim::DeviceState> devices) {
        sim::SimOptions options;
        options.txCount = static_cast<int>(std::count_if(
            devices.begin(), devices.end(), [](const sim::DeviceState& d) { return d.IsTx(); }));
        options.devices = std::move(devices);
        Start(std::move(options));
    }

    bool Ready() const { return ready_; }
    const std::string& Error() const { return error_; }
    sim::Simulator& simulator() { return *simulator_; }
    Ipv4 Tx(size_t i = 0) const { return simulator_->Addresses(sim::DeviceKind::kTx).at(i); }
    Ipv4 Rx(size_t i = 0) const { return simulator_->Addresses(sim::DeviceKind::kRx).at(i); }

    // `command` followed by the options that aim the link at the simulator; a scan queries
    // `scanAt`. The fast clock makes the 11 s restart grace and the reply waits short.
    std::vector<std::string> Args(std::vector<std::string> command, const Ipv4& scanAt) const {
        const std::vector<std::string> link = {"--tcp-port",
                                               "0",
                                               "--udp-port",
                                               "0",
                                               "--device-tcp-port",
                                               std::to_string(simulator_->TcpPort()),
                                               "--device-udp-port",
                                               std::to_string(simulator_->UdpPort()),
                                               "--bind",
                                               "127.0.0.1",
                                               "--system-ip",
                                               "127.0.0.1",
                                               "--scan-destination",
                                               FormatIpv4(scanAt),
                                               "--speed-up",
                                               "20"};
        command.insert(command.end(), link.begin(), link.end());
        return command;
    }

    // Requests the devices received over TCP, as command codes in order.
    std::vector<int> TcpCodes() const {
        std::vector<int> codes;
        for (const auto& e : simulator_->Log()) {
            if (e.proto == "tcp")
                codes.push_back(e.code);
        }
        return codes;
    }

private:
    void Start(sim::SimOptions options) {
        options.tcpPort = 0;
        options.udpPort = 0;
        options.rebootDowntime = std::chrono::milliseconds(300);
        options.factoryResetDowntime = std::chrono::milliseconds(300);
        simulator_ = std::make_unique<sim::Simulator>(options);
        ready_ = simulator_->Start(&error_);
    }

    std::unique_ptr<sim::Simulator> simulator_;
    bool ready_ = false;
    std::string error_;
};

}  // namespace kora::test
