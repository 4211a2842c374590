// Site files: what a backup writes reads back the same; every malformed file, unknown key and
// bad value is refused with a sentence naming it; the file is replaced whole or not at all.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/SetupFormat.h"
#include "fleet/SiteFile.h"

namespace kora::fleet {
namespace {

// The rest of the array is filled with zeros. The text must fit, as the copy checks no bound, and
// its length counts bytes: in UTF-8 an é takes two.
DeviceText32 Text32(const std::string& text) {
    DeviceText32 bytes{};
    std::copy(text.begin(), text.end(), bytes.begin());
    return bytes;
}

// The transmitter carries scan fields and the receiver none, and both lack some settings of their
// kind, such as hdDownscaleMode and screenMode. That gives the tests a present and an absent scan
// as well as settings that must be written as null.
SiteFile TwoDevices() {
    SiteFile site;
    site.saved = "2026-12-16T06:00:00Z";
    SiteDevice tx{*ParseMac("0011223344A0"), SetupKind::kTx, {}, {}};
    const Ipv4 netmask = *ParseIpv4("255.255.255.0");
    tx.settings = {{"deviceName", Text32("Stage left")},   {"dhcpMode", int64_t{0}},
                   {"ipAddress", *ParseIpv4("10.0.0.10")}, {"netmask", netmask},
                   {"gateway", *ParseIpv4("10.0.0.1")},    {"groupId", int64_t{7}},
                   {"uartBaudrate", int64_t{9600}},        {"fHdKBitrate", int64_t{8000}},
                   {"txFirmwareVersion", Text32("TX 1.2")}};
    // The numbers are chosen to show in the text: 0x0305 is 3 * 256 + 5 = 773 and is written in
    // decimal, while the bytes become 0AB0FF, with the leading zero kept.
    tx.scan = ScanFields{0x0305, 7, {0x0A, 0xB0, 0xFF}};
    SiteDevice rx{*ParseMac("0011223344B0"), SetupKind::kRx, {}, {}};
    // The é takes the name beyond ASCII, so the round trip covers such text too.
    rx.settings = {{"deviceName", Text32("Monitor é")},
                   {"osdMode", int64_t{2}},
                   {"txIp", *ParseIpv4("10.0.0.10")}};
    site.devices = {tx, rx};
    return site;
}

// The values are compared after a full round trip, and then the text itself is searched, because a
// writer and a reader that shared a mistake would still agree with each other.
TEST(FleetSiteFile, WrittenTextReadsBackTheSameValues) {
    const SiteFile site = TwoDevices();
    const std::string text = SiteFileText(site);
    std::string error;
    const auto back = ParseSiteFile(text, &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->saved, site.saved);
    ASSERT_EQ(back->devices.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const SiteDevice& want = site.devices[i];
        const SiteDevice& got = back->devices[i];
        EXPECT_EQ(got.mac, want.mac);
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.scan, want.scan);  // the receiver was not scanned: none
        // Equal sizes together with every wanted key being found mean that nothing was added
        // either: settings written as null must not come back as values.
        ASSERT_EQ(got.settings.size(), want.settings.size());
        for (const auto& [key, value] : want.settings) {
            ASSERT_TRUE(got.settings.count(key)) << key;
            EXPECT_TRUE(SameSetting(value, got.settings.at(key))) << key;
        }
    }
    // Every setting of the kind is in the file; the unread ones as null.
    EXPECT_NE(text.find("\"format\": \"kora-site\""), std::string::npos);
    EXPECT_NE(text.find("\"version\": 1"), std::string::npos);
    EXPECT_NE(text.find("\"infoBytes\": \"0AB0FF\""), std::string::npos);
    EXPECT_NE(text.find("\"infoWord1\": 773"), std::string::npos);
    EXPECT_NE(text.find("\"macAddress\": \"0011223344A0\""), std::string::npos);
    EXPECT_NE(text.find("\"hdDownscaleMode\": null"), std::string::npos);
    EXPECT_NE(text.find("\"screenMode\": null"), std::string::npos);  // the receiver's
    EXPECT_NE(text.find("\"ipAddress\": \"10.0.0.10\""), std::string::npos);
}

// A file wrapped around one device object, for the refusal cases.
std::string WithDevice(const std::string& device, int version = 1) {
    // The device text is pasted in unchecked, so a case can also put in something that is no
    // object, or two devices joined by "}, {".
    return R"({"format": "kora-site", "version": )" + std::to_string(version) +
           R"(, "saved": "2026-12-16T06:00:00Z", "devices": [)" + device + "]}";
}

// A file written before backups kept scan fields reads as it did: same values, no scan.
TEST(FleetSiteFile, AFileWithoutScanFieldsStillReads) {
    // The same nine settings as the transmitter of TwoDevices, with six more as null. The nulls
    // must not count, or the size comparison below would fail with fifteen against nine.
    const std::string device =
        R"({"macAddress": "0011223344A0", "kind": "tx", "deviceName": "Stage left",
            "dhcpMode": 0, "ipAddress": "10.0.0.10", "netmask": "255.255.255.0",
            "gateway": "10.0.0.1", "uartBaudrate": 9600, "fHdKBitrate": 8000,
            "hdKBitrate": null, "sdKBitrate": null, "outputPath": null,
            "fHdDownscaleMode": null, "hdDownscaleMode": null, "groupId": 7,
            "txFirmwareVersion": "TX 1.2", "encoderFirmwareVersion": null})";
    std::string error;
    const auto site = ParseSiteFile(WithDevice(device, 1), &error);
    ASSERT_TRUE(site) << error;
    ASSERT_EQ(site->devices.size(), 1u);
    const SiteDevice& got = site->devices[0];
    EXPECT_FALSE(got.scan);
    // Kept in a variable because the reference below points into it; taken straight from the
    // returned temporary, it would dangle.
    const SiteFile two = TwoDevices();
    const SiteDevice& want = two.devices[0];
    ASSERT_EQ(got.settings.size(), want.settings.size());
    for (const auto& [key, value] : want.settings) {
        ASSERT_TRUE(got.settings.count(key)) << key;
        EXPECT_TRUE(SameSetting(value, got.settings.at(key))) << key;
    }
}

// Devices that share a MAC address are saved apart with the address each answered at: the
// file still reads, and its devices hold only the ones its key tells apart.
TEST(FleetSiteFile, DevicesSharingAMacAddressAreKeptApartAndTheFileStillReads) {
    const auto device = [](const char* address, const char* mac) {
        InventoryDevice d;
        d.address = *ParseIpv4(address);
        d.settings["macAddress"] = *ParseMac(mac);
        d.settings["groupId"] = int64_t{3};
        return d;
    };
    // The first and third share a MAC, the second has one of its own, and the last has none read.
    const InventoryDevice devices[] = {device("10.0.0.4", "0011223344B0"),
                                       device("10.0.0.5", "0011223344B1"),
                                       device("10.0.0.6", "0011223344B0"), InventoryDevice{}};
    SiteFile site;
    site.saved = "2026-12-16T06:00:00Z";
    // The result groups the positions of devices that share a MAC, here 0 and 2. The device
    // without a MAC appears nowhere: not in a group, not among the devices and not among the
    // conflicts, since there is no key to save it under.
    const auto shared = AddToSite(site, {&devices[0], &devices[1], &devices[2], &devices[3]});
    EXPECT_EQ(shared, (std::vector<std::vector<size_t>>{{0, 2}}));
    ASSERT_EQ(site.devices.size(), 1u);
    EXPECT_EQ(site.devices[0].mac, *ParseMac("0011223344B1"));
    ASSERT_EQ(site.conflicts.size(), 2u);
    // Both sharers are moved out, the first one found as well, and they keep the order in which
    // they were passed.
    EXPECT_EQ(site.conflicts[0].address, devices[0].address);
    EXPECT_EQ(site.conflicts[1].address, devices[2].address);

    // Parsed here as plain JSON to check how the conflicts are written, independently of the site
    // file reader.
    const auto json = nlohmann::json::parse(SiteFileText(site));
    ASSERT_EQ(json["conflicts"].size(), 2u);
    EXPECT_EQ(json["conflicts"][1]["address"], "10.0.0.6");
    EXPECT_EQ(json["conflicts"][1]["macAddress"], "0011223344B0");
    EXPECT_EQ(json["conflicts"][1]["groupId"], 3);
    std::string error;
    const auto back = ParseSiteFile(SiteFileText(site), &error);
    ASSERT_TRUE(back) << error;
    ASSERT_EQ(back->devices.size(), 1u);
    // A lookup by the shared MAC finds no device, so a caller cannot be handed one of the two by
    // chance.
    EXPECT_EQ(back->Find(*ParseMac("0011223344B0")), nullptr);
}

TEST(FleetSiteFile, RefusesWhatIsWrongAndSaysWhat) {
    // Left without braces so that a case can append further keys before closing the object, or
    // repeat it to make a duplicate.
    const std::string tx = R"("macAddress": "0011223344A0", "kind": "tx")";
    const struct {
        std::string text;
        // A part of the expected message, not all of it, so the wording around it may change
        // without breaking the case.
        std::string says;
    } cases[] = {
        {"", "not valid JSON"},
        {"{\"format\": \"kora-site\"", "not valid JSON"},
        {"[]", "not a JSON object"},
        {R"({"format": "other", "version": 1, "saved": "", "devices": []})", "\"format\""},
        {R"({"version": 1, "saved": "", "devices": []})", "\"format\""},
        {R"({"format": "kora-site", "version": 2, "saved": "", "devices": []})", "version"},
        {R"({"format": "kora-site", "version": 0, "saved": "", "devices": []})", "version"},
        {R"({"format": "kora-site", "version": "1", "saved": "", "devices": []})", "version"},
        {R"({"format": "kora-site", "version": 1, "devices": []})", "\"saved\""},
        {R"({"format": "kora-site", "version": 1, "saved": "", "devices": {}})", "\"devices\""},
        {R"({"format": "kora-site", "version": 1, "saved": "", "devices": [], "x": 1})",
         "unknown key 'x'"},
        {R"({"format": "kora-site", "version": 1, "saved": "", "devices": [], "conflicts": 3})",
         "\"conflicts\" is not an array"},
        {WithDevice("3"), "device 1 is not a JSON object"},
        {WithDevice(R"({"kind": "tx"})"), "device 1 has no \"macAddress\""},
        {WithDevice(R"({"macAddress": "0011223344", "kind": "tx"})"), "\"macAddress\""},
        {WithDevice(R"({"macAddress": "0011223344A0", "kind": "encoder"})"), "\"kind\""},
        {WithDevice("{" + tx + R"(, "colour": "blue"})"), "unknown key 'colour'"},
        {WithDevice("{" + tx + R"(, "osdMode": 1})"),
         "'osdMode' is not a setting of a transmitter"},
        {WithDevice("{" + tx + R"(, "groupId": 65536})"), "groupId: '65536' is not"},
        {WithDevice("{" + tx + R"(, "groupId": -1})"), "groupId: '-1' is not"},
        {WithDevice("{" + tx + R"(, "groupId": 1.5})"), "groupId: is not a whole number"},
        {WithDevice("{" + tx + R"(, "groupId": "7"})"), "groupId: is not a whole number"},
        {WithDevice("{" + tx + R"(, "dhcpMode": 2})"), "dhcpMode"},
        {WithDevice("{" + tx + R"(, "uartBaudrate": 1200})"), "uartBaudrate"},
        {WithDevice("{" + tx + R"(, "ipAddress": "10.0.0.300"})"), "ipAddress"},
        {WithDevice("{" + tx + R"(, "gateway": 167772161})"), "gateway: is not a text"},
        {WithDevice("{" + tx + R"(, "deviceName": 5})"), "deviceName: is not a text"},
        {WithDevice("{" + tx + "}, {" + tx + "}"),
         "device 2: MAC address 0011223344A0 is given twice"},
        {WithDevice("{" + tx + R"(, "scan": {"infoWord1": 65536, "infoWord2": 2,
                                    "infoBytes": "000000"}})"),
         "infoWord1 is not a number from 0 to 65535"},
        {WithDevice("{" + tx + R"(, "scan": {"infoWord1": 1, "infoWord2": -2,
                                    "infoBytes": "000000"}})"),
         "infoWord2 is not"},
        {WithDevice("{" + tx + R"(, "scan": {"infoWord1": 1, "infoWord2": 2,
                                    "infoBytes": "00000G"}})"),
         "infoBytes is not 6 hexadecimal digits"},
        {WithDevice("{" + tx + R"(, "scan": {"infoWord1": 1, "infoWord2": 2,
                                    "infoBytes": "0000000"}})"),
         "infoBytes is not 6"},
        {WithDevice("{" + tx + R"(, "scan": {"infoWord1": 1, "infoWord2": 2}})"),
         "\"scan\" is not"},
        {WithDevice("{" + tx + R"(, "scan": "000000"})"), "\"scan\" is not"},
    };
    // The error string is new for each case, so a refusal that wrote nothing cannot pass on the
    // text of the one before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(ParseSiteFile(c.text, &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    // Null is a value that was not read; a device with only its key is a device.
    std::string error;
    // The null groupId must vanish from the settings instead of turning into 0, which would be a
    // real group value.
    const auto nulls = ParseSiteFile(WithDevice("{" + tx + R"(, "groupId": null})"), &error);
    ASSERT_TRUE(nulls) << error;
    EXPECT_TRUE(nulls->devices.at(0).settings.empty());
}

// Gives each test a folder of its own, so the count of its entries shows whether a write left
// anything behind.
class FleetSiteFileOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so this has to be a writable array and not a
        // pointer to a literal. The folder is taken from it only after the call has succeeded.
        char pattern[] = "/tmp/kora-site-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Counts the direct entries only: a subfolder is one entry, whatever it holds.
    size_t FilesIn() const {
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                 std::filesystem::directory_iterator()));
    }

    std::filesystem::path folder;
};

TEST_F(FleetSiteFileOnDisk, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
    const std::string path = (folder / "site.json").string();
    {
        // The inner scope closes the stream, so the old text is on disk before the site file is
        // written over it.
        std::ofstream old(path);
        old << "old";
    }
    std::string error;
    ASSERT_TRUE(WriteSiteFile(path, TwoDevices(), &error)) << error;
    // One entry means that the new file took the old one's name and no temporary file stayed
    // beside it.
    EXPECT_EQ(FilesIn(), 1u);
    const auto back = ReadSiteFile(path, &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->devices.size(), 2u);
}

TEST_F(FleetSiteFileOnDisk, AFileThatCannotBeWrittenLeavesTheOldOneAlone) {
    const std::string path = (folder / "site.json").string();
    {
        std::ofstream old(path);
        old << "old";
    }
    std::string error;
    // A directory in the way of the rename: the temporary file goes, the target stays.
    const std::string blocked = (folder / "blocked").string();
    std::filesystem::create_directory(blocked);
    // With an entry inside, the directory is not empty, so it cannot simply be removed to make
    // room for the file. Being nested, the entry does not show in the count below.
    std::filesystem::create_directory(blocked + "/x");
    EXPECT_FALSE(WriteSiteFile(blocked, TwoDevices(), &error));
    EXPECT_NE(error.find("cannot be written"), std::string::npos) << error;
    // The parent folder does not exist. The write must fail rather than create it, which the count
    // of two entries confirms.
    EXPECT_FALSE(WriteSiteFile((folder / "missing" / "site.json").string(), TwoDevices(), &error));
    EXPECT_EQ(FilesIn(), 2u);  // site.json and blocked
    std::ifstream old(path);
    std::string text;
    // Reads a single word, which is enough because the old content is one word without spaces.
    old >> text;
    EXPECT_EQ(text, "old");
    // A missing file is reported through the same error string, with a sentence that differs from
    // the one for a path that is not a regular file.
    EXPECT_FALSE(ReadSiteFile((folder / "none.json").string(), &error));
    EXPECT_NE(error.find("cannot be opened"), std::string::npos) << error;
    // A file that never ends is refused, not read forever.
    EXPECT_FALSE(ReadSiteFile("/dev/zero", &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

}  // namespace
}  // namespace kora::fleet
