// The waves a rollout starts its devices in, as a dry run and the question before an upgrade
// list them: the canary group first, in waves of its own, and devices done earlier in none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet/Rollout.h"

namespace kora::fleet {
namespace {

// "c0,1|2,3": a wave per '|', its devices by index, 'c' before a canary wave.
std::string Text(const std::vector<RolloutWave>& waves) {
    std::string text;
    for (const RolloutWave& wave : waves) {
        text += text.empty() ? "" : "|";
        text += wave.canary ? "c" : "";
        for (size_t k = 0; k < wave.devices.size(); ++k) {
            text += (k == 0 ? "" : ",") + std::to_string(wave.devices[k]);
        }
    }
    return text;
}

TEST(RolloutWaves, CanaryGroupFirstInWavesOfItsOwnAndSkippedDevicesInNone) {
    const struct {
        const char* name;
        size_t count;
        size_t canary;
        int parallel;
        std::vector<bool> skipped;
        const char* waves;
    } cases[] = {
        {"none", 0, 2, 4, {}, ""},
        {"one after another", 3, 0, 1, {}, "0|1|2"},
        {"last wave short", 5, 0, 2, {}, "0,1|2,3|4"},
        // The group's last wave is not filled up with devices after it.
        {"group wider than a wave", 5, 3, 2, {}, "c0,1|c2|3,4"},
        {"group larger than the devices", 3, 10, 8, {}, "c0,1,2"},
        {"skipped in the group and after it", 6, 2, 2, {true, false, false, true}, "c1|2,4|5"},
        {"whole group skipped", 4, 1, 4, {true}, "1,2,3"},
        {"every device skipped", 2, 0, 2, {true, true}, ""},
        {"a limit below one counts as one", 2, 0, 0, {}, "0|1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Text(RolloutWaves(c.count, c.canary, c.parallel, c.skipped)), c.waves);
    }
}

}  // namespace
}  // namespace kora::fleet
