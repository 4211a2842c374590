#pragma once

// A scripted device for the setup logic's unit tests: it serves the SetupCommands from fields
// of its own, records every command as text ("265:1", "5=258", "263:1=2") and fails the
// commands named in `failing` (by the text before '=').

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "config/SetupCommands.h"
#include "config/SetupFormat.h"

namespace kora::testing {

class FakeSetupDevice : public SetupCommands {
public:
    std::vector<std::string> calls;
    std::set<std::string> failing;
    std::function<void(const std::string&)> onCall;  // after recording, before answering

    // What the device answers.
    DeviceText32 name = Text("KORA-TX-001");
    int dhcp = 0;
    IpSetup ip{{10, 0, 0, 5}, {255, 255, 255, 0}, {10, 0, 0, 1}};
    uint16_t groupId = 7;
    uint32_t baud = 115200;
    uint16_t bitrate[3] = {8000, 4000, 2000};
    int outputPath = 0;
    int fullHdDownscale = 0;
    int hdDownscale = 1;
    MacAddress mac{0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    DeviceText32 txVersion = Text("TX 1.2.3");
    DeviceText32 encoderVersion = Text("ENC 4.5");
    DeviceText32 rxVersion = Text("RX 2.0");
    int screenMode = 1;
    int osdMode = 0;
    Ipv4 sourceTx{10, 0, 0, 9};
    std::vector<int> linkAnswers;  // answered in turn by command 13; then `link`
    int link = 1;
    int videoLock = 1;
    int hdcp = 0;

    static DeviceText32 Text(const std::string& s) {
        DeviceText32 t{};
        for (size_t i = 0; i < s.size() && i < t.size(); ++i) {
            t[i] = static_cast<uint8_t>(s[i]);
        }
        return t;
    }

    int SetDhcp(int v) override { return Write("1", std::to_string(v)); }
    int SetIpConfig(const IpSetup& s) override {
        return Write("3", FormatIpv4(s.ipAddress) + "/" + FormatIpv4(s.netmask) + "/" +
                              FormatIpv4(s.gateway));
    }
    int SetGroupId(uint16_t v) override { return Write("5", std::to_string(v)); }
    int SetBaudRate(uint32_t v) override { return Write("7", std::to_string(v)); }
    int SetMacAddress(const MacAddress& m) override { return Write("9", FormatMac(m)); }
    int GetLinkStatus(int& v) override {
        int answer = link;
        if (!linkAnswers.empty()) {
            answer = linkAnswers.front();
            linkAnswers.erase(linkAnswers.begin());
        }
        return Read("13", v, answer);
    }
    int GetHdcpStatus(int& v) override { return Read("15", v, hdcp); }
    int GetVideoLock(int& v) override { return Read("17", v, videoLock); }
    int GetGroupId(uint16_t& v) override { return Read("19", v, groupId); }
    int GetDhcp(int& v) override { return Read("21", v, dhcp); }
    int GetBaudRate(uint32_t& v) override { return Read("23", v, baud); }
    int GetIpConfig(IpSetup& v) override { return Read("25", v, ip); }
    int GetMacAddress(MacAddress& v) override { return Read("27", v, mac); }
    int SetDeviceName(const DeviceText32& n) override {
        // The bytes in hex, so tests see the padding and where a name was cut.
        std::string hex;
        char byte[3];
        for (uint8_t b : n) {
            std::snprintf(byte, sizeof byte, "%02X", b);
            hex += byte;
        }
        return Write("29", hex);
    }
    int GetDeviceName(DeviceText32& v) override { return Read("31", v, name); }
    int FactoryReset() override { return Call("35"); }
    int Reboot() override { return Call("240"); }

    int SetVideoBitrate(int c, uint16_t v) override {
        return Write("257:" + std::to_string(c), std::to_string(v));
    }
    int SetOutputPath(int v) override { return Write("261", std::to_string(v)); }
    int SetDownscale(int c, int v) override {
        return Write("263:" + std::to_string(c), std::to_string(v));
    }
    int GetVideoBitrate(int c, uint16_t& v) override {
        return Read("265:" + std::to_string(c), v, bitrate[c]);
    }
    int GetOutputPath(int& v) override { return Read("267", v, outputPath); }
    int GetDownscale(int& fullHd, int& hd) override {
        if (Call("269") != 0) {
            return -1;
        }
        fullHd = fullHdDownscale;
        hd = hdDownscale;
        return 0;
    }
    int GetFirmwareVersions(DeviceText32& tx, DeviceText32& encoder) override {
        if (Call("271") != 0) {
            return -1;
        }
        tx = txVersion;
        encoder = encoderVersion;
        return 0;
    }

    int SetScreenMode(int v) override { return Write("257", std::to_string(v)); }
    int GetScreenMode(int& v) override { return Read("261", v, screenMode); }
    int GetSourceTxIp(Ipv4& v) override { return Read("263", v, sourceTx); }
    int SetOsdMode(int v) override { return Write("265", std::to_string(v)); }
    int GetOsdMode(int& v) override { return Read("267", v, osdMode); }
    int GetFirmwareVersion(DeviceText32& v) override { return Read("269", v, rxVersion); }

private:
    int Call(const std::string& key, const std::string& value = {}) {
        std::string text = value.empty() ? key : key + "=" + value;
        calls.push_back(text);
        if (onCall) {
            onCall(text);
        }
        return failing.count(key) != 0 ? -1 : 0;
    }
    int Write(const std::string& key, const std::string& value) { return Call(key, value); }
    template <class T, class V>
    int Read(const std::string& key, T& out, const V& value) {
        if (Call(key) != 0) {
            return -1;
        }
        out = value;
        return 0;
    }
};

}  // namespace kora::testing
