// The question before a change to devices, and the flags that skip it or only show the change.

#include "cli/Confirm.h"

#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <iostream>

namespace kora::ctl {

namespace {

// An answer is a word; longer input is read to its end but not kept.
constexpr size_t kLongestAnswer = 64;
// The stop's descriptor is polled too; this bounds a wait in which only its flag could tell.
constexpr int kPollMs = 200;

// One line from standard input, without its end; nothing at its end, on a read error, or once
// `stop` fires (Ctrl-C must end a prompt too, and a blocked read would not notice it).
std::optional<std::string> ReadAnswer(const StopSignal& stop) {
    std::string line;
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
    for (;;) {
        const int ready = poll(fds, 2, kPollMs);
        if (stop.Stopped()) {
            return std::nullopt;
        }
        if (ready <= 0 || fds[0].revents == 0) {
            continue;  // EINTR, or the bound passed
        }
        char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        if (c == '\n') {
            return line;
        }
        if (line.size() < kLongestAnswer) {
            line += c;
        }
    }
}

}  // namespace

void AddChangeFlags(CLI::App* sub, bool& yes, bool& dryRun) {
    sub->add_flag("-y,--yes", yes,
                  "do not ask before changing more than one device or a selection (needed "
                  "without a terminal)");
    sub->add_flag("--dry-run", dryRun,
                  "say what would be done and send nothing that changes a device (devices may "
                  "still be found and read)");
}

bool NeedsConfirmation(size_t devices, bool bySelection) {
    return bySelection || devices > 1;
}

std::string DevicesText(size_t count) {
    return std::to_string(count) + (count == 1 ? " device" : " devices");
}

std::optional<int> Confirm(const Session& session, const std::string& command,
                           const std::string& question, size_t devices,
                           const std::function<void(std::ostream&)>& show) {
    if (!isatty(STDIN_FILENO)) {
        return Complain(command + " would change " + DevicesText(devices) +
                            " and there is no terminal to confirm it on: give --yes (or "
                            "--dry-run to see what it would do)",
                        kExitUsage);
    }
    if (show) {
        show(std::cerr);
    }
    std::cerr << question << " " << DevicesText(devices) << "? [y/N] " << std::flush;
    const auto answer = ReadAnswer(session.stop());
    if (session.Interrupted()) {
        std::cerr << '\n';
        return Complain("interrupted; nothing was sent");
    }
    if (!answer || (*answer != "y" && *answer != "Y" && *answer != "yes")) {
        return Complain("not confirmed; nothing was sent", kExitUsage);
    }
    return std::nullopt;
}

}  // namespace kora::ctl
