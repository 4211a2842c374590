#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kora::fleet {

// The largest file ReadWholeFile takes unless told otherwise: no state, report or site file
// of ours comes near it.
inline constexpr size_t kMaxWholeFileBytes = size_t{64} << 20;

// Writes `text` to `path` whole or not at all: into a temporary file beside it, flushed to
// disk, renamed over `path`, then the folder flushed too, so a reader never sees half a file
// and neither a crash nor a power cut loses both. The file keeps the mode of the one it
// replaces, else 0644. Refused when `path` names something other than a regular file. False
// with one sentence naming the file and the reason in `problem`.
bool WriteWholeFile(const std::string& path, std::string_view text, std::string* problem);

// Reads a regular file whole, with memory in proportion to its size; opening never blocks (a
// FIFO or a device is refused, not waited on). False with one sentence in `problem` when it
// cannot, or when the file holds more than `maxBytes`.
bool ReadWholeFile(const std::string& path, std::string& text, std::string* problem,
                   size_t maxBytes = kMaxWholeFileBytes);

// Why `output` cannot be written as asked: it names something other than a regular file, or
// the same file as one of `inputs` (the same file on disk, or the same path while it does not
// exist yet), which writing it would destroy. Empty when it can.
std::string OutputFileProblem(const std::string& output, const std::vector<std::string>& inputs);

}  // namespace kora::fleet
