#pragma once

#include <string>
#include <string_view>

namespace kora::fleet {

// Writes `text` to `path` whole or not at all: into a temporary file beside it, flushed to
// disk, then renamed over `path`, so a reader never sees half a file and a crash leaves the
// old one. False with one sentence naming the file and the reason in `problem`.
bool WriteWholeFile(const std::string& path, std::string_view text, std::string* problem);

// Reads a text file whole. False with one sentence in `problem` when it cannot.
bool ReadWholeFile(const std::string& path, std::string& text, std::string* problem);

}  // namespace kora::fleet
