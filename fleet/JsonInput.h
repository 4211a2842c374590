#pragma once

#include <string>
#include <string_view>

namespace kora::fleet {

// The deepest nesting of arrays and objects a JSON file of ours may have: ours need three
// levels, and a parser that builds a tree for each level of a hostile file would need
// gigabytes for a few megabytes of "[[[[".
inline constexpr int kMaxJsonDepth = 32;

// What makes `text` unfit to be read as a JSON file of ours before any tree is built for it:
// a key given twice in one object (the key named), or nesting deeper than `maxDepth`. Empty
// when neither is found; text that is not JSON at all is left to the parser to name. Reads
// the text once, with memory for the keys of the objects open at a time.
std::string JsonShapeProblem(std::string_view text, int maxDepth = kMaxJsonDepth);

}  // namespace kora::fleet
