// The UDP-side parser over a burst of scan replies (command 255, 44-byte payloads) read in
// receive buffers of 1500 bytes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "link/FrameCodec.h"

namespace {

// Encodes the replies back to back once, outside the timed loop, then feeds the same bytes to one
// FrameParsers in each iteration. That object outlives the chunks, so a frame cut by a chunk's end
// can continue in the next. If encoding fails the stream is empty and nothing is parsed.
std::vector<uint8_t> ScanReplyStream(int frames) {
    std::vector<uint8_t> stream;
    for (int k = 0; k < frames; ++k) {
        kora::CommandSet reply;
        reply.code = 255;
        reply.payload.resize(44);
        for (size_t i = 0; i < reply.payload.size(); ++i) {
            // The cast wraps at 256: byte 10 of frame 250 is 260, stored as 4.
            reply.payload[i] = static_cast<uint8_t>(k + i);
        }
        kora::CommandStream frame;
        if (kora::EncodeCommand(reply, frame) != 0) {
            return {};
        }
        stream.insert(stream.end(), frame.bytes.begin(), frame.bytes.end());
    }
    return stream;
}

void BM_ParseScanReplies(benchmark::State& state) {
    const std::vector<uint8_t> stream = ScanReplyStream(static_cast<int>(state.range(0)));
    const int total = static_cast<int>(stream.size());
    constexpr int kChunk = 1500;
    kora::FrameParsers parsers;
    parsers.InitFrameParsers(kora::kDefaultStaleLimit);
    int64_t frames = 0;
    for (auto _ : state) {
        for (int offset = 0; offset < total; offset += kChunk) {
            const uint8_t* chunk = stream.data() + offset;
            // The last chunk takes what is left: 3,200 bytes give 1500, 1500 and 200.
            const int n = std::min(kChunk, total - offset);
            int pos = 0;
            while (pos < n) {
                kora::CommandSet out;
                int used = 0;
                frames += parsers.ParseFrame(0, chunk + pos, n - pos, 0, out, used);
                benchmark::DoNotOptimize(out.payload.data());
                // Resumes where the parser stopped; the loop ends only if calls use up bytes.
                pos += used;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * total);
    // kIsRate divides the total over all iterations by the elapsed time.
    state.counters["frames"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseScanReplies)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
