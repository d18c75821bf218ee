// Shared by the report engine's tests: a fixed time zone, the renderer's log
// lines, standard output, and templates swapped for probes. Tests only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pycompat/logging.h"
#include "frame/python_embed.h"
#include "reporting/context_test_support.h"
#include "reporting/reporting.h"
#include "reporting/template_loader.h"
#include "frame/test_support.h"

namespace vgf::report_testing {

namespace py = pybind11;
using Json = nlohmann::ordered_json;

inline const std::string B = "\x1b[01;1m";  // bold on
inline const std::string E = "\x1b[0m";     // reset

// Sets the time zone for C and for the embedded interpreter's time module.
inline void set_time_zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    python_host::GilGuard gil;
    py::module_::import("time").attr("tzset")();
}

struct LogLine {
    int level;
    std::string message;
    bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogLine& l) {
    return os << logging::level_name(l.level) << ":" << l.message;
}

class Capture : public logging::Handler {
public:
    void emit(const logging::Record& r) override {
        lines.push_back({r.level, r.message});
        details.push_back(r.exc_text.value_or(""));
    }
    std::vector<LogLine> lines;
    std::vector<std::string> details;
};

// The engine's module source of `source` under `name`, compiled with the
// renderer's escaping rule (no program filters).
inline std::string compile_module(const std::string& name, const std::string& source) {
    python_host::GilGuard gil;
    py::module_ jinja2 = py::module_::import("jinja2");
    py::object env = jinja2.attr("Environment")(
        py::arg("autoescape") = jinja2.attr("select_autoescape")(py::make_tuple("html", "xml")));
    return env.attr("compile")(source, name, name, true, true).cast<std::string>();
}

// A fixture with the compiled templates registered, the renderer fresh, TZ=UTC
// and every line of the "reporting.reporting" logger captured.
class ReportTest : public ::testing::Test {
protected:
    testing_support::LoggerScope logger_scope_;  // this test's loggers
    reporting::ReportingContext context_;  // this test's templates, renderer and clock
    void SetUp() override {
        templates::register_compiled_templates();
        set_time_zone("UTC");
        logger_scope_.renew();
        capture_ = std::make_shared<Capture>();
        auto& logger = logging::get_logger("reporting.reporting");
        logger.set_level(logging::DEBUG);
        logger.add_handler(capture_);
        logger.set_propagate(false);
    }

    // Replaces (or adds) the compiled template `name`; the next render uses it.
    void substitute(const std::string& name, const std::string& source) {
        auto& s = storage();
        const std::string& n = s.emplace_back(name);
        const std::string& k = s.emplace_back(reporting::template_key(name));
        const std::string& m = s.emplace_back(compile_module(name, source));
        const reporting::CompiledTemplate t{n, k, m};
        reporting::register_compiled_templates({&t, 1});
        reporting::fresh_renderer();
    }

    // Only the real compiled templates, less `names`.
    void remove_templates(const std::set<std::string>& names) {
        reporting::forget_compiled_templates();
        templates::register_compiled_templates();
        std::vector<reporting::CompiledTemplate> kept;
        for (const auto& t : reporting::compiled_templates())
            if (!names.count(std::string(t.name))) kept.push_back(t);
        reporting::forget_compiled_templates();
        reporting::register_compiled_templates(kept);
        reporting::fresh_renderer();
    }

    // Lines of at least `level`.
    std::vector<LogLine> lines(int level = logging::DEBUG) const {
        std::vector<LogLine> out;
        for (const auto& l : capture_->lines)
            if (l.level >= level) out.push_back(l);
        return out;
    }
    void clear_lines() {
        capture_->lines.clear();
        capture_->details.clear();
    }

    std::shared_ptr<Capture> capture_;

private:
    static std::deque<std::string>& storage() {
        static std::deque<std::string> s;
        return s;
    }
};

// Runs `f` with standard output captured; returns what it printed.
template <class F>
std::string stdout_of(F&& f) {
    ::testing::internal::CaptureStdout();
    try {
        f();
    } catch (...) {
        ::testing::internal::GetCapturedStdout();
        throw;
    }
    return ::testing::internal::GetCapturedStdout();
}

// Makes `dir` the working folder for the object's lifetime.
class InFolder {
public:
    explicit InFolder(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InFolder() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

// The head of a check script on predictors imported as modules (run in their
// folder): file_predictions() runs a predictor on a file of rows and gives the
// last field of each output line; check_refusals() asserts that predict() and
// validate() of a predictor of three feature columns refuse what no file
// holds with the error and code a file gets; check_labels() asserts that
// validate() reads labels as a file's target column. A warning fails the script.
inline const std::string kPredictorCheckHead = R"PY(
import csv, json, subprocess, sys, warnings
sys.path.insert(0, '.')
import numpy as np
warnings.simplefilter('error')

def file_run(program, header, rows, *args):
    with open('rows.csv', 'w', newline='') as f:
        csv.writer(f).writerows([header] + rows)
    return subprocess.run([sys.executable, program, 'rows.csv', *args], capture_output=True, text=True)

def file_output(program, header, rows, *args):
    run = file_run(program, header, rows, *args)
    assert run.returncode == 0, (program, run.stderr)
    return run.stdout

def file_predictions(program, header, rows):
    return [line.rsplit(',', 1)[1] for line in file_output(program, header, rows).splitlines()[1:] if line]

def refused(module, code, message, f, *args):
    try:
        f(*args)
    except module.PredictorError as e:
        assert e.code == code and str(e).startswith(message), (module.__name__, e.code, str(e))
        return
    raise AssertionError((module.__name__, 'no PredictorError', message))

def check_refusals(m, rows, labels):
    # rows: lists of three cells, labels: one for each
    n, row = len(rows), rows[0]
    width = ("At row 1, your data contains 2 columns but 3 are required. The predictor's predict() method works on "
             "data that has the same feature columns")
    one_row = "The input has shape (3,) but the expected shape is (*, 3). Make sure that even single instances are enclosed in a list."
    for code, message, f, args in [
            (3, f"The labels have shape (2,) but the expected shape is ({n},): one label for each row.", m.validate, (rows, labels[:2])),
            (3, f"The labels have shape ({n + 1},) but the expected shape is ({n},)", m.validate, (rows, labels + labels[:1])),
            (6, f"Labels must be provided to 'validate' as a list or np.ndarray, but an input of type {type(labels[0]).__name__} was found.",
             m.validate, (rows[:1], labels[0])),
            (3, one_row, m.predict, (row,)),
            (3, one_row, m.validate, (np.array(row, dtype=str), labels[:1])),
            (3, "The input has shape (1, 3, 2) but the expected shape is (*, 3).", m.predict, (np.zeros((1, 3, 2)),)),
            (6, "Rows must be provided to 'predict' and 'validate' as lists or np.ndarrays, but row 1 is of type tuple.",
             m.predict, ([row, tuple(row)],)),
            (6, "Rows must be provided to 'predict' and 'validate' as lists or np.ndarrays, but row 0 is of type str.",
             m.validate, ([','.join(map(str, row)), row], labels[:2])),
            (6, "Cells must be provided to 'predict' and 'validate' as single values", m.predict, ([[[row[0]]] + row[1:]],)),
            (5, width, m.predict, ([row, row[:2]],)),
            (5, width, m.validate, ([row, row[:2]], labels[:2])),
            (5, "Your data contains 4 columns but 3 are required.", m.validate, ([row[:2] + [labels[0]] + row[2:]], labels[:1])),
    ]:
        refused(m, code, message, f, *args)

def check_labels(m, header, rows, cases, keys):
    # Each case: labels and None, when validate() gives the figures `keys` of the
    # file's -validate -json, or the code, the message with {} for a row and the
    # index of that row, when both refuse it (the file counts its header as row 0).
    for labels, refusal in cases:
        t = m.target_column
        run = file_run(m.__name__ + '.py', header, [row[:t] + [label] + row[t:] for row, label in zip(rows, labels)],
                       '-validate', '-json')
        if refusal is None:
            assert run.returncode == 0, (m.__name__, labels, run.stderr)
            report = json.loads(run.stdout)
            assert list(m.validate(rows, labels)[:len(keys)]) == [report[k] for k in keys], (m.__name__, labels, report)
            continue
        code, message, row = refusal
        assert (run.returncode, run.stderr) == (code, message.format(row + 1) + '\n'), (m.__name__, labels, run.stderr)
        try:
            m.validate(rows, labels)
        except m.PredictorError as e:
            assert (e.code, str(e)) == (code, message.format(row)), (m.__name__, labels, e.code, str(e))
            continue
        raise AssertionError((m.__name__, labels, 'no PredictorError', message))
)PY";

}  // namespace vgf::report_testing
