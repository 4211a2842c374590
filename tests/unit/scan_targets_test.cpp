// Scan targets as the command line and the Devices page give them: which hosts a text names.
#include <gtest/gtest.h>

#include <string>

#include "discovery/ScanTargets.h"

namespace kora {
namespace {

struct TargetCase {
    const char* text;
    uint64_t hosts;
    Ipv4 first;
    Ipv4 last;
};

const TargetCase kTargets[] = {
    {"10.1.2.3", 1, {10, 1, 2, 3}, {10, 1, 2, 3}},
    {"10.1.2.3/32", 1, {10, 1, 2, 3}, {10, 1, 2, 3}},
    {"10.1.2.0/31", 2, {10, 1, 2, 0}, {10, 1, 2, 1}},
    {"10.1.2.0/30", 2, {10, 1, 2, 1}, {10, 1, 2, 2}},
    // Host bits given are ignored: the range is the subnet the address lies in.
    {"10.1.2.77/24", 254, {10, 1, 2, 1}, {10, 1, 2, 254}},
    {"172.16.0.0/16", 65534, {172, 16, 0, 1}, {172, 16, 255, 254}},
};

TEST(ScanTargets, ATextNamesTheHostsOfItsRange) {
    for (const TargetCase& c : kTargets) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto target = ParseScanTarget(c.text, &error);
        ASSERT_TRUE(target.has_value()) << error;
        EXPECT_EQ(target->HostCount(), c.hosts);
        EXPECT_EQ(target->Host(0), c.first);
        EXPECT_EQ(target->Host(c.hosts - 1), c.last);
        EXPECT_EQ(target->text, c.text);
    }
}

TEST(ScanTargets, MalformedOrTooWideTextsAreRefusedWithAReason) {
    const char* const refused[] = {"",          "10.1.2",     "10.1.2.256",   "10.1.2.3.4",
                                   "10.1.2.3/", "10.1.2.3/x", "10.1.2.3/33",  "10.1.2.3/8",
                                   "a.b.c.d",   " 10.1.2.3",  "10.1.2.3/24x", "10.0.0.0/15"};
    for (const char* text : refused) {
        std::string error;
        EXPECT_FALSE(ParseScanTarget(text, &error).has_value()) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    std::string error;
    ASSERT_FALSE(ParseScanTarget("10.0.0.0/8", &error));
    EXPECT_NE(error.find("/16"), std::string::npos) << error;
}

}  // namespace
}  // namespace kora
