#include "reporting/filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pycompat/logging.h"
#include "pycompat/pyformat.h"
#include "frame/python_embed.h"
#include "frame/test_support.h"
#include "reporting/context.h"

namespace vgf {
void PrintTo(const PyValue& v, std::ostream* os) { *os << repr(v); }
}  // namespace vgf

namespace vgf::reporting {
namespace {

namespace py = pybind11;

// The context name of the i-th filter argument in the test templates.
std::string arg_name(size_t i) {
    std::string name = "a";
    name += std::to_string(i);
    return name;
}

const FilterArg U = FilterArg::undefined();
const double NaN = std::nan("");
const double Inf = HUGE_VAL;

using Args = std::vector<FilterArg>;

// What a filter call gives: the repr of its result, or "raises Type".
struct Want {
    template <class T>
        requires std::is_constructible_v<PyValue, T>
    Want(T&& v) : text(repr(PyValue(std::forward<T>(v)))) {}
    static Want raises(const std::string& type) {
        Want w(nullptr);
        w.text = "raises " + type;
        return w;
    }
    std::string text;
};

struct Case {
    Args args;
    Want want;
    std::vector<std::string> log = {};
};

std::string W(const std::string& m) { return "WARNING:reporting.reporting:" + m; }
std::string D(const std::string& m) { return "DEBUG:reporting.reporting:" + m; }

std::string describe(const Args& args) {
    std::string out;
    for (const FilterArg& a : args) {
        if (!out.empty()) out += ", ";
        out += a.is_undefined() ? "<undefined>" : repr(a.value());
    }
    return out;
}

class Capture : public logging::Handler {
public:
    void emit(const logging::Record& r) override {
        lines.push_back(logging::level_name(r.level) + ":" + r.name + ":" + r.message);
    }
    std::vector<std::string> lines;
};

int int_arg(const Args& a, size_t i, int fallback) {
    return a.size() > i ? static_cast<int>(a[i].value().as_int()) : fallback;
}
const FilterArg& opt_arg(const Args& a, size_t i, const FilterArg& fallback) {
    return a.size() > i ? a[i] : fallback;
}

using Direct = std::function<PyValue(const Args&)>;

// The C++ cores, called the way a template calls the filter.
const std::map<std::string, Direct>& cores() {
    static const std::map<std::string, Direct> table = [] {
        std::map<std::string, Direct> t;
        t["percent"] = [](const Args& a) { return PyValue(percent(a[0], int_arg(a, 1, 8), int_arg(a, 2, 2))); };
        t["percentChange"] = [](const Args& a) {
            return PyValue(percentChange(a[0], int_arg(a, 1, 8), int_arg(a, 2, 2)));
        };
        t["percent100"] = [](const Args& a) { return PyValue(percent100(a[0], int_arg(a, 1, 8), int_arg(a, 2, 2))); };
        t["rightInt"] = [](const Args& a) { return PyValue(rightInt(a[0], int_arg(a, 1, 8))); };
        t["rightFloat"] = [](const Args& a) { return PyValue(rightFloat(a[0], int_arg(a, 1, 8), int_arg(a, 2, 2))); };
        t["rightStr"] = [](const Args& a) { return PyValue(rightStr(a[0], int_arg(a, 1, 9))); };
        t["countDigits"] = [](const Args& a) { return PyValue(countDigits(a[0])); };
        for (const std::string& name : statistic_names())
            t[name] = [name](const Args& a) { return statistic(name, a[0]); };
        t["formatTime"] = [](const Args& a) {
            return PyValue(formatTime(a[0], opt_arg(a, 1, "%m/%d/%Y, %H:%M %Z")));
        };
        t["formatDurationExact"] = [](const Args& a) { return PyValue(formatDurationExact(a[0], a[1])); };
        t["secondsToDuration"] = [](const Args& a) { return PyValue(secondsToDuration(a[0])); };
        t["formatDuration"] = [](const Args& a) {
            return PyValue(formatDuration(a[0], a[1], opt_arg(a, 2, "%H:%M")));
        };
        t["isDurationSignificant"] = [](const Args& a) { return PyValue(isDurationSignificant(a[0], a[1])); };
        t["lookupName"] = [](const Args& a) { return lookupName(a[0], a[1]).value(); };
        t["extractLabelsFromMap"] = [](const Args& a) { return extractLabelsFromMap(a[0], a[1]); };
        t["get_algorithms"] = [](const Args& a) { return get_algorithms(a[0]); };
        t["decodeClassifier"] = [](const Args& a) { return PyValue(decodeClassifier(a[0])); };
        t["decodeRegressor"] = [](const Args& a) { return PyValue(decodeRegressor(a[0])); };
        t["detectUndefined"] = [](const Args& a) { return PyValue(detectUndefined(a[0])); };
        t["stripWord"] = [](const Args& a) { return PyValue(stripWord(a[0], a[1])); };
        t["hideCredentials"] = [](const Args& a) { return PyValue(hideCredentials(a[0])); };
        t["isHeaderless"] = [](const Args& a) { return PyValue(isHeaderless(a[0])); };
        t["formatRecommendations"] = [](const Args& a) {
            return PyValue(formatRecommendations(a[0], opt_arg(a, 1, "    ")));
        };
        t["pyliteral"] = [](const Args& a) { return PyValue(pyliteral(a[0], opt_arg(a, 1, FilterArg()))); };
        t["pysource"] = [](const Args& a) { return PyValue(pysource(a[0], opt_arg(a, 1, FilterArg()))); };
        t["pycomment"] = [](const Args& a) { return PyValue(pycomment(a[0])); };
        t["pydocstring"] = [](const Args& a) { return PyValue(pydocstring(a[0])); };
        return t;
    }();
    return table;
}

// Runs tables of cases once on the C++ cores and once through a Jinja2 template
// with the registered filters, checking the result and the log lines both times.
class FilterTest : public ::testing::Test {
protected:
    testing_support::LoggerScope logger_scope_;  // this test's loggers
    reporting::ReportingContext context_;  // this test's clock
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        set_tz("UTC");
        logger_scope_.renew();
        capture_ = std::make_shared<Capture>();
        logging::Logger& lg = logging::get_logger("reporting.reporting");
        lg.set_level(logging::DEBUG);
        lg.set_propagate(false);
        lg.add_handler(capture_);
        gil_.emplace();
        env_ = py::module_::import("jinja2").attr("Environment")();
        register_filters(env_);
    }

    void TearDown() override {
        env_ = py::object();
        gil_.reset();
        if (saved_tz_)
            setenv("TZ", saved_tz_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    static void set_tz(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

    std::string direct(const std::string& name, const Args& args) {
        try {
            return repr(cores().at(name)(args));
        } catch (const PyError& e) {
            return "raises " + e.type_name();
        }
    }

    std::string rendered(const std::string& name, const Args& args) {
        std::string call = "a0|" + name;
        for (size_t i = 1; i < args.size(); ++i) call += (i == 1 ? "(a" : ", a") + std::to_string(i);
        if (args.size() > 1) call += ")";
        py::dict context;
        for (size_t i = 0; i < args.size(); ++i)
            if (!args[i].is_undefined()) context[py::str(arg_name(i))] = to_python(args[i].value());
        py::list kept;
        context["keep"] = kept.attr("append");
        py::object tmpl = env_.attr("from_string")("{% set r = " + call + " %}{{ keep(r) }}");
        try {
            tmpl.attr("render")(**context);
        } catch (const py::error_already_set& e) {
            return "raises " + std::string(py::str(e.type().attr("__name__")));
        }
        const FilterArg result = from_python(kept[0]);
        return result.is_value() ? repr(result.value()) : "<object " + result.type_name() + ">";
    }

    void check(const std::string& name, const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(name + "(" + describe(c.args) + ")");
            capture_->lines.clear();
            EXPECT_EQ(direct(name, c.args), c.want.text) << "called directly";
            EXPECT_EQ(capture_->lines, c.log) << "called directly";
            capture_->lines.clear();
            EXPECT_EQ(rendered(name, c.args), c.want.text) << "through a template";
            EXPECT_EQ(capture_->lines, c.log) << "through a template";
        }
    }

    std::string render(const std::string& source, py::dict context = py::dict()) {
        return py::str(env_.attr("from_string")(source).attr("render")(**context));
    }

    std::shared_ptr<Capture> capture_;
    std::optional<python_host::GilGuard> gil_;
    py::object env_;
    std::optional<std::string> saved_tz_;
};

PyValue L(std::initializer_list<PyValue> items) { return PyValue::list(items); }
PyValue M(std::initializer_list<PyValue::Entry> entries) { return PyValue::dict(entries); }

// ---- number formatting ----

TEST_F(FilterTest, NumberFieldsAlignFormatOrFallBack) {
    const std::string blank8(8, ' '), dash8(8, '-');
    check("percent", {
        {{0.5}, "  50.00%"},
        {{1}, " 100.00%"},
        {{0.12345}, "  12.35%"},
        {{12.3456}, "1234.56%"},
        {{123.45}, "12345.00%"},
        {{0.5, 6, 0}, "   50%"},
        {{0.5, 10, 1}, "     50.0%"},
        {{true}, " 100.00%"},
        {{-0.0}, "  -0.00%"},
        {{NaN}, "    nan%"},
        {{"N/A"}, "     N/A"},
        {{U}, blank8},
        {{nullptr}, blank8},
        {{L({1, 2})}, dash8, {W("formatting conversion error '[1, 2]' to float")}},
    });
    check("percentChange", {
        {{0.5}, " +50.00%"},
        {{-0.125}, " -12.50%"},
        {{0}, "  +0.00%"},
        {{-0.0}, "  -0.00%"},
        {{"0.5"}, " +50.00%"},
        {{" 0.5 "}, " +50.00%"},
        {{Inf}, "   +inf%"},
        {{NaN}, "   +nan%"},
        {{U}, blank8},
        {{nullptr}, blank8},
        {{"abc"}, dash8, {W("formatting conversion error 'abc' to float")}},
    });
    check("percent100", {
        {{45.5}, "  45.50%"},
        {{"45.5"}, "  45.50%"},
        {{50}, "  50.00%"},
        {{45.5, 6, 0}, "   46%"},
        {{U}, blank8},
        {{nullptr}, dash8, {W("formatting conversion error 'None' to float")}},
        {{"x"}, dash8, {W("formatting conversion error 'x' to float")}},
    });
    check("rightInt", {
        {{42}, "      42"},
        {{3.7}, "       3"},
        {{-3.7}, "      -3"},
        {{-0.5}, "       0"},
        {{1e20}, "100000000000000000000"},
        {{"12"}, "      12"},
        {{nullptr}, "     N/A"},
        {{true}, "       1"},
        {{7, 3}, "  7"},
        {{U}, blank8},
        {{NaN}, dash8, {W("formatting conversion error 'nan' to int")}},
        {{Inf}, dash8, {W("formatting conversion error 'inf' to int")}},
        {{M({{"a", 1}})}, dash8, {W("formatting conversion error '{'a': 1}' to int")}},
    });
    check("rightFloat", {
        {{5}, "    5.00"},
        {{0.125}, "    0.12"},
        {{0.375}, "    0.38"},
        {{2.675}, "    2.67"},
        {{1.5, 6, 1}, "   1.5"},
        {{nullptr}, "     N/A"},
        {{NaN}, "     nan"},
        {{"n/a"}, "     n/a"},
        {{U}, blank8},
        {{L({})}, dash8, {W("formatting conversion error '[]' to float")}},
    });
    check("rightStr", {
        {{"N/A"}, "      N/A"},
        {{2.5}, "      2.5"},
        {{1e16}, "    1e+16"},
        {{12}, "       12"},
        {{false}, "        0"},
        {{"\xc3\xa9t\xc3\xa9", 5}, "  \xc3\xa9t\xc3\xa9"},  // width counts characters, not bytes
        {{"longer than width", 3}, "longer than width"},
        {{U}, std::string(9, ' ')},
        {{nullptr}, Want::raises("TypeError")},
        {{L({"a"})}, Want::raises("TypeError")},
    });
}

TEST_F(FilterTest, CountDigitsIsExactAtPowersOfTen) {
    check("countDigits", {
        {{1}, 1}, {{9}, 1}, {{10}, 2}, {{99}, 2}, {{100}, 3}, {{999}, 3},
        {{1000}, 4}, {{1000000}, 7}, {{1e15}, 16}, {{0.5}, 0}, {{0.05}, -1},
        {{U}, 10},
        {{0}, Want::raises("ValueError")},
        {{-5}, Want::raises("ValueError")},
        {{nullptr}, Want::raises("TypeError")},
        {{"12"}, Want::raises("TypeError")},
    });
}

std::string bars(const std::vector<std::string>& fields) {
    std::string out = "|";
    for (const std::string& f : fields) out.append(f).append("|");
    return out;
}

// The fields as the host's format() writes them, over values where rounding,
// signs and notation are easy to get wrong.
TEST_F(FilterTest, NumberFieldsMatchTheHostFormat) {
    const std::vector<double> values{0.5,   0.125,  0.375, 2.675,  1e-7,     -1e-7, 123456.789, 1e16,
                                     1e22,  5e-324, -0.0,  0.005,  0.015,    0.025, 1.0 / 3,    -2.0 / 3,
                                     1.005, 999.995, 0.1 + 0.2, -4.5, 1e300, NaN, Inf, -Inf};
    std::vector<std::string> lines;
    for (double v : values) lines.push_back(py_repr(v));
    const std::string script = R"(import sys
vals = [float(l) for l in open(sys.argv[1]).read().split()]
for v in vals:
    for w in (0, 3, 8, 12):
        for p in (0, 1, 2, 5):
            print("|%s|%s|%s|" % (format(v, ">%d.%d%%" % (w, p)), format(v, ">+%d.%d%%" % (w, p)), format(v, ">%d.%df" % (w, p))))
        print("|%s|%s|" % (format(v, ">%d" % w), format(int(v), ">%dd" % w) if v == v and abs(v) != float('inf') else "-"))
)";
    const std::vector<std::string> host = testing_support::run_reference_python(script, lines);
    size_t row = 0;
    for (double v : values) {
        for (int w : {0, 3, 8, 12}) {
            for (int p : {0, 1, 2, 5}) {
                ASSERT_LT(row, host.size());
                EXPECT_EQ(bars({percent(v, w, p), percentChange(v, w, p), rightFloat(v, w, p)}), host[row++])
                    << py_repr(v) << " width " << w << " precision " << p;
            }
            ASSERT_LT(row, host.size());
            const bool finite = std::isfinite(v);
            capture_->lines.clear();
            const std::string as_int = rightInt(v, w);
            EXPECT_EQ(bars({rightStr(v, w), finite ? as_int : "-"}), host[row++])
                << py_repr(v) << " width " << w;
        }
    }
    EXPECT_EQ(row, host.size());
}

// ---- classification statistics ----

const std::map<std::string, std::string> kStatMessages{
    {"TPR", "TP or FN is a None, string or missing"},
    {"PPV", "TP or FP is a None, string or missing"},
    {"NPV", "TN or FN is a None, string or missing"},
    {"FPR", "FP or TN is a None, string or missing"},
    {"FNR", "TP or FN is a None, string or missing"},
    {"FDR", "TP or FP is a None, string or missing"},
    {"FOR", "FN or TN is a None, string or missing"},
    {"TS", "FN, TP, or FP is a None, string or missing"},
    {"F1", "TP, FP, or FN is a None, string or missing"},
    {"ACC", "TP, TN, FP, or FN is a None, string or missing"},
    {"TNR", "TN or FP is a None, string or missing"},
};

PyValue counts(PyValue tp, PyValue fn, PyValue fp, PyValue tn) {
    return M({{"TP", tp}, {"FN", fn}, {"FP", fp}, {"TN", tn}});
}

// Expected value per filter; a filter missing from `want` gives "N/A" after its
// debug line, one listed as quiet_na gives "N/A" without a line.
struct StatRow {
    FilterArg stats;
    std::map<std::string, PyValue> want;
    std::vector<std::string> quiet_na = {};
};

TEST_F(FilterTest, StatisticsFromConfusionCounts) {
    const std::vector<StatRow> rows{
        {counts(3, 1, 2, 4),
         {{"TPR", 0.75}, {"PPV", 0.6}, {"NPV", 0.8}, {"FPR", 2.0 / 6}, {"FNR", 0.25}, {"FDR", 0.4},
          {"FOR", 0.2}, {"TS", 0.5}, {"F1", 3 / 4.5}, {"ACC", 0.7}, {"TNR", 4.0 / 6}}},
        {counts(0, 0, 0, 0), {},
         {"TPR", "PPV", "NPV", "FPR", "FNR", "FDR", "FOR", "TS", "F1", "ACC", "TNR"}},
        {counts(0, 2, 0, 5),
         {{"TPR", 0.0}, {"NPV", 5.0 / 7}, {"FPR", 0.0}, {"FNR", 1.0}, {"FOR", 2.0 / 7}, {"TS", 0.0},
          {"F1", 0.0}, {"ACC", 5.0 / 7}, {"TNR", 1.0}},
         {"PPV", "FDR"}},
        // A class with no rows.
        {counts(nullptr, nullptr, 3, 7), {{"FPR", 0.3}, {"TNR", 0.7}}},
        // No TN: whatever needs it fails, the rest computes.
        {M({{"TP", 3}, {"FN", 1}, {"FP", 2}}),
         {{"TPR", 0.75}, {"PPV", 0.6}, {"FNR", 0.25}, {"FDR", 0.4}, {"TS", 0.5}, {"F1", 3 / 4.5}}},
        {nullptr, {}},
        {"TP", {}},
        {5, {}},
        {L({3, 1}), {}},
        // Counts held as texts are no numbers.
        {counts("3", "1", "2", "4"), {}},
        // A negative denominator is no failure.
        {counts(1, -2, 0, 0), {{"PPV", 1.0}, {"FDR", 0.0}},
         {"TPR", "NPV", "FPR", "FNR", "FOR", "TS", "F1", "ACC", "TNR"}},
        // Stored measures are never read.
        {M({{"TP", 1.5}, {"FN", 0.5}, {"FP", true}, {"TN", 0}, {"TPR", 0.1}}),
         {{"TPR", 0.75}, {"PPV", 0.6}, {"NPV", 0.0}, {"FPR", 1.0}, {"FNR", 0.25}, {"FDR", 0.4},
          {"FOR", 1.0}, {"TS", 0.5}, {"F1", 1.5 / 2.25}, {"ACC", 0.5}, {"TNR", 0.0}}},
    };
    for (const auto& [name, message] : kStatMessages) {
        std::vector<Case> cases;
        for (const StatRow& row : rows) {
            auto found = row.want.find(name);
            const bool quiet =
                std::find(row.quiet_na.begin(), row.quiet_na.end(), name) != row.quiet_na.end();
            if (found != row.want.end())
                cases.push_back({{row.stats}, found->second});
            else if (quiet)
                cases.push_back({{row.stats}, "N/A"});
            else
                cases.push_back({{row.stats}, "N/A", {D(message)}});
        }
        cases.push_back({{U}, Want::raises("UndefinedError")});
        check(name, cases);
    }
}

TEST_F(FilterTest, FilterChainsRenderInTemplates) {
    py::dict context;
    context["s"] = to_python(counts(3, 1, 2, 4));
    context["m"] = to_python(M({{"0", counts(1, 1, 0, 2)}, {"1", counts(2, 0, 1, 1)}}));
    EXPECT_EQ(render("{{ s|TPR|percent }}|{{ s|F1|rightFloat(6, 3) }}", context), "  75.00%| 0.667");
    EXPECT_EQ(render("{% for k, v in m.items() %}[{{ k }}:{{ v|PPV|percent(precision=1, width=7) }}]{% endfor %}",
                     context),
              "[0: 100.0%][1:  66.7%]");
    // An undefined record ends the render with the engine's own error.
    try {
        render("{{ missing|TPR }}");
        ADD_FAILURE() << "no failure";
    } catch (const py::error_already_set& e) {
        EXPECT_TRUE(e.matches(py::module_::import("jinja2").attr("UndefinedError")));
        EXPECT_EQ(std::string(py::str(e.value())), "'missing' is undefined");
    }
}

// ---- time and duration ----

TEST_F(FilterTest, ExactDurations) {
    const int64_t T = 1600000000;
    std::vector<Case> cases;
    const std::vector<std::pair<int64_t, std::vector<std::string>>> spans{
        {10, {"10s"}},          {60, {"1m"}},
        {61, {"1m", "1s"}},     {360, {"6m"}},
        {369, {"6m", "9s"}},    {3600, {"1h"}},
        {3601, {"1h", "1s"}},   {86400, {"1d"}},
        {93991, {"1d", "2h", "6m", "31s"}},
        {2592000, {"1m"}},      {2685991, {"1m", "1d", "2h", "6m", "31s"}},
        {31536000, {"1y"}},
    };
    for (const auto& [d, parts] : spans) {
        PyValue list = PyValue::list();
        std::string joined;
        for (const std::string& p : parts) {
            list.append(p);
            joined += (joined.empty() ? "" : " ") + p;
        }
        cases.push_back({{T + d, T}, joined, {D(repr(list))}});
    }
    const std::string blank10(10, ' ');
    const std::vector<Case> edges{
        {{T, T}, "< 1s"},
        {{T - 5, T}, "< 1s"},
        {{100.9, 99.1}, "1s", {D("['1s']")}},
        {{100.2, 99.8}, "1s", {D("['1s']")}},
        {{99.9, 99.1}, "< 1s"},
        {{std::to_string(T + 61), std::to_string(T)}, "1m 1s", {D("['1m', '1s']")}},
        {{T, std::to_string(T) + ".5"}, "--------", {W("formatTime timestamp error '" + std::to_string(T) + ".5'")}},
        {{"abc", 5.7}, "--------", {W("formatTime timestamp error '5.7'")}},
        {{U, T}, blank10, {W("undefined now timestamp encountered.")}},
        {{U, U}, blank10, {W("undefined now timestamp encountered.")}},
        {{T, U}, blank10, {W("undefined then timestamp encountered.")}},
        {{nullptr, 5}, "--------", {W("formatTime timestamp error '5'")}},
        {{nullptr, 5.7}, "--------", {W("formatTime timestamp error '5'")}},
    };
    cases.insert(cases.end(), edges.begin(), edges.end());
    check("formatDurationExact", cases);
}

TEST_F(FilterTest, RoughDurations) {
    const std::string blank10(10, ' ');
    check("secondsToDuration", {
        {{59}, "less than a minute"},
        {{0}, "less than a minute"},
        {{-10}, "less than a minute"},
        {{60}, "1 minute"},
        {{119}, "1 minute"},
        {{120}, "2 minutes"},
        {{3599}, "59 minutes"},
        {{3600}, "1:00:00"},
        {{86399}, "23:59:59"},
        {{86400}, "1 day, 0:00:00"},
        {{93991}, "1 day, 2:06:31"},
        {{172800}, "2 days, 0:00:00"},
        {{90.7}, "1 minute"},
        {{"75"}, "1 minute"},
        {{U}, blank10},
        {{nullptr}, "--------", {W("secondsToDuration timedelta error 'None'")}},
        {{"abc"}, "--------", {W("secondsToDuration timedelta error 'abc'")}},
        {{8.64e13 + 0.5}, "--------", {W("secondsToDuration timedelta error '86400000000000'")}},
    });
    // The second stamp less the first; the format argument changes nothing.
    check("formatDuration", {
        {{100, 200}, "1 minute"},
        {{100, 200, "%S"}, "1 minute"},
        {{200, 100}, "less than a minute"},
        {{0, 90000.9}, "1 day, 1:00:00"},
        {{U, 5}, blank10},
        {{5, U}, blank10},
        {{nullptr, 5}, "--------", {W("formatTime timestamp error 'None'")}},
        {{7.9, nullptr}, "--------", {W("formatTime timestamp error '7'")}},
    });
    check("isDurationSignificant", {
        {{103, 100}, false},
        {{103.01, 100}, true},
        {{100.5, 97.4}, true},
        {{true, -3}, true},
        {{U, 1}, Want::raises("UndefinedError")},
        {{1, U}, Want::raises("UndefinedError")},
        {{nullptr, 1}, Want::raises("TypeError")},
        {{"5", "1"}, Want::raises("TypeError")},
    });
}

TEST_F(FilterTest, LocalTimes) {
    const double stamp = 1615817100.9;  // 15 March 2021, 14:05:00.9 UTC
    check("formatTime", {
        {{stamp}, "03/15/2021, 14:05 UTC"},
        {{1615817100}, "03/15/2021, 14:05 UTC"},
        {{"1615817100"}, "03/15/2021, 14:05 UTC"},
        {{stamp, "%Y-%m-%d %H:%M:%S %z %f %%Z"}, "2021-03-15 14:05:00 +0000 000000 %Z"},
        {{U}, std::string(10, ' ')},
        {{"xyz"}, "--------", {W("formatTime timestamp error 'xyz'")}},
        {{nullptr}, "--------", {W("formatTime timestamp error 'None'")}},
        {{1e20}, "--------", {W("formatTime timestamp error '100000000000000000000'")}},
        {{stamp, 5}, "--------", {W("formatTime timestamp error '1615817100'")}},
    });

    // The zone's abbreviation as in force at that instant.
    set_tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(formatTime(1615817100), "03/15/2021, 15:05 CET");
    EXPECT_EQ(formatTime(1625097600, "%H:%M %Z %z"), "02:00 CEST +0200");
    py::dict context;
    context["t"] = 1625097600;
    EXPECT_EQ(render("{{ t|formatTime }}", context), "07/01/2021, 02:00 CEST");
}

// formatTime against the host's datetime.fromtimestamp(t).astimezone().strftime(f).
TEST_F(FilterTest, LocalTimesMatchTheHost) {
    const std::vector<std::string> zones{"UTC", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0",
                                         "<+0530>-5:30", "<-0345>3:45"};
    const std::vector<int64_t> stamps{0, 1615817100, 1625097600, 1636264800, -1577923200, 253402300799};
    const std::vector<std::string> formats{"%m/%d/%Y, %H:%M %Z", "%Y-%m-%dT%H:%M:%S%z",
                                           "%a %b %d %j %U %w %y %p %I %c %x %X", "%% %Z %%Z %f %"};
    const std::string script = R"(import sys, datetime
lines = open(sys.argv[1]).read().split("\n")
stamps = [int(s) for s in lines[0].split()]
for fmt in lines[1:]:
    if not fmt: continue
    for t in stamps:
        try:
            print(repr(datetime.datetime.fromtimestamp(t).astimezone().strftime(fmt)))
        except Exception:
            print(repr("--------"))
)";
    std::string stamp_line;
    for (int64_t t : stamps) stamp_line += std::to_string(t) + " ";
    std::vector<std::string> input{stamp_line};
    input.insert(input.end(), formats.begin(), formats.end());
    for (const std::string& zone : zones) {
        SCOPED_TRACE("TZ=" + zone);
        set_tz(zone.c_str());
        const std::vector<std::string> host = testing_support::run_reference_python(script, input);
        ASSERT_EQ(host.size(), formats.size() * stamps.size());
        size_t row = 0;
        for (const std::string& fmt : formats)
            for (int64_t t : stamps)
                EXPECT_EQ(repr(PyValue(formatTime(t, fmt))), host[row++]) << t << " " << fmt;
    }
}

TEST_F(FilterTest, TimeNowComesFromTheClock) {
    context_.clock = [] { return 1615817100.25; };
    EXPECT_EQ(formatTimeNow(), "03/15/2021 14:05");
    EXPECT_EQ(formatTimeNow("%H:%M:%S.%f [%Z] [%z]"), "14:05:00.250000 [] []");
    EXPECT_EQ(render("{{ '%m/%d/%Y %H:%M'|formatTimeNow }}|{{ '%Y'|formatTimeNow }}"), "03/15/2021 14:05|2021");
    EXPECT_THROW(formatTimeNow(5), TypeError);
    EXPECT_THROW(render("{{ none|formatTimeNow }}"), py::error_already_set);
    context_.clock = nullptr;
    EXPECT_NE(formatTimeNow("%Y"), "2021");
}

// ---- column and class naming ----

TEST_F(FilterTest, NamesFromIndexes) {
    const PyValue abc = L({"a", "b", "c"});
    check("lookupName", {
        {{2, abc}, "c"},
        {{true, abc}, "b"},
        {{3, abc}, "-------", {W("lookup name not found for index 3")}},
        {{-1, abc}, "*******"},
        {{"age", abc}, "age"},
        {{"2", abc}, "2"},
        {{U, abc}, "----------"},
        {{2, L({})}, 2},
        {{2, nullptr}, 2},
        {{2, U}, 2},
        {{1, "xyz"}, "y"},
        {{nullptr, abc}, Want::raises("TypeError")},
        {{1.0, abc}, Want::raises("TypeError")},
        {{1, 5}, Want::raises("TypeError")},
    });
    check("extractLabelsFromMap", {
        {{M({{"no", 0}, {"yes", 1}}), 2}, L({"no", "yes"})},
        {{M({{"b", 0}, {"a", 1}, {"c", 2}}), 2}, L({"b", "a", "c"})},
        {{U, 3}, L({0, 1, 2})},
        {{U, 0}, L({})},
        {{U, U}, L({}), {D("both labels and count are undefined.")}},
        {{nullptr, 2}, nullptr},
        {{"no", 2}, nullptr},
        {{L({L({"no", 0}), L({"yes", 1})}), 2}, L({"no", "yes"}),
         {W("class mapping wrong format [['no', 0], ['yes', 1]]")}},
        {{U, nullptr}, Want::raises("TypeError")},
        {{U, 2.5}, Want::raises("TypeError")},
        {{L({5}), 1}, Want::raises("TypeError"), {W("class mapping wrong format [5]")}},
    });
    check("get_algorithms", {
        {{L({"SVM", "DT", "RF", "NN"})}, L({"RF", "NN", "DT", "SVM"})},
        {{L({"LR"})}, L({})},
        {{L({"NN", "NN"})}, L({"NN"})},
        {{L({})}, L({})},
        {{U}, L({})},
        {{nullptr}, L({})},
        {{5}, Want::raises("TypeError")},
    });
}

// ---- model types and text ----

TEST_F(FilterTest, ModelTypesAndTexts) {
    check("decodeClassifier", {
        {{"NN"}, "Neural Network"},
        {{"DT"}, "Decision Tree"},
        {{"RF"}, "Random Forest"},
        {{"SVM"}, "Support Vector Machine (Linear Kernel)"},
        {{""}, "", {W("Unknown classifier type ''")}},
        {{nullptr}, "", {W("Unknown classifier type 'None'")}},
        {{"dt"}, "", {W("Unknown classifier type 'dt'")}},
        {{"LR"}, "", {W("Unknown classifier type 'LR'")}},
        {{U}, ""},
    });
    check("decodeRegressor", {
        {{"LR"}, "Linear"},
        {{"DT"}, "", {W("Unknown regressor type 'DT'")}},
        {{U}, ""},
    });
    check("detectUndefined", {
        {{nullptr}, "None", {D("variable None is type NoneType")}},
        {{U}, "undefined", {D("variable  is type Undefined")}},
        {{0}, "defined", {D("variable 0 is type int")}},
        {{false}, "defined", {D("variable False is type bool")}},
        {{""}, "defined", {D("variable  is type str")}},
        {{L({})}, "defined", {D("variable [] is type list")}},
    });
    check("stripWord", {
        {{"aaa", "aa"}, "a"},
        {{"a-b-c", "-"}, "abc"},
        {{"abc", "x"}, "abc"},
        {{"abc", ""}, "abc"},
        {{U, "a"}, Want::raises("UndefinedError")},
        {{nullptr, "a"}, Want::raises("AttributeError")},
        {{"abc", 5}, Want::raises("TypeError")},
        {{"abc", U}, Want::raises("TypeError")},
    });
    check("hideCredentials", {
        {{"https://ann:s3cret@data.example/a.csv"}, "https://data.example/a.csv"},
        {{"ftp://ann@host.example:21/x@y.csv"}, "ftp://host.example:21/x@y.csv"},
        {{"s3://key:pw@bucket/path?q=a@b#f@g"}, "s3://bucket/path?q=a@b#f@g"},
        {{"https://a@b:c@host.example"}, "https://host.example"},
        {{"https://data.example/a.csv"}, "https://data.example/a.csv"},
        {{"me@home.csv"}, "me@home.csv"},
        {{"dir/x://a@b.csv"}, "dir/x://a@b.csv"},
        {{"iris.csv"}, "iris.csv"},
        {{U}, ""},
        {{nullptr}, "None"},
    });
    const std::string no_command = "data.command is not defined. Is this an zenvolt report file?";
    check("isHeaderless", {
        {{L({"data.csv", "-headerless", "-e", "1"})}, true},
        {{L({"data.csv"})}, false},
        {{L({"-headerless2"})}, false},
        {{L({"-Headerless"})}, false},
        {{"-headerless"}, false},
        {{M({{"-headerless", 1}})}, false},
        {{nullptr}, false},
        {{U}, false, {W(no_command)}},
    });
    check("formatRecommendations", {
        {{L({"first", "second"})}, "    first\n    second"},
        {{L({"first", "second"}), "* "}, "* first\n* second"},
        {{L({"only"})}, "    only"},
        {{L({})}, ""},
        {{U}, ""},
        {{L({"", "", "x"}), ""}, "x"},
        {{nullptr}, "--------", {W("formatRecommendation error 'None'")}},
        {{L({"a", 5})}, "--------", {W("formatRecommendation error '['a', 5]'")}},
        {{L({"a"}), U}, "--------", {W("formatRecommendation error '['a']'")}},
    });
}

// ---- predictor source ----

TEST_F(FilterTest, PredictorSourceTextsAreLiteralsOrComments) {
    check("pyliteral", {
        {{"it's \"\"\" \\N{x}\n"}, "'it\\'s \"\"\" \\\\N{x}\\n'"},
        {{L({1, 2.5, "a", nullptr, true})}, "[1, 2.5, 'a', None, True]"},
        {{1e-05}, "1e-05"},
        {{L({1.0, NaN}), "lr_coef"}, Want::raises("ValueError")},
        {{Inf}, Want::raises("ValueError")},
        {{M({{"k", L({-Inf})}})}, Want::raises("ValueError")},
        {{U}, Want::raises("UndefinedError")},
    });
    EXPECT_EQ(testing_support::error_of([] { pyliteral(L({NaN}), "lr_coef"); }).second,
              "lr_coef holds a number that is not finite ([nan]); the predictor cannot be written");
    // Source text goes in unchanged; a statement without a value is refused.
    check("pysource", {
        {{"{0: np.array([1])}", "logits_dict"}, "{0: np.array([1])}"},
        {{"", "model_cap"}, Want::raises("ValueError")},
        {{" \n"}, Want::raises("ValueError")},
    });
    EXPECT_EQ(testing_support::error_of([] { pysource("", "model_cap"); }).second,
              "model_cap has no value; the predictor cannot be written");
    check("pycomment", {
        {{"# a\nb\r\n\n# c"}, "# a\n# b\n#\n# c"},
        {{std::string("x\ry\0\x1b\t\n", 7)}, "# x\n# y\\x00\\x1b\t\n#"},
        {{""}, ""},
        {{nullptr}, ""},
        {{U}, ""},
    });
    check("pydocstring", {
        {{std::string("a \"\"\" \\N{x}\n\tb\r") + '\0'}, "\"\"\"\na \\\"\\\"\\\" \\\\N{x}\n\tb\\r\\x00\n\"\"\""},
    });
}

// ---- registration and the templates folder ----

TEST_F(FilterTest, AllFiltersAreRegisteredUnderTheirNames) {
    const std::vector<std::string> names{
        "get_parameter", "decode_maybe_param", "describeParameter", "detectUndefined", "decodeClassifier",
        "decodeRegressor", "formatRecommendations", "isHeaderless", "stripWord", "TPR", "PPV", "NPV", "FPR",
        "FNR", "FDR", "FOR", "TS", "F1", "ACC", "TNR", "countDigits", "percent", "percentChange",
        "percent100", "rightInt", "rightFloat", "rightStr", "secondsToDuration", "formatTime",
        "formatTimeNow", "formatDuration", "isDurationSignificant", "formatDurationExact", "lookupName",
        "extractLabelsFromMap", "get_algorithms", "getTemplateDir", "pyliteral", "pysource", "pycomment", "pydocstring", "hideCredentials"};
    ASSERT_EQ(names.size(), 42u);
    py::object fresh = py::module_::import("jinja2").attr("Environment")();
    const size_t standard = py::len(fresh.attr("filters"));
    EXPECT_EQ(py::len(env_.attr("filters")), standard + 42);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(env_.attr("filters").contains(name));
        EXPECT_FALSE(fresh.attr("filters").contains(name));
    }
}

TEST_F(FilterTest, TemplateDirIsPrefixed) {
    const std::string before = template_dir();
    EXPECT_EQ(before.substr(before.size() - 10), "/templates");
    set_template_dir("/opt/vgf/_templates");
    EXPECT_EQ(getTemplateDir("header.txt.jinja"), "/opt/vgf/_templates/header.txt.jinja");
    EXPECT_EQ(render("{{ 'no_such.jinja'|getTemplateDir }}"), "/opt/vgf/_templates/no_such.jinja");
    EXPECT_THROW(getTemplateDir(5), TypeError);
    set_template_dir(before);
}

}  // namespace
}  // namespace vgf::reporting
