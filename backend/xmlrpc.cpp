#include "backend/xmlrpc.h"

#include <expat.h>

#include <charconv>
#include <cstring>
#include <cmath>
#include <memory>

#include "pycompat/pyformat.h"

namespace vgf::xmlrpc {

namespace {

// ---- text helpers ----

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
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
        const char* p = std::char_traits<char>::find(kB64, 64, c);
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
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len]) return false;  // overlong
        const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                             (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (!allowed) return false;
        i += len;
    }
    return true;
}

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
                const bool small = x >= INT32_MIN && x <= INT32_MAX;
                out += small ? "<int>" : "<i8>";
                out += std::to_string(x);
                out += small ? "</int>" : "</i8>";
            } else if constexpr (std::is_same_v<T, double>) {
                out += "<double>" + py_repr(x) + "</double>";
            } else if constexpr (std::is_same_v<T, std::string>) {
                if (xml_safe(x)) {
                    out += "<string>";
                    escape_into(out, x);
                    out += "</string>";
                } else {
                    out += "<base64>" + base64_encode(x) + "</base64>";
                }
            } else if constexpr (std::is_same_v<T, Array>) {
                out += "<array><data>";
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

// ---- reading: a small element tree ----

struct Element {
    std::string name;
    std::string text;  // character data directly inside
    std::vector<std::unique_ptr<Element>> children;
};

struct Builder {
    XML_Parser parser = nullptr;
    std::unique_ptr<Element> root;
    std::vector<Element*> stack;
    std::string refused;

    void stop(std::string why) {
        if (refused.empty()) refused = std::move(why);
        XML_StopParser(parser, XML_FALSE);
    }
};

void on_start(void* data, const XML_Char* name, const XML_Char**) {
    auto* b = static_cast<Builder*>(data);
    if (static_cast<int>(b->stack.size()) >= kMaxDepth) return b->stop("document nested too deeply");
    auto element = std::make_unique<Element>();
    element->name = name;
    Element* raw = element.get();
    if (b->stack.empty()) {
        b->root = std::move(element);
    } else {
        b->stack.back()->children.push_back(std::move(element));
    }
    b->stack.push_back(raw);
}

void on_end(void* data, const XML_Char*) { static_cast<Builder*>(data)->stack.pop_back(); }

void on_text(void* data, const XML_Char* s, int len) {
    auto* b = static_cast<Builder*>(data);
    if (!b->stack.empty()) b->stack.back()->text.append(s, static_cast<size_t>(len));
}

void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Builder*>(data)->stop("a document type declaration is not accepted");
}

void on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
               const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Builder*>(data)->stop("entity declarations are not accepted");
}

std::unique_ptr<Element> parse(std::string_view xml) {
    Builder b;
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                        XML_ParserFree);
    if (!parser) throw MemoryError("cannot make an XML parser");
    b.parser = parser.get();
    XML_SetUserData(b.parser, &b);
    XML_SetElementHandler(b.parser, on_start, on_end);
    XML_SetCharacterDataHandler(b.parser, on_text);
    XML_SetStartDoctypeDeclHandler(b.parser, on_doctype);
    XML_SetEntityDeclHandler(b.parser, on_entity);
    if (xml.size() > static_cast<size_t>(INT32_MAX)) throw ValueError("XML-RPC document too large");
    const XML_Status status =
        XML_Parse(b.parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
    if (!b.refused.empty()) throw ValueError("XML-RPC document refused: " + b.refused);
    if (status != XML_STATUS_OK)
        throw ValueError(std::string("malformed XML-RPC document: ") +
                         XML_ErrorString(XML_GetErrorCode(b.parser)) + " at line " +
                         std::to_string(XML_GetCurrentLineNumber(b.parser)));
    if (!b.root) throw ValueError("empty XML-RPC document");
    return std::move(b.root);
}

[[noreturn]] void bad(const std::string& what) { throw ValueError("malformed XML-RPC document: " + what); }

const Element& only_child(const Element& e, const char* name) {
    if (e.children.size() != 1 || e.children[0]->name != name)
        bad("<" + e.name + "> must hold one <" + name + ">");
    return *e.children[0];
}

int64_t read_int(std::string_view text) {
    text = trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        bad("bad integer " + std::string(text));
    return n;
}

double read_double(std::string_view text) {
    text = trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double d = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        bad("bad double " + std::string(text));
    return d;
}

Value read_value(const Element& e) {
    if (e.name != "value") bad("<" + e.name + "> where a <value> is due");
    if (e.children.empty()) return Value(e.text);  // untyped: a string
    if (e.children.size() != 1) bad("<value> must hold one typed element");
    const Element& t = *e.children[0];
    const std::string& kind = t.name;
    if (kind == "array") {
        const Element& data = only_child(t, "data");
        Array items;
        for (const auto& c : data.children) items.push_back(read_value(*c));
        return Value(std::move(items));
    }
    if (kind == "struct") {
        Struct members;
        for (const auto& m : t.children) {
            if (m->name != "member" || m->children.size() != 2 || m->children[0]->name != "name")
                bad("a <member> holds a <name> and a <value>");
            members.push_back(Member{m->children[0]->text, read_value(*m->children[1])});
        }
        return Value(std::move(members));
    }
    if (!t.children.empty()) bad("<" + kind + "> holds elements");
    if (kind == "string") return Value(t.text);
    if (kind == "int" || kind == "i4" || kind == "i8") return Value(read_int(t.text));
    if (kind == "double") return Value(read_double(t.text));
    if (kind == "boolean") {
        const std::string_view b = trim(t.text);
        if (b == "1") return Value(true);
        if (b == "0") return Value(false);
        bad("bad boolean " + std::string(b));
    }
    if (kind == "base64") return Value(base64_decode(t.text));
    if (kind == "nil") bad("absent values (nil) are not accepted");
    bad("unsupported value kind <" + kind + ">");
}

std::vector<Value> read_params(const Element& params) {
    std::vector<Value> out;
    for (const auto& p : params.children) {
        if (p->name != "param") bad("<params> holds only <param>");
        out.push_back(read_value(only_child(*p, "value")));
    }
    return out;
}

std::string_view kind_name(const Value& v) {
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
    if (!is_bool()) wrong_kind(*this, what, "a boolean");
    return std::get<bool>(v);
}
int64_t Value::as_int(std::string_view what) const {
    if (!is_int()) wrong_kind(*this, what, "an int");
    return std::get<int64_t>(v);
}
double Value::as_double(std::string_view what) const {
    if (is_int()) return static_cast<double>(std::get<int64_t>(v));
    if (!is_double()) wrong_kind(*this, what, "a double");
    return std::get<double>(v);
}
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
    return a.v == b.v;
}

// ---- documents ----

std::string write_call(const std::string& method, const std::vector<Value>& params) {
    std::string out = kHead;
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
    write_value(out, Value(Struct{{"faultCode", Value(code)}, {"faultString", Value(text)}}));
    out += "\n</fault>\n</methodResponse>\n";
    return out;
}

Call read_call(std::string_view xml) {
    const auto root = parse(xml);
    if (root->name != "methodCall") bad("a call is a <methodCall>");
    Call call;
    bool named = false;
    for (const auto& c : root->children) {
        if (c->name == "methodName" && !named) {
            call.method = std::string(trim(c->text));
            named = true;
        } else if (c->name == "params") {
            call.params = read_params(*c);
        } else {
            bad("unexpected <" + c->name + "> in <methodCall>");
        }
    }
    if (call.method.empty()) bad("a call needs a <methodName>");
    return call;
}

Value read_response(std::string_view xml) {
    const auto root = parse(xml);
    if (root->name != "methodResponse" || root->children.size() != 1)
        bad("a response is a <methodResponse> with <params> or <fault>");
    const Element& body = *root->children[0];
    if (body.name == "fault") {
        const Value f = read_value(only_child(body, "value"));
        throw Fault(f.at("faultCode").as_int("faultCode"), f.at("faultString").as_string("faultString"));
    }
    if (body.name != "params") bad("a response is a <methodResponse> with <params> or <fault>");
    std::vector<Value> params = read_params(body);
    if (params.size() != 1) bad("a response holds one value");
    return std::move(params[0]);
}

}  // namespace vgf::xmlrpc
