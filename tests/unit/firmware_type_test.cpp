// The one firmware-type mapping: --type names to command 37's type byte, and which reported
// version a type replaces.
#include <gtest/gtest.h>

#include <string>

#include "upgrade/FirmwareType.h"

namespace kora {
namespace {

struct TypeCase {
    bool transmitter;
    const char* name;
    int32_t code;
    const char* text;
    bool second;
};

TEST(FirmwareType, NamesMapToCommand37sTypeByte) {
    const TypeCase cases[] = {
        {true, "tx", 1, "transmitter firmware", false},
        {true, "encoder", 2, "encoder firmware", true},
        {true, "", 1, "transmitter firmware", false},
        // A receiver has one firmware, whatever the name.
        {false, "", 0, "receiver firmware", false},
        {false, "encoder", 0, "receiver firmware", false},
    };
    DeviceText32 first{'1'};
    DeviceText32 second{'2'};
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.transmitter ? " tx" : " rx"));
        const int32_t code = FirmwareTypeFor(c.transmitter, c.name);
        EXPECT_EQ(code, c.code);
        EXPECT_STREQ(FirmwareTypeOf(code).text, c.text);
        EXPECT_EQ(FirmwareTypeOf(code).transmitter, c.transmitter);
        EXPECT_EQ(&VersionOfType(code, first, second), c.second ? &second : &first);
    }
}

}  // namespace
}  // namespace kora
