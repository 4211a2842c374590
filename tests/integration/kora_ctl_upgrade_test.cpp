// kora-ctl upgrade against simulated devices on loopback: what it prints, what goes over the
// wire, the exit status of success, rejection, time-out and Ctrl-C, and batches.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/Fault.h"
#include "tests/integration/kora_ctl_process.h"

namespace kora {
namespace {

using namespace std::chrono_literals;
using test::CtlBed;
using test::RunCtl;

// Runs the real kora-ctl as a child process and judges it from both ends: its output and exit
// status, and the requests the simulated devices logged. The fixture owns the simulator and a
// temporary folder for firmware files. A test typically sets a fault on a device, writes a file,
// runs the command, then reads the log. Faults and log entries stay in the simulator until
// cleared, so tests that run the command in a loop clear the log wherever they count requests per
// run. File sizes are given in pieces of 8192 bytes, the most one upload request carries.
constexpr int kPiece = 8192;

// The product repeats every 256 bytes, so the shift adds one more for each 512 bytes to make
// neighbouring pieces differ: they start with 0, 16 and 32 at offsets 0, 8192 and 16384. Pieces
// lost, swapped or sent twice therefore show when the images are compared.
std::vector<uint8_t> Image(size_t size) {
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; ++i) {
        image[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
    }
    return image;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class KoraCtlUpgrade : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::CtlPath().empty()) {
            GTEST_SKIP() << "kora-ctl is not built in this tree";
        }
        ASSERT_TRUE(bed.Ready()) << bed.Error();
        // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/kora_ctl_upgrade_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp; dir is then still empty and there is
        // no folder to remove.
        if (!dir.empty()) {
            std::filesystem::remove_all(dir);
        }
    }

    std::string WriteFile(const std::string& name, size_t size) {
        const std::string path = dir + "/" + name;
        const std::vector<uint8_t> image = Image(size);
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before kora-ctl opens it. A second call with the same name replaces
        // the content.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
        return path;
    }
    // With the default, empty interruptWhen the command runs to its end, for at most 60 s;
    // otherwise the predicate is given the output and says when to interrupt.
    test::CtlRun Ctl(std::vector<std::string> args,
                     const std::function<bool(const std::string&)>& interruptWhen = {}) {
        return RunCtl(bed.Args(std::move(args), bed.Rx()), 60s, interruptWhen);
    }
    // The requests `device` received over TCP.
    std::vector<sim::LogEntry> Requests(const Ipv4& device) {
        // Copies in log order: front and back are the device's first and last TCP request, and
        // they outlive a later ClearLog.
        std::vector<sim::LogEntry> out;
        for (const sim::LogEntry& e : bed.simulator().Log()) {
            if (e.proto == "tcp" && e.device == device) {
                out.push_back(e);
            }
        }
        return out;
    }
    static int Count(const std::vector<sim::LogEntry>& log, int code) {
        int n = 0;
        for (const auto& e : log) {
            n += e.code == code ? 1 : 0;
        }
        return n;
    }

    // The second receiver is there for the batch tests.
    CtlBed bed{1, 2, 1000ms};  // state 1 lasts 1 s after the last byte
    std::string dir;
};

TEST_F(KoraCtlUpgrade, ReceiverUpgradeReportsItsCourseAndSucceeds) {
    // 2 * 8192 + 3616 = 20000 bytes: two full pieces and a short third, hence the three requests
    // of code 37 below.
    const std::string file = WriteFile("rx.pkg", 2 * kPiece + 3616);
    const std::string rx = FormatIpv4(bed.Rx());
    const test::CtlRun run = Ctl({"upgrade", rx, "--kind", "rx", "--file", file});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, rx + ": sending " + file + " (20000 bytes)")) << run.out;
    EXPECT_TRUE(Contains(run.out, rx + ": 20000 bytes sent in ")) << run.out;
    EXPECT_TRUE(Contains(run.out, rx + ": device state 1 (Upgrading)")) << run.out;
    EXPECT_TRUE(Contains(run.out, rx + ": Firmware Upgrade Is Success!\n")) << run.out;
    EXPECT_FALSE(Contains(run.out, "summary")) << "one device needs no summary";
    EXPECT_TRUE(run.err.empty()) << run.err;

    const auto device = bed.simulator().Device(bed.Rx());
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->upload.image, Image(20000));
    const auto log = Requests(bed.Rx());
    // Three pieces and at least one request of code 39 after them; stopping here otherwise also
    // protects log[0] and log.back().
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(Count(log, 37), 3);
    EXPECT_EQ(log[0].payload[0], 0);  // receiver firmware
    EXPECT_EQ(log.back().code, 39);
}

TEST_F(KoraCtlUpgrade, OnATerminalOneLineShowsTheBarThenTheDevicesState) {
    // Each reply 50 ms late: the upload lasts long enough for the bar to be drawn.
    ASSERT_TRUE(bed.simulator().SetFault(bed.Rx(), sim::Fault::LateReply(50)));
    // Ten pieces, each answered 50 ms late, stretch the upload to about half a second.
    const std::string file = WriteFile("rx.pkg", 10 * kPiece);
    const std::string rx = FormatIpv4(bed.Rx());
    const test::CtlRun run =
        RunCtl(bed.Args({"upgrade", rx, "--kind", "rx", "--file", file}, bed.Rx()), 60s, {},
               /*terminal=*/true);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Redrawn in place: carriage returns without new lines between the bar's states.
    EXPECT_TRUE(Contains(run.out, "\r" + rx + "  [")) << run.out;
    // Only the total is matched, since the count before the slash depends on when the bar was
    // drawn.
    EXPECT_TRUE(Contains(run.out, "/81920 bytes")) << run.out;
    EXPECT_TRUE(Contains(run.out, "81920 bytes sent in ")) << run.out;
    EXPECT_TRUE(Contains(run.out, "; device state 1 (Upgrading)")) << run.out;
    // The terminal turns each new line into a carriage return and a new line, unlike the plain
    // "\n" of the piped run.
    EXPECT_TRUE(Contains(run.out, rx + ": Firmware Upgrade Is Success!\r\n")) << run.out;
    // The step lines of a log are not written to a terminal.
    EXPECT_FALSE(Contains(run.out, rx + ": device state 1 (Upgrading)")) << run.out;
}

TEST_F(KoraCtlUpgrade, TransmitterPiecesCarryTheTypeAsked) {
    const std::string file = WriteFile("fw", 100);
    const std::string tx = FormatIpv4(bed.Tx());
    for (const auto& [type, byte] : {std::pair{"tx", 1}, std::pair{"encoder", 2}}) {
        SCOPED_TRACE(type);
        // Without this, log[0] in the second round would still be the first round's request.
        bed.simulator().ClearLog();
        const test::CtlRun run =
            Ctl({"upgrade", tx, "--kind", "tx", "--type", type, "--file", file});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const auto log = Requests(bed.Tx());
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log[0].code, 37);
        EXPECT_EQ(log[0].payload[0], byte);
        // The whole 100-byte file fits in one piece; the other 13 bytes precede the data, the type
        // byte first among them.
        EXPECT_EQ(log[0].payload.size(), 113u);
    }
}

// A rejected piece ends the upload at once; the exit status is 1 and the message is the
// state's own.
TEST_F(KoraCtlUpgrade, RejectionExitsOneWithItsMessage) {
    // The second piece is answered with state 242, whose text is the message expected below.
    ASSERT_TRUE(bed.simulator().SetFault(bed.Rx(), "reject-piece=2:242"));
    const std::string rx = FormatIpv4(bed.Rx());
    const test::CtlRun run =
        Ctl({"upgrade", rx, "--kind", "rx", "--file", WriteFile("rx.pkg", 3 * kPiece)});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "kora-ctl: " + rx + ": Wrong Upload Position!\n");
    EXPECT_FALSE(Contains(run.out, "Success")) << run.out;
    const auto log = Requests(bed.Rx());
    // The file has three pieces: the third is never sent, and no request for the final state
    // follows.
    EXPECT_EQ(Count(log, 37), 2);
    EXPECT_EQ(Count(log, 39), 0);
}

// Devices are upgraded one after another; the summary names each outcome.
TEST_F(KoraCtlUpgrade, BatchUpgradesInTurnAndSummarises) {
    const Ipv4 first = bed.Rx(0);
    const Ipv4 second = bed.Rx(1);
    ASSERT_TRUE(bed.simulator().SetFault(second, "reject-piece=1:241"));
    // Several devices without a terminal need --yes, or the command is refused before it starts.
    // The file is one byte over a piece, so the first receiver gets two.
    const test::CtlRun run = Ctl({"upgrade", FormatIpv4(first), FormatIpv4(second), "--kind", "rx",
                                  "--file", WriteFile("rx.pkg", kPiece + 1), "--yes"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.out, "summary: 1 of 2 upgraded\n")) << run.out;
    EXPECT_TRUE(
        Contains(run.out, "  " + FormatIpv4(first) + "  ok  Firmware Upgrade Is Success!\n"))
        << run.out;
    const std::string failed = "  " + FormatIpv4(second) + "  FAILED  Invalid Firmware Size!\n";
    EXPECT_TRUE(Contains(run.out, failed)) << run.out;

    // The second device heard nothing before the first had its final state.
    const auto log = bed.simulator().Log();
    size_t lastOfFirst = 0;
    // log.size() means "none found yet". The loop keeps overwriting lastOfFirst but sets
    // firstOfSecond just once, so the two end as the last and first index in the shared log.
    size_t firstOfSecond = log.size();
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].device == first && log[i].proto == "tcp") {
            lastOfFirst = i;
        }
        if (log[i].device == second && log[i].proto == "tcp" && firstOfSecond == log.size()) {
            firstOfSecond = i;
        }
    }
    EXPECT_LT(lastOfFirst, firstOfSecond);
}

TEST_F(KoraCtlUpgrade, TimeoutBoundsTheWaitForTheFinalState) {
    ASSERT_TRUE(bed.simulator().SetFault(bed.Rx(), "stay-upgrading"));
    const std::string rx = FormatIpv4(bed.Rx());
    const test::CtlRun run = Ctl({"upgrade", rx, "--kind", "rx", "--file", WriteFile("rx.pkg", 10),
                                  "--timeout", "20"});  // 1 s here
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "kora-ctl: " + rx +
                           ": no final state within 20 s; the device last reported state 1 "
                           "(Upgrading)\n");
    // This flag is about the harness's 60 s limit, not --timeout: kora-ctl must have ended by
    // itself.
    EXPECT_FALSE(run.timedOut);
}

// Ctrl-C during the pieces says how far the upload got; during the wait for the final
// state, that all was sent. Later devices of the batch are not touched.
TEST_F(KoraCtlUpgrade, CtrlCSaysWhereTheUploadStopped) {
    struct Case {
        const char* name;
        const char* fault;
        const char* interruptOn;
        const char* message;
    };
    const Case cases[] = {
        {"pieces", "late-reply=100", ": sending", "interrupted: the upload stopped at byte "},
        {"final state", "stay-upgrading", "device state 1",
         "interrupted while waiting for the device's final state: all 409600 bytes were "
         "sent; the device may still be upgrading"},
    };
    // 50 * 8192 = 409600 bytes, the figure in the second message. With replies 100 ms late the
    // pieces take about 5 s, which leaves time to interrupt after ": sending" appears.
    const std::string file = WriteFile("rx.pkg", 50 * kPiece);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The late replies of the first case would otherwise slow the second, and its requests
        // would be counted again.
        bed.simulator().ClearFaults();
        bed.simulator().ClearLog();
        ASSERT_TRUE(bed.simulator().SetFault(bed.Rx(0), c.fault));
        const test::CtlRun run =
            Ctl({"upgrade", FormatIpv4(bed.Rx(0)), FormatIpv4(bed.Rx(1)), "--kind", "rx", "--file",
                 file, "--yes"},
                [&c](const std::string& out) { return Contains(out, c.interruptOn); });
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
        EXPECT_TRUE(Contains(
            run.out, "  " + FormatIpv4(bed.Rx(1)) + "  FAILED  not attempted (interrupted)"))
            << run.out;
        EXPECT_TRUE(Requests(bed.Rx(1)).empty());
        // Compared as a std::string because == on two char pointers compares addresses. The bound
        // holds for this case alone: in the other all 50 pieces were sent.
        if (std::string(c.name) == "pieces") {
            EXPECT_LT(Count(Requests(bed.Rx(0)), 37), 50);
        }
    }
}

TEST_F(KoraCtlUpgrade, UnreadableFileOrWrongOptionsSendNothing) {
    const std::string rx = FormatIpv4(bed.Rx());
    const std::string tx = FormatIpv4(bed.Tx());
    const std::string file = WriteFile("fw", 10);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // Status 1 is for a file that cannot be used, 2 for a command line that is refused; dir itself
    // serves as the path that exists but is no regular file.
    const Case cases[] = {
        {{"upgrade", rx, "--kind", "rx", "--file", dir + "/missing"}, 1, "cannot be opened"},
        {{"upgrade", rx, "--kind", "rx", "--file", dir}, 1, "is not a regular file"},
        {{"upgrade", tx, "--kind", "tx", "--file", file}, 2, "needs --type"},
        {{"upgrade", rx, "--kind", "rx", "--type", "tx", "--file", file}, 2, "transmitters only"},
        {{"upgrade", rx, "--file", file}, 2, "--kind"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const test::CtlRun run = Ctl(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    }
    // The log is not cleared between cases, so this one check covers them all.
    EXPECT_TRUE(bed.simulator().Log().empty());
}

}  // namespace
}  // namespace kora
