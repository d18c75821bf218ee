// Text for the terminal that did not come from this program: a server's
// reply, a stored document. Written raw, its control characters would steer
// the terminal (window title, colours, cursor, erased lines).
#pragma once

#include <string>
#include <string_view>

namespace vgf {

// `text` with every control character shown as a backslash escape "\xNN" (two
// lower-case hex digits, as a reader of the text sees it, never sent raw):
// the C0 controls but line feed and tab, DEL, the C1 controls U+0080..U+009F
// (by their code point) and each byte that is not part of well-formed UTF-8.
// Everything else, backslashes included, stays as it is.
std::string terminal_text(std::string_view text);

}  // namespace vgf
