/*
 * Checks the builder by running it on small files in a test folder and reading back the data
 * files, their copies, the state and the model. Most cases go through run_with(), which calls
 * run() with scripted services and turns an exit into a ToolResult; the layout passed to the model
 * writer is kept in saved_ for inspection. The last test uses the registered tool with the real
 * library and data meter instead. Cases within one test share the folder, so leftovers that would
 * affect the next run are removed in between.
 */
#include "engine/builders/network_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "engine/builders/autosizing_test_support.h"
#include "engine/capacity/capacity_core.h"
#include "engine/builders/network_sizer.h"
#include "engine/split/clean_file.h"
#include "engine/tool_test_support.h"
#include "frame/errors.h"
#include "pycompat/nprandom.h"
#include "engine/network_library.h"

namespace vgf::autosizing {
namespace {

using testing_support::capacity_result;
using testing_support::fake_xavier;
using testing_support::read_file;
using testing_support::RootLogCapture;
using testing_support::ScriptedCapacity;
using testing_support::split_lines;

constexpr const char* kWarning = "WARNING: USE THIS PROGRAM AT YOUR OWN RISK. IT OVERWRITES THE INPUT FILES.\n";

// `rows` rows of `a` attributes in [0, 10) and `classes` labels decided mostly
// by the first attribute, with some noise.
std::string table_text(int rows, int a, int classes, uint32_t seed) {
    // A generator of its own, apart from the global one that the builder seeds, so equal arguments
    // give equal text.
    NpRandom rng(seed);
    std::string text;
    for (int r = 0; r < rows; ++r) {
        double first = 0;
        for (int j = 0; j < a; ++j) {
            const double v = std::floor(rng.uniform(0, 10) * 100) / 100;
            if (j == 0) first = v;
            // Values lie below 10 and are cut to two decimals, so the first four characters hold
            // the whole number: 7.25 prints as "7.250000" and becomes "7.25".
            text += std::to_string(v).substr(0, 4) + ",";
        }
        // Splits [0, 10) into equal bands: with 3 classes, 7.25 gives 2.175 and so label 2, while
        // 3.2 gives 0.96 and so label 0. The min() keeps the result at classes - 1 or below.
        int label = std::min(classes - 1, static_cast<int>(first * classes / 10));
        // About one row in ten draws its label anew. The upper end is exclusive, and the draw may
        // hit the label the row already had.
        if (rng.random_sample() < 0.1) label = static_cast<int>(rng.randint(0, classes));
        text += std::to_string(label) + "\n";
    }
    return text;
}

class NetworkBuilder : public testing_support::ToolFolderTest {
protected:
    // Scripted stand-ins: no LibTorch, capacity from the script, the model
    // file written by the torch-free writer.
    BuildServices scripted(ScriptedCapacity cap) {
        BuildServices s;
        // Has to be set although it does nothing: calling an empty std::function throws.
        s.manual_seed = [](uint64_t) {};
        s.xavier = fake_xavier();
        s.capacity = cap.fn();
        // The lambda holds its own reference to the shared layout, so the services do not depend
        // on the fixture's pointer staying in place.
        s.save_network = [saved = saved_](const NetworkLayout& layout, const std::string& path) {
            *saved = layout;
            write_network_file(path, layout);
        };
        return s;
    }
    // Clears both streams first, so each check sees the output of the latest run alone. An exit
    // without a code counts as status 0; exceptions other than ToolExit reach the test.
    ToolResult run_with(const BuildServices& s, std::vector<std::string> words) {
        out_.str("");
        err_.str("");
        ToolIO io{out_, err_};
        try {
            run(words, io, s);
        } catch (const ToolExit& e) {
            ToolResult r;
            r.end = ToolResult::End::Exited;
            r.status = e.code.value_or(0);
            return r;
        }
        return {};
    }
    // In the order of the tool's positional arguments: model, training, validation.
    std::vector<std::string> words(const std::string& model = "model.pt") {
        return {P(model), P("train.csv"), P("val.csv")};
    }
    std::shared_ptr<NetworkLayout> saved_ = std::make_shared<NetworkLayout>();
};

TEST_F(NetworkBuilder, RewritesBothFilesAndKeepsTheFirstCopies) {
    write("train.csv", "1,0,3\n70000,1,1\n2,5,0\n65536,2,1\n4,4,0\n9,1,1\n");
    write("val.csv", "99999,1,1\n2,5,0\n");
    RootLogCapture log;
    const ToolResult r = run_with(scripted({{capacity_result(1)}}), words());
    ASSERT_EQ(r.end, ToolResult::End::Returned) << out_.str();
    EXPECT_EQ(out_.str(), kWarning);
    // Labels 0, 1 and 3: three classes in the training file.
    EXPECT_EQ(read_file(P("train_unchanged.csv")),
              "1.0,0.0,3.0\n70000.0,1.0,1.0\n2.0,5.0,0.0\n65536.0,2.0,1.0\n4.0,4.0,0.0\n9.0,1.0,1.0\n");
    EXPECT_EQ(read_file(P("val_unchanged.csv")), "99999.0,1.0,1.0\n2.0,5.0,0.0\n");
    // The first column is replaced by ranks among the sorted training values 1, 2, 4, 9, 65536,
    // 70000: 1 becomes 0, 9 becomes 3 and 70000 becomes 5. The second column and the labels stay.
    EXPECT_EQ(read_file(P("train.csv")), "0.0,0.0,3.0\n5.0,1.0,1.0\n1.0,5.0,0.0\n4.0,2.0,1.0\n2.0,4.0,0.0\n3.0,1.0,1.0\n");
    // 99999, past the largest training value, takes that value's code.
    EXPECT_EQ(read_file(P("val.csv")), "5.0,1.0,1.0\n1.0,5.0,0.0\n");
    const auto messages = log.messages();
    const auto saving = std::find(messages.begin(), messages.end(), "Saving Model...");
    EXPECT_NE(saving, messages.end());
    // The search starts at the saving message, so it succeeds only if the ending message comes
    // after it.
    EXPECT_NE(std::find(saving, messages.end(), "Ending " + program_name()), messages.end());
    const stxstate::STXModel stx = state();
    // Three columns less the label.
    EXPECT_EQ(stx["n_components"], PyValue(int64_t{2}));
    EXPECT_EQ(stx["n_classes"], PyValue(int64_t{3}));
    EXPECT_EQ(stx["list_of_cols_to_normalize"], PyValue::list({PyValue(int64_t{0})}));
    EXPECT_EQ(saved_->out_features(), 3);
    EXPECT_TRUE(std::filesystem::exists(P("model.pt")));
    // The built network is recorded as it stands, so it gives a predictor unprimed.
    EXPECT_EQ(stx["modeltype"], PyValue(int64_t{stxstate::PTMODEL}));
    // Worked out again from the captured layout, which ties the state record to the network that
    // was saved.
    EXPECT_EQ(stx["MEC"], PyValue(sizer::sizer(*saved_).capacity));
    EXPECT_EQ(stx["n_output_logits"], PyValue(int64_t{3}));
    ASSERT_EQ(saved_->layers.size(), 1u);  // one Linear layer: no hidden layer
    // One row of weights and one bias per output, with two weights per row for the two attributes.
    // Without a second layer w_o is an empty list.
    EXPECT_EQ(stx["w_h"].size(), 3u);
    EXPECT_EQ(stx["w_h"][0].size(), 2u);
    EXPECT_EQ(stx["b_h"].size(), 3u);
    EXPECT_EQ(stx["w_o"], PyValue::list());

    // A second run copies nothing over the first copies.
    ASSERT_EQ(run_with(scripted({{capacity_result(1)}}), words()).end, ToolResult::End::Returned);
    // A copy taken again would start with 5.0, the code written by the first run, instead of
    // 99999.0.
    EXPECT_EQ(read_file(P("val_unchanged.csv")), "99999.0,1.0,1.0\n2.0,5.0,0.0\n");
    // The second run reads codes 0 to 5 and writes the same values, so repeating the tool does not
    // shift them.
    EXPECT_EQ(read_file(P("val.csv")), "5.0,1.0,1.0\n1.0,5.0,0.0\n");
}

// The class count comes from distinct training labels: 0 and 2 make two classes, and the 1 in the
// validation file does not make a third. One or two classes give one output, three give three.
TEST_F(NetworkBuilder, ClassCountsPickTheNetwork) {
    struct Case {
        const char* what;
        std::string train, val;
        int64_t n_classes, outputs;
    } cases[] = {
        {"two classes", "1,0\n2,1\n3,0\n4,1\n", "1,0\n", 2, 1},
        {"labels 0 and 2, 1 only in validation", "1,0\n2,2\n3,0\n4,2\n", "1,1\n", 2, 1},
        {"one class", "1,0\n2,0\n3,0\n", "1,0\n", 1, 1},
        {"three classes", "1,0\n2,1\n3,2\n4,1\n", "1,2\n", 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("train.csv", c.train);
        write("val.csv", c.val);
        // The next case would otherwise open the state left by the one before it.
        std::filesystem::remove(P("model.stx"));
        std::filesystem::remove(P("train_unchanged.csv"));
        // The class balance and the bound do not depend on the table here.
        const ToolResult r = run_with(scripted({{capacity_result(100, 50, {0.5, 0.5})}}), words());
        ASSERT_EQ(r.end, ToolResult::End::Returned) << out_.str();
        EXPECT_EQ(state()["n_classes"], PyValue(c.n_classes));
        EXPECT_EQ(saved_->out_features(), c.outputs);
    }
}

// Six rows of class 0 and two of class 1 balance to two of each, so the growth gets 4 rows while
// the file keeps 8. The remaining options are passed along to show that they parse.
TEST_F(NetworkBuilder, BalancesOnlyWhatTheGrowthSees) {
    write("train.csv", "1,0\n2,0\n3,0\n4,0\n5,0\n6,0\n7,1\n8,1\n");
    write("val.csv", "1,0\n8,1\n");
    // Kept in a variable because scripted() takes a copy; the call list is shared between copies
    // and can be read after the run.
    ScriptedCapacity cap{{capacity_result(100)}};
    ASSERT_EQ(run_with(scripted(cap), {P("model.pt"), P("train.csv"), P("val.csv"), "-balance", "--json",
                                       "-num_seeds", "5", "-optimize_for_class", "2"})
                  .end,
              ToolResult::End::Returned)
        << out_.str();
    EXPECT_EQ(split_lines(read_file(P("train.csv"))).size(), 8u);
    // Measured: the table as loaded, then the balanced one for the bound.
    ASSERT_GE(cap.calls->size(), 2u);
    EXPECT_EQ((*cap.calls)[0].first, 8);
    EXPECT_EQ((*cap.calls)[1].first, 4);
}

TEST_F(NetworkBuilder, FailuresPrintTheToolErrorLine) {
    // The "x" fails while the table is read, before any copy, rewrite or model is written.
    write("train.csv", "1,0\n2,x\n");
    write("val.csv", "1,0\n");
    const ToolResult bad = run_with(scripted({{capacity_result(100)}}), words());
    EXPECT_EQ(bad.end, ToolResult::End::Exited);
    EXPECT_EQ(bad.status, -1);
    const auto lines = split_lines(out_.str());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0] + "\n", kWarning);
    EXPECT_TRUE(lines[1].starts_with("{\"error_type\": \"ValueError\", \"error_msg\": ")) << lines[1];
    EXPECT_FALSE(std::filesystem::exists(P("model.pt")));

    // A failure in the growth: the files are rewritten, no model, old state kept.
    write("train.csv", "1,0\n2,1\n3,0\n");
    write("val.csv", "1,0\n");
    BuildServices failing = scripted({{capacity_result(100)}});
    // Throws when the growth asks for initial weights, which is after both data files are
    // rewritten and before the model is saved.
    failing.xavier = [](int64_t, int64_t) -> std::vector<float> { throw RuntimeError("no generator"); };
    const ToolResult grown = run_with(failing, words());
    EXPECT_EQ(grown.status, -1);
    // The failed read above ended before the copying step, so this copy comes from the present
    // run.
    EXPECT_TRUE(std::filesystem::exists(P("train_unchanged.csv")));
    // The numbers are the same as in the input, but "1.0,0.0" in place of "1,0" shows that the
    // file was written back.
    EXPECT_EQ(read_file(P("train.csv")), "1.0,0.0\n2.0,1.0\n3.0,0.0\n");
    EXPECT_FALSE(std::filesystem::exists(P("model.pt")));
    EXPECT_NE(out_.str().find("\"error_type\": \"RuntimeError\""), std::string::npos);

    // Command words that do not parse: usage on standard error, status 2.
    const ToolResult usage = run_with(scripted({{capacity_result(100)}}), {P("model.pt")});
    EXPECT_EQ(usage.status, 2);
    // The warning alone: a usage error leaves through the exit path and prints no JSON error line
    // on standard output.
    EXPECT_EQ(out_.str(), kWarning);
    EXPECT_NE(err_.str().find("usage:"), std::string::npos);
}

TEST(NetworkBuilderText, CopyPathsAndCompletionLine) {
    EXPECT_EQ(split_trainval::unchanged_path("train.csv"), "train_unchanged.csv");
    // Both results fit a cut of the last four characters: ".csv" goes completely, while ".data"
    // loses "data" and keeps its dot.
    EXPECT_EQ(split_trainval::unchanged_path("d/train.data"), "d/train._unchanged.csv");
    EXPECT_EQ(completion_line(86400 + 3600 + 60 + 1.7), "ONeuron PreTraining completed in 1d 1h 1m 2s");
    // Minutes are floored before the seconds are rounded, so 59.6 s prints as 60s and does not
    // carry into the minutes.
    EXPECT_EQ(completion_line(59 * 60 + 59.6), "ONeuron PreTraining completed in 0d 0h 59m 60s");
}

// End to end with LibTorch's generator, the data meter and the model file.
TEST_F(NetworkBuilder, GrowsWithinTheMeasuredCapacity) {
    struct Case {
        int rows, a, classes;
    } cases[] = {{120, 3, 2}, {150, 4, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.classes);
        const std::string text = table_text(c.rows, c.a, c.classes, 17);
        write("train.csv", text);
        // A different seed gives validation rows drawn apart from the training rows, under the
        // same labelling rule.
        write("val.csv", table_text(40, c.a, c.classes, 23));
        // The tool keeps an existing copy, so without this the second case would measure its bound
        // on the 120 rows of the first.
        std::filesystem::remove(P("train_unchanged.csv"));
        std::filesystem::remove(P("val_unchanged.csv"));
        const ToolResult r = tool("autosizing_thermal_NN", words());
        ASSERT_EQ(r.end, ToolResult::End::Returned) << out_.str() << err_.str();
        EXPECT_EQ(out_.str(), kWarning);

        Table arr = split_trainval::read_table(P("train_unchanged.csv"));
        // Measured on the rows as they were before preprocessing. The meter may renumber labels in
        // the table it gets, which does no harm to this local one.
        const int64_t bound = capacity::multiclasscapreq_np_fast(arr, c.classes).integer(capacity::pos::capacity);
        const NetworkLayout layout = network::library().load_network(P("model.pt"));
        int64_t params = 0;
        for (const NetworkLayer& l : layout.layers) params += static_cast<int64_t>(l.weight.size() + l.bias.size());
        // Weights and biases of all layers together have to stay within the bound, not just those
        // of the hidden neurons.
        EXPECT_LE(params, bound);
        EXPECT_EQ(layout.in_features(), c.a);
        // Two classes share one output; from three on each class has its own.
        EXPECT_EQ(layout.out_features(), c.classes == 2 ? 1 : c.classes);
        EXPECT_EQ(state()["n_classes"], PyValue(int64_t{c.classes}));
    }

    // Measuring leaves the labels as they are: 0 and 2 stay 0 and 2.
    write("train.csv", "1,0\n2,2\n3,0\n4,2\n5,0\n6,2\n7,0\n8,2\n");
    write("val.csv", "1,1\n2,2\n");
    std::filesystem::remove(P("train_unchanged.csv"));
    std::filesystem::remove(P("val_unchanged.csv"));
    ASSERT_EQ(tool("autosizing_thermal_NN", words()).end, ToolResult::End::Returned) << out_.str();
    // If the meter worked on the builder's own table, label 2 could come back renumbered as 1. The
    // copy made in library_services() keeps it at 2.
    EXPECT_EQ(read_file(P("train.csv")), "1.0,0.0\n2.0,2.0\n3.0,0.0\n4.0,2.0\n5.0,0.0\n6.0,2.0\n7.0,0.0\n8.0,2.0\n");
    EXPECT_EQ(state()["n_classes"], PyValue(int64_t{2}));
}

}  // namespace
}  // namespace vgf::autosizing
