// Named loggers in a dotted tree, in the manner of the host's logging facility:
// effective levels, propagation to ancestors, handlers, the last-resort output
// for WARNING and above, and per-thread redirection of standard error for tools.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pycompat/scoped_current.h"

namespace vgf::logging {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG", "WARN", "FATAL", ... to their numbers; nullopt for an unknown name.
std::optional<int> level_from_name(std::string_view name);
// 30 -> "WARNING"; unknown numbers as "Level N".
std::string level_name(int level);

struct Record {
    std::string name;
    int level;
    std::string message;
    std::optional<std::string> exc_text;  // attached exception information
};

class Handler {
public:
    virtual ~Handler() = default;
    virtual void emit(const Record& record) = 0;
    int level = NOTSET;
};

// Writes "LEVEL:name:message" lines to the calling thread's standard error
// (see ThreadStderr), or to a fixed stream when one is given.
class StderrHandler : public Handler {
public:
    explicit StderrHandler(std::ostream* fixed = nullptr) : fixed_(fixed) {}
    void emit(const Record& record) override;

private:
    std::ostream* fixed_;
};

// The stream that stands for standard error on this thread: std::cerr unless a
// ThreadStderr redirection is active (engine tools running in threads).
std::ostream& thread_stderr();

class ThreadStderr {
public:
    explicit ThreadStderr(std::ostream& stream);
    ~ThreadStderr();
    ThreadStderr(const ThreadStderr&) = delete;
    ThreadStderr& operator=(const ThreadStderr&) = delete;

private:
    std::ostream* previous_;
};

struct Config;
class Registry;

class Logger {
public:
    const std::string& name() const { return name_; }
    void set_level(int level);
    int level() const;
    int effective_level() const;
    bool is_enabled_for(int level) const;
    void add_handler(std::shared_ptr<Handler> handler);
    void clear_handlers();
    bool has_handlers() const;
    void set_propagate(bool on);
    void set_disabled(bool on);
    bool disabled() const;

    void log(int level, const std::string& message,
             const std::optional<std::string>& exc_text = std::nullopt);
    void debug(const std::string& m) { log(DEBUG, m); }
    void info(const std::string& m) { log(INFO, m); }
    void warning(const std::string& m) { log(WARNING, m); }
    void error(const std::string& m) { log(ERROR, m); }
    void critical(const std::string& m) { log(CRITICAL, m); }
    // The message with the exception's type and text attached as exception information.
    void log_exception(int level, const std::string& message, const std::exception& e);

private:
    friend class Registry;
    friend void apply_config(const Config& config);
    friend std::string tool_logging_setup();
    Logger(std::string name, Registry* registry) : name_(std::move(name)), registry_(registry) {}
    std::string name_;
    Registry* registry_;  // the tree the logger belongs to
    int level_ = NOTSET;
    bool propagate_ = true;
    bool disabled_ = false;
    std::vector<std::shared_ptr<Handler>> handlers_;
};

// The logger of that name ("" or "root" is the root logger); made on first use.
Logger& get_logger(const std::string& name);
Logger& root();

// A configuration in the manner of the host's dictConfig (version 1, no handlers).
struct Config {
    bool disable_existing_loggers = true;
    int root_level = WARNING;
    std::vector<std::pair<std::string, int>> loggers;  // name, level
};
void apply_config(const Config& config);

// Exception information as it is attached to log records: "Type: text".
std::string exception_info(const std::exception& e);

// How this tree's lines look on the process's own standard error (std::cerr,
// not a thread's redirection nor a fixed stream): each line's text is passed
// through `shown` first. A program whose lines a person reads sets it; without
// one (the default) lines are written as they are.
void set_stderr_shown(std::function<std::string(std::string_view)> shown);

// Engine tool set-up: the level named by VGFDEBUG in upper case ("ERROR" when unset);
// when the root logger has no handler yet, attach one to standard error with the
// form "LEVEL:name:message" and set the root level. Returns the level name.
std::string tool_logging_setup();

// The logger tree of one run: a fresh one has a root at WARNING with no
// handler and no named logger. Loggers belong to the tree that made them.
class LoggingContext {
public:
    LoggingContext();
    ~LoggingContext();
    LoggingContext(const LoggingContext&) = delete;
    LoggingContext& operator=(const LoggingContext&) = delete;

    static LoggingContext& current() { return ScopedCurrent<LoggingContext>::current(); }
    Registry& registry() { return *registry_; }

private:
    std::unique_ptr<Registry> registry_;
    ScopedCurrent<LoggingContext> installed_{this};
};

}  // namespace vgf::logging
