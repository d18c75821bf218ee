/*
 * Tests the rigor estimate with a scripted data meter and a scripted training of 2 seconds, so the
 * network sizes and the training share of the result are known in advance. The fixture writes
 * small tables, calls run in-process with these services and turns a tool exit into a result to
 * compare. Preprocessing and layer steps are really timed, which is why the full estimate is
 * checked against a lower bound. Several tests also compare the stored state and the folders
 * before and after a run.
 */
#include "engine/estimators/rigor_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/builders/autosizing_test_support.h"
#include "engine/tool_test_support.h"
#include "frame/errors.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyjson.h"
#include "state/stxstate.h"

namespace vgf::predict_rigor_time {
namespace {

namespace fs = std::filesystem;
using testing_support::capacity_result;
using testing_support::fake_xavier;
using testing_support::folder_entries;
using testing_support::read_file;
using testing_support::RootLogCapture;
using testing_support::ScriptedCapacity;

std::string table_text(int rows, int classes, uint32_t seed = 3) {
    NpRandom rng(seed);
    std::string text;
    for (int i = 0; i < rows; ++i) {
        const double a = rng.random_sample(), b = rng.random_sample();
        // The class comes from the unrounded `a`: with three classes, 0.7 gives trunc(2.1) = 2.
        // The min holds it at the highest class.
        text += std::to_string(a) + "," + std::to_string(b) + "," +
                std::to_string(std::min(classes - 1, static_cast<int>(a * classes))) + "\n";
    }
    return text;
}

TEST(RigorSeconds, ScalesTheTrainingAndTheBuildBySeeds) {
    // Each run takes 38.123 seconds of training, 11 of building and 1.1 of loading; ten seeds
    // stand for nine runs.
    EXPECT_DOUBLE_EQ(rigor_seconds(2.0, 2, 10.0, 1.0, 10), 452.007854377173);
    EXPECT_EQ(rigor_seconds(2.0, 2, 10.0, 1.0, 1), 0.0);
    // One class: the training term vanishes.
    EXPECT_DOUBLE_EQ(rigor_seconds(2.0, 1, 10.0, 1.0, 2), 11.0 + 1.1);
}

class RigorTimeEstimator : public testing_support::ToolFolderTest {
protected:
    void SetUp() override {
        // An override replaces the base set-up, so it has to be called, and before the first write
        // into the folder.
        ToolFolderTest::SetUp();
        write("train.csv", table_text(40, 2));
        write("val.csv", table_text(10, 2, 4));
    }
    // A state of the given model type and accuracies beside the tables.
    void write_state(int64_t modeltype, double target_acc, double accuracy) {
        stxstate::STXModel stx(P("model.stx"));
        stx.set("modeltype", modeltype);
        stx.set("target_acc", target_acc);
        stx.set("accuracy", accuracy);
        stx.save();
    }
    // Capacity 40 over two attributes; the timed training takes 2 seconds.
    Services scripted() {
        // The lambda copies the shared pointer, so copies of the services still append to the one
        // list that the tests read.
        return {fake_xavier(), ScriptedCapacity{{capacity_result(40)}}.fn(), [jobs = jobs_](const ShortTraining& j) {
                    jobs->push_back(j);
                    return 2.0;
                }};
    }
    ToolResult run_with(std::vector<std::string> words, const Services& s) {
        // A test may run the tool several times; without the reset the output of earlier runs
        // would stay in front.
        out_.str("");
        err_.str("");
        ToolIO io{out_, err_};
        try {
            run(words, io, s);
        } catch (const ToolExit& e) {
            // An exit without a code counts as status 0. Other exceptions are not caught and fail
            // the test.
            return {ToolResult::End::Exited, e.code.value_or(0), ""};
        }
        return {};
    }
    ToolResult run_with(std::vector<std::string> more = {}) {
        std::vector<std::string> w = {P("train.csv"), P("val.csv")};
        w.insert(w.end(), more.begin(), more.end());
        return run_with(w, scripted());
    }
    std::shared_ptr<std::vector<ShortTraining>> jobs_ = std::make_shared<std::vector<ShortTraining>>();
};

TEST_F(RigorTimeEstimator, ReachedTargetAnswersZeroAndTouchesNothing) {
    // Accuracy equal to the target is the edge case: it counts as reached.
    write_state(stxstate::PTMODEL, 0.9, 0.9);
    const std::string stored = read_file(P("model.stx"));
    for (const std::vector<std::string>& more : {std::vector<std::string>{}, {"-json"}}) {
        const ToolResult r = run_with(more);
        EXPECT_EQ(r.end, ToolResult::End::Exited);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(out_.str(), "0d 0h 0m 0s\n");
    }
    // No recorded job shows that the run stopped before the short training.
    EXPECT_TRUE(jobs_->empty());
    EXPECT_EQ(read_file(P("model.stx")), stored);
}

TEST_F(RigorTimeEstimator, MeasuresOnACopyOfTheState) {
    // Below the target, or another model type: the full estimate.
    for (const auto& [modeltype, accuracy] : {std::pair{int64_t{stxstate::PTMODEL}, 0.89}, std::pair{int64_t{2}, 1.0}}) {
        write_state(modeltype, 0.9, accuracy);
        const std::string stored = read_file(P("model.stx"));
        const fs::path cwd = fs::current_path();
        const auto cwd_before = folder_entries(cwd);
        // Starts after write_state, so the save made by the test itself is not among the messages
        // checked at the end.
        RootLogCapture log;
        jobs_->clear();
        ASSERT_EQ(run_with({"-json", "-b", "64"}).end, ToolResult::End::Returned) << out_.str();
        const auto doc = pyjson::loads(out_.str());
        ASSERT_EQ(doc.size(), 1u);
        // The bound is the training share alone, 343.1 seconds for the default of ten seeds. The
        // measured build and load times come on top, so the result must be greater.
        EXPECT_GT(doc.at("estimate_rigor_secs").get<double>(), 1.1 * 12.5 * 2.0 * 2 * std::log(2.0) * 9);

        ASSERT_EQ(jobs_->size(), 1u);
        const ShortTraining& j = jobs_->front();
        EXPECT_EQ(j.inputs, 2);
        EXPECT_EQ(j.hidden, 5);  // capacity 40 / 2 attributes, capped at trunc(ln 40 / ln 2)
        EXPECT_EQ(j.outputs, 1);
        EXPECT_EQ(j.batch_size, 40);  // -b 64 with 40 training rows
        EXPECT_EQ(j.batches_per_epoch, 1000);
        EXPECT_EQ(j.learning_rate, 1.0);
        EXPECT_EQ(j.epochs, 4);
        EXPECT_EQ(j.train->rows(), 40);
        EXPECT_EQ(j.val->rows(), 10);

        EXPECT_EQ(read_file(P("model.stx")), stored);
        EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"model.stx", "train.csv", "val.csv"}));
        EXPECT_EQ(folder_entries(cwd), cwd_before);
        for (const auto& m : log.messages()) {
            if (m.starts_with("Saving STXState with filename: ")) {
                // 31 is the length of the prefix, so the rest is the path of the saved copy. Its
                // folder must be gone once the run has returned.
                EXPECT_FALSE(fs::exists(fs::path(m.substr(31)).parent_path())) << m;
            }
        }
    }
}

TEST_F(RigorTimeEstimator, ClassCountPicksTheOutputsAndSeedsScale) {
    // Only the training table is rewritten, and the classes are counted there; the validation
    // table keeps its two.
    write("train.csv", table_text(60, 3));
    // Accuracy 0 equals target 0, so the model type alone sends this run into the full estimate.
    write_state(0, 0.0, 0.0);
    // One seed multiplies by 0. The text equals the answer for a reached target, but the tool
    // returns here instead of exiting, and a job is recorded.
    ASSERT_EQ(run_with({"-num_seeds", "1"}).end, ToolResult::End::Returned);
    EXPECT_EQ(out_.str(), "0d 0h 0m 0s\n");
    ASSERT_EQ(jobs_->size(), 1u);
    EXPECT_EQ(jobs_->front().outputs, 3);
    EXPECT_EQ(jobs_->front().hidden, 3);  // trunc(ln 60 / ln 3)
}

// The estimate covers num_seeds - 1 runs: 0 would make it negative, so the
// tool refuses it and its help says so.
TEST_F(RigorTimeEstimator, HelpTellsWhyNoSeedsIsRefused) {
    // A run costs about 11.7 seconds here, so the factor -1 turns it into about -11.7.
    EXPECT_LT(rigor_seconds(0.5, 2, 1.0, 1.0, 0), 0.0);
    EXPECT_EQ(rigor_seconds(0.5, 2, 1.0, 1.0, 1), 0.0);
    const ToolResult r = run_with({"-h"});
    EXPECT_EQ(r.end, ToolResult::End::Exited);
    EXPECT_EQ(r.status, 0);
    std::string help = out_.str();
    // The help text is wrapped and indented. Joining the lines and then squeezing runs of spaces
    // lets the sentence be found wherever it was broken. Both loops end because each replacement
    // shortens the text.
    for (std::string::size_type at; (at = help.find("\n ")) != std::string::npos;) help.replace(at, 2, " ");
    for (std::string::size_type at; (at = help.find("  ")) != std::string::npos;) help.replace(at, 2, " ");
    EXPECT_NE(help.find("(at least 1: the estimate covers num_seeds - 1 runs, so 0 would give a negative time)"),
              std::string::npos)
        << out_.str();
}

TEST_F(RigorTimeEstimator, FailuresPrintOnlyTheToolErrorLine) {
    struct Case {
        std::string name;
        // Runs right before the tool, inside the loop, so that a case sets up its own files and
        // not those of the others.
        std::function<void()> prepare;
        std::vector<std::string> more;
        Services services;
        std::string error_type, error_msg;
    };
    // An empty message means that just the error type is compared. The scripted meter accepts a
    // single class, unlike the real one, so that case gets as far as a division by zero: the width
    // cap divides by ln 1 = 0. The last case passes a services object with an empty training
    // function, which is noticed after the other measurements.
    const std::vector<Case> cases = {
        {"no state", [] {}, {}, scripted(), "ValueError", "Could not find STXState."},
        {"seeds below 1", [&] { write_state(2, 0.9, 0.5); }, {"-num_seeds", "0"}, scripted(), "ValueError", ""},
        {"one class", [&] {
             write_state(2, 0.9, 0.5);
             write("train.csv", "1,2,0\n3,4,0\n");
         }, {}, scripted(), "ZeroDivisionError", ""},
        {"no timed training", [&] {
             write_state(2, 0.9, 0.5);
             // Restores two classes after the one-class case; otherwise this case would end in the
             // same division by zero.
             write("train.csv", table_text(40, 2));
         },
         {},
         {fake_xavier(), ScriptedCapacity{{capacity_result(40)}}.fn(), {}},
         "NotImplementedError",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        std::vector<std::string> w = {P("train.csv"), P("val.csv")};
        w.insert(w.end(), c.more.begin(), c.more.end());
        const ToolResult r = run_with(w, c.services);
        EXPECT_EQ(r.end, ToolResult::End::Exited);
        EXPECT_EQ(r.status, -1);
        const auto lines = testing_support::split_lines(out_.str());
        ASSERT_EQ(lines.size(), 1u) << out_.str();
        const auto doc = pyjson::loads(lines[0]);
        EXPECT_EQ(doc.at("error_type"), c.error_type);
        if (!c.error_msg.empty()) {
            EXPECT_EQ(doc.at("error_msg"), c.error_msg);
        }
        // The state must not reach the next case. For the first case there is nothing to remove,
        // and the result is ignored.
        std::remove(P("model.stx").c_str());
    }
}

}  // namespace
}  // namespace vgf::predict_rigor_time
