/*
 * Holds the parameter filters and their table to exact results. Each filter case runs twice, as a
 * direct C++ call and through a Jinja template with the registered filters, and both runs must
 * give the same repr or error type and the same log lines. The fixture prepares what the two runs
 * need: a handler on the logger that get_parameter writes to, the interpreter lock and an
 * environment. The last test walks the table itself and uses no interpreter.
 */
#include "reporting/parameters.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pycompat/logging.h"
#include "frame/python_embed.h"
#include "frame/test_support.h"

namespace vgf::reporting {
namespace {

namespace py = pybind11;

// The context name of the i-th filter argument in the test templates.
std::string arg_name(size_t i) {
    std::string name = "a";
    name += std::to_string(i);
    return name;
}

// check leaves such an argument out of the template's context, so Jinja meets an unknown name.
const FilterArg U = FilterArg::undefined();

// Keeps each message as level, logger and text, for example DEBUG:reporting.reporting:output is
// not a parameter.
class Capture : public logging::Handler {
public:
    void emit(const logging::Record& r) override {
        lines.push_back(logging::level_name(r.level) + ":" + r.name + ":" + r.message);
    }
    std::vector<std::string> lines;
};

struct Case {
    std::vector<FilterArg> args;
    std::string want;  // repr of the result, or "raises Type"
    // Empty unless given, so a case without it demands that nothing is logged.
    std::vector<std::string> log = {};
};

std::string raises(const std::string& type) { return "raises " + type; }

// Written out by hand and not through to_pyvalue, so the dict's keys and their order are tested as
// well.
PyValue record(const char* longname, const char* shortname, const char* is_simple, const char* desc) {
    return PyValue::dict({{"longname", longname},
                          {"shortname", shortname},
                          {"is_simple", is_simple},
                          {"desc", desc},
                          {"link", glossary_link()}});
}

// Each case runs on the C++ core and through a template with the registered filters.
class ParameterFilterTest : public ::testing::Test {
protected:
    testing_support::LoggerScope logger_scope_;  // this test's loggers
    void SetUp() override {
        logger_scope_.renew();
        capture_ = std::make_shared<Capture>();
        logging::Logger& lg = logging::get_logger("reporting.reporting");
        // get_parameter logs at debug level, which has to be let through; propagation is off to
        // keep the lines from the handlers of parent loggers.
        lg.set_level(logging::DEBUG);
        lg.set_propagate(false);
        lg.add_handler(capture_);
        // The lock comes before the first Python object and is held through the whole test.
        gil_.emplace();
        env_ = py::module_::import("jinja2").attr("Environment")();
        register_filters(env_);
    }
    void TearDown() override {
        // Dropping the environment changes a Python reference count, so it happens while the lock
        // is still held.
        env_ = py::object();
        gil_.reset();
    }

    using Core = std::function<PyValue(const std::vector<FilterArg>&)>;

    void check(const std::string& name, const Core& core, const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            std::string shown;
            for (const FilterArg& a : c.args) shown += (a.is_undefined() ? "<undefined>" : repr(a.value())) + " ";
            SCOPED_TRACE(name + " " + shown);

            capture_->lines.clear();
            std::string got;
            try {
                got = repr(core(c.args));
            } catch (const PyError& e) {
                got = raises(e.type_name());
            }
            EXPECT_EQ(got, c.want) << "called directly";
            EXPECT_EQ(capture_->lines, c.log) << "called directly";

            // Cleared again, or the lines of the direct call would count in the template run.
            capture_->lines.clear();
            // Gives "a0|get_parameter" for one argument and "a0|decode_maybe_param(a1)" for two; a
            // third would not reach the filter.
            std::string call = "a0|" + name + (c.args.size() > 1 ? "(a1)" : "");
            py::dict context;
            for (size_t i = 0; i < c.args.size(); ++i)
                if (!c.args[i].is_undefined()) context[py::str(arg_name(i))] = to_python(c.args[i].value());
            // Rendering returns text, where None and the string "None" look alike. The template
            // therefore hands the result itself to this list's append, and the rendered text is
            // thrown away.
            py::list kept;
            context["keep"] = kept.attr("append");
            try {
                env_.attr("from_string")("{% set r = " + call + " %}{{ keep(r) }}").attr("render")(**context);
                got = repr(from_python(kept[0]).value());
            } catch (const py::error_already_set& e) {
                // Compares by class name, so the Python exception must be called the same as the
                // type_name() of the C++ error.
                got = raises(py::str(e.type().attr("__name__")));
            }
            EXPECT_EQ(got, c.want) << "through a template";
            EXPECT_EQ(capture_->lines, c.log) << "through a template";
        }
    }

    std::shared_ptr<Capture> capture_;
    std::optional<python_host::GilGuard> gil_;
    py::object env_;
};

TEST_F(ParameterFilterTest, RecordsOfCommandWords) {
    const std::string output = repr(record("output", "o", "no", "Output predictor filename."));
    const std::string vv = repr(record("vv", "v", "yes", "output level, repeat vv"));
    // Lookup is exact after the hyphens: "-Help" misses, "-O" and "-o" differ. A word without a
    // hyphen gives None and a log line, an unknown option gives None silently.
    check("get_parameter", [](const auto& a) { return get_parameter(a[0]); },
          {
              {{"--output"}, output},
              {{"-o"}, output},
              {{"-O"}, repr(record("optimize", "O", "no", "Optimize"))},
              {{"-vv"}, vv},
              {{"-v"}, vv},
              {{"---v"}, vv},
              {{"--help"}, repr(record("help", "h", "yes", "show this help message and exit"))},
              {{"-rank"}, repr(to_pyvalue(parameters().at("attributerank")))},
              {{"output"}, "None", {"DEBUG:reporting.reporting:output is not a parameter"}},
              {{"data.csv"}, "None", {"DEBUG:reporting.reporting:data.csv is not a parameter"}},
              {{"-"}, "None"},
              {{"-nosuch"}, "None"},
              {{"-Help"}, "None"},
              {{""}, raises("IndexError")},
              {{nullptr}, raises("TypeError")},
              {{U}, raises("UndefinedError")},
          });
}

TEST_F(ParameterFilterTest, OnlyRankTakesAnOptionalNumber) {
    // The pair of "-target" and an undefined word passes, which shows that the second argument
    // does not matter there; with "-rank" the same word raises.
    check("decode_maybe_param", [](const auto& a) { return PyValue(decode_maybe_param(a[0], a[1])); },
          {
              {{"-rank", "5"}, "False"},
              {{"-rank", "12"}, "False"},
              {{"-rank", "-v"}, "True"},
              {{"-rank", "data.csv"}, "True"},
              {{"-target", "5"}, "True"},
              {{"--rank", "5"}, "True"},
              {{"-attributerank", "5"}, "True"},
              {{"-target", U}, "True"},
              {{"-rank", ""}, raises("IndexError")},
              {{"-rank", nullptr}, raises("TypeError")},
              {{"-rank", U}, raises("UndefinedError")},
          });
    check("describeParameter", [](const auto& a) { return describeParameter(a[0]); },
          {
              {{"rank"}, "None"},
              {{"-o"}, "None"},
              {{U}, "None"},
              {{PyValue::list({})}, raises("TypeError")},
          });
}

TEST(ParameterTable, NamesAndRecords) {
    const auto& table = parameters();
    // The table has 44 records, of which 12 have both a long and a short name, which makes 56
    // keys. A name used twice would lower the number.
    EXPECT_EQ(table.size(), 56u);
    std::set<std::string> records;
    for (const auto& [name, r] : table) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(name == r.longname || name == r.shortname);
        EXPECT_TRUE(r.is_simple == "yes" || r.is_simple == "no" || r.is_simple == "maybe");
        EXPECT_EQ(r.link, glossary_link());
        // Identifies a record by both names, as "output/o" or "/target", so its two entries count
        // once.
        records.insert(r.longname + "/" + r.shortname);
        // Both names of a record hold equal records.
        if (!r.longname.empty()) {
            EXPECT_EQ(table.at(r.longname), r);
        }
        if (!r.shortname.empty()) {
            EXPECT_EQ(table.at(r.shortname), r);
        }
    }
    EXPECT_EQ(records.size(), 44u);
    EXPECT_EQ(table.at("runlocalonly").shortname, "");
    // The short options of the command line are keys too.
    EXPECT_EQ(table.at("q").longname, "quiet");
    EXPECT_EQ(table.at("y").longname, "yes");
    for (const char* name : {"usecolumns", "ignoreclasses", "split", "C", "alpha"}) {
        EXPECT_EQ(table.at(name).is_simple, "no") << name;
    }
    for (const char* name : {"target", "json", "headerless"}) {
        EXPECT_EQ(table.at(name).longname, "") << name;
    }
    EXPECT_EQ(table.at("O").longname, "optimize");
    EXPECT_EQ(table.at("o").longname, "output");
    EXPECT_EQ(table.at("rank").is_simple, "maybe");
    // The backslashes are part of the stored text, since the row is a raw string.
    EXPECT_EQ(table.at("cm").desc,
              "Manually map class labels to contiguous numeric range. Json format. Example: "
              "{\\\"F\\\":0,\\\"T\\\":1}");
    EXPECT_EQ(table.at("server").desc, "");
}

}  // namespace
}  // namespace vgf::reporting
