// A 16 MiB firmware upload to the in-process simulator over loopback, against a floor
// measured in the same run: a bare loop that sends the same pieces with the same exchange
// pattern (connect and send the envelope, accept the reply connection, read the reply) and
// nothing else. Between a reply and the next piece the floor frames that piece (a copy and an
// 8 KiB checksum) and closes the reply connection (on loopback that runs the device's half of
// the shutdown too); the upload does both while the device answers, so it may come in under
// the floor by that much. The goal is an upload at or under the floor. The figures are the best
// run of each; run with a longer --benchmark_min_time for several runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "link/FrameCodec.h"
#include "link/Link.h"
#include "link/LinkIo.h"
#include "sim/Simulator.h"
#include "upgrade/FirmwareUpload.h"

namespace kora {
namespace {

constexpr int32_t kImageSize = 16 << 20;
constexpr Ipv4 kHostIp{127, 0, 0, 1};
constexpr Ipv4 kDeviceIp{127, 0, 0, 2};
constexpr int kReplyWaitMs = 5000;

using Seconds = std::chrono::duration<double>;

std::vector<uint8_t> TestImage() {
    std::vector<uint8_t> image(kImageSize);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i ^ (i >> 8) ^ (i >> 16));
    }
    return image;
}

// One simulated transmitter, a link on loopback, and the floor's own reply listener.
struct Bed {
    Bed() : sim(SimOptionsFor()) {
        std::string error;
        if (!sim.Start(&error)) {
            std::fprintf(stderr, "simulator: %s\n", error.c_str());
            return;
        }
        LinkEndpoints endpoints;
        endpoints.hostTcpPort = 0;
        endpoints.hostUdpPort = 0;
        endpoints.deviceTcpPort = sim.TcpPort();
        endpoints.deviceUdpPort = sim.UdpPort();
        endpoints.bindAddress = kHostIp;
        endpoints.fixedSystemIp = kHostIp;
        link = std::make_unique<Link>(endpoints, NullSink());
        link->NetworkInit();
        link->InitFrameParsers(kDefaultStaleLimit);
        ok = link->TcpPort() != 0 && OpenFloorListener();
    }

    static sim::SimOptions SimOptionsFor() {
        sim::SimOptions options;
        options.txCount = 1;
        options.rxCount = 0;
        options.firstAddress = kDeviceIp;
        options.tcpPort = 0;
        options.udpPort = 0;
        options.keepLog = false;  // 16 MiB of payloads per run would only measure the log
        return options;
    }

    bool OpenFloorListener() {
        listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in at = ToSockaddr(kHostIp, 0);
        sockaddr_in bound{};
        if (!listener.valid() ||
            ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
            ::listen(listener.get(), 1) != 0 || !linkio::LocalAddress(listener.get(), bound)) {
            return false;
        }
        floorPort = ntohs(bound.sin_port);
        return true;
    }

    sim::Simulator sim;
    std::unique_ptr<Link> link;
    linkio::UniqueFd listener;
    uint16_t floorPort = 0;
    bool ok = false;
};

bool SendEnvelope(const Bed& bed, const CommandStream& frame) {
    std::vector<uint8_t> envelope(kEnvelopeHeaderSize + frame.bytes.size());
    std::memcpy(envelope.data(), "KORA_CMD", 8);
    std::copy(kHostIp.begin(), kHostIp.end(), envelope.begin() + 8);
    envelope[12] = static_cast<uint8_t>(bed.floorPort >> 8);
    envelope[13] = static_cast<uint8_t>(bed.floorPort);
    std::copy(frame.bytes.begin(), frame.bytes.end(), envelope.begin() + kEnvelopeHeaderSize);

    linkio::UniqueFd out(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Leaves from the host address, as the link does when it is bound to loopback, with the
    // port chosen at connect as the link has it.
    const int on = 1;
    const sockaddr_in from = ToSockaddr(kHostIp, 0);
    const sockaddr_in to = ToSockaddr(kDeviceIp, bed.sim.TcpPort());
    return out.valid() &&
           ::setsockopt(out.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) == 0 &&
           ::bind(out.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
           ::connect(out.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
           ::send(out.get(), envelope.data(), envelope.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(envelope.size());
}

// Accepts the reply connection and reads it until it holds a whole frame; true for a reply
// 38 whose status accepts the piece.
bool ReadReply(const Bed& bed) {
    pollfd one{bed.listener.get(), POLLIN, 0};
    if (::poll(&one, 1, kReplyWaitMs) != 1) {
        return false;
    }
    linkio::UniqueFd in(::accept4(bed.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    uint8_t reply[kReceiveBufferSize];
    int n = 0;
    while (in.valid() && n < kReceiveBufferSize) {
        pollfd conn{in.get(), POLLIN, 0};
        if (::poll(&conn, 1, kReplyWaitMs) != 1) {
            return false;
        }
        const ssize_t got = ::recv(in.get(), reply + n, sizeof reply - n, 0);
        if (got <= 0) {
            break;
        }
        n += static_cast<int>(got);
        if (CompleteFrameSize(reply, n) > 0) {
            break;
        }
    }
    const int code = n >= 3 ? (reply[1] << 8 | reply[2]) : 0;
    return code == 38 && (n < 8 || reply[6] == 0);
}

// The floor: the same 2048 pieces, one connection out and one in each, nothing else.
bool FloorUpload(const Bed& bed, const std::vector<uint8_t>& image) {
    CommandSet request;
    request.code = 37;
    request.payload.reserve(kPieceBufferSize);
    for (int32_t offset = 0; offset < kImageSize; offset += kMaxPieceSize) {
        const int32_t n = std::min<int32_t>(kImageSize - offset, kMaxPieceSize);
        request.payload.assign(kPieceHeaderSize, 0);
        const int32_t fields[] = {kImageSize, offset, n};
        for (int f = 0; f < 3; ++f) {
            for (int b = 0; b < 4; ++b) {
                const auto field = static_cast<uint32_t>(fields[f]);
                request.payload[1 + 4 * f + b] = static_cast<uint8_t>(field >> (24 - 8 * b));
            }
        }
        request.payload[0] = static_cast<uint8_t>(kTxFirmware);
        request.payload.insert(request.payload.end(), image.begin() + offset,
                               image.begin() + offset + n);
        CommandStream frame;
        if (EncodeCommand(request, frame) != 0 || !SendEnvelope(bed, frame) || !ReadReply(bed)) {
            return false;
        }
    }
    return true;
}

bool ProcedureUpload(Bed& bed, const std::vector<uint8_t>& image) {
    UploadProgress progress;
    const int result =
        TxFirmwareUpload(*bed.link, kDeviceIp, kTxFirmware, image.data(), kImageSize, 0, progress);
    return result == 0 && progress.uploadState.load() == UploadState::UpgradeSuccess &&
           progress.acceptedBytes.load() == kImageSize;
}

double ProcessCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Wall time and the CPU time of the whole process (both ends of the link live here), best of
// the runs so far. On a busy machine wall time mostly measures the other work; the CPU time
// still shows what each side costs.
struct Best {
    double wall = 0;
    double cpu = 0;

    template <typename F>
    bool Time(F&& run, double* wallOut = nullptr) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = ProcessCpuSeconds();
        const bool ok = run();
        const double w = Seconds(std::chrono::steady_clock::now() - start).count();
        const double c = ProcessCpuSeconds() - cpuStart;
        wall = wall == 0 ? w : std::min(wall, w);
        cpu = cpu == 0 ? c : std::min(cpu, c);
        if (wallOut != nullptr) {
            *wallOut = w;
        }
        return ok;
    }
};

void BM_Upload16MiB(benchmark::State& state) {
    Bed bed;
    if (!bed.ok) {
        state.SkipWithError("loopback bed did not start");
        return;
    }
    const std::vector<uint8_t> image = TestImage();
    // One untimed upload first, so the device's image store has grown before either is timed.
    if (!FloorUpload(bed, image)) {
        state.SkipWithError("warm-up upload failed");
        return;
    }
    // The two take turns going first, and each keeps its best run: on a busy machine the
    // best run is the one least disturbed by everything else.
    Best floor;
    Best upload;
    bool floorFirst = true;
    for (auto _ : state) {
        const auto runFloor = [&] { return floor.Time([&] { return FloorUpload(bed, image); }); };
        double wall = 0;
        bool ok = !floorFirst || runFloor();
        ok = ok && upload.Time([&] { return ProcedureUpload(bed, image); }, &wall);
        ok = ok && (floorFirst || runFloor());
        if (!ok) {
            state.SkipWithError("an upload failed");
            return;
        }
        floorFirst = !floorFirst;
        state.SetIterationTime(wall);
    }
    state.counters["floor_ms"] = 1000 * floor.wall;
    state.counters["upload_ms"] = 1000 * upload.wall;
    state.counters["ratio"] = floor.wall > 0 ? upload.wall / floor.wall : 0;
    state.counters["floor_cpu_ms"] = 1000 * floor.cpu;
    state.counters["upload_cpu_ms"] = 1000 * upload.cpu;
    state.counters["cpu_ratio"] = floor.cpu > 0 ? upload.cpu / floor.cpu : 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
}
BENCHMARK(BM_Upload16MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kora

BENCHMARK_MAIN();
