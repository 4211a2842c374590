// Untrusted site files and plan files through their readers. The input is the file's text.
// Contract checked: a reader never crashes, and what it accepts it writes back as text that it
// accepts again and writes the same way (nothing read is lost or changed on the way).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fleet/PlanFile.h"
#include "fleet/SiteFile.h"

namespace {

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using namespace kora::fleet;
    FileFormatName(text);

    std::string error;
    if (const auto site = ParseSiteFile(text, &error)) {
        const std::string written = SiteFileText(*site);
        const auto again = ParseSiteFile(written, &error);
        Check(again.has_value());
        Check(SiteFileText(*again) == written);
    } else {
        Check(!error.empty());
    }

    error.clear();
    if (const auto plan = ParsePlanFile(text, &error)) {
        const std::string written = PlanFileText(*plan);
        const auto again = ParsePlanFile(written, &error);
        Check(again.has_value());
        Check(PlanFileText(*again) == written);
        Check(FileFormatName(written) == kPlanFormat);
    } else {
        Check(!error.empty());
    }
    return 0;
}
