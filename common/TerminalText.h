#pragma once

#include <string>
#include <string_view>

namespace kora {

// Text from a device or a file made fit for a terminal or a log line: nothing in it can move
// the cursor, change colours or end the line. C0 controls and DEL become "\x1b"-style escapes,
// C1 controls (U+0080..U+009F, which a terminal may take as ESC sequences of one character:
// U+009B is CSI) become "\u009b", and bytes that are not valid UTF-8 become "\xNN". Printable
// characters, including every other non-ASCII one, are kept as they are.
std::string Printable(std::string_view text);

}  // namespace kora
