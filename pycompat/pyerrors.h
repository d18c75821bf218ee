// The host's exceptions. Ordinary failures derive from PyError, which carries
// the class name a user sees in tool error lines ("ValueError", "FileNotFoundError").
// Requests to end (exit request, keyboard interrupt) derive from ControlException
// and broken invariants are InternalError, so that `catch (const PyError&)` never
// swallows them.
#pragma once

#include <cerrno>
#include <csignal>
#include <exception>
#include <optional>
#include <source_location>
#include <string>

namespace vgf {

class PyError : public std::exception {
public:
    explicit PyError(std::string message = {},
                     std::source_location where = std::source_location::current())
        : PyError("Exception", std::move(message), where) {}
    const char* what() const noexcept override { return message_.c_str(); }
    // Bare class name, as the tool error line shows it.
    const std::string& type_name() const noexcept { return type_; }
    // Text form of the exception (the host's str()).
    const std::string& message() const noexcept { return message_; }
    const std::source_location& where() const noexcept { return where_; }

protected:
    PyError(std::string type, std::string message, std::source_location where)
        : type_(std::move(type)), message_(std::move(message)), where_(where) {}

private:
    std::string type_;
    std::string message_;
    std::source_location where_;
};

#define VGF_PY_ERROR(Name, Base)                                                       \
    class Name : public Base {                                                         \
    public:                                                                            \
        explicit Name(std::string message = {},                                        \
                      std::source_location where = std::source_location::current())    \
            : Base(#Name, std::move(message), where) {}                                \
                                                                                       \
    protected:                                                                         \
        Name(std::string type, std::string message, std::source_location where)        \
            : Base(std::move(type), std::move(message), where) {}                      \
    };

VGF_PY_ERROR(ArithmeticError, PyError)
VGF_PY_ERROR(ZeroDivisionError, ArithmeticError)
VGF_PY_ERROR(OverflowError, ArithmeticError)
VGF_PY_ERROR(LookupError, PyError)
VGF_PY_ERROR(IndexError, LookupError)
VGF_PY_ERROR(ValueError, PyError)
VGF_PY_ERROR(UnicodeDecodeError, ValueError)
VGF_PY_ERROR(JSONDecodeError, ValueError)
VGF_PY_ERROR(TypeError, PyError)
VGF_PY_ERROR(RuntimeError, PyError)
VGF_PY_ERROR(NotImplementedError, RuntimeError)
VGF_PY_ERROR(AssertionError, PyError)
VGF_PY_ERROR(AttributeError, PyError)
VGF_PY_ERROR(SyntaxError, PyError)
VGF_PY_ERROR(ImportError, PyError)
VGF_PY_ERROR(ModuleNotFoundError, ImportError)
VGF_PY_ERROR(EOFError, PyError)
VGF_PY_ERROR(MemoryError, PyError)

// KeyError's text form is the repr of the missing key: KeyError('a') shows as 'a'.
class KeyError : public LookupError {
public:
    explicit KeyError(const std::string& key,
                      std::source_location where = std::source_location::current());
};

// OSError and the subclasses the host picks by errno. The text form is
// "[Errno 2] No such file or directory: 'name'".
class OSError : public PyError {
public:
    OSError(int err, const std::string& filename,
            std::source_location where = std::source_location::current())
        : OSError("OSError", err, filename, where) {}
    explicit OSError(std::string message,
                     std::source_location where = std::source_location::current())
        : PyError("OSError", std::move(message), where) {}
    OSError(std::string message, std::source_location where, std::string type)
        : PyError(std::move(type), std::move(message), where) {}
    // A failure with its errno and a text made elsewhere ("[Errno 28] ...").
    struct Text {
        std::string message;
    };
    OSError(int err, Text text, std::source_location where = std::source_location::current())
        : PyError("OSError", std::move(text.message), where), errno_(err) {}
    int error_number() const noexcept { return errno_; }
    const std::string& filename() const noexcept { return filename_; }

protected:
    OSError(std::string type, int err, const std::string& filename, std::source_location where);

private:
    int errno_ = 0;
    std::string filename_;
};

#define VGF_OS_ERROR(Name)                                                             \
    class Name : public OSError {                                                      \
    public:                                                                            \
        Name(int err, const std::string& filename,                                     \
             std::source_location where = std::source_location::current())             \
            : OSError(#Name, err, filename, where) {}                                  \
    };

VGF_OS_ERROR(FileNotFoundError)
VGF_OS_ERROR(FileExistsError)
VGF_OS_ERROR(PermissionError)
VGF_OS_ERROR(IsADirectoryError)
VGF_OS_ERROR(NotADirectoryError)

// A failed or refused connection; the text form is the message alone.
class ConnectionError : public OSError {
public:
    explicit ConnectionError(std::string message,
                             std::source_location where = std::source_location::current())
        : OSError(std::move(message), where, "ConnectionError") {}
};

#undef VGF_OS_ERROR
#undef VGF_PY_ERROR

// Hands `raise` the OSError subclass the host raises for `err` (ENOENT gives
// FileNotFoundError); `raise` throws it, or an exception made from it.
template <class Raise>
[[noreturn]] void raise_os_error(int err, const std::string& filename, std::source_location where, Raise&& raise) {
    switch (err) {
        case ENOENT: raise(FileNotFoundError(err, filename, where)); break;
        case EEXIST: raise(FileExistsError(err, filename, where)); break;
        case EACCES:
        case EPERM: raise(PermissionError(err, filename, where)); break;
        case EISDIR: raise(IsADirectoryError(err, filename, where)); break;
        case ENOTDIR: raise(NotADirectoryError(err, filename, where)); break;
        default: raise(OSError(err, filename, where)); break;
    }
    std::terminate();  // `raise` returned
}

// Throws the OSError subclass the host raises for `err`.
[[noreturn]] void throw_os_error(int err, const std::string& filename,
                                 std::source_location where = std::source_location::current());

// ---- requests to end, outside the ordinary hierarchy ----

class ControlException : public std::exception {};

// The host's exit request: ends the process (or the tool) with `code`;
// no code means status 0 for a process.
class SystemExit : public ControlException {
public:
    SystemExit() = default;
    explicit SystemExit(int code) : code(code) {}
    const char* what() const noexcept override { return "SystemExit"; }
    std::optional<int> code;
};

// Raised by the interrupt signal (SIGINT), or by another signal the program
// takes as one (its number kept).
class KeyboardInterrupt : public ControlException {
public:
    explicit KeyboardInterrupt(int signal = SIGINT) : signal_(signal) {}
    const char* what() const noexcept override { return "KeyboardInterrupt"; }
    int signal() const noexcept { return signal_; }

private:
    int signal_;
};

// A broken invariant of the program itself, a state no input can reach. Its
// own root, so that no handler of ordinary errors (`catch (const PyError&)`)
// swallows it.
class InternalError : public std::exception {
public:
    explicit InternalError(std::string message,
                           std::source_location where = std::source_location::current())
        : message_(std::move(message)), where_(where) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const char* type_name() const noexcept { return "InternalError"; }
    const std::string& message() const noexcept { return message_; }
    const std::source_location& where() const noexcept { return where_; }

private:
    std::string message_;
    std::source_location where_;
};

// Class name and text form of any exception as the host would show them.
std::string exception_type_name(const std::exception& e);
std::string exception_text(const std::exception& e);
// "TypeName: text", or "TypeName" alone when the text is empty.
std::string format_exception_only(const std::exception& e);

}  // namespace vgf
