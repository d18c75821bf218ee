/*
 * Turns Values into XML-RPC call, response and fault documents and reads them back. Writing
 * appends recursively to one string. For reading, read_document feeds expat, whose callbacks drive
 * a Reader: open() gives each element a role from its parent's role, text() gathers characters,
 * and close() hands the finished value up to the parent's frame, so no tree is built. Malformed
 * parts are only noted along the way, and read_document throws once parsing has ended. read_call
 * and read_response then move the results out of the Reader.
 */
#include "backend/xmlrpc.h"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "pycompat/pyformat.h"

namespace vgf::xmlrpc {

namespace {

// ---- text helpers ----

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each three bytes become four characters of six bits; a rest of one or two bytes is filled up
// with "=". For "A" (0x41) n is 0x410000, whose top two groups are both 16, giving "QQ==".
std::string base64_encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        for (int s : {18, 12, 6, 0}) out += kB64[(n >> s) & 63];
    }
    if (i + 1 == in.size()) {
        const uint32_t n = uint8_t(in[i]) << 16;
        out += kB64[(n >> 18) & 63];
        out += kB64[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += kB64[(n >> 18) & 63];
        out += kB64[(n >> 12) & 63];
        out += kB64[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Collects six bits per character and emits a byte whenever eight are there. "QQ==" gives 16 and
// 16: after twelve bits acc is 1040, and 1040 >> 4 is 65, "A"; the four bits left over are
// dropped. Old bits shifted off the top of acc have been emitted already.
std::string base64_decode(std::string_view in) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0, pad = 0;
    for (char c : in) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        if (c == '=') {
            ++pad;
            continue;
        }
        // The length 64 leaves out the terminating NUL of kB64, so a NUL in the text is not taken
        // for a digit.
        const char* p = std::char_traits<char>::find(kB64, 64, c);
        // Only blanks and further "=" may follow the first "=".
        if (!p || pad) throw ValueError("bad base64 text in XML-RPC value");
        acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    if (pad > 2) throw ValueError("bad base64 text in XML-RPC value");
    return out;
}

// Whether every character of `s` is valid UTF-8 that XML 1.0 can carry.
bool xml_safe(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            return false;
        }
        // A sequence cut off by the end of the string is refused before its missing bytes are
        // read.
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80
        // decodes to 0 with length 2, below 0x80, and is refused.
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len]) return false;  // overlong
        // This leaves out the control characters other than tab, LF and CR, the surrogates, and
        // FFFE and FFFF.
        const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                             (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (!allowed) return false;
        i += len;
    }
    return true;
}

// For element text only: quotes are not escaped, so the result does not suit an attribute value.
void escape_into(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#13;"; break;  // a literal CR would be read as LF
            default: out += c;
        }
    }
}

// Strips the four white space characters of XML and returns a view into the caller's text, which
// must outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// ---- writing ----

void write_value(std::string& out, const Value& value) {
    out += "<value>";
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) {
                out += x ? "<boolean>1</boolean>" : "<boolean>0</boolean>";
            } else if constexpr (std::is_same_v<T, int64_t>) {
                // An int holds 32 bits in XML-RPC; larger values use the i8 extension, so
                // 2147483647 is written as <int> and 2147483648 as <i8>.
                const bool small = x >= INT32_MIN && x <= INT32_MAX;
                out += small ? "<int>" : "<i8>";
                out += std::to_string(x);
                out += small ? "</int>" : "</i8>";
            } else if constexpr (std::is_same_v<T, double>) {
                out += "<double>" + py_repr(x) + "</double>";
            } else if constexpr (std::is_same_v<T, std::string>) {
                // Text that XML cannot carry, such as a string with a NUL byte, travels as base64.
                // read_scalar makes a string of both, so the reader gets the same bytes back.
                if (xml_safe(x)) {
                    out += "<string>";
                    escape_into(out, x);
                    out += "</string>";
                } else {
                    out += "<base64>" + base64_encode(x) + "</base64>";
                }
            } else if constexpr (std::is_same_v<T, Array>) {
                out += "<array><data>";
                // Recursion goes as deep as the value is nested; the writer sets no limit of its
                // own.
                for (const Value& item : x) write_value(out, item);
                out += "</data></array>";
            } else {
                out += "<struct>";
                for (const Member& m : x) {
                    out += "<member><name>";
                    escape_into(out, m.name);
                    out += "</name>";
                    write_value(out, m.value);
                    out += "</member>";
                }
                out += "</struct>";
            }
        },
        value.v);
    out += "</value>";
}

constexpr const char* kHead = "<?xml version='1.0'?>\n";

// ---- reading: values made as the parser goes, without a tree ----

// What an open element is read as.
enum class Role {
    Call,        // <methodCall>
    Response,    // <methodResponse>
    MethodName,  // its text is the method's name
    Params,
    Param,
    Fault,
    // Left through one typed element, or through plain text, which makes a string.
    Value,  // where a <value> is due
    Array,
    Data,
    Struct,
    Member,
    Name,    // a member's name
    Scalar,  // <string>, <int>, ...: any other element in a <value>
    // Stands for a part that is skipped: its children are Ignored too, so one misplaced element
    // does not lead to a string of follow-up faults.
    Ignored,
};

// The state of one element still open. close() moves out of it whatever the parent needs, so
// values are passed up without being copied.
struct Frame {
    Role role = Role::Ignored;
    std::string name;
    std::size_t index = 0;  // the element's place in document order
    // Counts the misplaced children as well, so close() can tell an empty element from one with a
    // faulty child.
    std::size_t children = 0;
    std::string text;  // character data directly inside, where it is read
    std::optional<Value> value;  // Value, Param, Fault, Member: the value read inside
    Array items;                 // Array, Data
    Struct members;              // Struct
    std::string member_name;     // Member
    bool named = false;          // Call: a <methodName> was read
};

// Larger than any element's index, so the first fault noted always counts as earlier.
constexpr std::size_t kNowhere = std::numeric_limits<std::size_t>::max();
// Ranks behind every element's index but still before kNowhere: such a fault is recorded, and any
// fault tied to an element takes its place.
constexpr std::size_t kAfterAll = kNowhere - 1;  // a fault found once every element is read
// Bytes handed to the XML parser at a time (it copies what it is given).
constexpr std::size_t kParsePiece = 64 * 1024;
constexpr const char* kResponseShape = "a response is a <methodResponse> with <params> or <fault>";
constexpr const char* kMemberShape = "a <member> holds a <name> and a <value>";

[[noreturn]] void bad(const std::string& what) { throw ValueError("malformed XML-RPC document: " + what); }

// from_chars takes a minus sign but no plus sign, so a plus is removed first. The whole text must
// be used up: "12a" is refused, and so is a number beyond 64 bits.
int64_t read_int(std::string_view text) {
    text = trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        bad("bad integer " + std::string(text));
    return n;
}

// from_chars pays no heed to the locale, so the decimal separator is a dot everywhere.
double read_double(std::string_view text) {
    text = trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double d = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        bad("bad double " + std::string(text));
    return d;
}

// A value of a scalar kind from its element's text; ValueError when the text
// is not of the kind or the kind is not read.
Value read_scalar(const std::string& kind, std::string&& text) {
    // A string keeps its surrounding white space, whereas numbers and booleans are trimmed.
    if (kind == "string") return Value(std::move(text));
    // The three tags are one kind here: each is read as 64 bits, whatever width its name suggests.
    if (kind == "int" || kind == "i4" || kind == "i8") return Value(read_int(text));
    if (kind == "double") return Value(read_double(text));
    if (kind == "boolean") {
        const std::string_view b = trim(text);
        if (b == "1") return Value(true);
        if (b == "0") return Value(false);
        bad("bad boolean " + std::string(b));
    }
    if (kind == "base64") return Value(base64_decode(text));
    if (kind == "nil") bad("absent values (nil) are not accepted");
    // bad() does not return, so the function needs no value at its end.
    bad("unsupported value kind <" + kind + ">");
}

// Reads a call or a response as expat reports it. A part that is malformed
// is noted and reading goes on: a document that is not well-formed XML is
// refused as such, and otherwise the first malformed part in document order
// is what is reported.
struct Reader {
    // Borrowed from read_document, which owns the parser, and of use only while that runs.
    XML_Parser parser = nullptr;
    bool call = true;
    std::vector<Frame> stack;
    // Elements opened so far, which is also the index the next one gets.
    std::size_t elements = 0;
    // Why reading was stopped; empty as long as it was not.
    std::string refused;
    // Index of the earliest malformed part known so far; fault_text is its message.
    std::size_t fault_at = kNowhere;
    std::string fault_text;
    // Memory the values read so far take, and its bound.
    std::size_t cost = 0, max_cost = 0;

    std::string method;
    // The values of a call, and also the single result of a response.
    std::vector<Value> params;
    bool response_params = false;
    std::optional<Value> fault_value;

    // Ends parsing for good. Expat may still deliver a callback after this, so only the first
    // reason is kept.
    void stop(std::string why) {
        if (refused.empty()) refused = std::move(why);
        XML_StopParser(parser, XML_FALSE);
    }
    // Faults are not found in document order, since some show only when an element closes. One
    // noted for element 2 at its end replaces one noted earlier for element 5; for the same
    // element the first message stays.
    void malformed(std::size_t at, std::string text) {
        if (at >= fault_at) return;
        fault_at = at;
        fault_text = std::move(text);
    }
    void malformed_part(std::size_t at, const std::string& what) {
        malformed(at, "malformed XML-RPC document: " + what);
    }
    // Each value is charged once, when it is made, and not again when it moves into its parent.
    // Stopping here, in the middle of parsing, keeps a small document from growing into a very
    // large set of values.
    void made(std::size_t bytes) {
        cost += bytes;
        if (cost > max_cost)
            stop("its values would take more than " + std::to_string(kMaxDecodedPerByte) +
                 " times its size");
    }

    Role value_role(const Frame& child) {
        if (child.name == "value") return Role::Value;
        malformed_part(child.index, "<" + child.name + "> where a <value> is due");
        return Role::Ignored;
    }

    // Decides what a new element is read as, from the role of its parent and its place among the
    // children. A fault of the child itself is noted at the child's index, one of the parent's
    // make-up at the parent's.
    Role child_role(Frame& parent, const Frame& child) {
        const std::size_t nth = ++parent.children;
        const std::string& name = child.name;
        switch (parent.role) {
            case Role::Call:
                // A second <methodName> fails this test and ends up as an unexpected element
                // below.
                if (name == "methodName" && !parent.named) {
                    parent.named = true;
                    return Role::MethodName;
                }
                if (name == "params") {
                    params.clear();  // the last <params> counts
                    return Role::Params;
                }
                malformed_part(child.index, "unexpected <" + name + "> in <methodCall>");
                return Role::Ignored;
            case Role::Response:
                if (nth > 1) {
                    malformed_part(parent.index, kResponseShape);
                    return Role::Ignored;
                }
                if (name == "fault") return Role::Fault;
                if (name == "params") {
                    response_params = true;
                    return Role::Params;
                }
                malformed_part(child.index, kResponseShape);
                return Role::Ignored;
            case Role::Params:
                if (name == "param") return Role::Param;
                malformed_part(child.index, "<params> holds only <param>");
                return Role::Ignored;
            case Role::Param:
            case Role::Fault:
                if (nth == 1 && name == "value") return Role::Value;
                malformed_part(parent.index, "<" + parent.name + "> must hold one <value>");
                return Role::Ignored;
            case Role::Value:
                // Text beside a typed element is not part of the value.
                parent.text.clear();
                // clear() alone would keep the buffer, which would then stay allocated for as long
                // as the typed element is open.
                parent.text.shrink_to_fit();
                if (nth > 1) {
                    malformed_part(parent.index, "<value> must hold one typed element");
                    return Role::Ignored;
                }
                if (name == "array") return Role::Array;
                if (name == "struct") return Role::Struct;
                // Any other name is let through here; read_scalar refuses an unknown kind when the
                // element closes.
                return Role::Scalar;
            case Role::Array:
                if (nth == 1 && name == "data") return Role::Data;
                malformed_part(parent.index, "<array> must hold one <data>");
                return Role::Ignored;
            case Role::Data:
                return value_role(child);
            case Role::Struct:
                if (name == "member") return Role::Member;
                malformed_part(child.index, kMemberShape);
                return Role::Ignored;
            case Role::Member:
                // The order is fixed: <name> comes first and the <value> second.
                if (nth == 1 && name == "name") return Role::Name;
                if (nth == 2) return value_role(child);
                malformed_part(parent.index, kMemberShape);
                return Role::Ignored;
            case Role::Scalar:
                malformed_part(parent.index, "<" + parent.name + "> holds elements");
                return Role::Ignored;
            case Role::MethodName:
            case Role::Name:
            case Role::Ignored:
                break;
        }
        return Role::Ignored;
    }

    void open(const char* name) {
        Frame f;
        f.name = name;
        f.index = elements++;
        // The first element is the root, and its name must fit the kind of document asked for. A
        // wrong root becomes Ignored, so its contents add no faults, though it must still be
        // well-formed.
        if (stack.empty()) {
            f.role = call ? Role::Call : Role::Response;
            if (f.name != (call ? "methodCall" : "methodResponse")) {
                malformed_part(f.index, call ? "a call is a <methodCall>" : kResponseShape);
                f.role = Role::Ignored;
            }
        } else {
            // The parent is reached by reference into the stack, so the role is settled before the
            // new frame is pushed.
            f.role = child_role(stack.back(), f);
        }
        stack.push_back(std::move(f));
    }

    // Expat may report one run of text in several pieces, hence the append. Text in other places,
    // such as the line breaks between elements, is dropped.
    void text(const char* s, std::size_t len) {
        if (stack.empty()) return;
        Frame& f = stack.back();
        if (f.role == Role::MethodName || f.role == Role::Name || f.role == Role::Scalar ||
            (f.role == Role::Value && f.children == 0))
            f.text.append(s, len);
    }

    // Takes the frame off the stack first, so that back() is the parent. Only a root has no
    // parent, and a root is a Call, a Response or Ignored; the branches that use parent belong to
    // roles given by child_role alone.
    void close() {
        Frame f = std::move(stack.back());
        stack.pop_back();
        Frame* parent = stack.empty() ? nullptr : &stack.back();
        switch (f.role) {
            case Role::Call:
                // Also met when the name is blank, since it is trimmed before it is stored.
                if (method.empty()) malformed_part(kAfterAll, "a call needs a <methodName>");
                break;
            case Role::Response:
                if (f.children != 1)
                    malformed_part(f.index, kResponseShape);
                else if (response_params && params.size() != 1)
                    malformed_part(kAfterAll, "a response holds one value");
                break;
            case Role::MethodName:
                method = std::string(trim(f.text));
                break;
            case Role::Name:
                // Unlike the method's name, a member's name keeps its white space.
                parent->member_name = std::move(f.text);
                break;
            case Role::Param:
                // A child without a value means that its fault is noted already; nothing is added
                // then, and the document fails in the end.
                if (f.children == 0)
                    malformed_part(f.index, "<param> must hold one <value>");
                else if (f.value)
                    params.push_back(std::move(*f.value));
                break;
            case Role::Fault:
                if (f.children == 0) malformed_part(f.index, "<fault> must hold one <value>");
                fault_value = std::move(f.value);
                break;
            case Role::Value:
                // <value>abc</value> and <value></value> carry no type and are strings, the second
                // an empty one. The size is charged before the text is moved away.
                if (f.children == 0) {
                    made(sizeof(Value) + f.text.size());
                    f.value = Value(std::move(f.text));  // untyped: a string
                }
                // Empty when the typed element inside was malformed, which has been noted already.
                if (!f.value) break;
                // Only <data> gathers several values; <param>, <fault> and <member> hold one.
                if (parent->role == Role::Data)
                    parent->items.push_back(std::move(*f.value));
                else
                    parent->value = std::move(f.value);
                break;
            case Role::Array:
                if (f.children == 0) {
                    malformed_part(f.index, "<array> must hold one <data>");
                    break;
                }
                // Only the array's own Value is charged, because the items were charged when they
                // were made.
                made(sizeof(Value));
                parent->value = Value(std::move(f.items));
                break;
            case Role::Data:
                parent->items = std::move(f.items);
                break;
            case Role::Struct:
                made(sizeof(Value));
                parent->value = Value(std::move(f.members));
                break;
            case Role::Member:
                if (f.children != 2) {
                    malformed_part(f.index, kMemberShape);
                } else if (f.value) {
                    // The member's value has been charged, so only what a Member adds to it, and
                    // its name, are counted.
                    made(sizeof(Member) - sizeof(Value) + f.member_name.size());
                    parent->members.push_back(Member{std::move(f.member_name), std::move(*f.value)});
                }
                break;
            case Role::Scalar:
                if (f.children > 0) break;  // noted when the element came
                try {
                    // Taken before the call, which may move the text away. For base64 it is the
                    // encoded length, which is more than the decoded string takes.
                    const std::size_t size = f.text.size();
                    Value v = read_scalar(f.name, std::move(f.text));
                    made(sizeof(Value) + (v.is_string() ? size : 0));
                    parent->value = std::move(v);
                } catch (const ValueError& e) {
                    // Noted rather than thrown on, so the exception does not cross expat's C code
                    // and an earlier fault can still win.
                    malformed(f.index, e.message());
                }
                break;
            case Role::Params:
            case Role::Ignored:
                break;
        }
    }
};

// The stack holds the open elements, so its size is the depth. An element beyond kMaxDepth gets no
// frame, which also bounds the nesting of the values read.
void on_start(void* data, const XML_Char* name, const XML_Char**) {
    auto* r = static_cast<Reader*>(data);
    if (static_cast<int>(r->stack.size()) >= kMaxDepth) return r->stop("document nested too deeply");
    r->open(name);
}

void on_end(void* data, const XML_Char*) { static_cast<Reader*>(data)->close(); }

void on_text(void* data, const XML_Char* s, int len) {
    static_cast<Reader*>(data)->text(s, static_cast<std::size_t>(len));
}

// Refused at the declaration itself, before anything inside it could define entities for the text
// to expand.
void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Reader*>(data)->stop("a document type declaration is not accepted");
}

void on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
               const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Reader*>(data)->stop("entity declarations are not accepted");
}

// Reads `xml` into `r`, handed to expat a piece at a time; ValueError for a
// document refused or malformed.
void read_document(Reader& r, std::string_view xml) {
    if (xml.size() > static_cast<size_t>(INT32_MAX)) throw ValueError("XML-RPC document too large");
    // The smart pointer frees the parser on each of the throws below as well.
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                        XML_ParserFree);
    if (!parser) throw MemoryError("cannot make an XML parser");
    r.parser = parser.get();
    // The bound grows with the document; the fixed allowance is there for small ones, whose values
    // take much more room than their text.
    r.max_cost = kMaxDecodedPerByte * xml.size() + kDecodedAllowance;
    // With the depth limit in on_start, this one allocation is enough for the whole document.
    r.stack.reserve(kMaxDepth);
    XML_SetUserData(r.parser, &r);
    XML_SetElementHandler(r.parser, on_start, on_end);
    XML_SetCharacterDataHandler(r.parser, on_text);
    XML_SetStartDoctypeDeclHandler(r.parser, on_doctype);
    XML_SetEntityDeclHandler(r.parser, on_entity);
    XML_Status status = XML_STATUS_OK;
    // Runs at least once, so an empty document still gets its final call to the parser. 150000
    // bytes go in as pieces of 65536, 65536 and 18928.
    for (std::size_t at = 0;;) {
        const std::size_t piece = std::min(xml.size() - at, kParsePiece);
        // Marking the last piece makes expat report elements that are still open at the end.
        const bool last = at + piece == xml.size();
        status = XML_Parse(r.parser, xml.data() + at, static_cast<int>(piece), last ? XML_TRUE : XML_FALSE);
        at += piece;
        if (status != XML_STATUS_OK || last) break;
    }
    // Checked first, because stop() also makes XML_Parse fail, and expat's own message would say
    // only that parsing was aborted.
    if (!r.refused.empty()) throw ValueError("XML-RPC document refused: " + r.refused);
    if (status != XML_STATUS_OK)
        throw ValueError(std::string("malformed XML-RPC document: ") +
                         XML_ErrorString(XML_GetErrorCode(r.parser)) + " at line " +
                         std::to_string(XML_GetCurrentLineNumber(r.parser)));
    if (r.elements == 0) throw ValueError("empty XML-RPC document");
    // Comes last, so a noted fault is reported only for a document that is well-formed to its end.
    if (r.fault_at != kNowhere) throw ValueError(r.fault_text);
}

std::string_view kind_name(const Value& v) {
    // index() picks the name, so these must stay in the order of the alternatives of Value's
    // variant.
    static constexpr std::string_view names[] = {"boolean", "int", "double", "string", "array", "struct"};
    return names[v.v.index()];
}

[[noreturn]] void wrong_kind(const Value& v, std::string_view what, std::string_view want) {
    throw TypeError(std::string(what) + " must be " + std::string(want) + ", not " +
                    std::string(kind_name(v)));
}

}  // namespace

// ---- Value ----

bool Value::as_bool(std::string_view what) const {
    // In this and the following accessors, `what` names the value in the TypeError, as in "x must
    // be a boolean, not int".
    if (!is_bool()) wrong_kind(*this, what, "a boolean");
    return std::get<bool>(v);
}
int64_t Value::as_int(std::string_view what) const {
    // A double is refused here even when it is whole, while as_double does take an int.
    if (!is_int()) wrong_kind(*this, what, "an int");
    return std::get<int64_t>(v);
}
double Value::as_double(std::string_view what) const {
    // Integers beyond 2^53 may be rounded by this conversion.
    if (is_int()) return static_cast<double>(std::get<int64_t>(v));
    if (!is_double()) wrong_kind(*this, what, "a double");
    return std::get<double>(v);
}
// The reference points into this Value and is good only as long as it lives unchanged; the same
// goes for as_array, as_struct and at.
const std::string& Value::as_string(std::string_view what) const {
    if (!is_string()) wrong_kind(*this, what, "a string");
    return std::get<std::string>(v);
}
const Array& Value::as_array(std::string_view what) const {
    if (!is_array()) wrong_kind(*this, what, "an array");
    return std::get<Array>(v);
}
const Struct& Value::as_struct(std::string_view what) const {
    if (!is_struct()) wrong_kind(*this, what, "a struct");
    return std::get<Struct>(v);
}
// Searches in order, so the first of several members with one name is found. A Value that is not a
// struct gives a TypeError, a missing name a KeyError.
const Value& Value::at(std::string_view name) const {
    for (const Member& m : as_struct())
        if (m.name == name) return m.value;
    throw KeyError(std::string(name));
}

bool operator==(const Value& a, const Value& b) {
    if (a.is_double() && b.is_double()) {
        // Bit for bit: NaN equals NaN, 0.0 differs from -0.0.
        const double x = std::get<double>(a.v), y = std::get<double>(b.v);
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    // Variants of different kinds are unequal, so the int 1 does not equal the double 1.0.
    return a.v == b.v;
}

// ---- documents ----

std::string write_call(const std::string& method, const std::vector<Value>& params) {
    std::string out = kHead;
    // <params> is written even when there are none, leaving it empty.
    out += "<methodCall>\n<methodName>";
    escape_into(out, method);
    out += "</methodName>\n<params>\n";
    for (const Value& p : params) {
        out += "<param>";
        write_value(out, p);
        out += "</param>\n";
    }
    out += "</params>\n</methodCall>\n";
    return out;
}

std::string write_response(const Value& result) {
    std::string out = kHead;
    out += "<methodResponse>\n<params>\n<param>";
    write_value(out, result);
    out += "</param>\n</params>\n</methodResponse>\n";
    return out;
}

std::string write_fault(int64_t code, const std::string& text) {
    std::string out = kHead;
    out += "<methodResponse>\n<fault>\n";
    // These two member names and their kinds, an int and a string, are what read_response looks
    // for.
    write_value(out, Value(Struct{{"faultCode", Value(code)}, {"faultString", Value(text)}}));
    out += "\n</fault>\n</methodResponse>\n";
    return out;
}

Call read_call(std::string_view xml) {
    Reader r;
    r.call = true;
    read_document(r, xml);
    // read_document has refused a call without a method name by now, so method is not empty here.
    return Call{std::move(r.method), std::move(r.params)};
}

Value read_response(std::string_view xml) {
    Reader r;
    r.call = false;
    read_document(r, xml);
    // A fault from the other side surfaces as a Fault exception, not as a result. If a member is
    // missing or of the wrong kind, at() or the accessor throws KeyError or TypeError instead.
    if (r.fault_value) {
        const Value& f = *r.fault_value;
        throw Fault(f.at("faultCode").as_int("faultCode"), f.at("faultString").as_string("faultString"));
    }
    // Guards the access to params[0] below.
    if (r.params.size() != 1) bad("a response holds one value");
    // An element of a local's vector is not moved out by itself on return; without std::move the
    // whole result would be copied.
    return std::move(r.params[0]);
}

}  // namespace vgf::xmlrpc
