// The site service's request bodies: whatever a client sends, the parsers answer with a value
// or a reason, within bounded memory and time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fleet/SiteFile.h"
#include "service/Requests.h"
#include "service/Tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kora;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    if (const auto json = service::ParseJsonObject(text, &error)) {
        service::ParseSettingsPatch(*json, SetupKind::kTx, &error);
        service::ParseSettingsPatch(*json, SetupKind::kRx, &error);
        service::ParseRouteBody(*json, &error);
        if (const auto rollout = service::ParseRolloutBody(*json, &error)) {
            if (!service::PlainFileName(rollout->firmware)) {
                __builtin_trap();  // a rollout never names a path
            }
        }
    } else if (error.empty()) {
        __builtin_trap();  // a refusal always says why
    }
    fleet::ParseSiteFile(text, &error);
    service::ParseTokens(text, &error);
    service::ParseMacText(text);
    return 0;
}
