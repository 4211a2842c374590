// The one atomic file writer: the mode a written file gets, and that a write that fails
// leaves the old file as it was and no temporary file beside it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/WholeFile.h"

namespace kora::fleet {
namespace {

class WholeFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kora-whole-file-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        path = (folder / "out.json").string();
    }
    void TearDown() override {
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        std::filesystem::remove_all(folder);
    }

    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    std::string Text() const {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    unsigned Mode() const {
        struct stat info {};
        EXPECT_EQ(stat(path.c_str(), &info), 0);
        return info.st_mode & 07777;
    }

    void Old(mode_t mode) {
        std::ofstream(path) << "old";
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }

    std::filesystem::path folder;
    std::string path;
};

// Runs `job` in a child process, for limits and credentials this process must keep.
bool InChild(const std::function<bool()>& job) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(job() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

TEST_F(WholeFileTest, AReplacedFileKeepsItsMode) {
    for (const mode_t mode : {0600, 0640, 0755, 0444}) {
        SCOPED_TRACE(mode);
        Old(mode);
        std::string problem;
        ASSERT_TRUE(WriteWholeFile(path, "new", &problem)) << problem;
        EXPECT_EQ(Mode(), mode);
        EXPECT_EQ(Text(), "new");
        EXPECT_EQ(Names(), std::vector<std::string>{"out.json"});
    }
}

TEST_F(WholeFileTest, ANewFileIs0644WhateverTheUmask) {
    const mode_t umaskBefore = umask(077);
    std::string problem;
    const bool written = WriteWholeFile(path, "new", &problem);
    umask(umaskBefore);
    ASSERT_TRUE(written) << problem;
    EXPECT_EQ(Mode(), 0644u);
    EXPECT_EQ(Text(), "new");
}

// The temporary file is made and half written when the write fails: it goes, the old file
// stays as it was.
TEST_F(WholeFileTest, AWriteThatFailsHalfWayLeavesTheOldFileAndNoTemporary) {
    Old(0600);
    const std::string text(size_t{256} << 10, 'x');
    EXPECT_TRUE(InChild([&] {
        const rlimit small{4096, 4096};
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        std::string problem;
        return setrlimit(RLIMIT_FSIZE, &small) == 0 && !WriteWholeFile(path, text, &problem) &&
               problem.find("cannot be written") != std::string::npos;
    }));
    EXPECT_EQ(Text(), "old");
    EXPECT_EQ(Mode(), 0600u);
    EXPECT_EQ(Names(), std::vector<std::string>{"out.json"});
}

TEST_F(WholeFileTest, AFolderThatCannotBeWrittenLeavesTheOldFile) {
    Old(0644);
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    EXPECT_TRUE(InChild([&] {
        // Root writes anywhere: as nobody the folder's mode holds.
        if (geteuid() == 0 && setuid(65534) != 0) {
            return false;
        }
        std::string problem;
        return !WriteWholeFile(path, "new", &problem) &&
               problem.find("cannot be written") != std::string::npos;
    }));
    EXPECT_EQ(Text(), "old");
    EXPECT_EQ(Names(), std::vector<std::string>{"out.json"});
}

}  // namespace
}  // namespace kora::fleet
