# shellcheck shell=bash
# The fuzz build tree and what every fuzz run shares; sourced by scripts/test and
# scripts/fuzz-long from the top of the source tree.

fuzz_dir=build-fuzz
fuzz_seeds=fuzz/corpus

# A sanitizer report stops the run and leaves its input as an artifact.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Configures and builds the clang tree of the libFuzzer targets; extra arguments go to CMake.
fuzz_build() {
    local jobs
    jobs=$(nproc 2>/dev/null || echo 2)
    CC=clang CXX=clang++ cmake -S . -B "$fuzz_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKORA_FUZZ=ON "$@" >/dev/null && cmake --build "$fuzz_dir" -j "$jobs"
}

# The targets built, one path a line.
fuzz_targets() {
    local t
    for t in "$fuzz_dir"/bin/*_fuzz; do
        [ -x "$t" ] && echo "$t"
    done
}

# Copies the committed seeds of target NAME into the corpus folder DIR (kept files win).
fuzz_seed() {
    local name=$1 dir=$2
    mkdir -p "$dir"
    if [ -d "$fuzz_seeds/$name" ]; then
        cp -n "$fuzz_seeds/$name"/* "$dir"/ 2>/dev/null || true
    fi
}

# The options every run of target NAME takes, one a line: its dictionary when there is one, a
# bound of 10 s on one input (a hang is reported as a timeout), and crash files under
# ARTIFACTS/NAME/.
fuzz_options() {
    local name=$1 artifacts=$2
    mkdir -p "$artifacts/$name"
    printf '%s\n' -timeout=10 -print_final_stats=1 "-artifact_prefix=$artifacts/$name/"
    if [ -f "fuzz/$name.dict" ]; then
        printf '%s\n' "-dict=fuzz/$name.dict"
    fi
}

# The crash, timeout, out-of-memory and leak files in folder DIR.
fuzz_artifact_count() {
    find "$1" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' \
        -o -name 'leak-*' \) 2>/dev/null | wc -l
}
