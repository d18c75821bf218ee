// The run's report document, its messages and counters, the logging
// configuration, the JSON report target and the entry wrapper around main.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/exit_codes.h"
#include "pycompat/logging.h"
#include "pycompat/scoped_current.h"

namespace vgf::log {

using Json = nlohmann::ordered_json;

inline constexpr const char* NOFUN_MESSAGING =
    "NOFUN mode encountered warning or error, exiting promptly.";
inline constexpr const char* ABNORMAL_EXIT = "abnormal exit";
inline constexpr const char* EXITING = "veltrane exiting";
inline constexpr const char* PASSWORD_MASK = "********";
inline constexpr const char* OUT_OF_MEMORY = "Error: The run ran out of memory.";

// No memory to render the message list: its one line that matters on the
// console, and the run's end as out of memory (the exit code).
int messages_out_of_memory();

// ---- report document ----
Json& get_report_output();
Json& get_session();
Json& get_command();
// How the command line's parser reads a word: nullopt for a value word, else the
// most following words the option reads as its values (argparse's
// option_value_words).
using OptionValueWords = std::function<std::optional<size_t>(const std::string&)>;
// Appends the words. The password of an account login, the second value word
// after LOGIN (any letter case), is recorded as PASSWORD_MASK; option words and
// the values they read do not count, every word after "--" does. Without
// `option_value_words` a word is an option word when it starts with a dash and
// is not a negative number, and reads no value.
void command(const std::vector<std::string>& args, const OptionValueWords& option_value_words = {});
void session(const std::string& key, Json value, bool overwrite = false);
Json get_session_value(const std::string& key, const Json& fallback = nullptr);
Json deep_merge(const Json& x, const Json& y);

// ---- messages ----
struct Message {
    std::string mtype;
    std::string blurb;
    std::optional<int> level;
    std::string err;  // text of the attached error, "None" when there is none
};
// Makes the record and appends it to the document's top-level messages.
Message make_message(const std::string& mtype, const std::string& blurb, std::optional<int> level,
                     const std::exception* err = nullptr);
void note(const std::string& msg, const std::exception* exc = nullptr);
void warning(const std::string& msg, const std::exception* exc = nullptr);
void error(const std::string& msg, const std::exception* exc = nullptr);
[[noreturn]] void critical(Exit level, const std::string& msg, const std::exception* exc = nullptr);
void set_exit_code(Exit level);
// Ends the run (WriteFailed) for a file that could not be written, with the
// error's text, which names the file and the system's reason.
// A file that a limit of open files kept from being opened ends it as that limit does.
[[noreturn]] void file_not_written(const std::exception& e);
// Ends the run with the code and line of a limit of the machine when `e` is
// one: a machine_limits::LimitError, or an OSError of a descriptor that a
// limit of open files kept from being made (EMFILE, ENFILE).
void critical_if_limit(const std::exception& e);
std::optional<int> get_critical_exit_code();

// The JSON report's placeholder goes when the report was never written: a
// run ended where nothing could write it (memory ran out on another thread,
// and the run did not end in time).
void drop_report_placeholder();

// ---- the console ----
// A write to standard output failed with `err`; the first failure is kept.
// At the run's end a console that could not be written (a full disk, a
// failing device) ends a run that would end 0 with WriteFailed, and says so
// on standard error; a console nobody reads any more (EPIPE) ends nothing,
// but a failed run's critical messages then go to standard error.
void console_write_failed(int err);

// ---- logging configuration ----
// VGFDEBUG as read when the log module first loaded; nullopt when unset.
const std::optional<std::string>& VGFDEBUG();
bool debug_on();  // VGFDEBUG holds a non-empty text
logging::Logger& logger();
void configure_log(int verbose_level, bool nofun_mode);
int get_verbosity_level();
bool nofun();
void report(const std::string& msg, int verbose_level = 0);

// ---- report renderer hook ----
// The report engine registers itself here; the log module only prints messages
// and passes the verbosity on through it.
class ReportRenderer {
public:
    virtual ~ReportRenderer() = default;
    virtual void set_verbosity_level(int level) = 0;
    virtual std::string print_messages() = 0;
};
void set_renderer(ReportRenderer* renderer);

// ---- JSON report target ----
void set_json_out(const std::optional<std::string>& json_filename, bool overwrite_ok = false);
const std::optional<std::string>& json_output();

// ---- entry wrapper ----
using MainFunction = std::function<int(const std::vector<std::string>&)>;
// Runs `func` with start and end times, notes escaping exceptions, prints the
// message list and writes the JSON report on every way out. A report that
// could not be written (a file, or standard output or error whose reader went
// away) makes the status JsonWriteFailed.
int reporter_main(const MainFunction& func, const std::vector<std::string>& args);
// The entry wrapper's last steps (the JSON report written, the messages
// printed), for a run that ends without returning to it.
void finish_now();

// ---- run state ----
// The module's state of one run: the report document, the JSON report target,
// verbosity, nofun mode and the renderer. A fresh one reads VGFDEBUG and
// configures the current logger tree, as the module does when first loaded.
struct State;
class LogContext {
public:
    LogContext();
    ~LogContext();
    LogContext(const LogContext&) = delete;
    LogContext& operator=(const LogContext&) = delete;

    static LogContext& current() { return ScopedCurrent<LogContext>::current(); }
    State& state() { return *state_; }

private:
    std::unique_ptr<State> state_;
    ScopedCurrent<LogContext> installed_{this};
};

}  // namespace vgf::log
