// Console progress spinner: a scoped step around every long piece of work. It
// writes the step message, animates a glyph on a terminal, writes the done line
// (or clears the line) at the end and records the step's duration in the
// session's `durations`. The class-wide settings and the console are the
// current run's (DriverContext::spinner).
#pragma once

#include <chrono>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace vgf::driver {

class Spinner {
public:
    using Clock = std::chrono::system_clock;

    static void set_verbose_level(int level);
    static void set_always_yes(bool yes);
    static int verbose_level();
    static bool silent();

    // Constructs the step and enters its scope (the drawing thread starts when
    // standard output is a terminal and the class is not silent).
    explicit Spinner(std::string message, double delay = 0.1, std::string phase = "pixel");
    // Leaves the scope: records the duration and writes the end of the step.
    // Never throws.
    ~Spinner();
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;

    // A yes/no question; honours -y, silence and a standard input that is not a terminal.
    bool ask(const std::string& question);
    Clock::time_point start_time() const;
    const std::string& message() const;

    static std::string formatDurationExact(double seconds);
    static double calulate_duration_sec(Clock::time_point now, Clock::time_point then);
    // The key under which a step's duration is recorded: blanks to "_", full
    // stops removed, lower case.
    static std::string duration_key(const std::string& message);

    // Glyph sets by name, in their order ("pie", "moon", "line", "pixel", "spinner").
    static const std::vector<std::pair<std::string, std::vector<std::string>>>& phases();

    struct State;  // shared with the drawing thread

private:
    std::shared_ptr<State> state_;
};

// Hours:minutes:seconds text of an elapsed time, with at most two decimals of
// the seconds ("0:00:05.12", "1 day, 1:01:01.25").
std::string seconds_to_str(double elapsed);

}  // namespace vgf::driver
