// The upload state table, the status texts, and reading a firmware file whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "upgrade/FirmwareFile.h"
#include "upgrade/UploadState.h"

namespace kora {
namespace {

// One row of the table test below: a state code with the text and the error flag that its message
// must carry.
struct EndStateCase {
    int32_t code;
    const char* text;
    bool isError;
};

TEST(UploadStateTable, EndStatesCarryTheirMessageAndIcon) {
    const EndStateCase cases[] = {
        {UploadState::UpgradeSuccess, "Firmware Upgrade Is Success!", false},
        {UploadState::UpgradeFailed, "Firmware Upgrade Is Failed!", true},
        {UploadState::UploadFailed, "Firmware Upload Is Failed!", true},
        {UploadState::NoResponse, "No Response From Target System!", true},
        {UploadState::InvalidFirmwareType, "Invalid Firmware Type!", true},
        {UploadState::InvalidFirmwareSize, "Invalid Firmware Size!", true},
        {UploadState::WrongUploadPosition, "Wrong Upload Position!", true},
        {UploadState::InvalidWriteSize, "Invalid Write Size!", true},
        {UploadState::MemoryAllocationFailed, "Target Device Memory Allocation Is Failed!", true},
    };
    for (const EndStateCase& c : cases) {
        SCOPED_TRACE(c.code);
        const auto message = UploadStateMessageFor(c.code);
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(message->text, c.text);
        EXPECT_EQ(message->isError, c.isError);
        // The message table and the end-state check must agree: a code with a message ends an
        // upload, and the next test holds the reverse for codes without one.
        EXPECT_TRUE(IsUploadEndState(c.code));
    }
}

TEST(UploadStateTable, RunningStatesAndUnknownCodesHaveNoMessage) {
    // 0 and 1 are the states of an upload still under way. 256 and -1 do not fit the single
    // unsigned byte a device answers with, and must not pass for an end state either.
    for (int32_t code : {0, 1, 4, 5, 237, 244, 254, 256, -1}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(UploadStateMessageFor(code).has_value());
        EXPECT_FALSE(IsUploadEndState(code));
    }
}

TEST(UploadStatusText, ShowsOffsetAndDots) {
    EXPECT_EQ(UploadingText(0), "Uploading - (0 Byte)");
    // 16769024 is 2047 * 8192, the offset of the last piece of a 16 MiB image; the number is shown
    // without digit grouping.
    EXPECT_EQ(UploadingText(16769024), "Uploading - (16769024 Byte)");
    EXPECT_EQ(UpgradingText(0), "Upgrading");
    EXPECT_EQ(UpgradingText(3), "Upgrading...");
}

TEST(UploadStatusText, DotsCycleUpToTheKindsMaximum) {
    for (int maxDots : {kTxUpgradingMaxDots, kRxUpgradingMaxDots}) {
        SCOPED_TRACE(maxDots);
        std::vector<int> shown;
        int dots = 0;
        // Two full cycles, so the wrap is seen as well as the climb. With a maximum of 9 that is
        // 20 ticks: 0 to 9 dots, then at tick 10 back to 0.
        for (int tick = 0; tick < 2 * (maxDots + 1); ++tick) {
            shown.push_back(dots);
            dots = NextUpgradingDots(dots, maxDots);
        }
        for (int tick = 0; tick < static_cast<int>(shown.size()); ++tick) {
            EXPECT_EQ(shown[tick], tick % (maxDots + 1)) << "tick " << tick;
        }
    }
    // The loop above holds for any maximum, so the two values are pinned here.
    EXPECT_EQ(kTxUpgradingMaxDots, 9);
    EXPECT_EQ(kRxUpgradingMaxDots, 17);
}

TEST(UploadProgressRecord, ResetStartsFromUploadingAtOffsetZero) {
    UploadProgress progress;
    // Each field first gets a value other than its starting one; otherwise a Reset that skipped a
    // field would go unnoticed.
    progress.uploadPosition = 8192;
    progress.uploadState = UploadState::UpgradeFailed;
    progress.acceptedBytes = 16384;
    progress.Reset();
    EXPECT_EQ(progress.uploadPosition.load(), 0);
    EXPECT_EQ(progress.uploadState.load(), UploadState::Uploading);
    EXPECT_EQ(progress.acceptedBytes.load(), 0);
}

// Gives each test a fresh temporary directory, removed with its contents afterwards.
class FirmwareFileTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "kora-fw-XXXXXX";
        const std::string base = (std::filesystem::temp_directory_path() / pattern).string();
        // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy of the
        // path.
        std::vector<char> name(base.begin(), base.end());
        name.push_back('\0');
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        dir_ = name.data();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // The stream is closed when this returns, so the caller can read the bytes back at once. An
    // existing file of that name is replaced.
    std::string Write(const std::string& leaf, const std::vector<uint8_t>& bytes) {
        const std::string path = (dir_ / leaf).string();
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // Reads `path` expecting a refusal whose sentence names the file and contains `reason`.
    void ExpectRefused(const std::string& path, const std::string& reason) {
        // Starts non-empty, so the check below proves that a refused read clears the image.
        std::vector<uint8_t> image{1, 2, 3};
        std::string problem;
        EXPECT_FALSE(ReadFirmwareFile(path, image, problem));
        EXPECT_TRUE(image.empty());
        EXPECT_NE(problem.find(path), std::string::npos) << problem;
        EXPECT_NE(problem.find(reason), std::string::npos) << problem;
    }

    std::filesystem::path dir_;
};

TEST_F(FirmwareFileTest, ReadsEveryByte) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{8193}, size_t{3} << 20}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) {
            // i * 7 alone repeats every 256 bytes. With i / 251 added, byte 0 is 0 but byte 256 is
            // 1, so a repeated or misplaced block shows up in the comparison.
            bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
        }
        const std::string path = Write("image.bin", bytes);
        // Old content in both outputs: a successful read must replace the image, not append to it,
        // and must clear the problem text.
        std::vector<uint8_t> image{9};
        std::string problem = "stale";
        ASSERT_TRUE(ReadFirmwareFile(path, image, problem)) << problem;
        EXPECT_EQ(image, bytes);
        EXPECT_TRUE(problem.empty());
    }
}

TEST_F(FirmwareFileTest, RefusesWhatCannotBeSentWhole) {
    ExpectRefused((dir_ / "missing.pkg").string(), "cannot be opened");
    ExpectRefused(dir_.string(), "is not a regular file");

    // A sparse file: no disk space, but a length the wire cannot carry.
    const std::string huge = (dir_ / "huge.pkg").string();
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // 2147483648 bytes, one more than the int32_t size of an upload can hold.
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 31), 0);
    ::close(fd);
    ExpectRefused(huge, "2 GiB or larger");
}

// By its stated length such a file looks like the empty one that ReadsEveryByte expects to be
// accepted; only reading past that length tells them apart.
TEST_F(FirmwareFileTest, RefusesAFileLongerThanItsStatedLength) {
    // Kernel files state a length of 0 but yield bytes: the image would not be the file.
    ExpectRefused("/proc/self/status", "cannot be read whole");
}

TEST_F(FirmwareFileTest, RefusesAnUnreadableFile) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "file permissions do not bind root";
    }
    const std::string path = Write("locked.pkg", {1, 2, 3});
    // Mode 0 locks out the owner too. TearDown can still delete the file, since that takes
    // permission on the directory.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    ExpectRefused(path, "cannot be opened");
}

}  // namespace
}  // namespace kora
