// The text of a rollout state file: numbers that do not fit their field and devices that are
// not a list are refused with a reason (a number beyond an int once reached the conversion
// unchecked), and a state read is written back as text that reads as the same state.

#include <gtest/gtest.h>

#include <string>

#include "fleet/Rollout.h"

namespace kora::fleet {
namespace {

// Both arguments are pasted in unquoted, so a case controls exactly how a number is spelled, such
// as 24576.0 or 9223372036854775808. The result is a bare member without outer braces, which State
// puts inside its object.
std::string Firmware(const std::string& size = "24576", const std::string& type = "0") {
    return R"("firmware": {"file": "rx.pkg", "size": )" + size +
           R"(, "digest": "0123456789abcdef", "kind": "rx", "firmwareType": )" + type + "}";
}

// The attempts text is pasted in as raw JSON, so "true" becomes a boolean and "1.5" a fraction.
std::string Device(const std::string& attempts = "1") {
    return R"({"address": "10.0.0.20", "macAddress": "0011223344B0", "oldVersion": "RX 2.0",)"
           R"( "newVersion": null, "result": "done", "reason": "", "attempts": )" +
           attempts + R"(, "seconds": 41.5})";
}

// The devices text must be a complete JSON value with its own brackets. That lets a case put null
// or an object where the list belongs.
std::string State(const std::string& version, const std::string& firmware,
                  const std::string& devices) {
    return R"({"format": "kora-rollout-state", "version": )" + version + ", " + firmware +
           R"(, "devices": )" + devices + "}";
}

TEST(RolloutStateText, WholeNumbersMustBeWholeAndFitTheirField) {
    struct Case {
        const char* name;
        std::string text;
        const char* problem;  // a part of it; empty: read
    };
    // The refused numbers lie just outside their field or would look valid once cut. 4294967297 is
    // 2^32 + 1, which cut to 32 bits would read as version 1. 9.223372036854775808e18 is exactly
    // 2^63 as a double, and the largest int64 also rounds to 2^63 as a double, so a plain "not
    // greater than" check would let it through.
    const Case cases[] = {
        {"Plain", State("1", Firmware(), "[" + Device() + "]"), ""},
        {"WholeNumberWrittenWithAPoint",
         State("1.0", Firmware("24576.0"), "[" + Device("2.0") + "]"), ""},
        {"AttemptsBeyondAnInt", State("1", Firmware(), "[" + Device("1e10") + "]"),
         "a device's attempts is not a whole number"},
        {"AttemptsBelowAnInt", State("1", Firmware(), "[" + Device("-2147483649") + "]"),
         "a device's attempts is not a whole number"},
        {"AttemptsAFraction", State("1", Firmware(), "[" + Device("1.5") + "]"),
         "a device's attempts is not a whole number"},
        {"AttemptsATruth", State("1", Firmware(), "[" + Device("true") + "]"),
         "a device's attempts is not a whole number"},
        {"VersionBeyondAnInt", State("4294967297", Firmware(), "[]"),
         "its version is not a whole number"},
        {"VersionHuge", State("1e300", Firmware(), "[]"), "its version is not a whole number"},
        {"SizeBeyondInt64", State("1", Firmware("9223372036854775808"), "[]"),
         "the firmware's size is not a whole number"},
        {"SizeFloatAtTwoToThe63", State("1", Firmware("9.223372036854775808e18"), "[]"),
         "the firmware's size is not a whole number"},
        {"TypeBeyondInt32", State("1", Firmware("1", "2147483648"), "[]"),
         "the firmware's type is not a whole number"},
        {"DevicesAnObject", State("1", Firmware(), "{\"a\": " + Device() + "}"),
         "its devices are not a list"},
        {"DevicesNull", State("1", Firmware(), "null"), "its devices are not a list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string problem;
        const auto state = ParseRolloutState(c.text, &problem);
        // The empty text needs its own branch: find("") matches at position 0 of any string, so
        // the check below would prove nothing.
        if (std::string(c.problem).empty()) {
            ASSERT_TRUE(state.has_value()) << problem;
            ASSERT_EQ(state->devices.size(), 1u);
            // Both accepted cases end at the same integer, the second one from 24576.0.
            EXPECT_EQ(state->size, 24576);
        } else {
            EXPECT_FALSE(state.has_value());
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        }
    }
}

TEST(RolloutStateText, AStateReadIsWrittenBackAsTheSameState) {
    const std::string text = State(
        "1", Firmware("-1", "2"),
        "[" + Device("2147483647") +
            R"(, {"address": "10.0.0.21", "oldVersion": null, "newVersion": "B\u00fchne \"2\"",)"
            R"( "result": "running", "reason": "no reply", "attempts": 0, "seconds": 1e-7}])");
    std::string problem;
    const auto state = ParseRolloutState(text, &problem);
    ASSERT_TRUE(state.has_value()) << problem;
    const std::string written = RolloutStateJson(*state);
    const auto reread = ParseRolloutState(written, &problem);
    ASSERT_TRUE(reread.has_value()) << problem << "\n" << written;
    // The two written texts are compared, not the input with the output, since the input's
    // spelling and its "running" result do not survive the first read.
    EXPECT_EQ(RolloutStateJson(*reread), written);
    EXPECT_EQ(reread->size, -1);
    EXPECT_EQ(reread->firmwareType, 2);
    ASSERT_EQ(reread->devices.size(), 2u);
    // The largest int is still accepted; one more would not fit.
    EXPECT_EQ(reread->devices[0].attempts, 2147483647);
    EXPECT_EQ(reread->devices[0].result, DeviceResult::kDone);
    EXPECT_TRUE(reread->devices[0].mac.has_value());
    // A device left running goes again: it reads as not started.
    EXPECT_EQ(reread->devices[1].result, DeviceResult::kNotStarted);
    EXPECT_EQ(reread->devices[1].newVersion, "B\xC3\xBChne \"2\"");
    EXPECT_FALSE(reread->devices[1].mac.has_value());
    // Exact equality holds only if the seconds are written with enough digits to give back the
    // same double.
    EXPECT_EQ(reread->devices[1].seconds, 1e-7);
}

}  // namespace
}  // namespace kora::fleet
