// A site's twin: simulated devices made from a site file answer kora-ctl as the site did, so
// list shows the file's devices, a backup of the twin gives the file back, and a plan of the
// file against its own twin finds nothing to change. Files with and without scan fields.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/SetupFormat.h"
#include "fleet/SiteFile.h"
#include "sim/SiteTwin.h"
#include "tests/integration/kora_ctl_process.h"

namespace kora {
namespace {

using Json = nlohmann::ordered_json;
using test::CtlRun;
using test::RunCtl;

// Two transmitters and two receivers with values unlike the simulator's defaults; the
// receivers follow the transmitter of their group.
const char* const kWithScan = R"json({"format": "kora-site", "version": 1,
  "saved": "2026-12-16T06:00:00Z", "devices": [
  {"macAddress": "00112233A0F1", "kind": "tx", "deviceName": "Stage left", "dhcpMode": 0,
   "ipAddress": "127.0.0.2", "netmask": "255.255.0.0", "gateway": "127.0.0.254",
   "uartBaudrate": 9600, "fHdKBitrate": 12000, "hdKBitrate": 5000, "sdKBitrate": 1500,
   "outputPath": 2, "fHdDownscaleMode": 1, "hdDownscaleMode": 2, "groupId": 21,
   "txFirmwareVersion": "TX 3.1.0 (2026-02-01)", "encoderFirmwareVersion": "ENC 2.0.7",
   "scan": {"infoWord1": 773, "infoWord2": 21, "infoBytes": "0A0B0C"}},
  {"macAddress": "00112233A0F2", "kind": "tx", "deviceName": "Stage right", "dhcpMode": 0,
   "ipAddress": "127.0.0.3", "netmask": "255.255.255.0", "gateway": "127.0.0.1",
   "uartBaudrate": 115200, "fHdKBitrate": 8000, "hdKBitrate": 4000, "sdKBitrate": 2000,
   "outputPath": 0, "fHdDownscaleMode": 0, "hdDownscaleMode": 1, "groupId": 22,
   "txFirmwareVersion": "TX 2.9.9", "encoderFirmwareVersion": "ENC 1.9.3",
   "scan": {"infoWord1": 521, "infoWord2": 22, "infoBytes": "010001"}},
  {"macAddress": "00112233B0F1", "kind": "rx", "deviceName": "Monitor é", "dhcpMode": 0,
   "ipAddress": "127.0.0.4", "netmask": "255.255.255.0", "gateway": "127.0.0.1",
   "uartBaudrate": 38400, "txIp": "127.0.0.2", "screenMode": 0, "groupId": 21, "osdMode": 2,
   "rxFirmwareVersion": "RX 3.1.0", "scan": {"infoWord1": 1, "infoWord2": 2,
   "infoBytes": "010203"}},
  {"macAddress": "00112233B0F2", "kind": "rx", "deviceName": "Wall 2", "dhcpMode": 0,
   "ipAddress": "127.0.0.5", "netmask": "255.255.255.0", "gateway": "127.0.0.1",
   "uartBaudrate": 115200, "txIp": "127.0.0.3", "screenMode": 1, "groupId": 22, "osdMode": 0,
   "rxFirmwareVersion": "RX 2.9.9", "scan": {"infoWord1": 516, "infoWord2": 22,
   "infoBytes": "010100"}}]})json";

// A file written before backups kept scan fields, and some values not read.
const char* const kWithoutScan = R"({"format": "kora-site", "version": 1,
  "saved": "2026-06-01T06:00:00Z", "devices": [
  {"macAddress": "00112233A0F1", "kind": "tx", "deviceName": "Stage left", "dhcpMode": 0,
   "ipAddress": "127.0.0.2", "netmask": "255.255.255.0", "gateway": "127.0.0.1",
   "uartBaudrate": null, "fHdKBitrate": 9000, "hdKBitrate": null, "sdKBitrate": null,
   "outputPath": 1, "fHdDownscaleMode": null, "hdDownscaleMode": null, "groupId": 31,
   "txFirmwareVersion": "TX 2.0", "encoderFirmwareVersion": null},
  {"macAddress": "00112233B0F1", "kind": "rx", "deviceName": "Monitor", "dhcpMode": 0,
   "ipAddress": "127.0.0.3", "netmask": "255.255.255.0", "gateway": "127.0.0.1",
   "uartBaudrate": 57600, "txIp": null, "screenMode": null, "groupId": 31, "osdMode": 1,
   "rxFirmwareVersion": "RX 2.0"}]})";

// One site file to run the whole fixture on. Both members point at string constants with static
// storage, so copies of the struct stay valid for the whole test run.
struct TwinCase {
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
    const char* name;
    const char* text;
};

// Each test gets the same text in two forms: parsed into `site`, which supplies the expected
// values, and turned into simulated devices, which kora-ctl then talks to. What kora-ctl reports
// is compared with `site`, so an expectation follows the file text and needs no second copy here.
class KoraCtlTwin : public ::testing::TestWithParam<TwinCase> {
protected:
    // A skip or a failed assertion returns from here at once; the test body is then not run, but
    // TearDown still is. That is why it must cope with a half-built fixture.
    void SetUp() override {
        if (test::CtlPath().empty()) {
            GTEST_SKIP() << "kora-ctl is not built in this tree";
        }
        std::string error;
        auto file = fleet::ParseSiteFile(GetParam().text, &error);
        ASSERT_TRUE(file) << error;
        site = std::move(*file);
        auto devices = sim::TwinDevicesFromText(GetParam().text, &error);
        ASSERT_TRUE(devices) << error;
        // The bed takes the devices over, so `devices` must not be used after this line.
        bed = std::make_unique<test::CtlBed>(std::move(*devices));
        ASSERT_TRUE(bed->Ready()) << bed->Error();
        // mkdtemp overwrites the X's with the name it chose, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/kora-ctl-twin-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // Set only once the directory exists, because TearDown takes a non-empty `folder` as leave
        // to delete it with its contents.
        folder = pattern;
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before a kora-ctl process opens it.
        std::ofstream(Path("site.json")) << GetParam().text;
    }
    void TearDown() override {
        if (!folder.empty()) {
            std::filesystem::remove_all(folder);
        }
    }

    std::string Path(const char* name) const { return (folder / name).string(); }

    CtlRun Ctl(std::vector<std::string> args) {
        args.insert(args.end(), {"--target", "127.0.0.0/29"});
        return RunCtl(bed->Args(args, bed->Tx(0)), std::chrono::seconds(90));
    }

    // A key the file does not hold gives an empty string instead of the exception that `at` would
    // throw, so a comparison fails with both texts shown.
    static std::string Text(const SettingValues& settings, const char* key) {
        const auto it = settings.find(key);
        return it != settings.end() ? SettingText(it->second) : std::string();
    }

    fleet::SiteFile site;
    // Null until SetUp has the devices to build it from, hence a pointer and not a plain member.
    std::unique_ptr<test::CtlBed> bed;
    std::filesystem::path folder;
};

TEST_P(KoraCtlTwin, ListAndScanShowTheDevicesOfTheFile) {
    const CtlRun run = Ctl({"list", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Keyed by MAC address so that the order in which list prints the devices does not matter.
    std::map<std::string, Json> byMac;
    for (const Json& d : Json::parse(run.out)) {
        byMac[d["macAddress"].get<std::string>()] = d;
    }
    // Equal counts here, together with each saved MAC being found below, mean that list shows the
    // file's devices and no others.
    ASSERT_EQ(byMac.size(), site.devices.size()) << run.out;
    for (const fleet::SiteDevice& saved : site.devices) {
        const std::string mac = FormatMac(saved.mac);
        SCOPED_TRACE(mac);
        // Must stay fatal: the `[]` below would quietly insert a null entry for a MAC that is
        // missing.
        ASSERT_EQ(byMac.count(mac), 1u);
        const Json& d = byMac[mac];
        const bool tx = saved.kind == SetupKind::kTx;
        EXPECT_EQ(d["kind"], tx ? "tx" : "rx");
        EXPECT_EQ(d["deviceName"], Text(saved.settings, "deviceName"));
        // The address and group are dereferenced unchecked, so every device in a site text used
        // here needs a valid `ipAddress` and an integer `groupId`.
        EXPECT_EQ(d["address"], FormatIpv4(*Ipv4Of(saved.settings.at("ipAddress"))));
        EXPECT_EQ(d["groupId"], *IntegerOf(saved.settings.at("groupId")));
        for (const char* key : tx ? std::vector<const char*>{"txFirmwareVersion"}
                                  : std::vector<const char*>{"rxFirmwareVersion"}) {
            EXPECT_EQ(d[key], Text(saved.settings, key)) << key;
        }
    }

    // The scan replies carry the saved fields (a file without them: the simulator's own).
    const CtlRun scan = Ctl({"scan", "--json"});
    ASSERT_EQ(scan.status, 0) << scan.err;
    const Json found = Json::parse(scan.out);
    ASSERT_EQ(found.size(), site.devices.size()) << scan.out;
    for (const Json& record : found) {
        const fleet::SiteDevice* saved = nullptr;
        for (const auto& d : site.devices) {
            // Scan records are paired with saved devices by IP address, which therefore has to be
            // unique within a file.
            if (FormatIpv4(*Ipv4Of(d.settings.at("ipAddress"))) == record["deviceIp"]) {
                saved = &d;
            }
        }
        ASSERT_NE(saved, nullptr) << record.dump();
        if (saved->scan) {
            EXPECT_EQ(record["infoWord1"], saved->scan->infoWord1);
            EXPECT_EQ(record["infoWord2"], saved->scan->infoWord2);
            // Three bytes at two hex digits each, plus the terminating zero: 10, 11 and 12 print
            // as 0A0B0C.
            char bytes[7];
            std::snprintf(bytes, sizeof bytes, "%02X%02X%02X", saved->scan->infoBytes[0],
                          saved->scan->infoBytes[1], saved->scan->infoBytes[2]);
            EXPECT_EQ(record["infoBytes"], bytes);
        }
    }
}

// A backup of the twin holds the file's devices with every value the file holds, the scan
// fields included; a plan of the file against its own twin changes nothing.
TEST_P(KoraCtlTwin, BackupGivesTheFileBackAndItsPlanChangesNothing) {
    const CtlRun backup = Ctl({"backup", "-o", Path("back.json")});
    ASSERT_EQ(backup.status, 0) << backup.err;
    std::string error;
    const auto back = fleet::ReadSiteFile(Path("back.json"), &error);
    ASSERT_TRUE(back) << error;
    ASSERT_EQ(back->devices.size(), site.devices.size());
    for (const fleet::SiteDevice& saved : site.devices) {
        SCOPED_TRACE(FormatMac(saved.mac));
        const fleet::SiteDevice* got = back->Find(saved.mac);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->kind, saved.kind);
        // Checks one direction only, that what the file holds is in the backup; extra keys in the
        // backup pass here.
        for (const auto& [key, value] : saved.settings) {
            ASSERT_EQ(got->settings.count(key), 1u) << key;
            EXPECT_TRUE(SameSetting(value, got->settings.at(key)))
                << key << ": " << SettingText(got->settings.at(key));
        }
        if (saved.scan) {
            EXPECT_EQ(got->scan, saved.scan);
        }
        EXPECT_TRUE(got->scan);  // a backup saves what the scan said
    }
    // A whole file comes back whole: the same keys, nothing more.
    if (site.devices.front().scan) {
        // With every saved key already found above, an equal count rules out extra ones. The file
        // without scan fields is left out, since it has null values that the twin may answer with
        // real ones.
        for (const fleet::SiteDevice& saved : site.devices) {
            EXPECT_EQ(back->Find(saved.mac)->settings.size(), saved.settings.size());
        }
    }

    // Plans the original text written by SetUp, not the backup just taken, against the same
    // running devices.
    const CtlRun plan = Ctl({"plan", Path("site.json")});
    EXPECT_EQ(plan.status, 0) << plan.out << plan.err;
    EXPECT_NE(plan.out.find("nothing differs"), std::string::npos) << plan.out;
}

// Runs each test once per file, with names ending in /withScan or /withoutScan, so a failure shows
// which file it came from.
INSTANTIATE_TEST_SUITE_P(Versions, KoraCtlTwin,
                         ::testing::Values(TwinCase{"withScan", kWithScan},
                                           TwinCase{"withoutScan", kWithoutScan}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kora
