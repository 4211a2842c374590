/*
 * Plays one device's side of the wire protocol on a DeviceState that it reads and changes in
 * place. HandleCommand sends upload pieces and upgrade queries to functions of their own and looks
 * up other codes first in the table shared by both kinds, then in the one for the device's kind.
 * AcceptPiece gathers an image in device.upload, and UpgradeState later turns it into a new
 * version when asked. Commands that restart the device only set `after` in the reply; Reboot and
 * FactoryReset are separate calls.
 */
#include "sim/DeviceLogic.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace kora::sim::internal {

namespace {

constexpr uint8_t kAccepted = 0;
constexpr uint8_t kRejected = 1;  // a setter whose payload is short or out of range

using Bytes = std::vector<uint8_t>;

// Appends a field of exactly kTextField bytes: zeros first, then the text over them. A longer text
// is cut, and one of 32 bytes fills the field with no zero at its end.
void PutText(Bytes& out, const std::string& text) {
    const size_t start = out.size();
    out.resize(start + kTextField, 0);
    std::memcpy(out.data() + start, text.data(), std::min(text.size(), kTextField));
}

void PutIp(Bytes& out, const Ipv4& address) {
    out.insert(out.end(), address.begin(), address.end());
}

void PutBe16(Bytes& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void PutBe32(Bytes& out, uint32_t value) {
    PutBe16(out, value >> 16);
    PutBe16(out, value & 0xFFFF);
}

uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

Ipv4 IpAt(const uint8_t* p) {
    return {p[0], p[1], p[2], p[3]};
}

Bytes Status(uint8_t status) {
    return {status};
}

// Transmitter 259: four bytes of firmware version numbers, then one 128-byte entry per
// resolution class describing the stream.
Bytes StreamTable(const DeviceState& device) {
    static const char* const kClasses[3] = {"FHD 1920x1080p60", "HD 1280x720p60", "SD 720x480p60"};
    Bytes out{0, 2, 4, 1, 0, 3};
    for (int i = 0; i < 3; ++i) {
        const std::string entry =
            std::string(kClasses[i]) + " " + std::to_string(device.bitrateKbps[i]) + " kbps";
        const size_t start = out.size();
        out.resize(start + 128, 0);
        // At most 127 bytes are copied, so the last byte of an entry stays zero and ends the text.
        // With the default 8000 the first entry reads "FHD 1920x1080p60 8000 kbps".
        std::memcpy(out.data() + start, entry.data(), std::min<size_t>(entry.size(), 127));
    }
    return out;
}

// Commands 1 to 41 and 240: the same on both kinds. Nothing for a code it does not know.
std::optional<Bytes> HandleCommon(DeviceState& d, int code, const Bytes& p, AfterReply& after) {
    // Setters check the payload's length before they touch the device, so a rejected one changes
    // nothing. Bytes beyond those they need are ignored.
    Bytes out;
    switch (code) {
        case 1:
            if (p.empty())
                return Status(kRejected);
            d.dhcp = p[0] != 0;
            return Status(kAccepted);
        case 3:
            if (p.size() < 12)
                return Status(kRejected);
            d.configured = {IpAt(&p[0]), IpAt(&p[4]), IpAt(&p[8])};
            return Status(kAccepted);
        case 5:
            if (p.size() < 2)
                return Status(kRejected);
            d.groupId = static_cast<uint16_t>(p[0] << 8 | p[1]);
            return Status(kAccepted);
        case 7:
            if (p.size() < 4)
                return Status(kRejected);
            d.baudRate = Be32(p.data());
            return Status(kAccepted);
        case 9:
            if (p.size() < 6)
                return Status(kRejected);
            std::copy_n(p.begin(), 6, d.mac.begin());
            return Status(kAccepted);
        case 11:
            // Any length is accepted: the fill clears what a longer earlier payload left, and
            // bytes past 16 are dropped.
            d.command11.fill(0);
            std::copy_n(p.begin(), std::min<size_t>(p.size(), 16), d.command11.begin());
            return Status(kAccepted);
        case 13:
            return Bytes{0, d.link};
        case 15:
            return Bytes{0, d.hdcp};
        case 17:
            return Bytes{0, d.videoLock};
        case 19:
            out = {0};
            PutBe16(out, d.groupId);
            return out;
        case 21:
            return Bytes{0, static_cast<uint8_t>(d.dhcp ? 1 : 0)};
        case 23:
            out = {0};
            PutBe32(out, d.baudRate);
            return out;
        case 25:
            out = {0};
            PutIp(out, d.configured.address);
            PutIp(out, d.configured.netmask);
            PutIp(out, d.configured.gateway);
            return out;
        case 27:
            out = {0};
            out.insert(out.end(), d.mac.begin(), d.mac.end());
            return out;
        case 29:
            d.name.fill(0);
            std::copy_n(p.begin(), std::min(p.size(), kTextField), d.name.begin());
            return Status(kAccepted);
        case 31:
            out.assign(d.name.begin(), d.name.end());
            return out;
        case 35:
            after = AfterReply::kFactoryReset;
            return Status(kAccepted);
        case 41:
            PutIp(out, d.running.address);
            PutIp(out, d.running.netmask);
            PutIp(out, d.running.gateway);
            return out;
        case 240:
            after = AfterReply::kReboot;
            return Status(kAccepted);
        default:
            return std::nullopt;
    }
}

std::optional<Bytes> HandleTx(DeviceState& d, int code, const Bytes& p) {
    Bytes out;
    switch (code) {
        case 257:
            // The bound on p[0] also keeps the index inside bitrateKbps. Payload 1, 0x0F, 0xA0
            // sets the HD rate to 0x0FA0, 4000 kbps.
            if (p.size() < 3 || p[0] > 2)
                return Status(kRejected);
            d.bitrateKbps[p[0]] = static_cast<uint16_t>(p[1] << 8 | p[2]);
            return Status(kAccepted);
        case 259:
            return StreamTable(d);
        case 261:
            if (p.empty() || p[0] > 3)
                return Status(kRejected);
            d.outputPath = p[0];
            return Status(kAccepted);
        case 263: {
            // Full HD input: 0..2; HD input: 1..2.
            const bool ok = p.size() >= 2 &&
                            ((p[0] == 0 && p[1] <= 2) || (p[0] == 1 && p[1] >= 1 && p[1] <= 2));
            // The pair 0, 0 is taken but 1, 0 is refused, as is any first byte above 1. After this
            // check p[0] picks which setting gets p[1].
            if (!ok)
                return Status(kRejected);
            (p[0] == 0 ? d.fhdDownscale : d.hdDownscale) = p[1];
            return Status(kAccepted);
        }
        case 265:
            if (p.empty() || p[0] > 2)
                return Bytes{kRejected, 0, 0};
            out = {0};
            PutBe16(out, d.bitrateKbps[p[0]]);
            return out;
        case 267:
            return Bytes{0, d.outputPath};
        case 269:
            return Bytes{0, d.fhdDownscale, d.hdDownscale};
        case 271:
            PutText(out, d.txFirmwareVersion);
            PutText(out, d.encoderFirmwareVersion);
            return out;
        default:
            return std::nullopt;
    }
}

std::optional<Bytes> HandleRx(DeviceState& d, int code, const Bytes& p, const DeviceContext& ctx) {
    Bytes out;
    switch (code) {
        case 257:
            if (p.empty())
                return Status(kRejected);
            d.screenMode = p[0] == 1 ? 1 : 0;
            return Status(kAccepted);
        case 259:
            // Streams being received: one while a transmitter of the group is up.
            return Bytes{0, static_cast<uint8_t>(ctx.sourceTx(d.groupId) != Ipv4{} ? 1 : 0)};
        case 261:
            return Bytes{0, d.screenMode};
        case 263:
            PutIp(out, ctx.sourceTx(d.groupId));
            return out;
        case 265:
            if (p.empty() || p[0] > 2)
                return Status(kRejected);
            d.osdMode = p[0];
            return Status(kAccepted);
        case 267:
            return Bytes{d.osdMode, 0};
        case 269:
            PutText(out, d.firmwareVersion);
            return out;
        default:
            return std::nullopt;
    }
}

// A finished upgrade runs the new image: an image that carries "KORA-VERSION=" followed by a
// text (ended by a zero byte, a line end or the image's end, at most 32 bytes) reports that
// text as its version from then on; any other image leaves the version as it was.
void TakeImageVersion(DeviceState& device) {
    static constexpr std::string_view kMarker = "KORA-VERSION=";
    const Bytes& image = device.upload.image;
    const auto found = std::search(image.begin(), image.end(), kMarker.begin(), kMarker.end());
    if (found == image.end()) {
        return;
    }
    const auto start = found + static_cast<std::ptrdiff_t>(kMarker.size());
    // The limit is the nearer of the image's end and 32 bytes on, so a marker in the last bytes
    // reads nothing past the image. find_if gives the limit itself when no terminator comes first:
    // "KORA-VERSION=2.5" at the very end yields "2.5".
    const auto limit = start + std::min<std::ptrdiff_t>(image.end() - start, kTextField);
    const auto end = std::find_if(start, limit, [](uint8_t c) { return c == 0 || c == '\n'; });
    const std::string version(start, end);
    if (!device.IsTx()) {
        device.firmwareVersion = version;
    } else if (device.upload.firmwareType == kEncoderFirmware) {
        device.encoderFirmwareVersion = version;
    } else {
        device.txFirmwareVersion = version;
    }
}

bool TypeFits(const DeviceState& device, uint8_t type) {
    return device.IsTx() ? type == kTxFirmware || type == kEncoderFirmware : type == kRxFirmware;
}

}  // namespace

// A piece is a 13-byte header (type, then total, offset and length as big-endian words) followed
// by the data. Apart from piecesSeen, the upload changes only after the last check, so a refused
// piece leaves the bytes gathered so far as they were.
uint8_t AcceptPiece(DeviceState& device, const Bytes& p, const DeviceContext& context) {
    UploadState& upload = device.upload;
    if (p.size() < 13) {
        return kInvalidWriteSize;
    }
    const uint8_t type = p[0];
    const uint32_t total = Be32(&p[1]);
    const uint32_t offset = Be32(&p[5]);
    const uint32_t length = Be32(&p[9]);
    // Counted before the checks below, so a piece they refuse counts too. With a reject-piece
    // fault of value 3 the third piece fails, and the same piece sent again is the fourth and gets
    // past the fault; with value 1 each piece at offset 0 is number 1 and is refused.
    upload.piecesSeen = offset == 0 ? 1 : upload.piecesSeen + 1;

    if (const Fault* reject = device.FindFault(FaultKind::kRejectPiece);
        reject != nullptr && reject->value == upload.piecesSeen) {
        return static_cast<uint8_t>(reject->value2);
    }
    if (!TypeFits(device, type)) {
        return kInvalidFirmwareType;
    }
    if (total == 0 || total > kMaxImageSize) {
        return kInvalidFirmwareSize;
    }
    // Later pieces must follow on without gaps or repeats and carry the type and total of the
    // first. A piece at offset 0 skips these checks, as it starts a new upload in any phase, even
    // over one half received.
    if (offset != 0) {
        if (upload.phase != UploadPhase::kReceiving || offset != upload.received) {
            return kWrongUploadPosition;
        }
        if (type != upload.firmwareType) {
            return kInvalidFirmwareType;
        }
        if (total != upload.totalSize) {
            return kInvalidFirmwareSize;
        }
    }
    // The length field must match the bytes that came. Comparing with total - offset avoids a sum
    // that could wrap, and the subtraction cannot go below zero: offset is 0 or equals `received`,
    // which stays under the total while receiving. With total 10000 and offset 8192 at most 1808
    // bytes are taken.
    if (length < 1 || length > kMaxPiece || length != p.size() - 13 || length > total - offset) {
        return kInvalidWriteSize;
    }
    if (offset == 0) {
        upload.phase = UploadPhase::kReceiving;
        upload.firmwareType = type;
        upload.totalSize = total;
        upload.received = 0;
        upload.image.clear();
    }
    upload.image.insert(upload.image.end(), p.begin() + 13, p.end());
    upload.received += length;
    // Equality is enough, as no piece can carry `received` past the total. No timer is started:
    // the end time is stored and UpgradeState compares it with the clock.
    if (upload.received == upload.totalSize) {
        upload.phase = UploadPhase::kUpgrading;
        upload.upgradeEndsAt = context.now + context.upgradingTime;
    }
    return 0;
}

// The step from upgrading to done happens inside the query: the first command 39 at or after
// upgradeEndsAt, with no stay-upgrading fault set, takes the image's version, and later ones only
// answer 2. Until then the version commands report the old text.
uint8_t UpgradeState(DeviceState& device, const DeviceContext& context) {
    UploadState& upload = device.upload;
    switch (upload.phase) {
        case UploadPhase::kIdle:
            return 3;
        case UploadPhase::kReceiving:
            return 0;
        case UploadPhase::kUpgrading:
            if (context.now < upload.upgradeEndsAt ||
                device.FindFault(FaultKind::kStayUpgrading) != nullptr) {
                return 1;
            }
            upload.phase = UploadPhase::kDone;
            ++upload.upgradesCompleted;
            TakeImageVersion(device);
            return 2;
        case UploadPhase::kDone:
            return 2;
    }
    return 3;
}

CommandReply HandleCommand(DeviceState& device, int code, const Bytes& payload,
                           const DeviceContext& context) {
    CommandReply reply;
    reply.code = code + 1;
    if (code == 37) {
        reply.payload = {AcceptPiece(device, payload, context)};
        return reply;
    }
    if (code == 39) {
        reply.payload = {UpgradeState(device, context)};
        return reply;
    }
    std::optional<Bytes> out = HandleCommon(device, code, payload, reply.after);
    if (!out) {
        out = device.IsTx() ? HandleTx(device, code, payload)
                            : HandleRx(device, code, payload, context);
    }
    // Neither table knows code 300, for example, so it comes back as 0xFFFE with payload 0x01,
    // 0x2C.
    if (!out) {
        reply.code = kFailureReplyCode;
        PutBe16(reply.payload, static_cast<uint32_t>(code));
        return reply;
    }
    reply.payload = std::move(*out);
    return reply;
}

// The filter applies only when the first byte is 1; a query shorter than two bytes or with another
// first byte is answered by both kinds.
bool AnswersQuery(const DeviceState& device, const Bytes& query) {
    if (query.size() < 2 || query[0] != 1) {
        return true;
    }
    return query[1] == static_cast<uint8_t>(device.kind);
}

// Both branches build the same layout: 32 name bytes, 4 of address, two 16-bit words, the kind and
// 3 info bytes, 44 in all. Fields from scanInfo go out as stored and do not follow later changes
// such as a new group ID.
std::vector<uint8_t> ScanRecord(const DeviceState& device) {
    Bytes out(device.name.begin(), device.name.end());
    PutIp(out, device.running.address);
    if (device.scanInfo) {
        PutBe16(out, device.scanInfo->infoWord1);
        PutBe16(out, device.scanInfo->infoWord2);
        out.push_back(static_cast<uint8_t>(device.kind));
        out.insert(out.end(), device.scanInfo->infoBytes.begin(), device.scanInfo->infoBytes.end());
        return out;
    }
    PutBe16(out, 0x0204);          // infoWord1: firmware generation 2.4
    PutBe16(out, device.groupId);  // infoWord2: the group the device is in
    out.push_back(static_cast<uint8_t>(device.kind));
    out.push_back(device.link);
    out.push_back(device.videoLock);
    out.push_back(device.hdcp);
    return out;
}

void Reboot(DeviceState& device, Clock::Millis now, Clock::Millis downtime) {
    if (!device.dhcp) {
        device.running = device.configured;
    }
    // Drops the image with the rest of the upload, so command 39 answers 3 after a reboot and an
    // upload must start again at offset 0.
    device.upload = UploadState{};
    device.link = 1;
    device.downUntil = now + downtime;
    ++device.reboots;
}

void FactoryReset(DeviceState& device, Clock::Millis now, Clock::Millis downtime, int txCount,
                  int firstNumber) {
    // Builds the factory state apart and then carries over what must outlast the reset, so a new
    // DeviceState field loses its value here unless it is copied below.
    DeviceState fresh =
        FactoryDevice(device.kind, device.number, device.running.address, txCount, firstNumber);
    fresh.running = device.running;
    // Both configurations get the addresses in use, so a later reboot does not move the device.
    fresh.configured = device.running;
    if (device.twin) {
        fresh.twin = true;
        fresh.mac = device.mac;
        fresh.txFirmwareVersion = std::move(device.txFirmwareVersion);
        fresh.encoderFirmwareVersion = std::move(device.encoderFirmwareVersion);
        fresh.firmwareVersion = std::move(device.firmwareVersion);
        fresh.scanInfo = device.scanInfo;
    }
    fresh.faults = std::move(device.faults);
    fresh.replyOverrides = std::move(device.replyOverrides);
    fresh.reboots = device.reboots;
    fresh.factoryResets = device.factoryResets + 1;
    fresh.downUntil = now + downtime;
    device = std::move(fresh);
}

}  // namespace kora::sim::internal
