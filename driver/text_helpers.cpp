/*
 * Makes the short texts of a run: the comment header of its output, messages drawn from a failed
 * tool's JSON, and decision tree time estimates. The header is built from escaped arguments, the
 * elapsed wall-clock time and the finishing date. The tool functions build on each other: the JSON
 * is parsed first, its error fields are turned into text, and the exception's own message is the
 * fallback.
 */
#include "driver/text_helpers.h"

#include <chrono>
#include <ctime>

#include "backend/meter.h"
#include "driver/spinner.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "pycompat/pyformat.h"
#include "pycompat/pyjson.h"
#include "frame/version.h"

namespace vgf::driver {

namespace {

// "%b-%d-%Y %H:%M:%S" with English month names, whatever the locale.
std::string finished_on(std::time_t t) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    localtime_r(&t, &local);
    // tm_mon starts at 0 and indexes the table directly, while tm_year counts from 1900, so 124
    // prints as 2024.
    return cformat("%s-%02d-%04d %02d:%02d:%02d", months[local.tm_mon], local.tm_mday,
                   local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
}

// Length of the valid UTF-8 sequence at `i` and its code point; 0 when invalid.
std::size_t utf8_sequence(const std::string& s, std::size_t i, char32_t& cp) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    std::size_t len = 0;
    // The smallest code point that needs this length. It exposes overlong forms: the bytes C0 8A
    // decode to 0x0A, below 0x80, so a newline cannot pass in disguise.
    char32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Must come before the loop, which would otherwise read past the end of a sequence cut short.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes 0xE9.
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Turns down overlong forms, values beyond the Unicode range and the surrogates, which are not
    // valid in UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

std::string comment_safe_word(const std::string& word) {
    std::string out;
    for (std::size_t i = 0; i < word.size();) {
        char32_t cp = 0;
        const std::size_t len = utf8_sequence(word, i, cp);
        if (len == 0) {
            // Only one byte is consumed, so decoding resumes right after it: the bytes FF 41 come
            // out as \xff followed by A.
            out += cformat("\\x%02x", static_cast<unsigned char>(word[i]));
            ++i;
            continue;
        }
        if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            // Prints the code point, not its bytes: U+0085, a line break to some readers, is
            // stored as C2 85 and comes out as \x85.
            out += cformat("\\x%02x", static_cast<unsigned>(cp));
        } else {
            out.append(word, i, len);
        }
        i += len;
    }
    return out;
}

nlohmann::ordered_json tool_json(const std::string& output) {
    const size_t brace = output.find('{');
    // Drops whatever a tool printed before its first brace, but cuts nothing after the object.
    // Without a brace the parser gets an empty text.
    return pyjson::loads(brace == std::string::npos ? std::string_view() : std::string_view(output).substr(brace));
}

// An empty result means that no error was described: the document is no object or has no
// error_type. Type "IO" with message "full" gives "IO: full", and without a message just "IO".
// Values that are not strings are written as JSON.
std::string tool_error_text(const nlohmann::ordered_json& doc) {
    if (!doc.is_object()) return "";
    const auto type = doc.find("error_type");
    if (type == doc.end()) return "";
    const auto text = [](const nlohmann::ordered_json& v) {
        return v.is_string() ? v.get<std::string>() : pyjson::dumps(v);
    };
    const auto msg = doc.find("error_msg");
    const std::string message = msg == doc.end() ? "" : text(*msg);
    return message.empty() ? text(*type) : text(*type) + ": " + message;
}

std::string tool_failure_text(const ToolFailure& e) {
    // The error line need not be JSON. A parse failure is swallowed on purpose, and the
    // exception's own message is used instead.
    try {
        const std::string text = tool_error_text(pyjson::loads(e.error_line()));
        if (!text.empty()) return text;
    } catch (const std::exception&) {
    }
    return e.message();
}

double clock_seconds() {
    using namespace std::chrono;
    return static_cast<double>(
               duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) /
           1e6;
}

std::string get_header(double start_time, const std::vector<std::string>& sysargs) {
    const std::time_t now = std::time(nullptr);
    // Correct only if start_time came from the same clock, in seconds since the epoch. It is the
    // wall clock, so setting the system time during a run shifts the result.
    const double elapsed = clock_seconds() - start_time;
    std::string invocation;
    for (std::size_t i = 0; i < sysargs.size(); ++i) {
        if (i) invocation += ' ';
        // A raw line break in an argument would push the rest of it out of the "#" comment line.
        invocation += comment_safe_word(sysargs[i]);
    }
    const std::string header = "# Output of Veltrane " + VgfVersion::get_version() + ".\n" +
                               "# Invocation: " + invocation + "\n" +
                               "# Total compiler execution time: " + seconds_to_str(elapsed) +
                               ". Finished on: " + finished_on(now) + ".";
    log::report(header);
    return header;
}

std::string time_estimate(int64_t n_instances) {
    // The upper bounds are exclusive: 9999 rows give "a few seconds", 10000 already "less than a
    // minute", and 10000000 "hours".
    if (n_instances < 10000) return "a few seconds";
    if (n_instances < 1000000) return "less than a minute";
    if (n_instances < 10000000) return "a few minutes";
    return "hours";
}

void estimateMETime(int64_t n_instances, const std::string& verb) {
    const std::string estimate = time_estimate(n_instances);
    log::Json record = log::Json::object();
    // The verb forms part of the key as well as of the sentence: "train" is recorded as
    // "train_time_estimate".
    record[verb + "_time_estimate"] = estimate;
    log::session("estimate_decision_tree", std::move(record));
    log::report("Estimated time to " + verb + " a decision tree: " + estimate);
}

void finish_measure_only() {
    log::report("measureonly done.");
    // Leaves by exception instead of ending the process here, so the callers' destructors can run
    // during unwinding.
    throw VeltraneExit();
}

}  // namespace vgf::driver
