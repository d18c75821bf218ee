/*
 * Builds the Python-style messages of key and system errors and turns any std::exception into a
 * Python class name and text. Both lookups test the concrete type with dynamic casts, and
 * format_exception_only joins their results.
 */
#include "pycompat/pyerrors.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "pycompat/pytext.h"

namespace vgf {

// The message is the quoted form of the key, so KeyError("a") reads 'a' with its quotes.
KeyError::KeyError(const std::string& key, std::source_location where)
    : LookupError("KeyError", str_repr(key), where) {}

OSError::OSError(std::string type, int err, const std::string& filename,
                 std::source_location where)
    : PyError(std::move(type),
              "[Errno " + std::to_string(err) + "] " + std::strerror(err) +
                  (filename.empty() ? std::string() : ": " + str_repr(filename)),
              where),
      errno_(err),
      filename_(filename) {}

void throw_os_error(int err, const std::string& filename, std::source_location where) {
    // throw e uses the static type of e; the auto parameter keeps the class it was handed, so
    // callers can catch that class.
    raise_os_error(err, filename, where, [](auto&& e) { throw e; });
}

std::string exception_type_name(const std::exception& e) {
    // Types that carry their own name are asked first; the standard library types follow, with
    // RuntimeError as the fallback.
    if (auto* p = dynamic_cast<const PyError*>(&e)) return p->type_name();
    if (auto* i = dynamic_cast<const InternalError*>(&e)) return i->type_name();
    if (dynamic_cast<const SystemExit*>(&e)) return "SystemExit";
    if (dynamic_cast<const KeyboardInterrupt*>(&e)) return "KeyboardInterrupt";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
    return "RuntimeError";
}

std::string exception_text(const std::exception& e) {
    if (auto* p = dynamic_cast<const PyError*>(&e)) return p->message();
    if (auto* s = dynamic_cast<const SystemExit*>(&e))
        return s->code ? std::to_string(*s->code) : std::string();
    if (dynamic_cast<const KeyboardInterrupt*>(&e)) return "";
    return e.what();
}

std::string format_exception_only(const std::exception& e) {
    std::string text = exception_text(e);
    std::string name = exception_type_name(e);
    return text.empty() ? name : name + ": " + text;
}

}  // namespace vgf
