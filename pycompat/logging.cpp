/*
 * Routes log messages through a tree of named loggers, each message climbing from the logger it
 * was sent to towards the root and reaching the handlers on the way. The loggers live in a
 * registry owned by the current logging context, and its recursive mutex is held while a record is
 * delivered, so handlers run under it. Stream output ends in write_line, which targets a fixed
 * stream or whatever the calling thread has as standard error. Configuration resets loggers in
 * place, so references handed out earlier stay usable as long as their tree lives.
 */
#include "pycompat/logging.h"

#include <cstdlib>
#include <iostream>

#include "pycompat/pyerrors.h"
#include "pycompat/pytext.h"

namespace vgf::logging {

namespace {

// Null means no redirection on this thread, in which case thread_stderr falls back to std::cerr.
thread_local std::ostream* t_stderr = nullptr;

}  // namespace

std::optional<int> level_from_name(std::string_view name) {
    static const std::pair<const char*, int> names[] = {
        {"NOTSET", NOTSET}, {"DEBUG", DEBUG},       {"INFO", INFO},         {"WARNING", WARNING},
        {"WARN", WARNING},  {"ERROR", ERROR},       {"CRITICAL", CRITICAL}, {"FATAL", CRITICAL}};
    for (auto& [n, v] : names)
        if (name == n) return v;
    return std::nullopt;
}

std::string level_name(int level) {
    switch (level) {
        case NOTSET: return "NOTSET";
        case DEBUG: return "DEBUG";
        case INFO: return "INFO";
        case WARNING: return "WARNING";
        case ERROR: return "ERROR";
        case CRITICAL: return "CRITICAL";
        default: return "Level " + std::to_string(level);
    }
}

std::ostream& thread_stderr() { return t_stderr ? *t_stderr : std::cerr; }

// The old target is saved before it is replaced, so redirections nest; they must end in reverse
// order on the thread that began them. The stream is held by address and must outlive the
// redirection.
ThreadStderr::ThreadStderr(std::ostream& stream) : previous_(t_stderr) { t_stderr = &stream; }
ThreadStderr::~ThreadStderr() { t_stderr = previous_; }

// Owns every logger of a tree; one lock guards configuration and emission.
class Registry {
public:
    static Registry& get() { return LoggingContext::current().registry(); }
    // Recursive because locked code locks again: log calls effective_level, and apply_config calls
    // named.
    std::recursive_mutex mutex;
    Logger root{"root", this};
    std::map<std::string, std::unique_ptr<Logger>> loggers;

    Logger& named(const std::string& name) {
        if (name.empty() || name == "root") return root;
        std::lock_guard lock(mutex);
        auto& slot = loggers[name];
        // The logger is held by pointer and no entry is ever erased, so the returned reference
        // survives later insertions. Logger's constructor is private, which rules out make_unique.
        if (!slot) slot.reset(new Logger(name, this));
        return *slot;
    }
    // Nearest existing ancestor by dotted name, else the root.
    const Logger* parent_of(const Logger& logger) {
        // The null parent of the root is what ends the upward walks in log and effective_level.
        if (&logger == &root) return nullptr;
        std::string name = logger.name();
        // For "a.b.c" this looks up "a.b", then "a". Missing levels are skipped, not created.
        // Callers hold the mutex, as the map is read without locking here.
        for (auto dot = name.rfind('.'); dot != std::string::npos; dot = name.rfind('.')) {
            name.resize(dot);
            auto it = loggers.find(name);
            if (it != loggers.end()) return it->second.get();
        }
        return &root;
    }
    Registry() { root.level_ = WARNING; }
    // See set_stderr_shown; empty: lines as they are.
    std::function<std::string(std::string_view)> stderr_shown;
};

namespace {

// Writes the line (a record's message, its exception information on the
// lines after), as the current tree shows it on the process's standard error.
void write_line(std::ostream& out, std::string line, const std::optional<std::string>& exc_text) {
    if (exc_text) line += '\n' + *exc_text;
    // Compared by address, so only text bound for std::cerr itself passes through stderr_shown,
    // exception lines included.
    if (&out == &std::cerr) {
        auto& reg = Registry::get();
        std::lock_guard lock(reg.mutex);
        if (reg.stderr_shown) line = reg.stderr_shown(line);
    }
    out << line << '\n';
    out.flush();
}

}  // namespace

void StderrHandler::emit(const Record& r) {
    // The thread's stream is looked up at each emit, so one handler shared by several threads
    // follows each thread's own redirection.
    write_line(fixed_ ? *fixed_ : thread_stderr(), level_name(r.level) + ':' + r.name + ':' + r.message,
               r.exc_text);
}

LoggingContext::LoggingContext() : registry_(std::make_unique<Registry>()) {}
// Defined here, where Registry is a complete type, as unique_ptr needs that to delete it.
LoggingContext::~LoggingContext() = default;

void Logger::set_level(int level) {
    std::lock_guard lock(registry_->mutex);
    level_ = level;
}
int Logger::level() const { return level_; }

int Logger::effective_level() const {
    auto& reg = *registry_;
    std::lock_guard lock(reg.mutex);
    // The nearest level that is set wins: with "a" at ERROR and "a.b" at NOTSET, "a.b" yields 40.
    for (const Logger* l = this; l; l = reg.parent_of(*l))
        if (l->level_ != NOTSET) return l->level_;
    return NOTSET;
}

bool Logger::is_enabled_for(int level) const {
    return !disabled_ && level >= effective_level();
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
    std::lock_guard lock(registry_->mutex);
    handlers_.push_back(std::move(handler));
}
void Logger::clear_handlers() {
    std::lock_guard lock(registry_->mutex);
    handlers_.clear();
}
bool Logger::has_handlers() const {
    std::lock_guard lock(registry_->mutex);
    return !handlers_.empty();
}
void Logger::set_propagate(bool on) { propagate_ = on; }
void Logger::set_disabled(bool on) { disabled_ = on; }
bool Logger::disabled() const { return disabled_; }

void Logger::log(int level, const std::string& message, const std::optional<std::string>& exc_text) {
    auto& reg = *registry_;
    std::lock_guard lock(reg.mutex);
    if (!is_enabled_for(level)) return;
    Record record{name_, level, message, exc_text};
    bool handled = false;
    for (const Logger* l = this; l; l = reg.parent_of(*l)) {
        for (auto& h : l->handlers_) {
            // Set before the level test, so a handler that declines the record still suppresses
            // the last resort output. Ancestors' own levels are not consulted, only those of their
            // handlers.
            handled = true;
            if (level >= h->level) h->emit(record);
        }
        // Tested after this logger's handlers have run, so turning propagation off hides the
        // record from ancestors only.
        if (!l->propagate_) break;
    }
    // Last resort: bare message for WARNING and above when nobody handles the record.
    if (!handled && level >= WARNING) write_line(thread_stderr(), message, exc_text);
}

void Logger::log_exception(int level, const std::string& message, const std::exception& e) {
    log(level, message, exception_info(e));
}

Logger& get_logger(const std::string& name) { return Registry::get().named(name); }
Logger& root() { return Registry::get().root; }

void apply_config(const Config& config) {
    auto& reg = Registry::get();
    std::lock_guard lock(reg.mutex);
    reg.root.level_ = config.root_level;
    reg.root.handlers_.clear();
    for (auto& [name, level] : config.loggers) {
        // Creates the logger if needed. An entry named "root" resolves to the root logger and so
        // overrides root_level.
        Logger& l = reg.named(name);
        l.level_ = level;
        l.handlers_.clear();
        l.propagate_ = true;
        l.disabled_ = false;
    }
    // Existing loggers below a configured one are reset; all others are disabled.
    for (auto& [name, logger] : reg.loggers) {
        bool configured = false, child = false;
        for (auto& [cname, level] : config.loggers) {
            if (name == cname) configured = true;
            else if (name.size() > cname.size() && name.compare(0, cname.size(), cname) == 0 &&
                     name[cname.size()] == '.')
                child = true;
        }
        // An exact match wins over being a child, so the level set in the first loop is kept.
        if (configured) continue;
        if (child) {
            logger->level_ = NOTSET;
            logger->handlers_.clear();
            logger->propagate_ = true;
        } else if (config.disable_existing_loggers) {
            logger->disabled_ = true;
        }
    }
}

void set_stderr_shown(std::function<std::string(std::string_view)> shown) {
    auto& reg = Registry::get();
    std::lock_guard lock(reg.mutex);
    reg.stderr_shown = std::move(shown);
}

std::string exception_info(const std::exception& e) {
    return "Traceback (most recent call last):\n" + format_exception_only(e);
}

std::string tool_logging_setup() {
    const char* env = std::getenv("VGFDEBUG");
    std::string name = env ? ascii_upper(env) : "ERROR";
    auto& reg = Registry::get();
    std::lock_guard lock(reg.mutex);
    // Repeated calls add no second handler, which would print each line twice, and a root that
    // already has handlers keeps its level.
    if (reg.root.handlers_.empty()) {
        reg.root.handlers_.push_back(std::make_shared<StderrHandler>());
        // A value that names no level falls back to ERROR.
        reg.root.level_ = level_from_name(name).value_or(ERROR);
    }
    return name;
}

}  // namespace vgf::logging
