#pragma once

// The main of a benchmark that runs on a fast clock unless --full-length asks for the real
// one: that option is ours, the rest are Google Benchmark's.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace kora::bench {

// Sets `*speedUp` to 1 when --full-length is given, then runs the benchmarks.
inline int RunWithFullLengthOption(int argc, char** argv, double* speedUp) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--full-length") == 0) {
            *speedUp = 1.0;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace kora::bench
