// The host's JSON dialect over nlohmann::ordered_json: json.dumps with
// ensure_ascii and json.loads, NaN/Infinity included, int and float kept apart.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vgf::pyjson {

// json.dumps(v, indent=indent). indent < 0: one line with ", " and ": ";
// indent >= 0: one item per line, "," at line ends. No trailing newline.
// Bytes of strings that are not UTF-8 are written as \ufffd.
std::string dumps(const nlohmann::ordered_json& v, int indent = -1);

// json.dump: the text of dumps handed to `sink` in pieces of about a MiB as it
// is made, so a large document's text is never whole in memory.
void dump(const nlohmann::ordered_json& v, const std::function<void(std::string_view)>& sink,
          int indent = -1);

// json.loads(text): JSONDecodeError with the host's message and position on
// bad text, UnicodeDecodeError when text is not UTF-8. Integers beyond int64
// become uint64 when they fit, else double. Repeated keys: the last value
// wins, in the first one's place. Lone surrogates from \u escapes are written
// in their 3-byte form.
nlohmann::ordered_json loads(std::string_view text);

// The host's truth value: false for null, false, zero, empty text, empty
// array and empty object.
bool truthy(const nlohmann::ordered_json& v);

}  // namespace vgf::pyjson
