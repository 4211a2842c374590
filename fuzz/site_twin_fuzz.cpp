// Untrusted site files through the simulator's twin reader (kora-devsim --site). The input is
// the file's text. Contract checked: the reader never crashes, a file it refuses says why, and
// the devices it makes have the addresses and MAC addresses of distinct units.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "sim/SiteTwin.h"

namespace {

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto devices = kora::sim::TwinDevicesFromText(text, &error);
    if (!devices) {
        Check(!error.empty());
        return 0;
    }
    std::set<kora::Ipv4> addresses;
    std::set<std::array<uint8_t, 6>> macs;
    for (const auto& device : *devices) {
        Check(addresses.insert(device.address()).second);
        Check(macs.insert(device.mac).second);
    }
    return 0;
}
