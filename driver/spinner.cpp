/*
 * Shows a step on the console: the constructor prints the message and, on a terminal, starts a
 * thread that draws and erases one glyph at a time until the destructor stops it. Step and thread
 * share one State through a shared_ptr; while the thread runs, screen_lock guards console writes
 * and the visible flag, and wait_lock with wake guards its sleep. Settings are fetched from the
 * current run's DriverContext on each use. Other functions turn durations into text and session
 * keys.
 */
#include "driver/spinner.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "driver/run_context.h"
#include "frame/log.h"
#include "pycompat/logging.h"
#include "pycompat/pyformat.h"
#include "pycompat/pytext.h"

namespace vgf::driver {

namespace {

logging::Logger& logger() { return logging::get_logger("veltrane"); }

SpinnerSettings& settings() { return DriverContext::current().spinner; }

std::ostream& console_out() {
    auto& s = settings();
    return s.out ? *s.out : std::cout;
}
bool console_out_is_terminal() {
    auto& s = settings();
    return s.out ? s.out_is_terminal : ::isatty(STDOUT_FILENO) == 1;
}
std::istream& console_in() {
    auto& s = settings();
    return s.in ? *s.in : std::cin;
}
bool console_in_is_terminal() {
    auto& s = settings();
    return s.in ? s.in_is_terminal : ::isatty(STDIN_FILENO) == 1;
}

constexpr int OVERRIDE_UNSET = -1;

}  // namespace

struct Spinner::State {
    std::string msg;
    Clock::time_point start_time;
    std::vector<std::string> glyphs;
    std::size_t next_glyph = 0;
    double delay = 0.1;
    std::atomic<bool> busy{false};
    bool spinner_visible = false;  // under screen_lock
    std::string durationString;
    std::mutex screen_lock;
    std::mutex wait_lock;  // pairs with wake for the drawing thread's sleep
    std::condition_variable wake;
    std::thread thread;
    std::atomic<int> silence_override{OVERRIDE_UNSET};  // 0 not silent, 1 silent
    std::ostream* out = nullptr;
    bool out_is_terminal = false;

    // The step's own override beats the run-wide setting, which lets ask() hush this step's thread
    // and leave other steps as they are.
    bool silent() const {
        const int o = silence_override.load();
        return o == OVERRIDE_UNSET ? settings().silent.load() : o == 1;
    }

    // Draws one glyph at most until remove_spinner takes it back. busy is read again under
    // screen_lock because the loop's check may be stale by then: the destructor can have cleared
    // it and written the last line in between.
    void write_next() {
        if (silent()) return;
        std::lock_guard<std::mutex> lock(screen_lock);
        // A step that has ended draws nothing more after its last line.
        if (spinner_visible || !busy.load()) return;
        *out << glyphs[next_glyph];
        next_glyph = (next_glyph + 1) % glyphs.size();
        spinner_visible = true;
        out->flush();
    }

    // A backspace moves the cursor back without erasing, so the next glyph or the final text
    // overwrites the old one. With cleanup the step's last output follows: the done line above
    // verbosity 1, otherwise the terminal code that clears the line.
    void remove_spinner(bool cleanup) {
        if (silent()) return;
        std::lock_guard<std::mutex> lock(screen_lock);
        if (spinner_visible) {
            out->flush();
            *out << '\b';
            spinner_visible = false;
        }
        if (cleanup) {
            if (settings().verbose_level.load() > 1)
                *out << msg << " done. " << durationString << '\n';
            else
                *out << " \x1b[2K";
            out->flush();
        }
    }

    // Sleeps one delay, or less when the step ends meanwhile.
    void pause() {
        std::unique_lock<std::mutex> lock(wait_lock);
        wake.wait_for(lock, std::chrono::duration<double>(delay), [this] { return !busy.load(); });
    }

    void stop_drawing() {
        {
            // Clearing busy under wait_lock keeps the change from falling between the sleeper's
            // test of busy and its wait, where the notification would be lost and the join would
            // have to sit out the delay.
            std::lock_guard<std::mutex> lock(wait_lock);
            busy.store(false);
        }
        wake.notify_all();
    }

    void record_session_duration(double seconds) {
        // Reads the whole object, sets one key and stores it back, so other steps' durations
        // survive; a repeated message replaces its earlier value.
        log::Json durations = log::get_session_value("durations", log::Json::object());
        if (!durations.is_object()) durations = log::Json::object();
        durations[duration_key(msg)] = seconds;
        log::session("durations", std::move(durations), true);
    }
};

namespace {

// Body of the drawing thread; it owns a share of the state.
void spinner_task(std::shared_ptr<Spinner::State> s) {
    if (s->silent()) return;
    while (s->busy.load()) {
        s->write_next();
        s->pause();
        s->remove_spinner(false);
    }
}

}  // namespace

void Spinner::set_verbose_level(int level) {
    settings().verbose_level.store(level);
    settings().silent.store(level < 1);
}

void Spinner::set_always_yes(bool yes) { settings().always_yes.store(yes); }
int Spinner::verbose_level() { return settings().verbose_level.load(); }
bool Spinner::silent() { return settings().silent.load(); }

const std::vector<std::pair<std::string, std::vector<std::string>>>& Spinner::phases() {
    // The last set doubles as the constructor's fallback for unknown names, so its place at the
    // end matters.
    static const std::vector<std::pair<std::string, std::vector<std::string>>> sets{
        {"pie", {"\u25F7", "\u25F6", "\u25F5", "\u25F4"}},
        {"moon", {"\u25D1", "\u25D2", "\u25D0", "\u25D3"}},
        {"line", {"\u23BA", "\u23BB", "\u23BC", "\u23BD", "\u23BC", "\u23BB"}},
        {"pixel",
         {"\u28FE", "\u28F7", "\u28EF", "\u28DF", "\u287F", "\u28BF", "\u28FB", "\u28FD"}},
        {"spinner", {"-", "/", "|", "\\"}},
    };
    return sets;
}

Spinner::Spinner(std::string message, double delay, std::string phase)
    : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.start_time = Clock::now();
    log::report(message, -1);
    s.msg = std::move(message);
    if (s.silent()) return;

    const auto& sets = phases();
    s.glyphs = sets.back().second;
    for (const auto& [name, glyphs] : sets)
        if (name == phase) s.glyphs = glyphs;
    s.delay = delay;
    s.out = &console_out();
    s.out_is_terminal = console_out_is_terminal();
    *s.out << s.msg << '\r';
    // The cursor waits on the first column, where glyphs and the done line overwrite the message.
    // Without a newline, the flush makes it show at once.
    s.out->flush();

    // Entering the scope.
    if (!s.out_is_terminal) return;
    // Set first, or the new thread could find busy false and quit at once.
    s.busy.store(true);
    try {
        s.thread = std::thread(spinner_task, state_);
    } catch (const std::system_error&) {
        s.busy.store(false);  // no thread to spare: the step shows without its spinner
    }
}

// durationString is filled before remove_spinner prints it, and drawing stops before the last
// line, so no glyph follows it. A step without a thread, such as one writing to a file, adds no
// output here.
Spinner::~Spinner() {
    State& s = *state_;
    try {
        log::report(s.msg + " done", -1);
        const double seconds = calulate_duration_sec(Clock::now(), s.start_time);
        s.record_session_duration(seconds);
        s.durationString = formatDurationExact(seconds);
        if (s.thread.joinable()) {
            s.stop_drawing();
            s.remove_spinner(true);
            s.thread.join();
        }
    } catch (...) {
        // Leaving a step never adds a failure of its own.
        if (s.thread.joinable()) {
            // An exception may have left the thread running, and destroying a joinable std::thread
            // ends the process.
            s.stop_drawing();
            try {
                s.thread.join();
            } catch (...) {
                s.thread.detach();
            }
        }
    }
}

bool Spinner::ask(const std::string& question) {
    State& s = *state_;
    std::ostream& out = s.out ? *s.out : console_out();
    auto say = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(s.screen_lock);
        out << text;
        out.flush();
    };
    if (settings().always_yes.load()) {
        if (!s.silent()) say(question + " yes\n");
        return true;
    }
    if (s.silent()) return false;
    if (console_in_is_terminal()) {
        // Keeps the thread from drawing over the question and the typed reply; say() does not look
        // at the override.
        s.silence_override.store(1);
        // Just the first character counts, in either case: "yup" is yes, " y" is no. An empty line
        // or end of input is no.
        bool answer = false;
        try {
            say(question);
            std::string line;
            if (std::getline(console_in(), line))
                answer = !line.empty() && std::toupper(static_cast<unsigned char>(line[0])) == 'Y';
        } catch (...) {
            answer = false;
        }
        s.silence_override.store(0);
        return answer;
    }
    say(question + " no (specify -y or run in an interactive terminal)\n");
    return false;
}

Spinner::Clock::time_point Spinner::start_time() const { return state_->start_time; }
const std::string& Spinner::message() const { return state_->msg; }

// Peels off units from the largest down and skips those that do not fit: 93991 gives 1d, the 7591
// left gives 2h, 391 gives 6m and 31 gives 31s. Months count 30 days and share the letter m with
// minutes.
std::string Spinner::formatDurationExact(double seconds) {
    static const std::pair<const char*, std::int64_t> units[] = {
        {"y", 31536000}, {"m", 2592000}, {"d", 86400}, {"h", 3600}, {"m", 60}, {"s", 1}};
    // Beyond what a 64-bit count holds there is nothing sensible to show.
    if (std::isnan(seconds) || seconds >= 9.2e18) {
        logger().warning("formatTime timestamp error '" + py_repr(seconds) + "'");
        return "--------";
    }
    if (seconds < 1) return "< 1s";
    std::vector<std::string> parts;
    double remaining = seconds;
    for (const auto& [letter, size] : units) {
        if (remaining >= static_cast<double>(size)) {
            // The fraction is dropped at the first unit that fits: 90.9 becomes 90, so 1m 30s.
            const auto whole = static_cast<std::int64_t>(remaining);
            parts.push_back(std::to_string(whole / size) + letter);
            remaining = static_cast<double>(whole % size);
        }
    }
    std::string listed = "[";
    for (std::size_t i = 0; i < parts.size(); ++i) listed += (i ? ", '" : "'") + parts[i] + "'";
    logger().debug(listed + "]");
    return join(parts, " ");
}

double Spinner::calulate_duration_sec(Clock::time_point now, Clock::time_point then) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - then).count();
    return static_cast<double>(us) / 1e6;
}

// Different messages can share a key: "A.b C" and "ab c" both give ab_c.
std::string Spinner::duration_key(const std::string& message) {
    std::string key;
    for (char c : message) {
        if (c == '.') continue;
        key += c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return key;
}

std::string seconds_to_str(double elapsed) {
    // A duration of whole microseconds, rounded half to even the way the host's
    // time spans are built from float seconds.
    double int_part = 0;
    const double frac = std::modf(elapsed, &int_part);
    std::int64_t us = static_cast<std::int64_t>(int_part) * 1000000;
    if (frac != 0) {
        double frac_int = 0;
        const double left = std::modf(frac * 1e6, &frac_int);
        us += static_cast<std::int64_t>(frac_int);
        double whole = std::round(left);
        // A tie goes to the even total: with us 1 and left 0.5, odd is 1 and whole becomes 2 *
        // round(0.75) - 1 = 1, giving 2; with us 2, whole is 0 and us stays 2.
        if (std::fabs(whole - left) == 0.5) {
            const int odd = static_cast<int>(us & 1);
            whole = 2.0 * std::round((left + odd) * 0.5) - odd;
        }
        us += static_cast<std::int64_t>(whole);
    }
    constexpr std::int64_t us_per_day = 86400LL * 1000000;
    std::int64_t days = us / us_per_day;
    std::int64_t rest = us % us_per_day;
    // Division truncates toward zero, so a negative span borrows a day to keep the clock part from
    // going negative: -1 second becomes -1 day, 23:59:59.
    if (rest < 0) {
        rest += us_per_day;
        --days;
    }
    const std::int64_t secs = rest / 1000000;
    const std::int64_t micros = rest % 1000000;

    std::string text;
    if (days != 0) {
        text = std::to_string(days) + (days == 1 || days == -1 ? " day, " : " days, ");
    }
    text += cformat("%lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                    static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    if (micros != 0) text += cformat(".%06lld", static_cast<long long>(micros));

    // Five characters after the second colon hold the seconds, the point and two decimals, cut and
    // not rounded: "01.250000" becomes "01.25".
    const auto first = text.find(':');
    const auto second = text.find(':', first + 1);
    return text.substr(0, second) + ":" + text.substr(second + 1, 5);
}

}  // namespace vgf::driver
