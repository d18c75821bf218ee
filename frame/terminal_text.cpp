/*
 * Copies text while turning control characters and malformed bytes into visible escapes.
 * terminal_text settles ASCII itself and asks utf8_sequence about every byte from 0x80 up; the
 * length it returns decides whether a whole character or a single byte is handled. Each turn
 * consumes at least one byte, so the loop ends.
 */
#include "frame/terminal_text.h"

namespace vgf {

namespace {

void put_escape(std::string& out, unsigned value) {
    static const char* hex = "0123456789abcdef";
    out += "\\x";
    out += hex[(value >> 4) & 15];
    out += hex[value & 15];
}

// Length of the well-formed UTF-8 sequence at the start of `s` (lead byte
// 0x80 or above), 0 when it is not one.
size_t utf8_sequence(std::string_view s) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(0);
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) n = 2;
    else if (lead >= 0xe0 && lead <= 0xef) {
        n = 3;
        // Lower second bytes would be overlong forms: e0 80 9b would spell U+001B, the escape
        // character, in three bytes.
        if (lead == 0xe0) lo = 0xa0;
        if (lead == 0xed) hi = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        n = 4;
        if (lead == 0xf0) lo = 0x90;
        if (lead == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    // The size test comes first, as it keeps b(1) inside the text.
    if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
    for (size_t i = 2; i < n; ++i)
        if (b(i) < 0x80 || b(i) > 0xbf) return 0;
    return n;
}

}  // namespace

std::string terminal_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f)
                put_escape(out, c);
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t n = utf8_sequence(text.substr(i));
        if (n == 0) {
            // Only the lead byte is consumed, so what follows is judged afresh: c2 7f becomes \xc2
            // and then \x7f.
            put_escape(out, c);
            ++i;
        } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            put_escape(out, static_cast<unsigned char>(text[i + 1]));  // U+0080..U+009F
            i += 2;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace vgf
