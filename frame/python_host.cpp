#include "frame/python_host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/child_output.h"
#include "frame/errors.h"
#include "frame/fileio.h"
#include "frame/machine_limits.h"
#include "frame/out_of_memory.h"
#include "frame/python_embed.h"
#include "pycompat/pytext.h"

extern char** environ;

namespace py = pybind11;

namespace vgf::python_host {
namespace {

// Process-wide, not run state: the embedded interpreter is started once per
// process and lives until it ends.
std::mutex start_mutex;
bool start_tried = false;      // guarded by start_mutex
std::string start_failure;     // guarded by start_mutex; empty when the start worked
bool start_out_of_memory = false;  // guarded by start_mutex: the start failed for want of memory
// Guarded by start_mutex: the start failed for want of descriptors; the limit's text.
std::optional<std::string> start_descriptors_short;
std::atomic<bool> ready{false};
// While the interpreter starts and imports what the program needs.
std::atomic<bool> starting{false};

// The module search path of the configured interpreter, asked once per process;
// nothing when it cannot be had (no such program, empty or unreadable output).
struct SearchPathQuery {
    std::optional<std::vector<std::string>> entries;
    std::string failure;
    std::optional<machine_limits::LimitError> limit;  // the limit that kept it from being run
};

SearchPathQuery run_search_path_query() {
    SearchPathQuery q;
    const std::string python = configured_python();
    std::vector<std::string> argv = python_command();
    argv.insert(argv.end(), {"-c", "import sys,json; print(json.dumps(sys.path))"});
    std::optional<std::string> out;
    try {
        out = run_for_output(argv).out;
    } catch (const machine_limits::LimitError& e) {
        q.limit = e;
    } catch (const OSError& e) {
        if (const auto text = machine_limits::descriptor_limit_text(e.error_number()))
            q.limit = machine_limits::LimitError(machine_limits::Kind::Descriptors, *text);
    }
    if (!out) {
        q.failure = python + " could not be run";
        return q;
    }
    auto parsed = nlohmann::json::parse(*out, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) {
        q.failure = python + (out->empty() ? " printed nothing" : " printed no list of paths");
        return q;
    }
    std::vector<std::string> entries;
    for (const auto& item : parsed) {
        if (!item.is_string()) {
            q.failure = python + " printed no list of paths";
            return q;
        }
        entries.push_back(item.get<std::string>());
    }
    q.entries = std::move(entries);
    return q;
}

const SearchPathQuery& search_path_query() {
    static const SearchPathQuery query = run_search_path_query();
    return query;
}

std::vector<std::string> path_python_search_path() {
    const auto& q = search_path_query();
    return q.entries ? *q.entries : std::vector<std::string>{};
}

// Appends the entries sys.path lacks, keeping their order.
void extend_search_path(const std::vector<std::string>& entries) {
    py::list path = py::module_::import("sys").attr("path");
    for (const auto& entry : entries) {
        try {
            py::str item(entry);
            if (!path.contains(item)) path.append(item);
        } catch (const py::error_already_set&) {
            // Not valid UTF-8: the entry is of no use to us.
        }
    }
}

// An import that failed for want of memory: a MemoryError, a library the
// loader could not map, or any failure once memory has run out (a module
// whose start failed that way may say anything or nothing).
bool for_want_of_memory(const py::error_already_set& e) {
    if (e.matches(PyExc_MemoryError) || out_of_memory::ran_out()) return true;
    const std::string text = format_python_error(e);
    return text.find("failed to map segment from shared object") != std::string::npos ||
           text.find("Cannot allocate memory") != std::string::npos;
}

// Empty when Jinja2 3.x and numpy import, else the reason they do not.
std::string check_required_modules() {
    std::string version;
    try {
        py::module_ jinja2 = py::module_::import("jinja2");
        py::object v = py::getattr(jinja2, "__version__", py::none());
        if (v.is_none())
            v = py::module_::import("importlib.metadata").attr("version")("jinja2");
        version = py::str(v);
    } catch (const py::error_already_set& e) {
        if (for_want_of_memory(e)) {
            start_out_of_memory = true;
            return "the embedded Python could not load Jinja2: " + format_python_error(e);
        }
        return "the embedded Python needs Jinja2 3.x: install python3-jinja2 (" +
               format_python_error(e) + ")";
    }
    if (version.substr(0, version.find('.')) != "3")
        return "the embedded Python needs Jinja2 3.x (found " + version + ")";
    try {
        py::module_::import("numpy");
    } catch (const py::error_already_set& e) {
        if (for_want_of_memory(e)) {
            start_out_of_memory = true;
            return "the embedded Python could not load numpy: " + format_python_error(e);
        }
        return "the embedded Python needs numpy: install python3-numpy (" +
               format_python_error(e) + ")";
    }
    return {};
}

// The standard library's folder below an installation prefix.
std::string standard_library(const std::string& prefix) {
    return prefix + "/lib/python" + std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
}

// Installation prefix of the libpython we run on: the nearest folder above it
// holding the standard library. Empty when not found.
std::string library_prefix() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&Py_InitializeFromConfig), &info) == 0 || !info.dli_fname)
        return {};
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path library = fs::canonical(info.dli_fname, ec);
    if (ec) return {};
    for (fs::path dir = library.parent_path();; dir = dir.parent_path()) {
        if (fs::is_regular_file(standard_library(dir.string()) + "/os.py", ec)) return dir.string();
        if (dir == dir.parent_path()) return {};
    }
}

// The raw allocator the interpreter came with. Ours gives the program's
// memory reserve back when an allocation fails, as operator new does, so that
// the MemoryError that follows finds memory to unwind with: with none at all
// the interpreter can loop for ever failing to allocate as it unwinds. While
// the interpreter starts it has no MemoryError to raise and ends the process
// instead, and the start of numpy's modules does not survive a failed
// allocation: the allocation is tried again then. The object allocators take
// their memory from this one when their own runs out.
PyMemAllocatorEx raw_allocator{};

template <class Allocate>
void* watched(Allocate allocate) {
    return out_of_memory::allocate_or_give_back(allocate, starting.load());
}

void* raw_malloc(void*, size_t size) {
    return watched([&] { return raw_allocator.malloc(raw_allocator.ctx, size); });
}

void* raw_calloc(void*, size_t count, size_t size) {
    return watched([&] { return raw_allocator.calloc(raw_allocator.ctx, count, size); });
}

void* raw_realloc(void*, void* block, size_t size) {
    return watched([&] { return raw_allocator.realloc(raw_allocator.ctx, block, size); });
}

void raw_free(void*, void* block) { raw_allocator.free(raw_allocator.ctx, block); }

void watch_raw_allocations() {
    PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &raw_allocator);
    PyMemAllocatorEx ours{nullptr, raw_malloc, raw_calloc, raw_realloc, raw_free};
    PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &ours);
}

// What the interpreter writes to standard error while it starts, held back:
// shown once it has started; a start that failed is told on one line instead
// of, say, its whole path configuration or the errors of site files, which it
// prints when memory runs out. Nothing is held when standard error is closed.
class StartOutput {
public:
    StartOutput() {
        if (::fcntl(STDERR_FILENO, F_GETFD) < 0) return;
        std::fflush(stderr);
        held_ = ::memfd_create("python-start", MFD_CLOEXEC);
        if (held_ >= 0) saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (saved_ < 0 || ::dup2(held_, STDERR_FILENO) < 0) close_all();
    }
    ~StartOutput() { end(false); }
    StartOutput(const StartOutput&) = delete;
    StartOutput& operator=(const StartOutput&) = delete;

    // Standard error as it was; what was held written to it when `show`.
    void end(bool show) {
        if (saved_ < 0) return;
        if (Py_IsInitialized() && PyGILState_Check()) {
            PyObject* err = PySys_GetObject("stderr");  // borrowed
            PyObject* done = err ? PyObject_CallMethod(err, "flush", nullptr) : nullptr;
            Py_XDECREF(done);
            PyErr_Clear();
        }
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        const off_t size = ::lseek(held_, 0, SEEK_END);
        if (show && size > 0) {
            std::string text(static_cast<size_t>(size), '\0');
            if (::pread(held_, text.data(), text.size(), 0) == size) write_all(STDERR_FILENO, text);
        }
        close_all();
    }

private:
    void close_all() {
        if (held_ >= 0) ::close(held_);
        if (saved_ >= 0) ::close(saved_);
        held_ = saved_ = -1;
    }

    int held_ = -1;
    int saved_ = -1;
};

// The program's own interpreter: isolated, so that none of the user's PYTHON*
// variables (a home elsewhere, an unknown encoding, folders of look-alike
// modules) nor the user site folder reach it. Left alone, it looks for its
// standard library beside the first `python3` on PATH, which may be another
// installation of the same version (pyenv, a virtual environment) without the
// system's packages; so it is pinned to the installation of the library itself.
void initialize_interpreter() {
    const std::string home = library_prefix();
    // Without it the interpreter fails after printing its whole path configuration.
    std::error_code ec;
    if (!home.empty() && !std::filesystem::is_regular_file(standard_library(home) + "/encodings/__init__.py", ec))
        throw std::runtime_error("the standard library in " + standard_library(home) + " lacks its encodings package");
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.install_signal_handlers = 0;  // the program owns SIGINT
    if (!home.empty()) {
        PyStatus status = PyConfig_SetBytesString(&config, &config.home, home.c_str());
        if (PyStatus_Exception(status)) {
            PyConfig_Clear(&config);
            throw std::runtime_error(status.err_msg ? status.err_msg : "bad home folder");
        }
    }
    watch_raw_allocations();
    // Clears the config; no program folder on sys.path.
    py::initialize_interpreter(&config, 0, nullptr, false);
    // Made now: made later, it may be where an exception is destroyed, which
    // cannot fail.
    py::detail::get_internals();
}

// `text` on one line: its lines stripped, the blank ones left out, joined by a space.
std::string on_one_line(const std::string& text) {
    std::vector<std::string> parts;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (std::string part = strip(line); !part.empty()) parts.push_back(std::move(part));
    return join(parts, " ");
}

// Descriptors the start takes beyond those open while it runs (a .pth file
// and the folder it names): a failed start with fewer left came of the limit.
constexpr std::size_t kStartDescriptors = 4;

// Work of the first ensure_started call; start_mutex held. Leaves the GIL free.
void start() {
    std::vector<std::string> extra = path_python_search_path();

    const bool ours = !Py_IsInitialized();
    starting = true;
    struct Started {
        ~Started() { starting = false; }
    } started;
    StartOutput output;
    PyGILState_STATE outer{};
    if (ours) {
        try {
            initialize_interpreter();
        } catch (const std::exception& e) {
            start_failure = std::string("the embedded Python did not start: ") + e.what();
            start_out_of_memory = out_of_memory::ran_out();
            start_descriptors_short = machine_limits::descriptors_short_text(kStartDescriptors);
            return;
        }
    } else {
        outer = PyGILState_Ensure();
    }

    try {
        extend_search_path(extra);
        start_failure = check_required_modules();
    } catch (const py::error_already_set& e) {
        start_failure = "the embedded Python did not start: " + format_python_error(e);
        start_out_of_memory = for_want_of_memory(e);
    } catch (const std::exception& e) {
        start_failure = std::string("the embedded Python did not start: ") + e.what();
        start_out_of_memory = out_of_memory::ran_out();
    }
    if (!start_failure.empty()) start_descriptors_short = machine_limits::descriptors_short_text(kStartDescriptors);
    output.end(start_failure.empty());

    if (ours)
        PyEval_SaveThread();  // never restored: other threads take the GIL through guards
    else
        PyGILState_Release(outer);
}

std::string str_or_empty(py::handle h) {
    if (!h || h.is_none()) return {};
    try {
        return py::str(h);
    } catch (const py::error_already_set&) {
        return "<exception str() failed>";
    }
}

std::string type_name_of(const py::error_already_set& e) {
    if (!e.type()) return "Exception";
    try {
        return py::str(e.type().attr("__name__"));
    } catch (const py::error_already_set&) {
        return "Exception";
    }
}

[[noreturn]] void throw_os_family(const std::string& type, const py::object& value,
                                  const std::string& message) {
    py::object err = py::getattr(value, "errno", py::none());
    if (!py::isinstance<py::int_>(err)) throw OSError(message);
    int code = err.cast<int>();
    std::string filename = str_or_empty(py::getattr(value, "filename", py::none()));
    if (type == "FileNotFoundError") throw FileNotFoundError(code, filename);
    if (type == "FileExistsError") throw FileExistsError(code, filename);
    if (type == "PermissionError") throw PermissionError(code, filename);
    if (type == "IsADirectoryError") throw IsADirectoryError(code, filename);
    if (type == "NotADirectoryError") throw NotADirectoryError(code, filename);
    throw OSError(code, filename);
}

}  // namespace

std::string configured_python() {
    const char* env = std::getenv("VGF_PYTHON");
    return env && *env ? std::string(env) : std::string(VGF_BUILD_PYTHON);
}

std::vector<std::string> python_command() { return {configured_python(), "-I"}; }

void ensure_started() {
    if (ready.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(start_mutex);
    if (!start_tried) {
        start_tried = true;
        start();
        start_failure = on_one_line(start_failure);
        if (start_failure.empty()) ready.store(true, std::memory_order_release);
    }
    if (!start_failure.empty()) {
        if (start_out_of_memory) throw MemoryError(start_failure);
        if (start_descriptors_short)
            throw machine_limits::LimitError(machine_limits::Kind::Descriptors, *start_descriptors_short);
        throw StartFailure(start_failure);
    }
}

bool started() { return ready.load(std::memory_order_acquire); }

bool query_search_path(std::string* why) {
    const auto& q = search_path_query();
    if (q.limit) throw *q.limit;
    if (why) *why = q.failure;
    return q.entries.has_value();
}

GilGuard::GilGuard() {
    ensure_started();
    state_ = static_cast<int>(PyGILState_Ensure());
}

GilGuard::~GilGuard() { PyGILState_Release(static_cast<PyGILState_STATE>(state_)); }

std::string format_python_error(const py::error_already_set& e) {
    std::string type = type_name_of(e);
    std::string message = str_or_empty(e.value());
    return message.empty() ? type : type + ": " + message;
}

std::string format_python_traceback(const py::error_already_set& e) {
    try {
        py::object tb = e.trace() ? py::object(e.trace()) : py::object(py::none());
        py::object value = e.value() ? py::object(e.value()) : py::object(py::none());
        py::object lines = py::module_::import("traceback")
                               .attr("format_exception")(e.type(), value, tb);
        return py::str("").attr("join")(lines).cast<std::string>();
    } catch (const py::error_already_set&) {
        return format_python_error(e) + "\n";
    }
}

void throw_as_vgf_error(const py::error_already_set& e) {
    const std::string type = type_name_of(e);
    const py::object value = e.value() ? py::object(e.value()) : py::object(py::none());
    const std::string message = str_or_empty(value);

    if (type == "SystemExit") {
        py::object code = py::getattr(value, "code", py::none());
        if (code.is_none()) throw SystemExit();
        if (py::isinstance<py::int_>(code)) {
            std::optional<int> n;
            try {
                n = code.cast<int>();
            } catch (const py::cast_error&) {
            }
            if (n) throw SystemExit(*n);
        }
        throw SystemExit(1);  // a text or out-of-range code ends with status 1
    }
    if (type == "KeyboardInterrupt") throw KeyboardInterrupt();
    if (type == "KeyError") {
        py::tuple args = py::getattr(value, "args", py::tuple());
        if (args.size() == 1 && py::isinstance<py::str>(args[0]))
            throw KeyError(args[0].cast<std::string>());
        throw KeyError(message);
    }
    if (type == "OSError" || type == "FileNotFoundError" || type == "FileExistsError" ||
        type == "PermissionError" || type == "IsADirectoryError" || type == "NotADirectoryError")
        throw_os_family(type, value, message);

#define VGF_MAP(Name) \
    if (type == #Name) throw Name(message);
    VGF_MAP(ArithmeticError)
    VGF_MAP(ZeroDivisionError)
    VGF_MAP(OverflowError)
    VGF_MAP(LookupError)
    VGF_MAP(IndexError)
    VGF_MAP(ValueError)
    VGF_MAP(UnicodeDecodeError)
    VGF_MAP(JSONDecodeError)
    VGF_MAP(TypeError)
    VGF_MAP(RuntimeError)
    VGF_MAP(NotImplementedError)
    VGF_MAP(AssertionError)
    VGF_MAP(AttributeError)
    VGF_MAP(SyntaxError)
    VGF_MAP(ImportError)
    VGF_MAP(ModuleNotFoundError)
    VGF_MAP(EOFError)
    VGF_MAP(MemoryError)
#undef VGF_MAP
    if (type == "Exception") throw PyError(message);
    throw RuntimeError(message.empty() ? type : type + ": " + message);
}

}  // namespace vgf::python_host
