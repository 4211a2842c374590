// kora-ctl serve against simulated devices on loopback, as the web page and scripts meet it:
// tokens and roles decide what reaches a device, a route is one group ID write that the
// event stream reports with the token's name, a stale plan is refused, bad bodies are
// refused with the reason, and a rollout can be started, followed and cancelled.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/SetupFormat.h"
#include "fleet/SiteFile.h"
#include "service/Tokens.h"
#include "tests/integration/kora_ctl_process.h"
#include "tests/support/http_client.h"

namespace kora {
namespace {

using Json = nlohmann::json;
using test::Answer;
using test::EventStream;
using test::Request;
using test::tlsAuthority;
using Millis = std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs kora-ctl as a real child process and judges a request from two sides: the HTTP answer and
// the simulator's log of what reached a device. SetUp creates the two tokens with the program's
// own --add-token; StartServer then launches a Server, reads the port from its output and polls
// the device list until both MAC addresses are known. That fills port, txMac and rxMac, so a test
// must call StartServer before it uses them, while the tests of --add-token and of refused starts
// do without it. The parameterized suites reuse the same fixture and turn each table row into a
// named test.
constexpr int kGroupWrite = 5;
// Like kGroupWrite, this is only compared with the code field of the simulator's log entries,
// through Count.
constexpr int kReboot = 240;

// The steady clock keeps the deadlines right when the wall clock is set. The cast cuts down to
// whole milliseconds, so 1.9 ms counts as 1 ms.
Millis Since(Steady::time_point start) {
    return std::chrono::duration_cast<Millis>(Steady::now() - start);
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A temporary folder, removed with what it holds.
struct TempDir {
    TempDir() {
        // mkdtemp writes the generated name over the six X characters, so this has to be a
        // writable array and not a pointer to a literal. The result is copied into path because
        // the array ends with the constructor.
        char pattern[] = "/tmp/kora-serve-test-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string path;
};

// kora-ctl serve as a child process; its output goes to a file. Killed at the end when it is
// still running.
class Server {
public:
    // Opens the output file in the parent, so it exists when the constructor returns, then forks
    // and replaces the child with the program. The constructor does not wait for the service to
    // listen; Port does.
    explicit Server(const std::vector<std::string>& args, const std::string& output)
        : output_(output) {
        // Built before the fork: in a process with several threads the child may only make
        // async-signal-safe calls until exec, and allocating memory is not one of them.
        test::CtlCommandLine line(args);
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = fork();
        if (pid_ == 0) {
            // Descriptors made by dup2 do not inherit O_CLOEXEC, so stdout and stderr stay open
            // across exec while the original `out` closes by itself.
            dup2(out, 1);
            dup2(out, 2);
            execv(line.argv[0], line.argv.data());
            // Reached only when execv failed. _exit skips the exit handlers and stdio buffers
            // copied from the test process, which exit would run and flush a second time.
            _exit(127);
        }
        close(out);
    }
    ~Server() {
        // pid_ is -1 when the fork failed or Interrupt has already reaped the child. kill with -1
        // would signal every process this user may signal, so only a positive pid gets through.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // Waiting also ensures that the child no longer writes into the temporary folder when
            // that is removed.
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would hold the same pid, and both destructors would kill and reap it.
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Reads the whole file anew at each call, so the text grows while the child runs.
    std::string Output() const { return ReadText(output_); }

    // The port it serves at, once it said so; 0 when it did not within `bound`.
    uint16_t Port(Millis bound) const {
        static const std::regex serving(R"(serving at https?://127\.0\.0\.1:(\d+)/)");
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

    // Sends SIGINT and waits at most `bound`: how long it took, or nothing.
    std::optional<Millis> Interrupt(Millis bound) {
        const auto start = Steady::now();
        kill(pid_, SIGINT);
        while (Since(start) < bound) {
            int wstatus = 0;
            // WNOHANG makes waitpid return 0 at once while the child still runs, so the loop can
            // keep to its bound. The 5 ms sleep sets how exact the returned time is.
            if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
                // Once reaped, the pid may be given to another process, so it is dropped here and
                // the destructor leaves it alone.
                pid_ = -1;
                waitStatus_ = wstatus;
                return Since(start);
            }
            std::this_thread::sleep_for(5ms);
        }
        // pid_ is kept on this path, so the destructor still kills a child that ignored the
        // signal.
        return std::nullopt;
    }

    // How it ended (waitpid's status), once Interrupt saw it end.
    int WaitStatus() const { return waitStatus_; }

private:
    pid_t pid_ = -1;
    // Stays -1 until Interrupt has reaped the child; a timeout leaves it unchanged.
    int waitStatus_ = -1;
    std::string output_;
};

// One transmitter (127.0.0.2) and one receiver (127.0.0.3), a tokens file with an operator
// "op" and a viewer "watcher", and the service on them.
class KoraCtlServe : public ::testing::Test {
protected:
    // A skip or a fatal failure in here keeps the test body from running, so the bodies can rely
    // on a ready bed and two tokens.
    void SetUp() override {
        if (test::CtlPath().empty()) {
            GTEST_SKIP() << "kora-ctl is not built in this tree";
        }
        ASSERT_TRUE(bed.Ready()) << bed.Error();
        tokens = dir.path + "/tokens";
        operatorToken = AddToken("op", "operator");
        viewerToken = AddToken("watcher", "viewer");
        ASSERT_FALSE(operatorToken.empty());
        ASSERT_FALSE(viewerToken.empty());
    }

    // Returns the token without the newline the program prints after it, or an empty string when
    // nothing was printed; without that check size() - 1 would wrap around. The status check is an
    // EXPECT because ASSERT works only in functions returning void, so SetUp tests the result for
    // emptiness instead.
    std::string AddToken(const std::string& name, const std::string& role) {
        const auto run =
            test::RunCtl({"serve", "--tokens", tokens, "--add-token", name, role}, 10s);
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out.empty() ? std::string() : run.out.substr(0, run.out.size() - 1);
    }

    std::vector<std::string> ServeArgs(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:0",  "--tokens",
                                         tokens,  "--target", "127.0.0.0/29", "--status-interval",
                                         "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return bed.Args(args, bed.Tx());
    }

    // Starts the service and waits until it lists both devices with their MAC addresses.
    void StartServer(std::vector<std::string> extra = {}) {
        server = std::make_unique<Server>(ServeArgs(std::move(extra)), dir.path + "/output");
        port = server->Port(10s);
        ASSERT_NE(port, 0) << server->Output();
        const auto start = Steady::now();
        while (Since(start) < 20s) {
            const Answer list = Request(port, "GET", "/api/v1/devices", viewerToken);
            // The conditions run left to right: the body is looked into only after a 200, and rows
            // 0 and 1 only once there are two. A row whose MAC address is not a string yet keeps
            // the loop waiting.
            if (list.status == 200 && list.json["devices"].size() == 2 &&
                list.json["devices"][0]["macAddress"].is_string() &&
                list.json["devices"][1]["macAddress"].is_string()) {
                // The conditional picks the member to assign, so the order of the rows in the
                // answer does not matter.
                for (const auto& row : list.json["devices"]) {
                    (row["kind"] == "tx" ? txMac : rxMac) = row["macAddress"];
                }
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "the devices were not listed within 20 s\n" << server->Output();
    }

    // Requests of `code` the device at `address` took.
    int Count(const Ipv4& address, int code) {
        // Covers the log from the start of the bed or from the last ClearLog, so a test that needs
        // a difference has to take a count beforehand.
        int count = 0;
        for (const auto& e : bed.simulator().Log()) {
            count += e.proto == "tcp" && e.device == address && e.code == code ? 1 : 0;
        }
        return count;
    }

    // Members are destroyed in reverse order, so the declaration order matters: the server is
    // killed first, then its folder is removed, and the simulated devices go last.
    test::CtlBed bed{1, 1};
    TempDir dir;
    std::string tokens;
    std::string operatorToken;
    std::string viewerToken;
    // Null until StartServer has run.
    std::unique_ptr<Server> server;
    uint16_t port = 0;
    std::string txMac;
    std::string rxMac;
};

TEST_F(KoraCtlServe, AddTokenPrintsTheTokenAloneAndStoresOnlyItsHash) {
    const auto run = test::RunCtl({"serve", "--tokens", tokens, "--add-token", "ci", "viewer"});
    ASSERT_EQ(run.status, 0) << run.err;
    // regex_match must cover the whole output, so one extra word or line on stdout fails the test.
    // A script can thus take stdout as the token.
    ASSERT_TRUE(std::regex_match(run.out, std::regex("[0-9a-f]{64}\n"))) << run.out;
    const std::string token = run.out.substr(0, 64);
    const std::string file = ReadText(tokens);
    EXPECT_EQ(file.find(token), std::string::npos) << "the token itself is stored";
    // The expected line is name, role and hash, separated by single spaces. The hash is computed
    // with the service's own functions, so this checks the file's layout and not the hash
    // algorithm.
    EXPECT_NE(file.find("ci viewer " + service::HashHex(service::HashToken(token)) + "\n"),
              std::string::npos)
        << file;
    struct stat st {};
    ASSERT_EQ(stat(tokens.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions: read
    // and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(token, operatorToken);
    // A name is given once.
    const auto again = test::RunCtl({"serve", "--tokens", tokens, "--add-token", "ci", "viewer"});
    // The refusal shows in the status, and stdout stays empty so that no script takes a token that
    // was not stored.
    EXPECT_EQ(again.status, 2);
    EXPECT_TRUE(again.out.empty());
}

// One refused start. `what` becomes part of the test's name, so it must be unique and made of
// letters and digits; `says` need only occur somewhere in stderr.
struct Refusal {
    const char* what;
    std::vector<std::string> args;  // after "serve"
    bool looseTokens;               // the tokens file is made mode 0644 first
    const char* says;
};

class KoraCtlServeRefuses : public KoraCtlServe, public ::testing::WithParamInterface<Refusal> {};

TEST_P(KoraCtlServeRefuses, WithExitStatus2AndOneSentence) {
    const Refusal& c = GetParam();
    if (c.looseTokens) {
        // 0644 adds read permission for group and others to the 0600 the file was created with.
        ASSERT_EQ(chmod(tokens.c_str(), 0644), 0);
    }
    std::vector<std::string> args = {"serve"};
    for (const auto& a : c.args) {
        // The table is built before any fixture exists, so it cannot hold the path of the
        // temporary tokens file; the word TOKENS is exchanged for it here.
        args.push_back(a == "TOKENS" ? tokens : a);
    }
    // A service that started by mistake would not end by itself, so the time limit turns that into
    // a failure.
    const auto run = test::RunCtl(bed.Args(args, bed.Tx()), 15s);
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("serving at"), std::string::npos) << run.out;
}

// The lambda at the end names the tests after `what`, as in
// Cases/KoraCtlServeRefuses.WithExitStatus2AndOneSentence/AnyAddressWithoutTokens.
INSTANTIATE_TEST_SUITE_P(
    Cases, KoraCtlServeRefuses,
    ::testing::Values(
        Refusal{
            "AnyAddressWithoutTokens", {"--listen", "0.0.0.0:0"}, false, "not a loopback address"},
        Refusal{"OtherHostWithoutTokens",
                {"--listen", "10.1.2.3:9490"},
                false,
                "not a loopback address"},
        Refusal{"TokensFileOthersMayRead",
                {"--listen", "127.0.0.1:0", "--tokens", "TOKENS"},
                true,
                "readable or writable by group or others"},
        Refusal{"CertificateWithoutKey", {"--tls-cert", "TOKENS"}, false, "go together"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(KoraCtlServe, NoTokenOrAViewerChangesNothing) {
    StartServer();
    const std::string reboot = "/api/v1/devices/" + txMac + "/reboot";
    const Answer none = Request(port, "POST", reboot);
    EXPECT_EQ(none.status, 401) << none.body;
    EXPECT_TRUE(none.json["error"].is_string());
    // A token that is not in the file is answered like a missing one, with 401. A known token
    // whose role is too low gets 403.
    EXPECT_EQ(Request(port, "POST", reboot, "0000").status, 401);
    EXPECT_EQ(Request(port, "GET", "/api/v1/devices").status, 401);
    const Answer viewer = Request(port, "POST", reboot, viewerToken);
    EXPECT_EQ(viewer.status, 403) << viewer.body;
    EXPECT_EQ(Request(port, "PUT", "/api/v1/routes/" + rxMac, viewerToken,
                      R"({"transmitter":")" + txMac + "\"}")
                  .status,
              403);
    // Counted before the operator's request, which adds a reboot of its own.
    EXPECT_EQ(Count(bed.Tx(), kReboot), 0);
    EXPECT_EQ(Count(bed.Rx(), kGroupWrite), 0);
    // The operator's own request goes through: the refusals above were the roles'.
    const Answer done = Request(port, "POST", reboot, operatorToken);
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.json["result"], "done") << done.body;
    // Exactly one: it also shows that none of the refused requests was carried out late.
    EXPECT_EQ(Count(bed.Tx(), kReboot), 1);
}

TEST_F(KoraCtlServe, ARouteIsOneGroupWriteAndAnEventNamingTheToken) {
    // Set before the service starts, so that it reads 42 from the transmitter. The route request
    // names no group ID, so the 42 expected at the receiver can only come from the transmitter.
    ASSERT_TRUE(bed.simulator().WithDevice(bed.Tx(), [](sim::DeviceState& d) { d.groupId = 42; }));
    StartServer();
    // Opened, and seen to deliver something, before the route is made; otherwise the event could
    // pass before anyone listened.
    EventStream events(port, viewerToken);
    ASSERT_TRUE(events.WaitFor("\n", 5s)) << "the stream did not start";
    const Answer route = Request(port, "PUT", "/api/v1/routes/" + rxMac, operatorToken,
                                 R"({"transmitter":")" + txMac + "\"}");
    ASSERT_EQ(route.status, 200) << route.body;
    EXPECT_EQ(route.json["receiver"], rxMac);
    EXPECT_EQ(route.json["transmitter"], txMac);
    EXPECT_EQ(route.json["groupId"], 42);
    EXPECT_EQ(route.json["confirmed"], true) << route.body;
    EXPECT_EQ(Count(bed.Rx(), kGroupWrite), 1);
    // Routing changes the receiver alone; the transmitter's group ID is only read.
    EXPECT_EQ(Count(bed.Tx(), kGroupWrite), 0);
    EXPECT_EQ(bed.simulator().Device(bed.Rx())->groupId, 42);
    ASSERT_TRUE(events.WaitFor("\"token\":\"op\"", 5s)) << events.Text();
    const std::string text = events.Text();
    const size_t at = text.find("\"token\":\"op\"");
    // Cuts out the one event that holds the token: back to the nearest "event: " and on to the
    // blank line that ends an event. If an 18-character event comes first and the second is
    // `event: b`, newline, `data: {"token":"op"}`, then `at` is 34, `start` is 18, the blank line
    // is found at 47, and 29 characters are taken. The checks below therefore cannot be met by a
    // neighbouring event.
    const size_t start = text.rfind("event: ", at);
    const std::string event = text.substr(start, text.find("\n\n", at) - start);
    EXPECT_NE(event.find("route to " + txMac), std::string::npos) << event;
    EXPECT_NE(event.find(rxMac), std::string::npos) << event;
    // The routes read back as the inventory holds them.
    const Answer routes = Request(port, "GET", "/api/v1/routes", viewerToken);
    ASSERT_EQ(routes.status, 200);
    EXPECT_EQ(routes.json["transmitters"][0]["macAddress"], txMac);
    EXPECT_EQ(routes.json["receivers"][0]["macAddress"], rxMac);
    EXPECT_EQ(routes.json["receivers"][0]["groupId"], 42) << routes.body;
    // The metrics take the new group ID at the next status round, not at the next scan.
    const std::regex receiverInfo("kora_device_info\\{mac=\"" + rxMac + "\"[^}]*group=\"42\"");
    const auto asked = Steady::now();
    std::string metrics;
    while (Since(asked) < 10s) {
        metrics = Request(port, "GET", "/metrics", viewerToken).body;
        if (std::regex_search(metrics, receiverInfo)) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    // Searched once more so that a timeout fails here, with the last metrics text in the message.
    EXPECT_TRUE(std::regex_search(metrics, receiverInfo)) << metrics;
}

TEST_F(KoraCtlServe, AStalePlanIsRefusedAndNothingIsWritten) {
    StartServer();
    // nlohmann::json turns a brace list of pairs with string keys into an object. The extra pair
    // of braces around the device makes "devices" an array holding one object.
    const Json site = {{"format", "kora-site"},
                       {"version", 1},
                       {"saved", "2026-12-16T06:00:00Z"},
                       {"devices", {{{"macAddress", rxMac}, {"kind", "rx"}, {"groupId", 77}}}}};
    const Answer plan = Request(port, "POST", "/api/v1/plans", operatorToken, site.dump());
    ASSERT_EQ(plan.status, 201) << plan.body;
    const std::string id = plan.json["id"];
    // The plan has a row for groupId because the receiver does not hold 77 yet.
    ASSERT_EQ(plan.json["plan"]["devices"][0]["rows"][0]["key"], "groupId") << plan.body;
    EXPECT_EQ(Request(port, "GET", "/api/v1/plans/" + id, viewerToken).json["id"], id);
    // The device changes after the plan was made.
    const Answer patch = Request(port, "PATCH", "/api/v1/devices/" + rxMac + "/settings",
                                 operatorToken, R"({"groupId": 88})");
    ASSERT_EQ(patch.status, 200) << patch.body;
    EXPECT_EQ(patch.json["result"]["devices"][0]["result"], "written") << patch.body;
    ASSERT_EQ(bed.simulator().Device(bed.Rx())->groupId, 88);
    // Taken after the PATCH, which wrote the group ID itself. Applying the plan must leave the
    // number as it is, not at zero.
    const int writes = Count(bed.Rx(), kGroupWrite);

    const Answer apply = Request(port, "POST", "/api/v1/plans/" + id + "/apply", operatorToken);
    EXPECT_EQ(apply.status, 409) << apply.body;
    EXPECT_NE(apply.json["error"].get<std::string>().find("stale"), std::string::npos)
        << apply.body;
    EXPECT_EQ(Count(bed.Rx(), kGroupWrite), writes);
    EXPECT_EQ(bed.simulator().Device(bed.Rx())->groupId, 88);
}

TEST_F(KoraCtlServe, ASiteFileOfThousandsOfDevicesIsPlanned) {
    StartServer();
    Json devices = Json::array();
    // The real receiver goes first, so the plan's first device is the one that answers; the 12000
    // after it exist only in the file.
    devices.push_back({{"macAddress", rxMac}, {"kind", "rx"}, {"groupId", 77}});
    for (int i = 0; i < 12000; ++i) {
        // Twelve hexadecimal digits and the terminating null. The addresses run from 02AA00000000
        // for i = 0 to 02AA00002EDF for i = 11999, so none occurs twice.
        char mac[13];
        std::snprintf(mac, sizeof mac, "02AA%08X", i);
        devices.push_back({{"macAddress", mac},
                           {"kind", "rx"},
                           {"deviceName", "RX-" + std::to_string(i)},
                           {"groupId", i % 100}});
    }
    const Json site = {{"format", "kora-site"},
                       {"version", 1},
                       {"saved", "2026-12-16T06:00:00Z"},
                       {"devices", devices}};
    const std::string text = site.dump(2);
    // Guards the purpose of the test: the body must stay above 1 MiB (1048576 bytes) even if the
    // entries above are made shorter.
    ASSERT_GT(text.size(), size_t{1} << 20);
    const Answer plan = Request(port, "POST", "/api/v1/plans", operatorToken, text);
    ASSERT_EQ(plan.status, 201) << plan.body.substr(0, 300);
    EXPECT_EQ(plan.json["plan"]["devices"][0]["rows"][0]["key"], "groupId");
}

// One refused request. `what` names the test, and `says` must occur in the "error" text of the
// JSON answer.
struct BadRequest {
    const char* what;
    const char* method;
    std::string path;  // RX, TX stand for the devices' MAC addresses
    std::string body;
    long status;
    const char* says;
};

class KoraCtlServeBadInput : public KoraCtlServe,
                             public ::testing::WithParamInterface<BadRequest> {};

TEST_P(KoraCtlServeBadInput, IsRefusedWithTheReasonAndNothingSent) {
    // Must come before the placeholders are filled in, since the MAC addresses are known only
    // afterwards.
    StartServer({"--firmware-dir", dir.path});
    const BadRequest& c = GetParam();
    // Replaces each RX and TX by the device's MAC address. The inner loop searches from the start
    // again after each replacement; it ends because a MAC address in hexadecimal contains neither
    // R, T nor X. The search is case-sensitive, so "kind": "rx" stays as it is, but a new case
    // must not use capital RX or TX for anything else.
    const auto fill = [&](std::string text) {
        for (const auto& [name, mac] : {std::pair{"RX", rxMac}, std::pair{"TX", txMac}}) {
            for (size_t at; (at = text.find(name)) != std::string::npos;) {
                text.replace(at, 2, mac);
            }
        }
        return text;
    };
    bed.simulator().ClearLog();
    const Answer answer = Request(port, c.method, fill(c.path), operatorToken, fill(c.body));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // Fatal, because the next check looks up a key, which needs an object.
    ASSERT_TRUE(answer.json.is_object()) << answer.body;
    EXPECT_NE(answer.json["error"].get<std::string>().find(c.says), std::string::npos)
        << answer.body;
    // Only group writes are counted: the service goes on polling the devices in the background, so
    // the log as a whole need not be empty.
    EXPECT_EQ(Count(bed.Rx(), kGroupWrite) + Count(bed.Tx(), kGroupWrite), 0);
}

// A malformed MAC address gives 400, a well-formed but unknown one 404, with the address shown in
// capitals although the path has it in small letters. BodyTooLarge is one byte over the limit and
// all spaces, so its 413 shows that the size is judged before the JSON is parsed.
INSTANTIATE_TEST_SUITE_P(
    Cases, KoraCtlServeBadInput,
    ::testing::Values(
        BadRequest{"MalformedJson", "PATCH", "/api/v1/devices/RX/settings", "{\"groupId\": ", 400,
                   "malformed JSON"},
        BadRequest{"UnknownKey", "PATCH", "/api/v1/devices/RX/settings", R"({"volume": 3})", 400,
                   "unknown setting key 'volume'"},
        BadRequest{"BadValue", "PATCH", "/api/v1/devices/RX/settings", R"({"groupId": "x"})", 400,
                   "groupId"},
        BadRequest{"KeyGivenTwice", "PATCH", "/api/v1/devices/RX/settings",
                   R"({"groupId": 1, "groupId": 2})", 400, "groupId"},
        BadRequest{"BadMacInPath", "PATCH", "/api/v1/devices/12345/settings", R"({"groupId": 1})",
                   400, "bad MAC address"},
        BadRequest{"UnknownDevice", "PATCH", "/api/v1/devices/0123456789ab/settings",
                   R"({"groupId": 1})", 404, "no device 0123456789AB"},
        BadRequest{"RouteToABadMac", "PUT", "/api/v1/routes/RX", R"({"transmitter": "zz"})", 400,
                   "not a MAC address"},
        BadRequest{"RouteATransmitter", "PUT", "/api/v1/routes/TX", R"({"transmitter": "TX"})", 400,
                   "is a transmitter"},
        BadRequest{"RouteToAReceiver", "PUT", "/api/v1/routes/RX", R"({"transmitter": "RX"})", 400,
                   "is a receiver"},
        BadRequest{"FirmwareOutsideItsFolder", "POST", "/api/v1/rollouts",
                   R"({"firmware": "../tokens", "kind": "rx"})", 400, "firmware"},
        BadRequest{"SiteFileOfAnotherFormat", "POST", "/api/v1/plans",
                   R"({"format": "kora-plan", "version": 1, "devices": []})", 400, "format"},
        BadRequest{"UnknownRoute", "GET", "/api/v1/nothing", "", 404, "no such route"},
        BadRequest{"BodyTooLarge", "POST", "/api/v1/plans",
                   std::string(fleet::kMaxSiteFileBytes + 1, ' '), 413, "larger than"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(KoraCtlServe, ARolloutIsStartedFollowedAndCancelled) {
    {
        // The inner block closes the stream, so all 524288 bytes are on disk before the service
        // can read them.
        std::ofstream image(dir.path + "/rx.bin", std::ios::binary);
        image << std::string(512 * 1024, 'k');
    }
    StartServer({"--firmware-dir", dir.path});
    const Answer viewer = Request(port, "POST", "/api/v1/rollouts", viewerToken,
                                  R"({"firmware": "rx.bin", "kind": "rx"})");
    EXPECT_EQ(viewer.status, 403);
    const Answer started = Request(port, "POST", "/api/v1/rollouts", operatorToken,
                                   R"({"firmware": "rx.bin", "kind": "rx"})");
    ASSERT_EQ(started.status, 201) << started.body;
    const std::string id = started.json["id"];
    const Answer progress = Request(port, "GET", "/api/v1/rollouts/" + id, viewerToken);
    ASSERT_EQ(progress.status, 200) << progress.body;
    ASSERT_EQ(progress.json["devices"].size(), 1u);
    EXPECT_EQ(progress.json["devices"][0]["macAddress"], rxMac);
    // The report is null until the rollout has ended, so this also shows that the rollout is still
    // under way and can be cancelled.
    EXPECT_TRUE(progress.json["report"].is_null());

    EXPECT_EQ(Request(port, "DELETE", "/api/v1/rollouts/" + id, viewerToken).status, 403);
    // 202 means the cancellation was accepted, not finished; hence the polling for the state
    // "ended" below.
    EXPECT_EQ(Request(port, "DELETE", "/api/v1/rollouts/" + id, operatorToken).status, 202);
    Answer ended;
    const auto start = Steady::now();
    while (Since(start) < 30s) {
        ended = Request(port, "GET", "/api/v1/rollouts/" + id, viewerToken);
        if (ended.json["state"] == "ended") {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(ended.json["state"], "ended") << ended.body;
    // Cancelling still leads to a regular end: the device gets a result and the report is filled
    // in.
    EXPECT_EQ(ended.json["cancelled"], true);
    EXPECT_EQ(ended.json["devices"][0]["result"], "cancelled") << ended.body;
    EXPECT_TRUE(ended.json["report"].is_object()) << ended.body;
}

TEST_F(KoraCtlServe, StopsWithinTwoSecondsAndTellsTheStreamItEnded) {
    StartServer();
    EventStream events(port, viewerToken);
    ASSERT_TRUE(events.WaitFor("\n", 5s)) << "the stream did not start";
    // The bound is wider than the 2 s demanded below, so a slow stop is reported with its real
    // duration instead of as a hang.
    const auto took = server->Interrupt(10s);
    ASSERT_TRUE(took.has_value()) << "still running 10 s after Ctrl-C";
    EXPECT_LT(*took, 2s);
    // The process is gone by now, so this looks for an event it sent before it exited.
    EXPECT_TRUE(events.WaitFor("event: end\n", 2s)) << events.Text() << server->Output();
}

TEST_F(KoraCtlServe, MetricsAreTheMonitorsAndNeedAToken) {
    StartServer();
    EXPECT_EQ(Request(port, "GET", "/metrics").status, 401);
    const auto start = Steady::now();
    Answer metrics;
    while (Since(start) < 20s) {
        metrics = Request(port, "GET", "/metrics", viewerToken);
        // Waits for a finished status round and for at least one device reported as up. The
        // newline in the pattern ties the metric name to the start of a line.
        if (metrics.body.find("kora_status_rounds_total") != std::string::npos &&
            std::regex_search(metrics.body, std::regex(R"(\nkora_device_up\{[^}]*\} 1)"))) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("kora_scans_total"), std::string::npos) << metrics.body;
    EXPECT_NE(metrics.body.find("mac=\"" + rxMac + "\""), std::string::npos) << metrics.body;
    // The web page and the API's description need no token.
    const Answer page = Request(port, "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<html"), std::string::npos);
    EXPECT_EQ(Request(port, "GET", "/openapi.json").json["openapi"], "3.0.3");
    EXPECT_EQ(Request(port, "GET", "/../../etc/passwd").body.find("root:"), std::string::npos);
}

// HTTPS with a certificate made here: served and verified by it, nothing in plain text on
// the same port, and a clean exit after handshakes that failed.
TEST_F(KoraCtlServe, TlsIsServedAndVerifiedAndNothingInPlainText) {
    const std::string cert = dir.path + "/cert.pem";
    const std::string key = dir.path + "/key.pem";
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "
        "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
        GTEST_SKIP() << "openssl cannot make a certificate here";
    }
    // Shared by all requests of the test process: with a file set, Request speaks HTTPS and
    // verifies against it; when empty, it uses plain HTTP. It has to be set before StartServer,
    // whose polling uses Request too, and must be empty again at the end so that later tests are
    // not affected.
    tlsAuthority = cert;
    StartServer({"--tls-cert", cert, "--tls-key", key});
    tlsAuthority.clear();
    // A fatal failure inside StartServer returns only from that function, so the port is checked
    // again before the test goes on.
    ASSERT_NE(port, 0);
    EXPECT_FALSE(txMac.empty());
    EXPECT_NE(server->Output().find("serving at https://"), std::string::npos);
    // Status 0 stands for a request that got no HTTP answer at all.
    EXPECT_EQ(Request(port, "GET", "/api/v1/devices", viewerToken).status, 0)
        << "answered in plain text";
    // A client that does not trust the certificate is refused in the handshake.
    tlsAuthority = "/dev/null";
    EXPECT_EQ(Request(port, "GET", "/api/v1/devices", viewerToken).status, 0);
    // The same request with the right certificate succeeds, so the two failures above came from
    // the client's side and the service survived them.
    tlsAuthority = cert;
    EXPECT_EQ(Request(port, "GET", "/api/v1/devices", viewerToken).status, 200);
    tlsAuthority.clear();
    const auto took = server->Interrupt(10s);
    ASSERT_TRUE(took.has_value()) << "still running 10 s after Ctrl-C";
    // WEXITSTATUS means something only after WIFEXITED, so a death by signal fails here as well.
    EXPECT_TRUE(WIFEXITED(server->WaitStatus()) && WEXITSTATUS(server->WaitStatus()) == 0)
        << "wait status " << server->WaitStatus() << "\n"
        << server->Output();
}

}  // namespace
}  // namespace kora
