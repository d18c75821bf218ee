// Text behaviour of the host language: UTF-8 decoding with the host's error
// texts, repr() of a str, Unicode white space, int()/float() of text, splitext,
// basename, ASCII case mapping and str.join.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vgf {

// What the decoder does with bytes that are not UTF-8.
enum class Utf8Errors {
    strict,           // throw UnicodeDecodeError with the host's message
    replace,          // one U+FFFD per bad sequence, as the host's errors='replace'
    surrogateescape,  // each bad byte b becomes U+DC00 + b
};

// Decodes UTF-8 into code points. With allow_surrogates, the 3-byte forms of
// U+D800..U+DFFF (as utf8_append writes lone surrogates) are accepted.
std::u32string utf8_decode(std::string_view text, Utf8Errors errors = Utf8Errors::strict,
                           bool allow_surrogates = false);

// Appends one code point; surrogates get their 3-byte form. Throws ValueError
// above U+10FFFF.
void utf8_append(std::string& out, char32_t cp);
std::string utf8_encode(std::u32string_view cps);

// os.fsdecode of a file name's bytes: each byte that is not UTF-8 becomes a
// lone surrogate (U+DC00 + byte, in its 3-byte form), so that a text written
// from it (a JSON string) gives the host back the same bytes.
std::string fsdecode(std::string_view name);

// True when the text is strict UTF-8.
bool utf8_valid(std::string_view text);

// Checks strict UTF-8 text handed over in chunks (a long line read buffer by
// buffer), with the error utf8_decode gives for the whole text: positions
// count from the start of the text.
class Utf8Checker {
public:
    void feed(std::string_view chunk);
    // The end of the text (an unfinished sequence is the error); the next feed starts a new text.
    void finish();

private:
    unsigned char pending_[4] = {};  // an unfinished sequence at the end of the last chunk
    std::size_t n_pending_ = 0;
    std::size_t fed_ = 0;  // bytes of the text so far, pending ones included
};

// The host's str.isprintable() for one code point.
bool py_isprintable(char32_t cp);

// The host's str.isspace() for one code point.
bool py_isspace(char32_t cp);

// The value of a Unicode decimal digit (category Nd), or -1.
int py_decimal(char32_t cp);

// repr() of a str. Bytes that are not UTF-8 show as \udcXX (as the host shows
// text decoded with surrogateescape).
std::string str_repr(std::string_view utf8);

// str.strip() / lstrip() / rstrip() without argument.
std::string strip(std::string_view text);
std::string lstrip(std::string_view text);
std::string rstrip(std::string_view text);
// rstrip() as a view into `text` (no copy of a long text).
std::string_view rstrip_view(std::string_view text);

// int(text): base 10, surrounding white space, sign, underscores between
// digits. ValueError on bad text, OverflowError outside int64.
int64_t py_int(std::string_view text);

// float(text): white space, sign, inf/infinity/nan in any case, decimals with
// exponent, underscores between digits. ValueError on bad text.
double py_float(std::string_view text);

// strtod in the C locale, whatever the process locale is.
double strtod_c(const char* text, char** end = nullptr);

// posixpath.splitext.
std::pair<std::string, std::string> splitext(std::string_view path);

// posixpath.basename: what follows the last '/'.
std::string base_name(std::string_view path);

// str(pathlib.PurePosixPath(path)): repeated separators and "." parts dropped,
// no trailing separator, a leading "//" kept; "." for nothing left.
std::string pure_path(std::string_view path);

// str.upper() / str.lower() of ASCII letters; every other byte stays.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

// sep.join(items).
std::string join(const std::vector<std::string>& items, std::string_view sep);

}  // namespace vgf
