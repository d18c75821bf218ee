/*
 * Checks the energy-threshold classifier at three levels: learning cuts from in-memory tables,
 * rendering the Python module, and running the buildMEClassifier tool on files in a scratch
 * folder. The tables are small enough to work by hand, so most expected cuts, counts and weights
 * are literal values. The six-row table ties the levels together: its cuts 13.5 and 6.0 are
 * expected from the learner, then rendered to a literal source text, then looked for in the model
 * file and state record that the tool writes. Cases of one tool test share a folder, so each loop
 * removes or rewrites the files that must not carry over.
 */
#include "engine/builders/threshold_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/tools.h"
#include "frame/errors.h"
#include "frame/test_support.h"
#include "pycompat/logging.h"
#include "pycompat/pyformat.h"
#include "state/stxstate.h"
#include "engine/tool_test_support.h"

namespace vgf::buildMEClassifier {
namespace {

namespace fs = std::filesystem;
using testing_support::error_of;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::split_lines;
using testing_support::write_text;

// The cut expected when no two neighbouring groups differ in class. No finite energy lies above
// it, so every row then gets the default label.
constexpr double kLargest = std::numeric_limits<double>::max();
// The tool prints this to standard output before it looks at its arguments, so it comes ahead of
// error lines and help text alike.
const std::string kWarning = "WARNING: USE THIS PROGRAM AT YOUR OWN RISK. IT OVERWRITES THE INPUT FILES.\n";

// The first row sets the width, so every row must have the same length. An empty list gives zero
// rows and one column.
Table table(const std::vector<std::vector<double>>& rows) {
    Table t(static_cast<Eigen::Index>(rows.size()), rows.empty() ? 1 : static_cast<Eigen::Index>(rows[0].size()));
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t j = 0; j < rows[i].size(); ++j)
            t(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = rows[i][j];
    return t;
}

// Labels go through py_repr like the attributes, so class 1 reaches the tool as the text 1.0 and
// not as an integer.
std::string csv(const std::vector<std::vector<double>>& rows) {
    std::string text;
    for (const auto& row : rows) {
        for (std::size_t j = 0; j < row.size(); ++j) {
            if (j) text += ",";
            text += py_repr(row[j]);
        }
        text += "\n";
    }
    return text;
}

// Energies are 3, 4, 8, 8, 8 and 19. The group at 8 holds classes 0, 0 and 2, so its class is 0
// and one row is lost, leaving 5 of 6 correct. The cuts are (4 + 8) / 2 = 6 and (8 + 19) / 2 =
// 13.5; energies 3 and 4 share class 1, so no cut separates them.
const std::vector<std::vector<double>> kSixRows = {{1, 2, 1}, {1, 3, 1}, {2, 6, 0},
                                                   {5, 3, 0}, {4, 4, 2}, {9, 10, 2}};
// Separable by a single cut at (2 + 5) / 2 = 3.5, with class 0 below it and class 1 above.
const std::vector<std::vector<double>> kTwoClass = {{1, 0}, {2, 0}, {5, 1}, {6, 1}};

// The root logger at INFO into a string, for the lifetime of the object.
struct LogCapture {
    testing_support::LoggerScope logger_scope_;  // this test's loggers
    std::ostringstream text;
    LogCapture() {
        logger_scope_.renew();
        // The handler writes through a pointer to the stream member, so the capture must stay
        // alive and in place for as long as the code under test logs.
        logging::root().add_handler(std::make_shared<logging::StderrHandler>(&text));
        logging::root().set_level(logging::INFO);
    }
    // Matches only INFO records of the root logger, because that level and name are part of the
    // text compared with the start of each line.
    bool has_line_starting(const std::string& prefix) const {
        for (const auto& line : split_lines(text.str()))
            if (line.starts_with("INFO:root:" + prefix)) return true;
        return false;
    }
};

TEST(ComputeThresholds, WorkedTables) {
    struct Case {
        const char* name;
        std::vector<std::vector<double>> rows;
        int64_t n_classes;
        std::vector<Cut> thresholds;
        Group olditem;
        double n_correct;
    };
    // On a tie, energy 5 holds classes 1 and 0 and takes 0, giving cuts (9 + 5) / 2 = 7 and (5 +
    // 1) / 2 = 3. With no attribute columns each energy is the empty sum 0, so all rows form one
    // group. Labels 1.9 and 0.5 count as classes 1 and 0. The two huge energies add up to more
    // than a double can hold, so their midpoint 1.6e308 is reachable only if the sum itself is
    // never formed.
    const std::vector<Case> cases = {
        {"six rows", kSixRows, 3, {{13.5, 2}, {6.0, 0}}, {3.0, 1}, 5.0},
        {"one energy", {{0, 1, 1}, {1, 0, 1}, {0.5, 0.5, 0}}, 2, {{kLargest, 1}}, {1.0, 1}, 2.0},
        {"no attribute columns", {{1}, {1}, {0}}, 2, {{kLargest, 1}}, {0.0, 1}, 2.0},
        {"one class", {{1, 0}, {2, 0}}, 1, {{kLargest, 0}}, {1.0, 0}, 2.0},
        {"tie takes the lowest class", {{9, 1}, {5, 1}, {5, 0}, {1, 1}}, 2, {{7.0, 1}, {3.0, 0}}, {1.0, 1}, 3.0},
        {"equal neighbours share a bin", {{9, 0}, {7, 0}, {3, 1}}, 2, {{5.0, 0}}, {3.0, 1}, 3.0},
        {"classes 2, 0, 2", {{10, 2}, {6, 0}, {2, 2}}, 3, {{8.0, 2}, {4.0, 0}}, {2.0, 2}, 3.0},
        {"fraction of a label dropped", {{1, 1.9}, {3, 0.5}}, 2, {{2.0, 0}}, {1.0, 1}, 2.0},
        {"midpoint of huge energies stays finite", {{1.7e308, 0}, {1.5e308, 1}}, 2, {{1.6e308, 0}}, {1.5e308, 1}, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Thresholds got = compute_thresholds(table(c.rows), c.n_classes);
        // Order matters in this comparison: the learner returns the highest cut first, the reverse
        // of what the rendered module needs.
        EXPECT_EQ(got.thresholds, c.thresholds);
        EXPECT_EQ(got.olditem, c.olditem);
        EXPECT_EQ(got.n_correct, c.n_correct);
        EXPECT_FALSE(got.w.has_value());
    }
}

TEST(ComputeThresholds, ZipWeightsFollowTheAttributeRanking) {
    stxstate::STXModel stx("model.stx");
    const Table two = table({{3, 4, 0}, {0, 2, 1}});
    // Entry j is the rank of column j, so column 0 with rank 1 weighs 1/3 and column 1 with rank 0
    // weighs 1/2. Swapping the two would give other energies and move the cut.
    stx.set("attribute_rank", PyValue::list({1, 0}));
    Thresholds got = compute_thresholds(two, 2, &stx, true);
    EXPECT_EQ(got.w, (std::vector<double>{1.0 / 3.0, 0.5}));
    // Energies 3/3 + 4/2 = 3 and 0 + 2/2 = 1.
    EXPECT_EQ(got.thresholds, (std::vector<Cut>{{2.0, 0}}));
    // The lower energy, 1, belongs to the second row, so the default label is that row's class 1.
    EXPECT_EQ(got.olditem, (Group{1.0, 1}));

    stx.set("attribute_rank", PyValue::list({0}));  // one weight for every column
    got = compute_thresholds(two, 2, &stx, true);
    EXPECT_EQ(got.w, (std::vector<double>{0.5}));
    // With 0.5 on both columns the energies are 7 * 0.5 = 3.5 and 2 * 0.5 = 1, which puts the cut
    // at 2.25.
    EXPECT_EQ(got.thresholds, (std::vector<Cut>{{2.25, 0}}));

    // A null ranking falls back to column order, ranks 0, 1 and 2. The energy is then 4/2 + 3/3 +
    // 8/4 = 5.
    stx.set("attribute_rank", PyValue());
    got = compute_thresholds(table({{4, 3, 8, 0}}), 1, &stx, true);
    EXPECT_EQ(got.w, (std::vector<double>{0.5, 1.0 / 3.0, 0.25}));
    EXPECT_EQ(got.olditem.energy, 5.0);
}

TEST(ComputeThresholds, Failures) {
    stxstate::STXModel ranked("model.stx");
    // Two attribute columns allow ranks 0 and 1 only, so rank 2 is out of range although the list
    // has the right length.
    ranked.set("attribute_rank", PyValue::list({0, 2}));
    stxstate::STXModel three_ranks("model.stx");
    // Each rank here is valid for two columns. The length is what fails, since 3 is neither the
    // attribute count nor the single entry that is spread over all columns.
    three_ranks.set("attribute_rank", PyValue::list({0, 1, 0}));
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        Table arr;
        int64_t n_classes;
        const stxstate::STXModel* stx;
        bool w_zip;
        std::string type;
    };
    // The overflow row has finite values, 1e308 twice, whose sum is infinite, so checking the
    // inputs alone would not catch it. A label equal to the class count is already out of range
    // because classes start at 0.
    const std::vector<Case> cases = {
        {"no rows", Table(0, 3), 2, nullptr, false, "IndexError"},
        {"label at the class count", table({{1, 0}, {2, 2}}), 2, nullptr, false, "IndexError"},
        {"negative label", table({{1, 0}, {2, -1}}), 2, nullptr, false, "IndexError"},
        {"label not a number", table({{1, nan}}), 2, nullptr, false, "ValueError"},
        {"energy not a number", table({{nan, 0}, {1, 1}}), 2, nullptr, false, "ValueError"},
        {"infinite value", table({{inf, 0}, {1, 1}}), 2, nullptr, false, "ValueError"},
        {"row sum overflows", table({{1e308, 1e308, 0}, {1, 1, 1}}), 2, nullptr, false, "ValueError"},
        {"weights without a state", table({{1, 0}}), 2, nullptr, true, "AttributeError"},
        {"rank beyond the columns", table({{1, 2, 0}}), 2, &ranked, true, "IndexError"},
        {"ranks of another length", table({{1, 2, 0}}), 2, &three_ranks, true, "ValueError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the error type is compared here; the exact messages are pinned by the tool's
        // failure test.
        EXPECT_EQ(error_of([&] { compute_thresholds(c.arr, c.n_classes, c.stx, c.w_zip); }).first, c.type);
    }
}

TEST(ComputeThresholds, DetailLinesOnlyForSmallTables) {
    // k rows of alternating classes at energies 0..k-1: k - 1 cuts.
    const auto alternating = [](int k) {
        std::vector<std::vector<double>> rows;
        // Class i % 2 changes at every step, so no neighbouring groups merge and the number of
        // cuts is known from k.
        for (int i = 0; i < k; ++i) rows.push_back({static_cast<double>(i), static_cast<double>(i % 2)});
        return table(rows);
    };
    {
        LogCapture log;
        compute_thresholds(table(kSixRows), 3);
        const std::vector<std::string> lines = split_lines(log.text.str());
        // The pair list runs from the highest energy down and shows labels as reals, while the
        // threshold list shows them as integers. Comparing the whole list of lines also proves
        // that nothing else is logged.
        const std::vector<std::string> expected = {
            "INFO:root:Computing energies...",
            "INFO:root:Energies: [3.0, 4.0, 8.0, 8.0, 8.0, 19.0]",
            "INFO:root:(Energy, Label): [(19.0, 2.0), (8.0, 0.0), (8.0, 0.0), (8.0, 2.0), (4.0, 1.0), (3.0, 1.0)]",
            "INFO:root:Clustering...",
            "INFO:root:Thresholds(Energy Cut, Class): [(13.5, 2), (6.0, 0)]",
        };
        EXPECT_EQ(lines, expected);
    }
    struct Case {
        int rows;
        bool table_lines, threshold_line;
    };
    // Rows and cuts are limited separately. 19 rows give 18 cuts and log everything; 20 rows drop
    // the per-row lines but their 19 cuts are still logged; 21 rows give 20 cuts and log neither.
    for (const Case& c : {Case{19, true, true}, Case{20, false, true}, Case{21, false, false}}) {
        SCOPED_TRACE(c.rows);
        LogCapture log;
        compute_thresholds(alternating(c.rows), 2);
        EXPECT_EQ(log.has_line_starting("Energies: "), c.table_lines);
        EXPECT_EQ(log.has_line_starting("(Energy, Label): "), c.table_lines);
        EXPECT_EQ(log.has_line_starting("Thresholds(Energy Cut, Class): "), c.threshold_line);
    }
}

TEST(ModelSource, SixRowTableIsWrittenLineForLine) {
    // The learner's descending cuts are turned round here because np.searchsorted needs ascending
    // input. Each class moves with its cut, so labels[k] stays the class directly above cut k.
    const ThresholdTable t = threshold_table({{13.5, 2}, {6.0, 0}});
    EXPECT_EQ(t.cuts, (std::vector<double>{6.0, 13.5}));
    EXPECT_EQ(t.classes, (std::vector<double>{0.0, 2.0}));
    // In the rendered search an energy of 8 has one cut below it, so its index is 1 - 1 = 0 and
    // its class is labels[0] = 0. An energy of 3 gives index -1 and takes the default label 1.
    // With side='left' an energy equal to a cut counts as below it, so 6.0 gets the default as
    // well.
    const std::string expected =
        "# Imports -- external\n"
        "import numpy as np # For numpy see: http://numpy.org\n"
        "from numpy import array\n"
        "energy_thresholds = np.array([6.0, 13.5])\n"
        "labels = np.array([0.0, 2.0])\n"
        "def eqenergy(rows):\n"
        "    try:\n"
        "        return np.sum(rows, axis=1, dtype=np.float128)\n"
        "    except:\n"
        "        return np.sum(rows, axis=1, dtype=np.longdouble)\n"
        "def classify(rows):\n"
        "    energys = eqenergy(rows)\n"
        "\n"
        "    def thresh_search(input_energys):\n"
        "        numers = np.searchsorted(energy_thresholds, input_energys, side='left')-1\n"
        "        indys = np.argwhere(np.logical_and(numers<=len(energy_thresholds), numers>=0)).reshape(-1)\n"
        "        defaultindys = np.argwhere(np.logical_not(np.logical_and(numers<=len(energy_thresholds), "
        "numers>=0))).reshape(-1)\n"
        "        outputs = np.zeros(input_energys.shape[0])\n"
        "        outputs[indys] = labels[numers[indys]]\n"
        "        if list(defaultindys):\n"
        "            outputs[defaultindys] = 1\n"
        "        return outputs\n"
        "    return thresh_search(energys)\n"
        "\n"
        "numthresholds = 2\n";
    EXPECT_EQ(model_source(t, 3, 1, 2, false, std::nullopt), expected);
    // The head must be an exact prefix of the whole source, so a change to one of the two
    // functions that is not matched in the other shows up here.
    EXPECT_TRUE(expected.starts_with(prefunc(t, 3)));
}

TEST(ModelSource, TwoClassOneClassAndWeightedForms) {
    struct Case {
        const char* name;
        std::vector<Cut> thresholds;
        int64_t n_classes, default_label, n_attrs;
        std::optional<std::vector<double>> w;
        // Lines from H4 on, up to the line of B1, and the tail from B7.
        std::vector<std::string> head_from_h4;
        std::vector<std::string> tail_from_b7;
    };
    // With two classes the bins alternate, so start_label and the parity of the bin index replace
    // the class list. One class still uses the list form. The weighted case adds a line for w and
    // raises numthresholds by the attribute count, 3; its weight 1e-05 checks that numbers are
    // written in Python's own notation.
    const std::vector<Case> cases = {
        {"two classes", {{3.5, 1}}, 2, 0, 1, std::nullopt,
         {"energy_thresholds = np.array([3.5])", "def eqenergy(rows):"},
         {"        outputs[indys] = (numers[indys] + start_label) % 2", "        if list(defaultindys):",
          "            outputs[defaultindys] = 0", "        return outputs", "    return thresh_search(energys)", "",
          "numthresholds = 1"}},
        {"one class", {{kLargest, 0}}, 1, 0, 1, std::nullopt,
         {"energy_thresholds = np.array([1.7976931348623157e+308])", "labels = np.array([0.0])",
          "def eqenergy(rows):"},
         {"        outputs[indys] = labels[numers[indys]]", "        if list(defaultindys):",
          "            outputs[defaultindys] = 0", "        return outputs", "    return thresh_search(energys)", "",
          "numthresholds = 1"}},
        {"weighted", {{2.0, 0}}, 2, 1, 3, std::vector<double>{1e-05, 0.5, 1.0 / 3.0},
         {"energy_thresholds = np.array([2.0])", "w = np.array([1e-05, 0.5, 0.3333333333333333])",
          "def eqenergy(rows):"},
         {"        outputs[indys] = (numers[indys] + start_label) % 2", "        if list(defaultindys):",
          "            outputs[defaultindys] = 1", "        return outputs", "    return thresh_search(energys)", "",
          "numthresholds = 1", "#for weights", "numthresholds += 3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ThresholdTable t = threshold_table(c.thresholds);
        const auto lines = split_lines(model_source(t, c.n_classes, c.default_label, c.n_attrs, c.w.has_value(), c.w));
        // The highest index used below is h13 + 1, which is 12 when the head has three lines, so a
        // shorter source must stop the test here.
        ASSERT_GT(lines.size(), 12u);
        // Skips the three import lines, which do not depend on the case.
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 3 + c.head_from_h4.size()),
                  c.head_from_h4);
        // The last head line, the start of eqenergy, sits at index 2 + head size. Four lines of
        // its body, the start of classify and the eqenergy call follow, hence the 6. A head of two
        // lines gives index 10.
        const std::size_t h13 = 2 + c.head_from_h4.size() + 6;
        EXPECT_EQ(lines[h13], "    energys = eqenergy(rows)");
        const std::string sum = c.w ? "w * rows" : "rows";
        EXPECT_EQ(lines[h13 - 4], "        return np.sum(" + sum + ", axis=1, dtype=np.float128)");
        // Each case has a single cut, so its first entry is also the lowest cut, whose upper bin
        // supplies start_label.
        EXPECT_EQ(lines[h13 + 1], c.n_classes == 2 ? "    start_label = " + std::to_string(c.thresholds[0].label) : "");
        EXPECT_EQ(std::vector<std::string>(lines.end() - c.tail_from_b7.size(), lines.end()), c.tail_from_b7);
    }
}

#ifdef VGF_PYTHON
// The written module, imported by the reference interpreter, classifies the
// training rows by their bins.
TEST(ModelSource, GeneratedModuleClassifiesByTheCuts) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    stxstate::STXModel ranked((dir.path() / "model.stx").string());
    // All cases build with this state, but the ranking is used only by the one that sets w_zip.
    ranked.set("attribute_rank", PyValue::list({1, 0}));
    struct Case {
        const char* name;
        std::vector<std::vector<double>> rows;
        int64_t n_classes;
        bool w_zip;
        std::string predictions;
    };
    // In the six-row case the fifth row is labelled 2 yet predicted 0, because it shares energy 8
    // with two rows of class 0. The two-class case has cuts 4.25 and 7.5, so energy 9 has bin
    // index 1 and yields (1 + 1) % 2 = 0. The weighted energies are 3, 1 and 2, with one cut at
    // 2.5.
    const std::vector<Case> cases = {
        {"six rows", kSixRows, 3, false, "[1.0, 1.0, 0.0, 0.0, 0.0, 2.0]"},
        {"two classes", {{1, 0}, {2, 0}, {5, 1}, {6, 1}, {9, 0}, {3.5, 0}}, 2, false, "[0.0, 0.0, 1.0, 1.0, 0.0, 0.0]"},
        {"one class", {{1, 0}, {2, 0}}, 1, false, "[0.0, 0.0]"},
        {"weighted", {{3, 4, 0}, {0, 2, 1}, {6, 0, 1}}, 2, true, "[0.0, 1.0, 1.0]"},
    };
    std::string script = "import importlib.util\n";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Table arr = table(c.rows);
        Options options;
        options.w_zip = c.w_zip;
        const Build b = build(arr, c.n_classes, ranked, options);
        const std::string path = (dir.path() / ("m" + std::to_string(i) + ".py")).string();
        write_text(path, b.source);
        // Every module is executed from its own file into a fresh object, so reusing the name m
        // does not bring back the module of the case before.
        script += "s = importlib.util.spec_from_file_location('m', '" + path + "')\n"
                  "m = importlib.util.module_from_spec(s)\ns.loader.exec_module(m)\n";
        std::string rows = "[";
        for (Eigen::Index r = 0; r < arr.rows(); ++r) {
            rows += r ? ", [" : "[";
            // Stops before the last column, since classify takes attributes only and would add the
            // label to the energy.
            for (Eigen::Index j = 0; j + 1 < arr.cols(); ++j) {
                if (j) rows += ", ";
                rows += py_repr(arr(r, j));
            }
            rows += "]";
        }
        rows += "]";
        // One printed line per case, holding the predictions and numthresholds, keeps the output
        // index equal to the case index.
        script += "print(m.classify(np.array(" + rows + ")).tolist(), m.numthresholds)\n";
    }
    script = "import numpy as np\n" + script;
    const std::vector<std::string> out = testing_support::run_reference_python(script);
    ASSERT_EQ(out.size(), cases.size());
    // The weighted case has one cut plus two attribute weights, which makes 3; the others count
    // their cuts alone.
    const std::vector<std::string> numthresholds = {"2", "2", "1", "3"};
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(out[i], cases[i].predictions + " " + numthresholds[i]) << cases[i].name;
}
#endif

// The count follows the largest index, not the number of distinct classes: labels 0 and 2 give 3.
// A recorded 3 outweighs labels that reach only 1, while a recorded 2 gives way to label 3, which
// needs 4.
TEST(RunClassCount, LargestLabelOrTheRecordedCount) {
    EXPECT_EQ(run_class_count(table(kSixRows)), 3);
    EXPECT_EQ(run_class_count(table({{1, 0}, {2, 2}})), 3);
    EXPECT_EQ(run_class_count(table({{1, 0}})), 1);
    EXPECT_EQ(run_class_count(table({{1, 0}, {2, 1}}), 3), 3);
    EXPECT_EQ(run_class_count(table({{1, 0}, {2, 3}}), 2), 4);
}

// The tool run on files in a scratch folder.
class BuildTool : public testing_support::ToolFolderTest {
protected:
    // Tests write train.csv before calling this and read model.py and model.stx afterwards. Extra
    // words such as -w_zip go through the parameter.
    ToolResult build_words(const std::vector<std::string>& more = {}) {
        return run_build("buildMEClassifier", more);
    }
};

TEST_F(BuildTool, SixRowTableWritesItsSourceAndRecord) {
    write_text(P("train.csv"), csv(kSixRows));
    const ToolResult r = build_words();
    // A failed build leaves no complete record to read, so the test stops here and shows the error
    // output.
    ASSERT_EQ(r.end, ToolResult::End::Returned) << err_.str();
    EXPECT_EQ(out_.str(), kWarning);
    // Rendering the hand-worked cuts gives the expected file, so this checks that the tool passes
    // on the learner's result, class count 3, default label 1 and two attributes.
    EXPECT_EQ(read_file(P("model.py")),
              model_source(threshold_table({{13.5, 2}, {6.0, 0}}), 3, 1, 2, false, std::nullopt));
    // The validation file is a required word on the command line, but the build succeeds without
    // it and does not create it.
    EXPECT_FALSE(fs::exists(P("val.csv")));

    const stxstate::STXModel stx = state();
    EXPECT_EQ(stx["energy_thresholds"], PyValue::list({6.0, 13.5}));
    EXPECT_EQ(stx["leaf_labels"], PyValue::list({0.0, 2.0}));
    EXPECT_EQ(stx["start_label"], PyValue(""));
    EXPECT_EQ(stx["default_label"], PyValue(1));
    EXPECT_EQ(stx["numthresholds"], PyValue(2));
    EXPECT_EQ(stx["MEC"], PyValue(2));
    EXPECT_EQ(stx["n_components"], PyValue(2));
    EXPECT_EQ(stx["n_classes"], PyValue(3));
    // The row of class 2 inside the group at energy 8 is the one that is missed.
    EXPECT_EQ(stx["accuracy"], PyValue(5.0 / 6.0));
    EXPECT_EQ(stx["target_acc"], PyValue(1.0));
    EXPECT_EQ(stx["modeltype"], PyValue(stxstate::ECMODEL));
    EXPECT_EQ(stx["model"], PyValue(P("model.py")));
    EXPECT_EQ(stx["errors"], PyValue::list());

    // The model information read-out sees the record.
    ASSERT_EQ(tool("get_model_info", {P("model.stx")}).end, ToolResult::End::Returned) << err_.str();
    EXPECT_TRUE(out_.str().starts_with(
        "{'model_cap': 2, 'energy_thresholds': [6.0, 13.5], 'leaf_labels': [0.0, 2.0], 'default_label': 1, "))
        << out_.str();
}

TEST_F(BuildTool, ClassCountsPickTheRecordAndSourceForms) {
    struct Case {
        const char* name;
        std::vector<std::vector<double>> rows;
        std::optional<int64_t> state_classes;  // a state file holding this count; none: no file
        std::vector<std::string> more;
        int64_t n_classes;
        PyValue start_label, leaf_labels, energy_thresholds, default_label, MEC, numthresholds, accuracy;
        double target_acc;
        bool labels_line;  // H5 present
    };
    // A value no build here produces, so finding it afterwards proves that leaf_labels was left
    // untouched.
    const PyValue earlier = PyValue::list({7.0});
    // A two-class build sets start_label and keeps the old leaf_labels, while three classes
    // overwrite them. In the split case the labels reach only 1, but the recorded 3 selects the
    // class-list form. The weighted case has no ranking, so the weights are 1/2 and 1/3 and the
    // cut is about 1.75; its expected value is spelled out as a sum so that it rounds as the
    // learner's does.
    const std::vector<Case> cases = {
        {"two classes", kTwoClass, 2, {}, 2, 1, earlier, PyValue::list({3.5}), 0, 1, 1, 1.0, 1.0, false},
        {"one class", {{1, 0}, {2, 0}}, std::nullopt, {}, 1, 0, "", PyValue::list({kLargest}), 0, 1, 1, 1.0, 1.0,
         true},
        {"classes 0 and 2 only", {{1, 0}, {5, 2}}, std::nullopt, {}, 3, "", PyValue::list({2.0}),
         PyValue::list({3.0}), 0, 1, 1, 1.0, 1.0, true},
        {"split lacking the highest class", kTwoClass, 3, {}, 3, "", PyValue::list({1.0}), PyValue::list({3.5}), 0,
         1, 1, 1.0, 1.0, true},
        {"weighted, -stopat 0.5", {{3, 4, 0}, {0, 2, 1}}, std::nullopt, {"-w_zip", "-stopat", "0.5"}, 2, 0, "",
         PyValue::list({(3 * 0.5 + 4 * (1.0 / 3.0) + (0.0 + 2 * (1.0 / 3.0))) / 2}), 1, 1, 3, 1.0, 0.5,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the class count recorded by the previous case would raise the count of the
        // next one.
        fs::remove(P("model.stx"));
        if (c.state_classes) {
            stxstate::STXModel before(P("model.stx"));
            before.set("n_classes", *c.state_classes);
            before.set("leaf_labels", earlier);
            before.set("train_perc", 0.75);
            before.save();
        }
        write_text(P("train.csv"), csv(c.rows));
        ASSERT_EQ(build_words(c.more).end, ToolResult::End::Returned) << err_.str();
        EXPECT_EQ(out_.str(), kWarning);
        const stxstate::STXModel stx = state();
        EXPECT_EQ(stx["n_classes"], PyValue(c.n_classes));
        EXPECT_EQ(stx["start_label"], c.start_label);
        EXPECT_EQ(stx["leaf_labels"], c.leaf_labels);
        EXPECT_EQ(stx["energy_thresholds"], c.energy_thresholds);
        EXPECT_EQ(stx["default_label"], c.default_label);
        EXPECT_EQ(stx["MEC"], c.MEC);
        EXPECT_EQ(stx["numthresholds"], c.numthresholds);
        EXPECT_EQ(stx["accuracy"], c.accuracy);
        EXPECT_EQ(stx["target_acc"], PyValue(c.target_acc));
        // A setting outside the classifier's record must survive the build; a state created by the
        // build itself has 1.0.
        EXPECT_EQ(stx["train_perc"], PyValue(c.state_classes ? 0.75 : 1.0));
        const std::string source = read_file(P("model.py"));
        // The leading line break ties the match to the start of a line.
        EXPECT_EQ(source.find("\nlabels = np.array(") != std::string::npos, c.labels_line);
        // The generated module defines no name inf, so the cut for a table without class changes
        // has to be written out as a finite number.
        EXPECT_EQ(source.find("inf"), std::string::npos);
    }
}

TEST_F(BuildTool, FailuresPrintTheErrorLineAndRecordATrainingError) {
    struct Case {
        const char* name;
        const char* train;  // nullptr: no training file
        std::string out;    // after the warning line
    };
    const std::string missing = P("train.csv");
    // The messages are compared in full. In the infinite case each field can be read and is
    // finite; only the sum of row 0 overflows, so the error comes from the learner and not from
    // reading the file.
    const std::vector<Case> cases = {
        {"missing training file", nullptr,
         R"({"error_type": "FileNotFoundError", "error_msg": "[Errno 2] No such file or directory: ')" + missing +
             "'\"}\n"},
        {"field not a number", "1,0\n2,x\n",
         R"({"error_type": "ValueError", "error_msg": "could not convert string to float: 'x'"})" "\n"},
        {"infinite energy", "1e308,1e308,0\n1,1,1\n",
         R"({"error_type": "ValueError", "error_msg": "energy of row 0 is inf; the threshold classifier needs finite energies"})" "\n"},
        {"negative class", "1,0\n2,-1\n",
         R"({"error_type": "IndexError", "error_msg": "index -1 is out of bounds for axis 1 with size 2"})" "\n"},
    };
    stxstate::STXModel before(P("model.stx"));
    // Stands for the result of an earlier build, which a failed one must not replace.
    before.set("MEC", 12);
    before.save();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        fs::remove(P("train.csv"));
        if (c.train) write_text(P("train.csv"), c.train);
        // A model already on disk must outlive the failure, so the tool may not empty or replace
        // the file before learning has succeeded.
        write_text(P("model.py"), "old model\n");
        const ToolResult r = build_words();
        EXPECT_EQ(r.end, ToolResult::End::Exited);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(out_.str(), kWarning + c.out);
        EXPECT_EQ(read_file(P("model.py")), "old model\n");
        // The failure is written to the state file, but the classifier's fields stay as they were:
        // MEC is still 12 and modeltype is still null.
        const stxstate::STXModel stx = state();
        // Each build starts without the failures of the builds before it.
        EXPECT_EQ(stx["errors"], PyValue::list({"training_error"}));
        EXPECT_EQ(stx["MEC"], PyValue(12));
        EXPECT_EQ(stx["modeltype"], PyValue());
    }
    // A later build that succeeds leaves no failure on record.
    write_text(P("train.csv"), csv(kTwoClass));
    ASSERT_EQ(build_words().end, ToolResult::End::Returned);
    EXPECT_EQ(state()["errors"], PyValue::list());
}

TEST_F(BuildTool, CommandLineErrorsAndHelpTouchNoFile) {
    // With usable training data in place, only the command line can stop the build.
    write_text(P("train.csv"), csv(kTwoClass));
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string out_part, err_part;
    };
    // Bad or absent arguments exit with status 2 and report on the error stream, while help exits
    // with 0 and prints to standard output.
    const std::vector<Case> cases = {
        {{P("model.py"), P("train.csv"), P("val.csv"), "-stopat", "x"}, 2, "",
         "error: argument -stopat: invalid float value: 'x'"},
        {{P("model.py"), P("train.csv")}, 2, "", "error: the following arguments are required: VALFILE"},
        {{"-h"}, 0, "Try zip distribution weights instead of w=1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.back());
        const ToolResult r = tool("buildMEClassifier", c.words);
        EXPECT_EQ(r.end, ToolResult::End::Exited);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(out_.str().starts_with(kWarning));
        EXPECT_NE(out_.str().find(c.out_part), std::string::npos) << out_.str();
        EXPECT_NE(err_.str().find(c.err_part), std::string::npos) << err_.str();
        // Arguments are parsed before any state is saved, so a rejected call leaves neither a
        // record nor a model behind.
        EXPECT_FALSE(fs::exists(P("model.stx")));
        EXPECT_FALSE(fs::exists(P("model.py")));
    }
}

}  // namespace
}  // namespace vgf::buildMEClassifier
