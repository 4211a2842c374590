// kora-ctl at the edges of its input and output: what a device or a file says reaches the
// terminal escaped, files that are not regular files are refused at once, an output never
// overwrites an input, a state file is never written larger than it can be read back, and
// Ctrl-C ends a confirmation prompt.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fleet/WholeFile.h"
#include "tests/integration/kora_ctl_process.h"

namespace kora {
namespace {

using namespace std::chrono_literals;
using test::CtlRun;
using test::RunCtl;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Neither an ESC nor a C1 control (as UTF-8 or as a raw byte) reaches the terminal.
void ExpectNoControls(const std::string& text) {
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x9b'), std::string::npos) << text;
}

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/kora-ctl-io-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempFolder() {
        if (!path_.empty()) {
            std::filesystem::remove_all(path_);
        }
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    bool Valid() const { return !path_.empty(); }

private:
    std::string path_;
};

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Link options for a run that needs no device: kernel-picked ports, a fixed system address.
std::vector<std::string> Offline(std::vector<std::string> args) {
    args.insert(args.end(),
                {"--tcp-port", "0", "--udp-port", "0", "--bind", "127.0.0.1", "--system-ip",
                 "127.0.0.1", "--device-tcp-port", "1", "--device-udp-port", "1"});
    return args;
}

class KoraCtlFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::CtlPath().empty()) {
            GTEST_SKIP() << "kora-ctl is not built in this tree";
        }
        ASSERT_TRUE(folder.Valid());
        fifo = folder / "fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        firmware = folder / "rx.pkg";
        WriteText(firmware, std::string(4096, 'x'));
    }

    TempFolder folder;
    std::string fifo;
    std::string firmware;
};

// A FIFO never blocks an open: every file argument is refused at once, with the reason, and
// nothing is sent. Before, an open of a FIFO waited for a writer, past Ctrl-C.
TEST_F(KoraCtlFiles, FifosAreRefusedAtOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    const std::string rx = "127.0.0.2";
    const Case cases[] = {
        {"firmware", {"upgrade", rx, "--kind", "rx", "--file", fifo}, 1},
        {"resumed state",
         {"upgrade", rx, "--kind", "rx", "--file", firmware, "--state", fifo, "--resume"},
         2},
        {"new state", {"upgrade", rx, "--kind", "rx", "--file", firmware, "--state", fifo}, 2},
        {"report", {"upgrade", rx, "--kind", "rx", "--file", firmware, "--report", fifo}, 2},
        {"site file", {"plan", fifo}, 2},
        {"backup", {"backup", "-o", fifo}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CtlRun run = RunCtl(Offline(c.args), 10s);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_TRUE(Contains(run.err, "not a regular file")) << run.err;
    }
}

// An output that is one of the inputs is refused before anything is sent: --state naming the
// firmware file would have replaced the firmware with JSON.
TEST_F(KoraCtlFiles, AnOutputThatIsAnInputIsRefused) {
    const std::string original = ReadText(firmware);
    const std::string link = folder / "link.pkg";
    ASSERT_EQ(symlink(firmware.c_str(), link.c_str()), 0);
    const std::string state = folder / "state.json";
    struct Case {
        const char* name;
        std::vector<std::string> extra;
    };
    const Case cases[] = {
        {"state is the firmware", {"--state", firmware}},
        {"state is the firmware by a link", {"--state", link}},
        {"report is the firmware", {"--report", firmware}},
        // Neither exists yet: the same path is the same file.
        {"report is the state", {"--state", state, "--report", folder / "./state.json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"upgrade", "127.0.0.2", "--kind",
                                         "rx",      "--file",    firmware};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const CtlRun run = RunCtl(Offline(args), 10s);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_TRUE(Contains(run.err, "is the same file as")) << run.err;
        EXPECT_EQ(ReadText(firmware), original);
        EXPECT_FALSE(std::filesystem::exists(state));
    }
}

// Runs kora-ctl with a terminal as its standard input (so that it asks), sends `signal` once
// standard error shows the question, and reports how the run ended.
struct PromptRun {
    int status = -1;
    std::string err;
    bool asked = false;
    std::chrono::milliseconds afterSignal{0};
};

PromptRun InterruptThePrompt(const std::vector<std::string>& args, int signal) {
    PromptRun result;
    int master = -1;
    int slave = -1;
    int errPipe[2];
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || pipe(errPipe) != 0) {
        return result;
    }
    test::CtlCommandLine line(args);
    std::vector<char*>& argv = line.argv;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, 0);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(errPipe[1], 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(slave);
    close(errPipe[1]);
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point signalled{};
    pollfd fd = {errPipe[0], POLLIN, 0};
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now - start > 20s) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(&fd, 1, 100) > 0) {
            char buffer[1024];
            const ssize_t n = read(errPipe[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            result.err.append(buffer, static_cast<size_t>(n));
        }
        if (!result.asked && Contains(result.err, "[y/N]")) {
            result.asked = true;
            // Long enough for the program to sit in its read.
            std::this_thread::sleep_for(200ms);
            kill(pid, signal);
            signalled = std::chrono::steady_clock::now();
        }
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (result.asked) {
        result.afterSignal = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - signalled);
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    close(errPipe[0]);
    close(master);
    return result;
}

// Ctrl-C (or SIGTERM) at the confirmation prompt ends the run within 2 s, with nothing sent.
// Before, the prompt waited for Enter.
TEST_F(KoraCtlFiles, CtrlCEndsTheConfirmationPrompt) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const PromptRun run = InterruptThePrompt(
            Offline({"reboot", "127.0.0.2", "127.0.0.3", "--kind", "rx"}), signal);
        ASSERT_TRUE(run.asked) << run.err;
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_LT(run.afterSignal, 2s);
        EXPECT_TRUE(Contains(run.err, "interrupted; nothing was sent")) << run.err;
    }
}

// A site file's complaint names what the file holds, escaped.
TEST_F(KoraCtlFiles, SiteFileErrorsAreEscaped) {
    const std::string site = folder / "site.json";
    WriteText(site,
              "{\"format\": \"kora-site\", \"version\": 1, \"saved\": \"x\", \"devices\": "
              "[{\"macAddress\": \"001B2C000102\", \"kind\": \"rx\", "
              "\"\\u001b]0;owned\\u0007\\u009b2J\": 1}]}");
    const CtlRun run = RunCtl(Offline({"plan", site}), 10s);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_TRUE(Contains(run.err, "unknown key '\\x1b]0;owned\\x07\\u009b2J'")) << run.err;
    ExpectNoControls(run.err);
}

// The state is never written larger than a state file is read: a state near the limit that
// would grow on rewriting is refused before anything is sent, and the file stays as it was.
TEST_F(KoraCtlFiles, AStateFileNearTheLimitIsNotRewrittenPastIt) {
    test::CtlBed bed(0, 1, 300ms);
    ASSERT_TRUE(bed.Ready()) << bed.Error();
    const std::string rx = FormatIpv4(bed.Rx());
    const std::string state = folder / "state.json";
    const auto upgrade = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"upgrade", rx,       "--kind",  "rx",
                                         "--file",  firmware, "--state", state};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunCtl(bed.Args(args, bed.Rx()), 60s);
    };
    const CtlRun first = upgrade({});
    ASSERT_EQ(first.status == 0 || first.status == 1, true) << first.err;
    auto json = nlohmann::json::parse(ReadText(state));
    ASSERT_EQ(json["devices"].size(), 1u);
    // Devices of the earlier run that this one leaves alone, with long reasons, written
    // compactly: a rewrite indents them and grows.
    nlohmann::json entry = json["devices"][0];
    entry["result"] = "failed";
    entry["reason"] = std::string(60000, 'r');
    for (int i = 0; i < 1100; ++i) {
        entry["address"] = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        json["devices"].push_back(entry);
    }
    std::string text = json.dump();
    ASSERT_LT(text.size(), fleet::kMaxWholeFileBytes - 1000);
    // Pad one reason so that the file is just under the limit.
    json["devices"][1]["reason"] =
        std::string(60000 + fleet::kMaxWholeFileBytes - 1000 - text.size(), 'r');
    text = json.dump();
    ASSERT_EQ(text.size(), fleet::kMaxWholeFileBytes - 1000);
    WriteText(state, text);
    bed.simulator().ClearLog();

    const CtlRun resumed = upgrade({"--resume"});
    EXPECT_EQ(resumed.status, 1) << resumed.err;
    EXPECT_TRUE(Contains(resumed.err, "is not written")) << resumed.err;
    EXPECT_TRUE(bed.TcpCodes().empty());
    EXPECT_EQ(ReadText(state), text);
}

// Device names with ESC, a one-character CSI (U+009B) and other controls come out escaped in
// list's table, its CSV and the events of list --watch; a formula in the CSV gets a "'".
class KoraCtlNames : public ::testing::Test {
protected:
    KoraCtlNames() : bed(1, 1) {}

    void SetUp() override {
        if (test::CtlPath().empty()) {
            GTEST_SKIP() << "kora-ctl is not built in this tree";
        }
        ASSERT_TRUE(bed.Ready()) << bed.Error();
        const std::string name =
            "A\x1b[2JB\xc2\x9b"
            "31mC\r";
        bed.simulator().WithDevice(bed.Rx(), [&](sim::DeviceState& d) {
            d.name.fill(0);
            std::copy(name.begin(), name.end(), d.name.begin());
        });
    }

    CtlRun Ctl(std::vector<std::string> args,
               const std::function<bool(const std::string&)>& interruptWhen = {}) {
        args.insert(args.end(), {"--target", "127.0.0.0/29"});
        return RunCtl(bed.Args(args, bed.Tx()), 60s, interruptWhen);
    }

    static constexpr const char* kShown = "A\\x1b[2JB\\u009b31mC\\x0d";
    test::CtlBed bed;
};

TEST_F(KoraCtlNames, ListEscapesNamesAndGuardsFormulas) {
    bed.simulator().WithDevice(bed.Tx(), [](sim::DeviceState& d) {
        const std::string name = "=HYPERLINK(\"x\")";
        d.name.fill(0);
        std::copy(name.begin(), name.end(), d.name.begin());
    });
    const CtlRun table = Ctl({"list"});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_TRUE(Contains(table.out, kShown)) << table.out;
    ExpectNoControls(table.out);

    const CtlRun csv = Ctl({"list", "--csv"});
    EXPECT_EQ(csv.status, 0) << csv.err;
    EXPECT_TRUE(Contains(csv.out, std::string(",") + kShown + ",")) << csv.out;
    EXPECT_TRUE(Contains(csv.out, "tx,\"'=HYPERLINK(\"\"x\"\")\"," + FormatIpv4(bed.Tx()) + ","))
        << csv.out;
    ExpectNoControls(csv.out);
}

TEST_F(KoraCtlNames, WatchEventsEscapeNames) {
    bool changed = false;
    const CtlRun run = Ctl({"list", "--watch"}, [&](const std::string& out) {
        if (!changed && Contains(out, "device(s)")) {
            changed = true;
            bed.simulator().WithDevice(bed.Rx(), [](sim::DeviceState& d) { d.videoLock = 0; });
        }
        return Contains(out, "video lock");
    });
    EXPECT_FALSE(run.timedOut);
    const std::string events = run.out.substr(run.out.find("device(s)"));
    EXPECT_TRUE(Contains(events, std::string(kShown) + "  " + FormatIpv4(bed.Rx()))) << events;
    ExpectNoControls(run.out);
}

}  // namespace
}  // namespace kora
