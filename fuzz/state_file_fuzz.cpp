// Rollout state files as `kora-ctl upgrade --resume` reads them: ParseRolloutState is what
// ReadRolloutState runs on the file's text. And the shape check that every JSON file of ours
// passes before a tree is built. Checked: nothing escapes as an exception; a state that was
// read is written back (RolloutStateJson) as text that reads as the same state; a refusal
// says why; the shape check agrees with the parser's tree on how deep the text nests.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fleet/JsonInput.h"
#include "fleet/Rollout.h"

namespace {

using Json = nlohmann::json;

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Levels of arrays and objects: a scalar has none, "[]" one.
int Depth(const Json& value) {
    if (!value.is_structured()) {
        return 0;
    }
    int deepest = 0;
    for (const Json& item : value) {
        deepest = std::max(deepest, Depth(item));
    }
    return deepest + 1;
}

void FuzzStateFile(std::string_view text) {
    std::string problem;
    const auto state = kora::fleet::ParseRolloutState(text, &problem);
    if (!state) {
        Check(!problem.empty());
        return;
    }
    const std::string written = kora::fleet::RolloutStateJson(*state);
    std::string again;
    const auto reread = kora::fleet::ParseRolloutState(written, &again);
    Check(reread.has_value());
    Check(reread->devices.size() == state->devices.size());
    Check(kora::fleet::RolloutStateJson(*reread) == written);
}

// Text the shape check passes builds a tree no deeper than its bound; text it finds too deep
// builds a deeper one (when it is JSON at all, and names no key twice: a tree keeps only the
// last value of such a key, which may be shallower than the text that came before it).
void FuzzShape(std::string_view text, int maxDepth) {
    const std::string problem = kora::fleet::JsonShapeProblem(text, maxDepth);
    const Json tree = Json::parse(text, nullptr, false);
    if (tree.is_discarded()) {
        return;
    }
    if (problem.empty()) {
        Check(Depth(tree) <= maxDepth);
    } else if (problem.find("deeper") != std::string::npos &&
               kora::fleet::JsonShapeProblem(text, std::numeric_limits<int>::max()).empty()) {
        Check(Depth(tree) > maxDepth);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    FuzzStateFile(text);
    FuzzShape(text, kora::fleet::kMaxJsonDepth);
    FuzzShape(text, static_cast<int>(size % 5));
    return 0;
}
