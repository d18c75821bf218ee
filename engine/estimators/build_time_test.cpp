/*
 * Checks the build-time estimator on small generated tables, with scripted capacity results and
 * fake initial weights in place of the real services. Measured seconds differ between runs, so the
 * tests recompute the totals from the timings that the estimate itself returns, and otherwise look
 * at counts, output format and files left behind. Most of the setup goes through the fixture:
 * files builds the Options for direct calls of estimate, and run_with drives the whole command
 * line.
 */
#include "engine/estimators/build_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "engine/builders/autosizing_test_support.h"
#include "engine/tool_test_support.h"
#include "frame/errors.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyjson.h"

namespace vgf::predict_build_time {
namespace {

namespace fs = std::filesystem;
using testing_support::capacity_result;
using testing_support::fake_xavier;
using testing_support::folder_entries;
using testing_support::RootLogCapture;
using testing_support::ScriptedCapacity;

// `rows` rows of two attributes, the class a function of the first.
std::string table_text(int rows, int classes, uint32_t seed = 3) {
    // A private generator makes the table depend on the arguments alone. Validation tables use
    // seed 4, so their rows differ from the training rows of seed 3.
    NpRandom rng(seed);
    std::string text;
    for (int i = 0; i < rows; ++i) {
        const double a = rng.random_sample(), b = rng.random_sample();
        // The first value is cut into equal bands, one per class: 0.73 with 3 classes gives 2.19
        // and so label 2. The min bounds the label at classes - 1.
        text += std::to_string(a) + "," + std::to_string(b) + "," +
                std::to_string(std::min(classes - 1, static_cast<int>(a * classes))) + "\n";
    }
    return text;
}

// Keeps the input tables in the test's own folder and builds fresh services for each call, so no
// scripted capacity result is shared between two runs.
class BuildTimeEstimator : public testing_support::ToolFolderTest {
protected:
    // Capacity 40 over two attributes: the preprocessing's count is 20.
    Services scripted(int64_t capacity = 40) { return {fake_xavier(), ScriptedCapacity{{capacity_result(capacity)}}.fn()}; }
    Options files(int64_t num_seeds = 1) {
        Options o;
        o.TRAININGFILE = P("train.csv");
        o.VALFILE = P("val.csv");
        o.num_seeds = num_seeds;
        return o;
    }
    ToolResult run_with(std::vector<std::string> words) {
        // Both streams are emptied first, so that out_ afterwards holds the output of the latest
        // run alone.
        out_.str("");
        err_.str("");
        ToolIO io{out_, err_};
        try {
            run(words, io, scripted());
        } catch (const ToolExit& e) {
            // An exit without a code counts as status 0; a normal return gives the default result
            // below.
            return {ToolResult::End::Exited, e.code.value_or(0), ""};
        }
        return {};
    }
};

TEST_F(BuildTimeEstimator, CapsTheHiddenNeuronsByTheClassCount) {
    // ln 1000 / ln 2 is 9.97 and ln 1000 / ln 10 falls just under 3, so the caps are 9 and 2. Both
    // lie below the preprocessing's 20, which shows that the cap decides.
    for (const auto& [classes, m] : {std::pair{2, 9}, std::pair{10, 2}}) {
        write("train.csv", table_text(1000, classes));
        write("val.csv", table_text(50, classes, 4));
        const Estimate e = estimate(files(), scripted());
        EXPECT_EQ(e.n_classes, classes);
        EXPECT_EQ(e.m, m) << classes << " classes";
        EXPECT_EQ(e.n, 1000);
        EXPECT_EQ(e.n_val, 50);
    }
}

TEST_F(BuildTimeEstimator, CombinesTheTimingsOncePerSeed) {
    write("train.csv", table_text(200, 2));
    write("val.csv", table_text(40, 2, 4));
    const Estimate e = estimate(files(3), scripted());
    const LayerTimes& t = e.times;
    for (const double v : {t.forward_h, t.back_h, t.shuffle, t.forward_o, t.back_o}) EXPECT_GT(v, 0.0);
    // The expected totals are written out independently of hidden_time and network_time, from the
    // same measured timings, so a changed factor in either function shows up.
    const double n = 200, n_val = 40, nlogn = n * std::log(n);
    const double hidden = e.m * (1.1 * nlogn * (t.forward_h + t.back_h) + t.shuffle + (2 * n + n_val) * t.forward_h);
    const double output = 1.1 * nlogn * (t.forward_o + t.back_o) + 1.1 * (n + n_val) * t.forward_o + t.shuffle;
    EXPECT_NEAR(hidden_time(t, e.m, 200, 40), hidden, 1e-12);
    // The factor 3 is the seed count. It applies to the build, while loading and preprocessing
    // enter once.
    EXPECT_NEAR(e.seconds, 1.1 * (e.preprocess_time_elapsed + e.load_time_elapsed) + 1.1 * 3 * (hidden + output),
                1e-12);
    // No hidden neurons: only the output layer counts.
    EXPECT_EQ(hidden_time(t, 0, 200, 40), 0.0);

    // No seeds: the loading and preprocessing alone.
    const Estimate none = estimate(files(0), scripted());
    // The layers are still timed in this case; their sum is multiplied by zero seeds.
    EXPECT_NEAR(none.seconds, 1.1 * (none.preprocess_time_elapsed + none.load_time_elapsed), 1e-12);
    EXPECT_GT(none.seconds, 0.0);
}

TEST_F(BuildTimeEstimator, PrintsOneLineAndLeavesNoStateBehind) {
    write("train.csv", table_text(120, 3));
    write("val.csv", table_text(30, 3, 4));
    const fs::path cwd = fs::current_path();
    // Taken before the first run, so that a file dropped into the working directory by either run
    // shows up in the later comparison.
    const auto cwd_before = folder_entries(cwd);
    RootLogCapture log;
    ASSERT_EQ(run_with({P("train.csv"), P("val.csv"), "--verbose"}).end, ToolResult::End::Returned) << out_.str();
    // The match must cover the whole output, including the newline, so any additional print under
    // --verbose would fail it.
    EXPECT_TRUE(std::regex_match(out_.str(), std::regex(R"(\d+d \d+h \d+m \d+s\n)"))) << out_.str();
    ASSERT_EQ(run_with({P("train.csv"), P("val.csv"), "-json", "-num_seeds", "2"}).end, ToolResult::End::Returned);
    const auto doc = pyjson::loads(out_.str());
    ASSERT_EQ(doc.size(), 1u) << out_.str();
    EXPECT_GT(doc.at("estimate_build_secs").get<double>(), 0.0);

    // The throw-away state went to a private folder that is gone now.
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"train.csv", "val.csv"}));
    EXPECT_EQ(folder_entries(cwd), cwd_before);
    int saves = 0;
    for (const auto& m : log.messages()) {
        // The log message is the one place where the folder name can be learnt, since the folder
        // has been removed by the time the run returns.
        if (!m.starts_with("Saving STXState with filename: ")) continue;
        const fs::path saved = m.substr(std::string("Saving STXState with filename: ").size());
        EXPECT_EQ(saved.filename(), "dummy.stx");
        EXPECT_NE(saved.parent_path(), cwd);
        EXPECT_FALSE(fs::exists(saved.parent_path())) << saved;
        ++saves;
    }
    // One save for each of the two runs. Without this count the checks in the loop would pass even
    // if no message had matched.
    EXPECT_EQ(saves, 2);
}

TEST_F(BuildTimeEstimator, FailuresPrintOnlyTheToolErrorLine) {
    write("val.csv", table_text(30, 2, 4));
    // All three labels are 0, so the table loads normally and fails later, at the hidden-neuron
    // cap.
    write("one.csv", "1,2,0\n3,4,0\n5,6,0\n");
    struct Case {
        std::vector<std::string> words;
        std::string error_type;
    };
    // The last case reuses the single-class table on purpose: the seed count is checked before
    // anything is loaded, so ValueError comes up instead of ZeroDivisionError.
    const Case cases[] = {
        {{P("missing.csv"), P("val.csv")}, "FileNotFoundError"},
        {{P("one.csv"), P("val.csv")}, "ZeroDivisionError"},  // a single class
        {{P("one.csv"), P("val.csv"), "-num_seeds", "-1"}, "ValueError"},
    };
    for (const Case& c : cases) {
        const ToolResult r = run_with(c.words);
        EXPECT_EQ(r.end, ToolResult::End::Exited);
        EXPECT_EQ(r.status, -1);
        const auto lines = testing_support::split_lines(out_.str());
        // One line in total means that no partial result precedes the error.
        ASSERT_EQ(lines.size(), 1u) << out_.str();
        EXPECT_EQ(pyjson::loads(lines[0]).at("error_type"), c.error_type) << lines[0];
    }
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"one.csv", "val.csv"}));
}

}  // namespace
}  // namespace vgf::predict_build_time
