// JSON files read by the fleet layer: duplicate keys and deep nesting refused before a tree
// is built, and memory in proportion to the file. The program's allocations are counted here
// (this test is a program of its own), so a read's peak is measured, not guessed.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "fleet/JsonInput.h"
#include "fleet/Rollout.h"
#include "fleet/SiteFile.h"

namespace {

std::atomic<size_t> liveBytes{0};
std::atomic<size_t> peakBytes{0};

void* Counted(size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    const size_t now = liveBytes += malloc_usable_size(p);
    size_t peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void Uncounted(void* p) {
    if (p != nullptr) {
        liveBytes -= malloc_usable_size(p);
        std::free(p);
    }
}

}  // namespace

void* operator new(size_t size) {
    return Counted(size);
}
void* operator new[](size_t size) {
    return Counted(size);
}
void operator delete(void* p) noexcept {
    Uncounted(p);
}
void operator delete[](void* p) noexcept {
    Uncounted(p);
}
void operator delete(void* p, size_t) noexcept {
    Uncounted(p);
}
void operator delete[](void* p, size_t) noexcept {
    Uncounted(p);
}

namespace kora::fleet {
namespace {

// The most memory held at once while `work` runs, beyond what was held before.
template <typename Work>
size_t PeakOf(Work work) {
    const size_t before = liveBytes.load();
    peakBytes = before;
    work();
    return peakBytes.load() - before;
}

std::string SiteText(const std::string& devices) {
    return "{\"format\": \"kora-site\", \"version\": 1, \"saved\": \"2026-01-01T00:00:00Z\", "
           "\"devices\": [" +
           devices + "]}";
}

std::string Device(int i) {
    return "{\"macAddress\": \"001B2C0001" + std::to_string(10 + i) +
           "\", \"kind\": \"rx\", \"deviceName\": \"Hall " + std::to_string(i) +
           "\", \"groupId\": " + std::to_string(i) + "}";
}

// {"a": {"a": ... 1}}, `depth` objects deep.
std::string NestedObjects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += "{\"a\": ";
    }
    return text + "1" + std::string(static_cast<size_t>(depth), '}');
}

TEST(JsonShapeProblem, NamesADuplicateKeyAndRefusesDeepNesting) {
    struct Case {
        const char* name;
        std::string text;
        std::string problem;  // a part of it; empty: none
    };
    const Case cases[] = {
        {"Plain", "{\"a\": 1, \"b\": [1, {\"a\": 2}]}", ""},
        {"SameKeyInTwoObjects", "[{\"a\": 1}, {\"a\": 2}]", ""},
        {"Duplicate", "{\"a\": 1, \"b\": 2, \"a\": 3}", "the key \"a\" is given twice"},
        {"DuplicateInside", "{\"d\": [{\"mac\": 1, \"mac\": 1}]}", "the key \"mac\""},
        {"AtTheLimit", std::string(32, '[') + std::string(32, ']'), ""},
        {"PastTheLimit", std::string(33, '[') + std::string(33, ']'), "deeper than 32 levels"},
        {"DeepObjects", NestedObjects(33), "deeper than 32 levels"},
        // Not JSON: the parser that builds the tree says so.
        {"Broken", "{\"a\": ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string problem = JsonShapeProblem(c.text);
        if (c.problem.empty()) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        }
    }
}

TEST(ParseSiteFile, RefusesADuplicateKeyByName) {
    std::string error;
    const std::string twice =
        "{\"macAddress\": \"001B2C000110\", \"kind\": \"rx\", "
        "\"groupId\": 1, \"groupId\": 7}";
    EXPECT_FALSE(ParseSiteFile(SiteText(twice), &error));
    EXPECT_NE(error.find("\"groupId\" is given twice"), std::string::npos) << error;
    EXPECT_TRUE(ParseSiteFile(SiteText(Device(1)), &error)) << error;
}

class JsonFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kora-json-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = (folder / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::filesystem::path folder;
};

TEST_F(JsonFiles, AStateFileWithADuplicateKeyIsRefused) {
    const std::string path = Write(
        "state.json",
        "{\"format\": \"kora-rollout-state\", \"version\": 1, \"firmware\": {\"file\": \"a\", "
        "\"size\": 1, \"digest\": \"x\", \"kind\": \"rx\", \"firmwareType\": 0}, "
        "\"devices\": [{\"address\": \"10.0.0.5\", \"result\": \"failed\", "
        "\"result\": \"done\"}]}");
    std::string problem;
    EXPECT_FALSE(ReadRolloutState(path, &problem));
    EXPECT_NE(problem.find("\"result\" is given twice"), std::string::npos) << problem;
}

// A small site file costs a small read (before, 64 MiB were allocated for any site file).
TEST_F(JsonFiles, ASmallSiteFileIsReadWithMemoryInProportion) {
    std::string devices;
    for (int i = 0; i < 22; ++i) {
        devices += (i > 0 ? ", " : "") + Device(i);
    }
    const std::string text = SiteText(devices);
    ASSERT_GT(text.size(), 1500u);
    ASSERT_LT(text.size(), 2500u);
    const std::string path = Write("site.json", text);
    std::string error;
    const size_t peak = PeakOf([&] {
        const auto site = ReadSiteFile(path, &error);
        ASSERT_TRUE(site) << error;
        EXPECT_EQ(site->devices.size(), 22u);
    });
    // The text, its tree and the site's records: about nine times the text here.
    EXPECT_LT(peak, 16 * text.size()) << peak;
}

// A file of nothing but nesting is refused with memory for the file's text and little more:
// before, a tree was built for every level.
TEST_F(JsonFiles, DeepNestingIsRefusedWithoutBuildingATree) {
    const size_t depth = 2'000'000;
    const std::string text =
        "{\"format\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
    const std::string path = Write("deep.json", text);
    std::string error;
    const size_t peak = PeakOf([&] { EXPECT_FALSE(ReadSiteFile(path, &error)); });
    EXPECT_NE(error.find("deeper than"), std::string::npos) << error;
    EXPECT_LT(peak, 2 * text.size()) << peak;
}

}  // namespace
}  // namespace kora::fleet
