/*
 * Lets settings code run against a device held in memory: a frame sent to it is parsed, answered
 * and queued within the same call, and a later poll hands the reply back. Tests set the public
 * fields to choose the answers and afterwards compare the recorded requests. A setter is recorded
 * but does not change those fields, so a read after a write still gives the old value. The kind
 * given at construction decides what the codes from 257 up mean, as both kinds use the same
 * numbers for different requests.
 */
#pragma once

// A scripted device for the setup logic's unit tests: a Device whose exchanges go to a channel
// that answers each request from fields of its own. It records every request as text ("265:1",
// "5=258", "263:1=2") and answers the requests named in `failing` (by the text before '=')
// with the device's failure code.

#include <cstdio>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/DeviceTypes.h"
#include "config/SetupFormat.h"
#include "link/Device.h"
#include "link/ExchangeChannel.h"
#include "link/FrameCodec.h"

namespace kora::testing {

// Replies waiting to be polled, a frame at a time.
class ReplyQueue {
public:
    // Replies are stored as encoded frames, so the code under test has to decode them as it would
    // any other. One that cannot be encoded is dropped, and the request then looks unanswered.
    void Push(const CommandSet& reply) {
        CommandStream stream;
        if (EncodeCommand(reply, stream) == 0) {
            pending_.push_back(stream.bytes);
        }
    }
    bool Empty() const { return pending_.empty(); }
    // Hands out at most one frame a call, and 0 when none waits. The frame leaves the queue even
    // if the buffer is too small: of 20 bytes polled into 8, the other 12 are lost.
    int Poll(std::span<uint8_t> buffer) {
        if (pending_.empty()) {
            return 0;
        }
        const std::vector<uint8_t> bytes = pending_.front();
        pending_.pop_front();
        const size_t n = std::min(bytes.size(), buffer.size());
        std::copy_n(bytes.begin(), n, buffer.begin());
        return static_cast<int>(n);
    }

private:
    std::deque<std::vector<uint8_t>> pending_;
};

class FakeDeviceChannel : public ExchangeChannel {
public:
    explicit FakeDeviceChannel(SetupKind kind) : kind_(kind) {}

    std::vector<std::string> calls;
    // Matched without the written value: "5" fails every write of that code, whatever the number,
    // while "265:1" fails that one class and leaves "265:0" working.
    std::set<std::string> failing;
    // Runs inside Send. The reply's value is already filled in by then, so a field changed here
    // shows from the next request on, whereas a change to `failing` still affects the current one.
    std::function<void(const std::string&)> onCall;  // after recording, before answering

    // What the device answers.
    DeviceText32 name = Text("KORA-TX-001");
    int dhcp = 0;
    IpSetup ipSetup{{10, 0, 0, 5}, {255, 255, 255, 0}, {10, 0, 0, 1}};
    uint16_t groupId = 7;
    uint32_t baud = 115200;
    // Indexed by the first byte of a transmitter's request 265, so "265:1" reads 4000.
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
    std::vector<int> linkAnswers;  // answered in turn by command 13; then `linkStatus`
    int linkStatus = 1;
    int videoLock = 1;
    int hdcp = 0;

    // Bytes are copied unchanged, so text that is not UTF-8 can be given too. Unused places stay
    // zero, text beyond the array is cut, and a text that fills it has no terminator.
    static DeviceText32 Text(const std::string& s) {
        DeviceText32 t{};
        for (size_t i = 0; i < s.size() && i < t.size(); ++i) {
            t[i] = static_cast<uint8_t>(s[i]);
        }
        return t;
    }

    // Reports success whatever happens, so a test sees trouble as a failure code or as silence,
    // not as a failed send.
    bool Send(std::span<const uint8_t> frame) override {
        FrameParser parser;
        // A new parser for each call means that a frame must arrive whole in one Send; no part is
        // kept for the next.
        parser.Init(kDefaultStaleLimit);
        CommandSet request;
        int used = 0;
        if (parser.Parse(frame.data(), static_cast<int>(frame.size()), 0, request, used) != 1) {
            return true;  // not a frame: no answer
        }
        CommandSet reply;
        // Answering comes before the failure check, so a request that is going to fail is recorded
        // as well.
        const std::string key = Answer(request.code, request.payload, reply.payload);
        const bool fails = failing.count(key) != 0;
        // A reply carries its request's code plus one: 19 is answered by 20, 265 by 266.
        reply.code = fails ? kDeviceFailureCode : request.code + 1;
        if (fails) {
            // Replaces the value already filled in, so a failed read carries none of it.
            reply.payload = {0};
        }
        replies_.Push(reply);
        return true;
    }

    int Poll(std::span<uint8_t> buffer) override { return replies_.Poll(buffer); }

private:
    // Highest byte first: Be(258, 2) gives {1, 2}. Bits above the given width are lost.
    static std::vector<uint8_t> Be(uint32_t value, int bytes) {
        std::vector<uint8_t> out;
        for (int i = bytes - 1; i >= 0; --i) {
            out.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
        return out;
    }
    // The reverse of Be: {1, 2} read as two bytes gives 258. Reading ends with the payload, so a
    // missing byte does not shift the value: {1} read as two bytes gives 1, not 256.
    static uint32_t BeAt(const std::vector<uint8_t>& p, size_t at, int bytes) {
        uint32_t value = 0;
        for (int i = 0; i < bytes && at + i < p.size(); ++i) {
            value = value << 8 | p[at + i];
        }
        return value;
    }
    static Ipv4 AddressAt(const std::vector<uint8_t>& p, size_t at) {
        Ipv4 a{};
        for (size_t i = 0; i < 4 && at + i < p.size(); ++i) {
            a[i] = p[at + i];
        }
        return a;
    }
    // A read: status byte 0, then the value's bytes.
    static std::vector<uint8_t> Status(std::vector<uint8_t> value) {
        value.insert(value.begin(), 0);
        return value;
    }
    template <size_t N>
    static std::vector<uint8_t> Bytes(const std::array<uint8_t, N>& a) {
        return {a.begin(), a.end()};
    }

    // Stores the text with its value but returns the key alone, which is what `failing` is matched
    // against. The callback comes after the push, so it finds its own request already in `calls`.
    std::string Record(const std::string& key, const std::string& value = {}) {
        const std::string text = value.empty() ? key : key + "=" + value;
        calls.push_back(text);
        if (onCall) {
            onCall(text);
        }
        return key;
    }

    // Records the request and fills the reply payload; returns the request's key.
    std::string Answer(int code, const std::vector<uint8_t>& p, std::vector<uint8_t>& out) {
        const bool tx = kind_ == SetupKind::kTx;
        const std::string c = std::to_string(code);
        const auto number = [&](size_t at, int bytes) {
            return std::to_string(BeAt(p, at, bytes));
        };
        out = {0};  // what a setter gets back
        switch (code) {
            case 1:
            case 5:
            case 7: {
                // The width of the number differs by code: one byte for 1, two for 5, four for 7.
                const int width = code == 1 ? 1 : code == 5 ? 2 : 4;
                return Record(c, number(0, width));
            }
            case 3:
                return Record(c, FormatIpv4(AddressAt(p, 0)) + "/" + FormatIpv4(AddressAt(p, 4)) +
                                     "/" + FormatIpv4(AddressAt(p, 8)));
            case 9: {
                MacAddress m{};
                std::copy_n(p.begin(), std::min<size_t>(6, p.size()), m.begin());
                return Record(c, FormatMac(m));
            }
            case 29: {
                // The bytes in hex, so tests see the padding and where a name was cut.
                std::string hex;
                char byte[3];
                for (uint8_t b : p) {
                    std::snprintf(byte, sizeof byte, "%02X", b);
                    hex += byte;
                }
                return Record(c, hex);
            }
            case 13: {
                int answer = linkStatus;
                if (!linkAnswers.empty()) {
                    answer = linkAnswers.front();
                    // Each scripted answer is used once: {0, 2, 0} with linkStatus 1 answers 0, 2,
                    // 0 and from then on 1.
                    linkAnswers.erase(linkAnswers.begin());
                }
                out = Status(Be(static_cast<uint32_t>(answer), 1));
                return Record(c);
            }
            case 15:
                out = Status(Be(static_cast<uint32_t>(hdcp), 1));
                return Record(c);
            case 17:
                out = Status(Be(static_cast<uint32_t>(videoLock), 1));
                return Record(c);
            case 19:
                out = Status(Be(groupId, 2));
                return Record(c);
            case 21:
                out = Status(Be(static_cast<uint32_t>(dhcp), 1));
                return Record(c);
            case 23:
                out = Status(Be(baud, 4));
                return Record(c);
            case 25: {
                // One status byte covers all three addresses, 13 bytes in total.
                out = {0};
                for (const Ipv4* a : {&ipSetup.ipAddress, &ipSetup.netmask, &ipSetup.gateway}) {
                    out.insert(out.end(), a->begin(), a->end());
                }
                return Record(c);
            }
            case 27:
                out = Status(Bytes(mac));
                return Record(c);
            case 31:
                // No status byte comes before a text; the version replies and a receiver's 263 and
                // 267 do without one too.
                out = Bytes(name);
                return Record(c);
            case 35:
            case 240:
                return Record(c);
            default:
                break;
        }
        if (tx) {
            switch (code) {
                case 257:
                    // The first byte selects the class and so belongs to the key, the next two are
                    // the value: {1, 4, 210} is recorded as "257:1=1234".
                    return Record(c + ":" + number(0, 1), number(1, 2));
                case 261:
                    return Record(c, number(0, 1));
                case 263:
                    return Record(c + ":" + number(0, 1), number(1, 1));
                case 265: {
                    const uint32_t resolutionClass = BeAt(p, 0, 1);
                    // A class above 2 answers 0 instead of reading past the array.
                    out = Status(Be(resolutionClass < 3 ? bitrate[resolutionClass] : 0, 2));
                    return Record(c + ":" + number(0, 1));
                }
                case 267:
                    out = Status(Be(static_cast<uint32_t>(outputPath), 1));
                    return Record(c);
                case 269:
                    out = {0, static_cast<uint8_t>(fullHdDownscale),
                           static_cast<uint8_t>(hdDownscale)};
                    return Record(c);
                case 271:
                    out = Bytes(txVersion);
                    out.insert(out.end(), encoderVersion.begin(), encoderVersion.end());
                    return Record(c);
                default:
                    break;
            }
        } else {
            switch (code) {
                case 257:
                case 265:
                    return Record(c, number(0, 1));
                case 261:
                    out = Status(Be(static_cast<uint32_t>(screenMode), 1));
                    return Record(c);
                case 263:
                    out = Bytes(sourceTx);
                    return Record(c);
                case 267:
                    out = {static_cast<uint8_t>(osdMode)};
                    return Record(c);
                case 269:
                    out = Bytes(rxVersion);
                    return Record(c);
                default:
                    break;
            }
        }
        // A code without a case of its own ends here: it is recorded by its number and gets the
        // lone zero byte set at the top.
        return Record(c);
    }

    SetupKind kind_;
    ReplyQueue replies_;
};

// The scripted device as the setup logic sees it: a Device of `kind` on the channel above.
class FakeSetupDevice : public FakeDeviceChannel, public Device {
public:
    // The channel is the first base and so is built before Device, which is handed a reference to
    // it; swapping the bases would pass on an object not yet constructed.
    explicit FakeSetupDevice(SetupKind kind = SetupKind::kTx)
        : FakeDeviceChannel(kind),
          Device(static_cast<ExchangeChannel&>(*this), RealClock(), Ipv4{10, 0, 0, 5}, kind) {}
};

}  // namespace kora::testing
