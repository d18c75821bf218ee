#include "frame/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>

#include "frame/errors.h"
#include "frame/fileio.h"
#include "frame/json_room.h"
#include "frame/machine_limits.h"
#include "frame/memory_limit.h"
#include "frame/python_host.h"
#include "frame/run_watch.h"
#include "pycompat/pyjson.h"
#include "pycompat/pytext.h"

namespace vgf::log {

namespace {

logging::Config prod_config() {
    logging::Config c;
    c.root_level = logging::WARNING;
    return c;
}

logging::Config dev_config() {
    logging::Config c;
    c.root_level = logging::DEBUG;
    c.loggers = {{"vgf_version", logging::INFO},
                 {"vgf", logging::DEBUG},
                 {"log", logging::INFO},
                 {"reporting", logging::INFO},
                 {"syntaria.cloudconnect", logging::INFO},
                 {"syntaria.cleaning", logging::INFO},
                 {"syntaria.meter", logging::INFO},
                 {"system_meter", logging::INFO},
                 {"polynomial_regression", logging::INFO},
                 {"__main__", logging::INFO}};
    return c;
}

Json fresh_document() {
    Json doc = Json::object();
    doc["command"] = Json::array();
    doc["limits"] = Json::object();
    Json s = Json::object();
    s["warnings"] = 0;
    s["errors"] = 0;
    s["notes"] = 0;
    s["messages"] = Json::array();
    doc["session"] = std::move(s);
    doc["messages"] = Json::array();
    return doc;
}

}  // namespace

// A run's module state (see LogContext).
struct State {
    std::optional<std::string> vgfdebug;
    Json report_output;
    std::optional<std::string> json_output = std::string();
    int verbosity = 0;
    bool nofun = false;
    ReportRenderer* renderer = nullptr;
    int console_error = 0;  // the first failed write to standard output

    State() {
        const char* env = std::getenv("VGFDEBUG");
        vgfdebug = env ? std::optional<std::string>(env) : std::nullopt;
        logging::apply_config(env ? dev_config() : prod_config());
        report_output = fresh_document();
    }
};

int messages_out_of_memory() {
    std::cout << memory_limit::out_of_memory_line() << std::endl;
    return as_int(Exit::OutOfMemory);
}

namespace {

State& state() { return LogContext::current().state(); }

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string host_type_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::object: return "dict";
        case Json::value_t::array: return "list";
        case Json::value_t::string: return "str";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "int";
        case Json::value_t::number_float: return "float";
        default: return "NoneType";
    }
}

bool is_intlike(const Json& v) { return v.is_number_integer() || v.is_boolean(); }

void add_message(const std::string& mtype, int level, const std::string& msg,
                 const std::exception* exc, int log_level, const char* counter) {
    make_message(mtype, msg, level, exc);
    // A text that ends in a blank ("ValueError: ") leads in to its error's text.
    const std::string shown =
        exc && !msg.empty() && msg.back() == ' ' ? msg + exception_text(*exc) : msg;
    if (debug_on() && exc)
        logger().log_exception(log_level, shown, *exc);
    else
        logger().log(log_level, shown);
    if (mtype == "CRITICAL") set_exit_code(static_cast<Exit>(level));
    Json& s = get_session();
    s[counter] = s[counter].get<int64_t>() + 1;
    s["messages"].push_back(shown);
}

void stop_if_nofun(const std::string& msg) {
    if (!state().nofun) return;
    get_session()["messages"].push_back(NOFUN_MESSAGING);
    throw VeltraneError(Exit::Abnormal, msg);
}

bool lower_equals(const std::string& s, const char* word) { return ascii_lower(s) == word; }

// A word the option parser reads as an option: a dash, and not a negative number.
bool is_option_word(const std::string& w) {
    if (w.size() < 2 || w[0] != '-') return false;
    size_t i = 1, digits = 0;
    while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) ++i, ++digits;
    if (i < w.size() && w[i] == '.') {
        ++i;
        size_t frac = 0;
        while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) ++i, ++frac;
        if (frac == 0) return true;
        digits += frac;
    }
    return !(i == w.size() && digits > 0);
}

// Runs `step`; false when memory ran out in it.
template <class Step>
bool within_memory(const Step& step) {
    try {
        step();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const MemoryError&) {
        return false;
    }
}

// The placeholder written at the start is no report.
void remove_placeholder(const std::string& target) {
    try {
        if (output_target(target) == OutputTarget::replace && is_regular_file(target) &&
            read_file_contents(target) == "pending\n")
            ::unlink(target.c_str());
    } catch (const OSError&) {
    }
}

// The run's end as out of memory, among its messages.
void note_out_of_memory() {
    add_message("CRITICAL", as_int(Exit::OutOfMemory), memory_limit::out_of_memory_line(), nullptr, logging::INFO, "errors");
}

// Writes the JSON report to its file before the messages are printed, so a
// failure is among them: the error, exit code JsonWriteFailed (returned) and
// no placeholder left behind. The file holds the whole report or not it.
std::optional<int> write_json_file(const std::string& target) {
    logger().debug("writing json output dump to " + target);
    const auto write = [&] {
        // Written as it is made: the text of a large report is never whole in memory.
        ReplacementFile out(target);
        pyjson::dump(get_report_output(), [&](std::string_view piece) { out.write_or_throw(piece); }, 2);
        out.commit();
    };
    try {
        if (within_memory(write)) return std::nullopt;
        // Memory ran out: the run ends as out of memory, and the report, which
        // now says so, is written once more with the memory the failed
        // allocation gave back (see frame/out_of_memory.h).
        if (!within_memory(note_out_of_memory) || !within_memory(write)) remove_placeholder(target);
        return as_int(Exit::OutOfMemory);
    } catch (const OSError& e) {
        remove_placeholder(target);
        add_message("CRITICAL", as_int(Exit::JsonWriteFailed),
                    "Error writing json output " + e.message(), &e, logging::INFO, "errors");
        return as_int(Exit::JsonWriteFailed);
    }
}

std::string console_failure_text(int err) {
    return "Error: The console (standard output) could not be written: [Errno " + std::to_string(err) + "] " +
           std::strerror(err);
}

// Writes the texts of the run's critical messages but `except`, a line each;
// false when there was none to write.
bool write_critical_lines(std::ostream& to, const std::string& except = {}) {
    bool any = false;
    for (const Json& m : get_report_output()["messages"])
        if (m.value("mtype", "") == "CRITICAL" && m["blurb"].is_string() && m["blurb"] != except) {
            to << m["blurb"].get<std::string>() << '\n';
            any = true;
        }
    to.flush();
    return any;
}

// What the console could not show goes to standard error: the failure of the
// console itself, and the critical messages of a run that failed.
void report_lost_console() {
    const int err = state().console_error;
    if (err == 0) return;
    const std::string failure = console_failure_text(err);
    if (err != EPIPE) std::cerr << failure << '\n';
    write_critical_lines(std::cerr, failure);
}

// The program's own Python, which renders the message list, did not start:
// the lines of the run's critical messages as they are (the run ended at the
// first of them), else the failure's own, which ends the run.
std::optional<int> messages_without_python(const python_host::StartFailure& e) {
    if (write_critical_lines(std::cout)) return std::nullopt;
    std::cout << "Error: " << e.message() << std::endl;
    set_exit_code(Exit::PythonNotStarted);
    return as_int(Exit::PythonNotStarted);
}

// The console failed with more than a reader gone away.
bool console_broken() { return state().console_error != 0 && state().console_error != EPIPE; }

// Whether the run's report goes to a file.
bool report_to_file() {
    const auto& target = state().json_output;
    return target && !target->empty() && !lower_equals(*target, "stdout") && !lower_equals(*target, "stderr");
}

// The entry wrapper's final steps; the exit code that replaces the run's when
// the report could not be written.
std::optional<int> finish_run() {
    session("end_time", now_seconds());
    // A console lost before the end is in the report and ends a run that would end 0.
    const bool ran_well = get_critical_exit_code().value_or(0) == 0;
    if (ran_well && console_broken())
        add_message("CRITICAL", as_int(Exit::WriteFailed), console_failure_text(state().console_error), nullptr,
                    logging::INFO, "errors");
    const auto& target = state().json_output;
    std::optional<int> failed = report_to_file() ? write_json_file(*target) : std::nullopt;
    if (state().renderer) {
        try {
            if (!within_memory([] { state().renderer->print_messages(); })) failed = messages_out_of_memory();
        } catch (const python_host::StartFailure& e) {
            failed = messages_without_python(e);
        }
    }
    report_lost_console();
    if (!failed && ran_well && console_broken()) {
        set_exit_code(Exit::WriteFailed);
        failed = as_int(Exit::WriteFailed);
    }
    if (!target || target->empty()) {
        logger().debug("skipping report dump");
        return failed;
    }
    const bool to_stdout = lower_equals(*target, "stdout");
    if (to_stdout || lower_equals(*target, "stderr")) {
        logger().debug("writing json output dump to " + *target);
        std::ostream& stream = to_stdout ? std::cout : std::cerr;
        stream.clear();  // a failed console line before is not the report's failure
        pyjson::dump(get_report_output(), [&](std::string_view piece) { stream << piece; }, 2);
        stream.flush();
        // The report did not reach its reader (gone, or a full disk): as a report file that cannot be written.
        if (!stream) {
            stream.clear();
            return as_int(Exit::JsonWriteFailed);
        }
    }
    return failed;
}

// Memory ran out past what the run's steps handle: the run ends as out of
// memory, its report written when memory now allows (else no placeholder
// stays), and the line said.
int end_out_of_memory() {
    if (report_to_file()) {
        const std::string& target = *state().json_output;
        if (within_memory(note_out_of_memory))
            write_json_file(target);
        else
            remove_placeholder(target);
    }
    return messages_out_of_memory();
}

}  // namespace

// ---- report document ----

Json& get_report_output() { return state().report_output; }
Json& get_session() { return state().report_output["session"]; }
Json& get_command() { return state().report_output["command"]; }

void command(const std::vector<std::string>& args, const OptionValueWords& option_value_words) {
    Json& cmd = get_command();
    bool options_end = false, login_seen = false;
    int words_after_login = 0;
    size_t values_left = 0;  // value words the last option word may still read
    for (const auto& word : args) {
        cmd.push_back(word);
        if (!options_end && word == "--") {
            options_end = true;
            continue;
        }
        if (!options_end) {
            const std::optional<size_t> option =
                option_value_words ? option_value_words(word)
                                   : is_option_word(word) ? std::optional<size_t>(0) : std::nullopt;
            if (option) {
                values_left = *option;
                continue;
            }
            if (values_left > 0) {
                --values_left;
                continue;
            }
        }
        // A positional word: LOGIN, then the e-mail, then the password.
        if (login_seen) {
            if (++words_after_login == 2) cmd.back() = PASSWORD_MASK;
        } else if (lower_equals(word, "login")) {
            login_seen = true;
        }
    }
}

Json deep_merge(const Json& x, const Json& y) {
    if (x.is_object() && y.is_object()) {
        Json out = Json::object();
        for (auto it = x.begin(); it != x.end(); ++it)
            if (y.contains(it.key())) out[it.key()] = deep_merge(it.value(), y.at(it.key()));
        for (auto it = x.begin(); it != x.end(); ++it)
            if (!y.contains(it.key())) out[it.key()] = it.value();
        for (auto it = y.begin(); it != y.end(); ++it)
            if (!x.contains(it.key())) out[it.key()] = it.value();
        return out;
    }
    if (x.is_array() && y.is_array()) {
        Json out = x;
        for (const auto& e : y) out.push_back(e);
        return out;
    }
    if (is_intlike(x) && is_intlike(y)) return y;
    if (x.is_number_float() && y.is_number_float()) return y;
    if (x.is_string() && y.is_string()) return y;
    logger().error("deep merging two things.. " + host_type_name(x) + " " + host_type_name(y));
    return nullptr;
}

void session(const std::string& key, Json value, bool overwrite) {
    if (value.is_string()) {
        std::string& text = value.get_ref<std::string&>();
        text.resize(rstrip_view(text).size());
    }
    // The text of a whole document (a system meter's grows with the square of
    // the class count) is made only when it is logged.
    if (logger().is_enabled_for(logging::DEBUG))
        logger().debug("session info - " + key + ": " + pyjson::dumps(value));
    Json& s = get_session();
    // A new key never makes the session copy the documents it holds.
    if (!s.contains(key)) reserve_members(s, s.size() < 64 ? 64 : s.size());
    if (value.is_object() && !overwrite && s.contains(key) && pyjson::truthy(s[key]))
        s[key] = deep_merge(s[key], value);
    else
        s[key] = std::move(value);
}

Json get_session_value(const std::string& key, const Json& fallback) {
    const Json& s = get_session();
    auto it = s.find(key);
    return it == s.end() ? fallback : *it;
}

// ---- messages ----

Message make_message(const std::string& mtype, const std::string& blurb, std::optional<int> level,
                     const std::exception* err) {
    Message m{mtype, blurb, level, err ? exception_text(*err) : std::string("None")};
    Json rec = Json::object();
    rec["mtype"] = m.mtype;
    rec["blurb"] = m.blurb;
    rec["level"] = level ? Json(*level) : Json(nullptr);
    rec["err"] = m.err;
    get_report_output()["messages"].push_back(std::move(rec));
    return m;
}

void note(const std::string& msg, const std::exception* exc) {
    add_message("NOTE", 0, msg, exc, logging::DEBUG, "notes");
}

void warning(const std::string& msg, const std::exception* exc) {
    add_message("WARNING", 0, msg, exc, logging::INFO, "warnings");
    stop_if_nofun(msg);
}

void error(const std::string& msg, const std::exception* exc) {
    add_message("ERROR", 0, msg, exc, logging::INFO, "errors");
    stop_if_nofun(msg);
}

void critical(Exit level, const std::string& msg, const std::exception* exc) {
    add_message("CRITICAL", as_int(level), msg, exc, logging::INFO, "errors");
    throw VeltraneError(level, msg);
}

void critical_if_limit(const std::exception& e) {
    if (const auto* limit = dynamic_cast<const machine_limits::LimitError*>(&e)) critical(limit->code(), limit->line(), &e);
    if (const auto* os = dynamic_cast<const OSError*>(&e))
        if (const auto text = machine_limits::descriptor_limit_text(os->error_number()))
            critical(Exit::DescriptorLimit, "Error: " + *text, &e);
}

void file_not_written(const std::exception& e) {
    critical_if_limit(e);
    critical(Exit::WriteFailed, "Error: A file could not be written: " + exception_text(e), &e);
}

void set_exit_code(Exit level) { get_session()["exit_code"] = as_int(level); }

std::optional<int> get_critical_exit_code() {
    const Json& s = get_session();
    auto it = s.find("exit_code");
    if (it == s.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int>();
}

void drop_report_placeholder() {
    const auto& target = state().json_output;
    if (target && !target->empty() && !lower_equals(*target, "stdout") && !lower_equals(*target, "stderr"))
        remove_placeholder(*target);
}

// ---- the console ----

void console_write_failed(int err) {
    if (state().console_error == 0) state().console_error = err;
}

// ---- logging configuration ----

const std::optional<std::string>& VGFDEBUG() { return state().vgfdebug; }
bool debug_on() { return VGFDEBUG() && !VGFDEBUG()->empty(); }

logging::Logger& logger() {
    state();
    return logging::get_logger("log");
}

void configure_log(int verbose_level, bool nofun_mode) {
    state().verbosity = verbose_level;
    if (state().renderer) state().renderer->set_verbosity_level(verbose_level);
    state().nofun = nofun_mode;
}

int get_verbosity_level() { return state().verbosity; }
bool nofun() { return state().nofun; }
void report(const std::string& msg, int) { logger().debug(msg); }

void set_renderer(ReportRenderer* renderer) { state().renderer = renderer; }

// ---- JSON report target ----

const std::optional<std::string>& json_output() { return state().json_output; }

void set_json_out(const std::optional<std::string>& json_filename, bool overwrite_ok) {
    auto& target = state().json_output;
    target = json_filename;
    logger().debug("json filename is " + (target ? *target : std::string("None")));
    if (!target) {
        report("json output disabled", -1);
        return;
    }
    const std::string name = *target;
    if (name.empty()) critical(Exit::JsonNameMissing, "json parameter missing required filename. Exiting.");
    if (lower_equals(name, "stdout") || lower_equals(name, "stderr")) {
        report("json to be directed to " + name, 1);
        run_watch::report_started(ascii_lower(name), pyjson::dumps(get_report_output()));
        return;
    }
    if (output_target(name) != OutputTarget::replace) {
        // A stream gets the report once, at the end, and no placeholder; opening
        // it now could wait for a reader.
        if (::access(name.c_str(), W_OK) != 0) {
            const OSError e(errno, name);
            target = std::nullopt;
            critical(Exit::JsonNoPermission, "json file <" + name + "> cannot be written, no permission.", &e);
        }
        report("json to be directed to " + name, 1);
        return;
    }
    std::error_code ec;
    if (std::filesystem::is_regular_file(name, ec) && !overwrite_ok) {
        target = std::nullopt;
        critical(Exit::JsonFileExists, "json file " + name +
                         " exists and cannot be overwritten. Specify -y to overwrite file.");
    }
    try {
        replace_file_contents(name, "pending\n");
        logger().debug("write to json_output works");
        // Finished by the run's parent when the kernel ends the run.
        std::error_code ec;
        const std::string where = std::filesystem::absolute(name, ec).string();
        if (!ec) run_watch::report_started(where, pyjson::dumps(get_report_output()));
    } catch (const OSError& e) {
        target = std::nullopt;
        critical_if_limit(e);
        int err = e.error_number();
        if (err == EACCES || err == EPERM)
            critical(Exit::JsonNoPermission, "json file <" + name + "> cannot be written, no permission.", &e);
        if (err == EISDIR) critical(Exit::JsonIsDirectory, "json file cannot be written, " + name + " is directory.", &e);
        critical(Exit::JsonWriteFailed, "json file <" + name + "> cannot be written.", &e);
    }
}

// ---- entry wrapper ----

int reporter_main(const MainFunction& func, const std::vector<std::string>& args) {
    logger().debug("initializing reporter_main");
    int result;
    try {
        session("start_time", now_seconds());
        result = func(args);
    } catch (const std::bad_alloc&) {
        return end_out_of_memory();
    } catch (const MemoryError&) {
        return end_out_of_memory();
    } catch (const SystemExit& e) {
        make_message("DEBUG", EXITING, e.code, &e);
        logger().debug(EXITING);
        std::optional<int> ended;
        if (!within_memory([&ended] { ended = finish_run(); })) return end_out_of_memory();
        // An end that failed (memory for its messages, a report not written)
        // is no clean exit; memory that ran out ends any exit as it.
        if (ended && (e.code.value_or(0) == 0 || *ended == as_int(Exit::OutOfMemory))) return *ended;
        throw;
    } catch (const KeyboardInterrupt& e) {
        make_message("DEBUG", EXITING, 0, &e);
        logger().debug(EXITING);
        if (!within_memory([] { finish_run(); })) return end_out_of_memory();
        throw;
    } catch (const std::exception& e) {
        // A broken invariant ends as the driver ends it, with the place named.
        const Exit code = dynamic_cast<const InternalError*>(&e) ? Exit::Unexpected : Exit::Abnormal;
        make_message("ERROR", ABNORMAL_EXIT, as_int(code), &e);
        logger().log(logging::ERROR, "vgf exiting abnormally with uncaught exception", traceback_text(e));
        set_exit_code(code);
        if (!within_memory([] { finish_run(); })) return end_out_of_memory();
        throw;
    }
    std::optional<int> ended;
    if (!within_memory([&ended] { ended = finish_run(); })) return end_out_of_memory();
    return ended.value_or(result);
}

void finish_now() { finish_run(); }

LogContext::LogContext() : state_(std::make_unique<State>()) {}
LogContext::~LogContext() = default;

}  // namespace vgf::log
