/*
 * Checks the meter from its parts up to the whole tool. The first tests call the drawing,
 * counting, wording and input checks directly, with counts small enough to work out by hand and a
 * Python run as reference for the draws. The fixture then runs the tool by name on small predictor
 * scripts written to a scratch folder, and compares its output and its way of ending.
 * `measure_with` is the common path of those runs and also checks that no files stay behind. The
 * last test repeats such runs under confinement limits.
 */
#include "engine/meters/bias_meter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/tool_test_support.h"
#include "frame/context.h"
#include "frame/errors.h"
#include "frame/test_support.h"
#include "pycompat/pyformat.h"
#include "pycompat/pyjson.h"
#include "pycompat/pytext.h"

namespace vgf::bias_meter {
namespace {

namespace fs = std::filesystem;
using testing_support::folder_entries;
using testing_support::ScopedEnv;
using testing_support::split_lines;

// `n` predictions of class `c`, appended to `v`.
std::vector<int32_t> preds(std::initializer_list<std::pair<int32_t, int>> runs) {
    std::vector<int32_t> v;
    for (const auto& [c, n] : runs) v.insert(v.end(), static_cast<std::size_t>(n), c);
    return v;
}

// As wide as the gap that `bias_line` puts after "Model bias:".
const std::string kBlanks(25, ' ');

TEST(BiasMeterProbe, DrawsColumnByColumnFromTheLegacyGeneratorWithinFloat32Ranges) {
    // Column 0 spans [0, 1]; column 1 is constant; column 2 holds values that
    // 32-bit floats do not hold exactly; the last column has three classes.
    Table clean(4, 4);
    // As 32-bit floats column 2 runs from 0.10000000149011612 to 2.5, so a range taken from the
    // doubles would shift its draws.
    clean << 0, 5, 0.1, 0,  //
        1, 5, 2.5, 2,       //
        0.5, 5, 1.3, 1,     //
        0.25, 5, 0.7, 2;
    NpRandom rng(0);
    const ProbeData probe = make_random_data(clean, rng);
    ASSERT_EQ(probe.rows.rows(), 10000);
    ASSERT_EQ(probe.rows.cols(), 3);
    EXPECT_EQ(probe.class_count, 3);
    // Column 0 runs from 0 to 1, so `uniform` returns the generator's own fractions, and these are
    // its first three draws after seed 0.
    EXPECT_EQ(py_repr(probe.rows(0, 0)), "0.5488135039273248");
    EXPECT_EQ(py_repr(probe.rows(1, 0)), "0.7151893663724195");
    EXPECT_EQ(py_repr(probe.rows(2, 0)), "0.6027633760716439");
    // Equal ends leave no width to scale, so each value is exactly 5. The column still uses up
    // 10000 draws, and the values of column 2 depend on that.
    EXPECT_TRUE((probe.rows.col(1).array() == 5.0).all());
    EXPECT_EQ(NpRandom(0).next_uint32(), 2357136044u);

    // The same draws as the host's generator on the file read as float32.
    const auto ref = testing_support::run_reference_python(
        "import sys\nimport numpy as np\n"
        "arr = np.loadtxt(sys.argv[1], delimiter=',', dtype=np.float32, ndmin=2)\n"
        "np.random.seed(0)\nout = np.zeros((10000, arr.shape[1] - 1))\n"
        "for c in range(arr.shape[1] - 1):\n"
        "    out[:, c] = np.random.uniform(arr[:, c].min(), arr[:, c].max(), 10000)\n"
        "for r in (0, 1, 4999, 9999): print(','.join(repr(float(v)) for v in out[r]))\n"
        "print(len(np.unique(arr[:, -1])))\n",
        {"0,5,0.1,0", "1,5,2.5,2", "0.5,5,1.3,1", "0.25,5,0.7,2"});
    // Four rows and then the class count, in the order in which the script prints them.
    std::vector<std::string> ours;
    for (Eigen::Index r : {0, 1, 4999, 9999})
        ours.push_back(py_repr(probe.rows(r, 0)) + "," + py_repr(probe.rows(r, 1)) + "," + py_repr(probe.rows(r, 2)));
    ours.push_back(std::to_string(probe.class_count));
    EXPECT_EQ(ours, ref);

    // Only the class column: probe rows without columns.
    Table labels_only(2, 1);
    // The column loop does not run for this table, so it makes no difference that the generator
    // was already used.
    labels_only << 0, 1;
    const ProbeData empty = make_random_data(labels_only, rng);
    EXPECT_EQ(empty.rows.rows(), 10000);
    EXPECT_EQ(empty.rows.cols(), 0);
    EXPECT_EQ(empty.class_count, 2);
}

TEST(BiasMeterCounts, EveryClassOfTheRunCountsByItsIndex) {
    struct Case {
        const char* name;
        std::vector<int32_t> predictions;
        int64_t class_count;
        std::vector<int64_t> counts;
        int64_t most, least;
        double bias;
    };
    // In the last case prediction 3 stretches the list to four entries although the file has two
    // classes: counts 20, 0, 0, 10, least 1 as the first zero, bias (20 - 0) / 100 = 0.2.
    const std::vector<Case> cases = {
        {"6080 yes, 3920 no", preds({{1, 6080}, {0, 3920}}), 2, {3920, 6080}, 1, 0, 21.6},
        {"even: ties go to the lowest index", preds({{0, 5000}, {1, 5000}}), 2, {5000, 5000}, 0, 0, 0.0},
        {"one class always answered", preds({{0, 10000}}), 2, {10000, 0}, 0, 1, 100.0},
        {"the lower class never answered", preds({{1, 10000}}), 2, {0, 10000}, 1, 0, 100.0},
        {"a gap below the highest prediction", preds({{2, 7000}, {0, 3000}}), 3, {3000, 0, 7000}, 2, 1, 70.0},
        {"predictions above the file's classes", preds({{3, 10}, {0, 20}}), 2, {20, 0, 0, 10}, 0, 1, 0.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Measurement m = measure(c.predictions, c.class_count);
        EXPECT_EQ(m.counts, c.counts);
        EXPECT_EQ(m.most, c.most);
        EXPECT_EQ(m.least, c.least);
        // Exact comparison holds because a single division, 2160 / 100.0, rounds to the same
        // double as the literal 21.6.
        EXPECT_EQ(m.model_bias, c.bias);
    }
    const auto [type, text] = testing_support::error_of([] { measure({1, -1}, 2); });
    EXPECT_EQ(type, "ValueError");
    EXPECT_EQ(text, "'list' argument must have no negative elements");
}

Label text_label(const std::string& key, double value) { return {key, "str", true, value}; }

TEST(BiasMeterOutput, DocumentAndLineNameTheClassesByTheirLabels) {
    const Mapping yes_no = {text_label("no", 0), text_label("yes", 1)};
    const Measurement skewed = measure(preds({{1, 6080}, {0, 3920}}), 2);
    EXPECT_EQ(pyjson::dumps(bias_document(skewed, yes_no)),
              R"({"model_bias": 21.6, "towards_class": "yes", "away_from_class": "no"})");
    EXPECT_EQ(bias_line(skewed, yes_no), "Model bias:" + kBlanks + "21.60% higher chance to pick yes over no");
    // Even counts leave most and least both at 0, so one class is named on both sides.
    const Measurement even = measure(preds({{0, 5000}, {1, 5000}}), 2);
    EXPECT_EQ(pyjson::dumps(bias_document(even, yes_no)),
              R"({"model_bias": 0.0, "towards_class": "no", "away_from_class": "no"})");

    // get_key: first key with the value; a whole float equals the index; none.
    const Mapping odd = {{"a", "str", true, 2.0}, {"b", "str", true, 1.0}, {"c", "str", true, 1.0},
                         {Json(7), "int", true, 0.0}, {"d", "str", true, std::nullopt}};
    // Both "b" and "c" carry 1.0 and the earlier entry wins; "d" has no value and can match no
    // index.
    EXPECT_EQ(get_key(odd, 1)->key, "b");
    EXPECT_EQ(get_key(odd, 0)->key, 7);
    EXPECT_EQ(get_key(odd, 3), nullptr);
    EXPECT_EQ(get_key({}, 0), nullptr);

    // A label that is missing or not text: null in the document, a failure of the line.
    const Measurement three = measure(preds({{0, 5}, {1, 5}, {2, 30}, {3, 1}}), 2);
    // Counts 5, 5, 30, 1: most is 2 with label "a", least is 3 with no label, and (30 - 1) / 100 =
    // 0.29.
    EXPECT_EQ(pyjson::dumps(bias_document(three, odd)),
              R"({"model_bias": 0.29, "towards_class": "a", "away_from_class": null})");
    EXPECT_EQ(testing_support::error_of([&] { bias_line(three, odd); }).second,
              "can only concatenate str (not \"NoneType\") to str");
    // Counts 10 and 0: index 0 is the most picked, and its key in `odd` is the number 7, which
    // cannot be joined to text.
    const Measurement ints = measure(preds({{0, 10}}), 2);
    EXPECT_EQ(testing_support::error_of([&] { bias_line(ints, odd); }).second,
              "can only concatenate str (not \"int\") to str");
    // The key is null as for None, but has_json is false, and it is that flag which turns the null
    // into a TypeError.
    const Mapping unwritable = {{nullptr, "complex", false, 0.0}};
    EXPECT_EQ(testing_support::error_of([&] { bias_document(ints, unwritable); }),
              (std::pair<std::string, std::string>{"TypeError", "Object of type complex is not JSON serializable"}));
}

TEST(BiasMeterInputs, MissingFilesCarryTheirExitCodes) {
    testing_support::ScratchDir dir;
    // `require_inputs` asks only whether a path exists, so one empty file can serve as either
    // input.
    const std::string there = (dir.path() / "a.py").string();
    testing_support::write_text(there, "");
    struct Case {
        std::string predictor, clean;
        int code;
        std::string message;
    };
    // The first two show the path in normal form, without doubled slashes, "./" or a closing
    // slash. In the third both files are missing and the predictor's code 2 wins.
    const std::vector<Case> cases = {
        {"nope//x/./m.py", there, 2, "nope/x/m.py does not exist."},
        {there, "./gone/", 3, "gone does not exist."},
        {"m.py", "gone.csv", 2, "m.py does not exist."},
    };
    for (const Case& c : cases) {
        try {
            require_inputs(c.predictor, c.clean);
            ADD_FAILURE() << "no error for " << c.predictor;
        } catch (const VeltraneError& e) {
            EXPECT_EQ(e.exit_code, c.code);
            EXPECT_EQ(e.message(), c.message);
        }
    }
    EXPECT_NO_THROW(require_inputs(there, there));
}

// Runs the tool in the scratch folder as its working folder, with a temporary
// folder of its own, and checks that neither keeps a new file.
class BiasMeterTool : public testing_support::ToolFolderTest {
protected:
    // The base set-up has to run before P and dir_ are used. The old working folder is noted
    // before the change so that TearDown can go back; it belongs to the whole process, and later
    // tests would otherwise inherit this one.
    void SetUp() override {
        ToolFolderTest::SetUp();
        fs::create_directory(P("tmp"));
        start_ = fs::current_path();
        fs::current_path(dir_.path());
        // Clean file: x0 in [0, 1], x1 in [-2, 2], classes 0 and 1.
        write("clean.csv", "0,2,0\n1,-2,1\n0.5,0,1\n");
    }
    void TearDown() override { fs::current_path(start_); }

    // Runs the tool with `words`; checks the folders keep no new file.
    ToolResult measure_with(const std::vector<std::string>& words) {
        const auto before = folder_entries(dir_.path());
        ToolResult r;
        {
            // TMPDIR points at the inner folder just for the call; an empty `tmp` afterwards shows
            // that the tool removed its private folder, on failures too.
            ScopedEnv tmp("TMPDIR", P("tmp"));
            r = tool("bias_meter", words);
        }
        EXPECT_EQ(folder_entries(dir_.path()), before);
        EXPECT_TRUE(folder_entries(P("tmp")).empty());
        return r;
    }

    fs::path start_;
};

const char* kMapping = "mapping = {'no': 0, 'yes': 1}\n";

TEST_F(BiasMeterTool, MeasuresNumpyFreeAndNumpyPredictors) {
    // The same comparison of the two columns in C++ gives the expected counts.
    NpRandom rng(0);
    // Seeded with 0 as in `run`, so these are the very rows the tool draws, and the expected
    // counts can be worked out here.
    const Table probe = make_random_data(P("clean.csv"), rng).rows;
    const auto above = (probe.col(0).array() > probe.col(1).array()).count();
    // `above` rows go to class 1 and 10000 - above to class 0, so the spread is 2 * above - 10000.
    // With 6000 above that is 2000, a bias of 20.0.
    const double bias = static_cast<double>(std::abs(2 * above - 10000)) / 100.0;
    // With x0 in [0, 1] and x1 in [-2, 2], about (0.5 + 2) / 4 = 62.5% of the rows lie above, far
    // from a tie, where both names would be "no".
    const bool more_above = above * 2 > 10000;

    struct Case {
        const char* name;
        std::string source;
        std::vector<std::string> more;
        std::string out;
    };
    // The chatter case shows that printed text stays out of the result: the child points
    // descriptor 1 at standard error before it loads the predictor. Its float column of shape
    // 10000 x 1 also has to be flattened and cast to integers.
    const std::vector<Case> cases = {
        {"numpy-free list, 6080 to 3920",
         std::string(kMapping) +
             "def __classify(rows):\n    assert len(rows) == 10000 and len(rows[0]) == 2\n"
             "    return [1] * 6080 + [0] * 3920\n",
         {"-json"},
         R"({"model_bias": 21.6, "towards_class": "yes", "away_from_class": "no"})"},
        {"text line", std::string(kMapping) + "def __classify(rows):\n    return [1] * 6080 + [0] * 3920\n", {},
         "Model bias:" + kBlanks + "21.60% higher chance to pick yes over no"},
        {"numpy column of floats, with chatter on standard output",
         std::string("import numpy as np\nprint('loading')\n") + kMapping +
             "def __classify(X):\n    print('classifying')\n"
             "    return (X[:, 0] > X[:, 1]).astype(np.float64).reshape(-1, 1)\n",
         {"-json"},
         "{\"model_bias\": " + py_repr(bias) + ", \"towards_class\": \"" + (more_above ? "yes" : "no") +
             "\", \"away_from_class\": \"" + (more_above ? "no" : "yes") + "\"}"},
        {"one class always answered", std::string(kMapping) + "def __classify(X):\n    return [0] * len(X)\n",
         {"-json"}, R"({"model_bias": 100.0, "towards_class": "no", "away_from_class": "yes"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("model.py", c.source);
        std::vector<std::string> words = {P("model.py"), P("clean.csv")};
        words.insert(words.end(), c.more.begin(), c.more.end());
        const ToolResult r = measure_with(words);
        EXPECT_EQ(r.end, ToolResult::End::Returned) << r.error;
        EXPECT_EQ(out_.str(), c.out + "\n");
    }
}

TEST_F(BiasMeterTool, FailuresPrintOnlyTheToolErrorLine) {
    struct Case {
        const char* name;
        std::string source;  // empty: no predictor file
        std::string clean;
        std::vector<std::string> more;
        std::string type, message;
    };
    const std::string gone = P("gone.csv");
    // The negative class passes the child and is refused by `measure`. With a list as `mapping`
    // the predictions are counted first and the stored mapping error is thrown after that. The
    // memory case asks for 2^62 bytes and hides the MemoryError behind a ValueError.
    const std::vector<Case> cases = {
        {"no predictor", "", "clean.csv", {}, "VeltraneError", P("model.py") + " does not exist."},
        {"no clean file", "x = 1\n", "gone.csv", {}, "VeltraneError", gone + " does not exist."},
        {"syntax error", "def (\n", "clean.csv", {}, "SyntaxError", ""},
        {"no __classify", kMapping, "clean.csv", {}, "AttributeError",
         "module 'bias_model' has no attribute '__classify'"},
        {"classification refused", std::string(kMapping) + "def __classify(X):\n    raise ValueError('3 columns wanted')\n",
         "clean.csv", {}, "ValueError", "3 columns wanted"},
        {"negative class", std::string(kMapping) + "def __classify(X):\n    return [-1] * len(X)\n", "clean.csv", {},
         "ValueError", "'list' argument must have no negative elements"},
        {"label missing from the mapping, text form",
         "mapping = {'no': 0}\ndef __classify(X):\n    return [1] * len(X)\n", "clean.csv", {}, "TypeError",
         "can only concatenate str (not \"NoneType\") to str"},
        {"mapping without items",
         "mapping = ['no']\ndef __classify(X):\n    return [1] * len(X)\n", "clean.csv", {"-json"}, "AttributeError",
         "'list' object has no attribute 'items'"},
        // Memory that ran out for the predictor is the run's, whatever it raised then.
        {"memory ran out", std::string(kMapping) + "def __classify(X):\n    try:\n        b = bytearray(1 << 62)\n"
         "    except MemoryError as e:\n        raise ValueError('no room') from e\n",
         "clean.csv", {}, "MemoryError", "the predictor ran out of memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case without source must not find the script of the case before; fs::remove just
        // returns false when there is none.
        fs::remove(P("model.py"));
        if (!c.source.empty()) write("model.py", c.source);
        std::vector<std::string> words = {P("model.py"), P(c.clean)};
        words.insert(words.end(), c.more.begin(), c.more.end());
        const ToolResult r = measure_with(words);
        EXPECT_EQ(r.end, ToolResult::End::Exited);
        EXPECT_EQ(r.status, -1);
        const auto lines = split_lines(out_.str());
        ASSERT_EQ(lines.size(), 1u) << out_.str();
        const Json line = pyjson::loads(lines[0]);
        EXPECT_EQ(line["error_type"], c.type);
        // An empty message leaves only the type compared; the wording of a syntax error depends on
        // the Python version.
        if (!c.message.empty()) {
            EXPECT_EQ(line["error_msg"], c.message);
        }
        EXPECT_NE(err_.str().find("bias_meter fail: "), std::string::npos) << err_.str();
    }
}

TEST_F(BiasMeterTool, RunsTheConfiguredInterpreter) {
    write("model.py", std::string(kMapping) + "def __classify(X):\n    return [0] * len(X)\n");
    // Names a program that does not exist, so the error must come from starting the interpreter
    // and not from the model, which is valid.
    ScopedEnv python("VGF_PYTHON", P("no-such-python"));
    measure_with({P("model.py"), P("clean.csv")});
    const Json line = pyjson::loads(split_lines(out_.str()).at(0));
    EXPECT_EQ(line["error_type"], "FileNotFoundError");
}

// The confinement a server hands its tools, for the life of the object.
struct ScopedConfinement {
    explicit ScopedConfinement(const std::string& limits) { FrameContext::current().confinement = confine::parse(limits); }
    // Puts back the default setting, not an earlier one, so these objects must not be nested.
    ~ScopedConfinement() { FrameContext::current().confinement = {}; }
};

// Confined, a predictor measures as before; one that reaches for a file
// outside its folder or runs away is stopped, and the tool reports it. One
// that fails at its memory or file limit is reported with the limit's text,
// however it hides the file that filled its folder (deleted, kept open or
// closed on the error).
TEST_F(BiasMeterTool, ConfinedPredictorsMeasureAndRunawayOnesAreStopped) {
    // The file does exist, so FileNotFoundError in the outside case means that the confined code
    // cannot see it.
    write("privkey.pem", "SECRET");
    struct Case {
        const char* name;
        std::string source;
        std::string type, message;  // of the tool error line; "" when it measures
        // Times far from what the code takes however busy the machine, but
        // for the time limit a case is about.
        std::string limits = "cpu=60,wall=120,memory=512,processes=24,file=16";
    };
    // Apart from the first, the sources misbehave while the module loads, before `__classify` is
    // looked up. Spinning uses CPU time, so cpu=2 strikes well before wall=60; sleeping uses next
    // to none, so the wall limit has to end it. 1 << 30 bytes are 1024 MiB against 512. The
    // filling cases write 1 MiB at a time against 16; `with` closes the file as the error leaves
    // the block, which frees the space before the child handles the error.
    const std::vector<Case> cases = {
        {"numpy predictor", std::string("import numpy as np\n") + kMapping +
                                "def __classify(X):\n    return np.zeros(len(X), dtype=np.int64)\n",
         "", ""},
        {"reads a file outside", std::string(kMapping) + "open(" + str_repr(P("privkey.pem")) + ").read()\n",
         "FileNotFoundError", ""},
        {"spins", std::string(kMapping) + "while True: pass\n", "RuntimeError",
         "the predictor run ended with status 152, by signal SIGXCPU (CPU time limit), and no answer",
         "cpu=2,wall=60,memory=512,processes=24,file=16"},
        {"sleeps", std::string(kMapping) + "import time\ntime.sleep(600)\n", "RuntimeError",
         "the uploaded code passed its wall time limit of 3 s and was ended", "wall=3,memory=512,processes=24,file=16"},
        {"allocates past its memory", std::string(kMapping) + "b = bytearray(1 << 30)\n", "RuntimeError",
         "the uploaded code passed its memory limit of 512 MiB and was ended"},
        {"fills its folder, the deleted file kept open",
         std::string(kMapping) + "import os\nf = open('fill', 'wb')\nos.unlink('fill')\n"
                                 "while True:\n    f.write(b'x' * (1 << 20))\n",
         "RuntimeError", "the uploaded code wrote more than 16 MiB and was ended"},
        {"fills its folder, the deleted file closed on the error",
         std::string(kMapping) + "import os\nwith open('fill', 'wb') as f:\n    os.unlink('fill')\n"
                                 "    while True:\n        f.write(b'x' * (1 << 20))\n",
         "RuntimeError", "the uploaded code wrote more than 16 MiB and was ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedConfinement on(c.limits);
        write("model.py", c.source);
        const ToolResult r = measure_with({P("model.py"), P("clean.csv"), "-json"});
        const auto lines = split_lines(out_.str());
        ASSERT_EQ(lines.size(), 1u) << out_.str();
        // All zeros give counts 10000 and 0: bias 100.0, "no" the most picked and "yes" the least.
        if (c.type.empty()) {
            EXPECT_EQ(r.end, ToolResult::End::Returned) << r.error;
            EXPECT_EQ(lines[0], R"({"model_bias": 100.0, "towards_class": "no", "away_from_class": "yes"})");
            continue;
        }
        EXPECT_EQ(r.status, -1);
        const Json line = pyjson::loads(lines[0]);
        EXPECT_EQ(line["error_type"], c.type) << lines[0];
        if (!c.message.empty()) {
            EXPECT_EQ(line["error_msg"], c.message);
        }
    }
}

}  // namespace
}  // namespace vgf::bias_meter
