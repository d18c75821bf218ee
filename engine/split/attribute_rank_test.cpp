/*
 * Checks the ranking in three layers. The risk and accuracy formulas are compared with worked
 * numbers, the greedy loop runs on made-up measurements looked up by column set, and the complete
 * tool runs on small files in a scratch folder. The fake measurement takes the place of the real
 * one through the options, so the expected choices follow from the tables written here and not
 * from capacity results. The tool tests then look at the document, the written file, the state and
 * the exit status together, since the order in which these appear is part of what is promised.
 */
#include "engine/split/attribute_rank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "frame/errors.h"
#include "pycompat/logging.h"
#include "pycompat/pyformat.h"
#include "pycompat/pyjson.h"
#include "pycompat/pystats.h"
#include "frame/test_support.h"
#include "state/stxstate.h"

namespace vgf::attribute_select {
namespace {

namespace fs = std::filesystem;
namespace pos = capacity::pos;
using testing_support::read_file;
using testing_support::split_lines;
using Json = nlohmann::ordered_json;

// Builds the list form in which a result stores its per-class values.
PyValue reals(const std::vector<double>& v) {
    PyValue::Items items(v.begin(), v.end());
    return PyValue::list(std::move(items));
}

// A capacity result with the positions the ranking and the risk read.
struct Fake {
    double acc = 0.5;     // 16 (and the accuracy a of the coincidence risk)
    double gen = 1.0;     // 7
    double risk = 100.0;  // 4
    double N = 0.0;       // 0: C(0, s) = 0, so no coincidence risk; 2: risk 1.0 for one column
    double M = 0.0;       // 3
    double n = 1.0;       // 1: with a < 1 and two classes the tail is exactly 0.5
    double m = 0.0;       // 15
    double c = 2.0;       // 5
    // Two classes by default; a test that asks for class 2 therefore runs out of range.
    std::vector<double> tpr{0.5, 0.5}, correct{1.0, 1.0}, params{0.0, 0.0};

    // Sets just the positions this code reads. Called for each lookup, so changing a field of the
    // Fake between calls changes the next result.
    CapacityResult result() const {
        CapacityResult r;
        r[pos::numfeats] = N;
        r[pos::numpoints] = n;
        r[pos::changes] = M;
        r[pos::risk_clustering] = risk;
        r[pos::numclasses] = c;
        r[pos::G_clustering] = gen;
        r[pos::non_majority_collisions] = m;
        r[pos::accuracy] = acc;
        r[pos::TPR_per_class] = reals(tpr);
        r[pos::num_corrects_per_class] = reals(correct);
        r[pos::param_count_per_class] = reals(params);
        return r;
    }
};

TEST(CoincidenceRisk, WorkedValuesAndEdges) {
    // N = 10 columns, n = 100 rows, c = 2 classes, a = 0.6.
    EXPECT_EQ(pystats::binom_tail(0.6 * 100, 100, 0.5), 0.01760010010885238);
    // The first three rows share one tail of about 0.0176 and differ only in the coefficient:
    // C(10, 1) = 10, C(10, 2) = 45 and C(10, 3) = 120. The last of them passes 1, which shows that
    // nothing is clipped.
    const struct {
        double N, n, s, c, a, risk;
    } cases[] = {
        {10, 100, 1, 2, 0.6, 0.1760010010885238},
        {10, 100, 2, 2, 0.6, 0.792004504898357},
        {10, 100, 3, 2, 0.6, 2.1120120130622855},
        {10, 100, 3, 2, 1.0, 0.0},           // perfect accuracy: no tail
        {10, 100, 3, 1, 1.0, 0.0},           // one class
        {10, 49, 1, 2, 1.0 / 49, 10 * pystats::binom_tail(0, 49, 0.5)},  // x just below 1
        {1e6, 100, 400, 2, 1.0, std::nan("")},  // inf coefficient times a zero tail
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << "N=" << k.N << " n=" << k.n << " s=" << k.s
                                          << " c=" << k.c << " a=" << k.a);
        const double got = attrselect_overfitrisk(k.N, k.n, k.s, k.c, k.a);
        // NaN compares unequal to itself, so the row that expects it needs a test of its own.
        if (std::isnan(k.risk))
            EXPECT_TRUE(std::isnan(got)) << got;
        else
            EXPECT_DOUBLE_EQ(got, k.risk);
    }
    EXPECT_THROW(attrselect_overfitrisk(10, 100, 1, 0, 0.6), ZeroDivisionError);

    // From a capacity result: positions 0, 1, 5 and 16.
    Fake f{.acc = 0.6, .N = 10, .n = 100};
    // The same numbers as the second row above, now read out of a result, which catches a mix-up
    // of positions.
    EXPECT_DOUBLE_EQ(risk_overfit(f.result(), 2), 0.792004504898357);
}

TEST(PredictedTestAccuracy, AllClassesAndOneClass) {
    Fake f{.acc = 0.9, .M = 5, .n = 100, .m = 10, .tpr = {0.8, 0.3}, .correct = {40, 0.5},
           .params = {0, 3}};
    // 100 - 10 leaves 90 correct rows, and 0.9 * (1 - 5 / 90) = 0.85.
    EXPECT_DOUBLE_EQ(predict_test_acc(f.result()), 0.85);
    // Class 0 has no parameters, which count as 1: 0.8 * (1 - 1 / 40) = 0.78.
    EXPECT_DOUBLE_EQ(predict_test_acc(f.result(), 0), 0.78);
    // Counts below 1 count as 1: 0.3 * (1 - 3 / 1).
    EXPECT_DOUBLE_EQ(predict_test_acc(f.result(), 1), -0.6);
    EXPECT_THROW(predict_test_acc(f.result(), 2), IndexError);
    // More parameters than correct rows: negative, not clipped.
    f.M = 180;
    // 180 parameters over 90 rows make the factor -1, so the prediction is -0.9.
    EXPECT_DOUBLE_EQ(predict_test_acc(f.result()), 0.9 * (1.0 - 180.0 / 90.0));
}

TEST(ContinuationTest, CoincidenceRiskOfExactlyPointNineStops) {
    // Two rows, a * n below 1, one column of one: the risk is 1 - (1 - 1/c)^2, which
    // is 0.9 exactly for this class count and just below it for the next larger one.
    const double c_at = 1.4624752955742644;
    // Both branches of the continuation test carry their own 0.9 check, so the boundary is tried
    // in each.
    for (bool test_acc : {false, true}) {
        for (double c : {c_at, std::nextafter(c_at, 2.0)}) {
            SCOPED_TRACE(::testing::Message() << "test_acc=" << test_acc << " c=" << c);
            Fake f{.acc = 0.4, .risk = 30, .N = 1, .n = 2, .c = c};
            const double risk = risk_overfit(f.result(), 1);
            // Guards the premise: if the distribution function rounded differently, the test
            // should fail here and not in the expectations that build on it.
            ASSERT_EQ(risk >= 0.9, c == c_at) << py_repr(risk);
            if (c == c_at) {
                ASSERT_EQ(risk, 0.9);
            }
            // Risk 30 against 50 and accuracy 0.4 against 0.3 would pass in either mode, so only
            // the coincidence risk can turn the answer to no.
            const Continuation next = continue_criterion(50, 0.3, f.result(), 1, false, test_acc);
            EXPECT_EQ(next.cont, c != c_at);
            EXPECT_EQ(next.risk, test_acc ? 0.0 : 30.0);
            // Holds in both modes because M is 0, which makes the predicted accuracy equal to the
            // training accuracy.
            EXPECT_EQ(next.accuracy, 0.4);
        }
    }
}

// ---- the ranking with made-up measurements ----

using Results = std::map<Columns, Fake>;  // by sorted column set; others get `worse`

// Stands in for the real measurement: it sorts the requested columns and looks them up, so
// expected results can be written without regard to the order in which the ranking adds columns.
struct FakeMeasure {
    explicit FakeMeasure(Results r) : results(std::move(r)) {}
    Results results;
    // Given for sets a case does not list. It loses to the listed results but is still a valid
    // candidate, so a column with no entry can win when nothing better is left.
    Fake worse{.acc = 0.1, .gen = 0.1, .risk = 150};
    std::vector<Columns> calls;
    CapacityResult operator()(Table&, int64_t, const Columns& collist) {
        // Recorded before sorting, exactly as requested, so that a test can examine each call
        // afterwards.
        calls.push_back(collist);
        Columns key = collist;
        std::sort(key.begin(), key.end());
        auto it = results.find(key);
        return (it == results.end() ? worse : it->second).result();
    }
};

// rows x (attrs + 1) table whose attribute columns hold distinct values, except
// the constant ones.
Table table_of(Eigen::Index rows, Eigen::Index attrs, const Columns& constant = {}) {
    Table t(rows, attrs + 1);
    for (Eigen::Index i = 0; i < rows; ++i) {
        // Attribute j holds i * (j + 1), for example 0, 3, 6 in column 2, so with two or more rows
        // it is never mistaken for a constant one. The class alternates between 0 and 1.
        for (Eigen::Index j = 0; j < attrs; ++j)
            t(i, j) = std::find(constant.begin(), constant.end(), j) != constant.end()
                          ? 7.0
                          : static_cast<double>(i * (j + 1));
        t(i, attrs) = static_cast<double>(i % 2);
    }
    return t;
}

// Each column is named by its own index, so logged names and indices agree.
Columns names_of(Eigen::Index attrs) {
    Columns n;
    for (Eigen::Index j = 0; j < attrs; ++j) n.push_back(j);
    return n;
}

using Progression = std::vector<std::pair<int64_t, double>>;

TEST(GreedyRanking, ModeCases) {
    // Column 1 has the best generalisation alone, {1, 2} the best accuracy with it.
    const Results three = {
        {{0}, {.acc = 0.5, .gen = 1.0, .risk = 50}},
        {{1}, {.acc = 0.6, .gen = 2.0, .risk = 40}},
        {{2}, {.acc = 0.4, .gen = 0.5, .risk = 60}},
        {{0, 1}, {.acc = 0.55, .gen = 3.0, .risk = 45}},
        {{1, 2}, {.acc = 0.7, .gen = 2.5, .risk = 30}},
    };
    // In the first case column 1 wins alone with generalisation 2.0. Then {0, 1} wins with 3.0,
    // but its risk of 45 does not beat 40, so the step fails. With k = 0 column 0 is dropped and
    // the step goes unrecorded; with k = 2 it is set aside and recorded with the 0.6 of the set
    // {1} still held.
    const struct Case {
        const char* label;
        Table table;
        Results results;
        // For k = -1 one chosen column already meets the limit, and 1 iteration is more than -1,
        // so the ranking ends without an entry.
        int64_t k;
        Columns keep;
        Columns chosen, increase;
        int64_t count;
        // Can be empty although a column was chosen: a first step that fails with k = 0 is the
        // closing iteration and is not recorded. N = 2 makes it fail, as C(2, 1) * 0.5 = 1.0
        // reaches the 0.9 limit.
        Progression progression;
    } cases[] = {
        // Best by generalisation: {0, 1} beats {1, 2}, fails the test and is dropped.
        {"k 0 stops at the first failing step", table_of(10, 3), three, 0, {},
         {1}, {}, 2, {{1, 0.6}}},
        {"k 2 sets the failing column aside", table_of(10, 3), three, 2, {},
         {1}, {0}, 2, {{1, 0.6}, {0, 0.6}}},
        // Later entries name the last risk-increasing column, also after a new choice.
        {"k 3 goes on after a failing step", table_of(10, 3),
         {{{0}, {.acc = 0.5, .gen = 1.0, .risk = 50}},
          {{1}, {.acc = 0.6, .gen = 2.0, .risk = 40}},
          {{0, 1}, {.acc = 0.55, .gen = 3.0, .risk = 45}},
          {{1, 2}, {.acc = 0.7, .gen = 2.5, .risk = 30}}},
         3, {}, {1, 2}, {0}, 4, {{1, 0.6}, {0, 0.6}, {0, 0.7}}},
        // Column 1 is single-valued and never a candidate; after the last candidate
        // the same set is measured again and the last entry repeats.
        {"k larger than the candidates repeats the last entries", table_of(10, 3, {1}),
         {{{0}, {.acc = 0.6, .gen = 2.0, .risk = 40}},
          {{2}, {.acc = 0.5, .gen = 1.0, .risk = 50}},
          {{0, 2}, {.acc = 0.8, .gen = 3.0, .risk = 30}}},
         5, {}, {0, 2}, {}, 5, {{0, 0.6}, {2, 0.8}, {2, 0.8}, {2, 0.8}, {2, 0.8}}},
        // The first column of a ranking without kept columns is taken even when it fails.
        {"first step always chooses", table_of(10, 2),
         {{{0}, {.acc = 0.6, .gen = 2.0, .risk = 40, .N = 2}}}, 0, {}, {0}, {}, 1, {}},
        // With a kept column the same failing step chooses nothing.
        {"kept column: a failing first step chooses nothing", table_of(10, 3),
         {{{2}, {.acc = 0.5, .gen = 1.0, .risk = 50}},
          {{0, 2}, {.acc = 0.8, .gen = 2.0, .risk = 30, .N = 2}}},
         0, {2}, {}, {}, 1, {}},
        {"negative k runs one iteration and records nothing", table_of(10, 3), three, -1, {},
         {1}, {}, 1, {}},
        {"every column single-valued", table_of(10, 2, {0, 1}), {}, 0, {}, {}, {}, 1, {}},
        // Never as many chosen columns as rows.
        {"row bound", table_of(2, 3),
         {{{0}, {.acc = 0.6, .gen = 2.0, .risk = 40}},
          {{0, 1}, {.acc = 0.9, .gen = 3.0, .risk = 20}}},
         0, {}, {0}, {}, 2, {{0, 0.6}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The ranking takes a mutable table, and the cases are const, so each run gets a copy.
        Table t = c.table;
        FakeMeasure fake(c.results);
        RankOptions options;
        options.idxs_to_keep = c.keep;
        // Passed by reference because std::function would otherwise store a copy, and the calls
        // recorded there would not show up in this object.
        options.measure = std::ref(fake);
        const RankResult r = Attribute_rank(t, 2, false, c.k, names_of(t.cols() - 1), options);
        EXPECT_EQ(r.min_cap_col_idx_list, c.chosen);
        EXPECT_EQ(r.increase_risk_idxs, c.increase);
        EXPECT_EQ(r.count, c.count);
        EXPECT_EQ(r.accuracy_progression, c.progression);
        // Both progressions are extended in the same iteration, so their lengths must agree.
        EXPECT_EQ(r.risk_progression.size(), c.progression.size());
        // Kept columns go with every measurement.
        for (const auto& call : fake.calls)
            for (int64_t k : c.keep) EXPECT_NE(std::find(call.begin(), call.end(), k), call.end());
    }
}

TEST(GreedyRanking, EachModeChoosesByItsOwnMeasureAndTiesKeepTheLowerColumn) {
    // 0: best generalisation; 1: best accuracy; 2: best predicted test accuracy
    // (1 loses it to its parameters). 3, 4 and 5 repeat 0, 1 and 2.
    const Fake best_gen{.acc = 0.6, .gen = 3.0, .risk = 40};
    // One row and no collisions leave a divisor of 1, so the predicted accuracy is 0.9 * (1 - 0.5)
    // = 0.45, below the 0.6 and 0.7 of the other two.
    const Fake best_acc{.acc = 0.9, .gen = 2.0, .risk = 40, .M = 0.5};
    const Fake best_pta{.acc = 0.7, .gen = 1.0, .risk = 40};
    const Results results = {{{0}, best_gen}, {{1}, best_acc}, {{2}, best_pta},
                             {{3}, best_gen}, {{4}, best_acc}, {{5}, best_pta}};
    // The bar of 1.5 shuts out columns 2 and 5 with their generalisation of 1.0, and accuracy then
    // decides between the rest. Since each result occurs twice, a comparison that let ties through
    // would pick 3, 4 or 5.
    const struct {
        const char* mode;
        std::optional<double> gen_to_beat;
        bool test_acc;
        int64_t first;
    } modes[] = {
        {"generalisation first", std::nullopt, false, 0},
        {"accuracy above a generalisation bar", 1.5, false, 1},
        {"predicted test accuracy", std::nullopt, true, 2},
    };
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        Table t = table_of(20, 6);
        FakeMeasure fake(results);
        RankOptions options;
        options.gen_to_beat = m.gen_to_beat;
        options.optimize_test_accuracy = m.test_acc;
        options.measure = std::ref(fake);
        const RankResult r = Attribute_rank(t, 2, false, 0, names_of(6), options);
        // Fatal, because front() on an empty list below would be undefined.
        ASSERT_FALSE(r.min_cap_col_idx_list.empty());
        EXPECT_EQ(r.min_cap_col_idx_list.front(), m.first);
        // In test-accuracy mode the risk to beat is 0.0 once a candidate was found.
        if (m.test_acc) {
            EXPECT_EQ(r.risk_to_beat, 0.0);
        }
    }
}

// ---- the tool ----

TEST(RankDocument, ColumnsFileOrderAndTextForm) {
    RankResult ranking;
    ranking.min_cap_col_idx_list = {5, 2};
    ranking.increase_risk_idxs = {7};
    ranking.accuracy_progression = {{5, 0.75}, {7, 1.0}};
    // The same columns as in the ranking above, with column 0 kept in addition; the kept column
    // shows up in the file order but in none of the document's lists.
    Selection s = select_columns(9, {5, 2}, {7}, {0});
    EXPECT_EQ(s.chosen_ones, (Columns{0, 2, 5, 7}));  // table order, kept columns among them
    EXPECT_EQ(s.ignored, (Columns{1, 3, 4, 6, 8}));
    // Column 5 is third in the file and column 2 second; the list follows the rank order, not the
    // file order.
    EXPECT_EQ(s.attribute_rank, (Columns{2, 1}));
    // Compared as a whole string, so key order, the spaces after separators and the form 1.0 for a
    // whole real are all fixed by this test.
    EXPECT_EQ(rank_document(ranking, s, 0.5),
              "{\"columns_selected_idx\": [5, 2], \"columns_ignored_idx\": [1, 3, 4, 6, 8], "
              "\"columns_noncontributing_idx\": [7], \"overfit_risk\": 0.5, "
              "\"test_accuracy_progression\": [[5, 0.75], [7, 1.0]]}");

    // A column kept twice is written twice and never ignored.
    s = select_columns(5, {4}, {}, {3, 3});
    EXPECT_EQ(s.chosen_ones, (Columns{3, 3, 4}));
    EXPECT_EQ(s.ignored, (Columns{0, 1, 2}));
    // Both copies of column 3 take up a place, which moves column 4 to position 2.
    EXPECT_EQ(s.attribute_rank, (Columns{2}));

    // Nothing ranked; reals stay reals, non-finite values are bare words.
    s = select_columns(2, {}, {}, {});
    EXPECT_EQ(rank_document(RankResult{}, s, 0.0),
              "{\"columns_selected_idx\": [], \"columns_ignored_idx\": [0, 1], "
              "\"columns_noncontributing_idx\": [], \"overfit_risk\": 0.0, "
              "\"test_accuracy_progression\": []}");
    EXPECT_NE(rank_document(RankResult{}, s, std::nan("")).find("\"overfit_risk\": NaN"),
              std::string::npos);
}

class AttributeSelectTool : public ::testing::Test {
protected:
    // Declared first and so destroyed last, after the streams and the registered tools of the
    // test.
    testing_support::LoggerScope logger_scope_;  // this test's loggers
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        logger_scope_.renew();
        // Registered by name so that the tests go through run_tool, which reports an exit as a
        // ToolResult where a direct call to run would throw.
        tools_.add("attribute_select", run);
    }

    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
    void write(const std::string& name, const std::string& text) const {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a tool reads it. Binary mode keeps the line ends as written.
        std::ofstream(path(name), std::ios::binary) << text;
    }
    ToolResult tool(std::vector<std::string> words) {
        // Cleared for each run, so the checks see the output of the last call only.
        out_.str("");
        err_.str("");
        ToolIO io{out_, err_};
        return run_tool("attribute_select", words, io);
    }

    testing_support::ScratchDir dir_;
    std::ostringstream out_, err_;
    ScopedTools tools_;
};

// 24 rows: column 0 separates the classes, 1 is constant, 2 and 3 are noise;
// class labels 2 and 5.
std::string clean_table() {
    std::string text;
    for (int i = 0; i < 24; ++i) {
        const int label = i % 2 ? 5 : 2;
        // Row 0 reads 0,3,0,0.5,2 and row 1 reads 101,3,2,2.5,5. Column 0 stays at 22 or below for
        // label 2 and above 100 for label 5, which makes it the expected first choice.
        text += std::to_string(label == 5 ? 100 + i : i) + ",3," + std::to_string((i * 7) % 5) +
                "," + std::to_string((i * 5) % 3) + ".5," + std::to_string(label) + "\n";
    }
    return text;
}

TEST_F(AttributeSelectTool, RanksWritesTheSelectedColumnsAndRecordsTheirPositions) {
    const std::string input = clean_table();
    write("clean.csv", input);
    // An existing state keeps its other fields.
    stxstate::STXModel before(path("model.stx"));
    // Deliberately not the real number of classes, which is two: finding 7 afterwards proves that
    // the field was carried over and not worked out again.
    before.set("n_classes", 7);
    before.save();

    // Input and output are the same file, which also checks that the table is read completely
    // before it is replaced.
    const ToolResult r = tool({path("clean.csv"), path("clean.csv"), "-json", "-keep", "3"});
    ASSERT_EQ(r.end, ToolResult::End::Returned) << err_.str();

    const auto out_lines = split_lines(out_.str());
    ASSERT_EQ(out_lines.size(), 1u) << out_.str();
    const Json doc = pyjson::loads(out_lines[0]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"columns_selected_idx", "columns_ignored_idx",
                                              "columns_noncontributing_idx", "overfit_risk",
                                              "test_accuracy_progression"}));
    const auto selected = doc["columns_selected_idx"].get<Columns>();
    const auto ignored = doc["columns_ignored_idx"].get<Columns>();
    ASSERT_FALSE(selected.empty());
    EXPECT_EQ(selected.front(), 0);
    EXPECT_NE(std::find(ignored.begin(), ignored.end(), 1), ignored.end());  // constant
    EXPECT_EQ(std::find(ignored.begin(), ignored.end(), 3), ignored.end());  // kept
    EXPECT_TRUE(doc["columns_noncontributing_idx"].empty());  // -k 0
    // Read back as a real even if the value is whole, since the document writes 0.0 and not 0.
    EXPECT_TRUE(doc["overfit_risk"].is_number_float());

    // The file holds the chosen columns (ranked and kept, ascending) and the
    // renumbered class, row for row.
    Columns chosen = selected;
    // Column 3 has to be added by hand because kept columns are never reported as ranked.
    chosen.push_back(3);
    std::sort(chosen.begin(), chosen.end());
    const auto in_lines = split_lines(input);
    const auto file_lines = split_lines(read_file(path("clean.csv")));
    ASSERT_EQ(file_lines.size(), in_lines.size());
    for (size_t i = 0; i < in_lines.size(); ++i) {
        std::vector<double> row;
        std::stringstream fields(in_lines[i]);
        for (std::string f; std::getline(fields, f, ',');) row.push_back(std::stod(f));
        std::string expected;
        for (int64_t c : chosen) expected += py_repr(row[static_cast<size_t>(c)]) + ",";
        // Label 5 is expected as 1.0 and label 2 as 0.0, the renumbering done before the ranking.
        expected += row.back() == 5 ? "1.0" : "0.0";
        EXPECT_EQ(file_lines[i], expected);
    }

    stxstate::STXModel after(path("model.stx"));
    after.load();
    PyValue::Items positions;
    for (int64_t c : selected)
        positions.emplace_back(std::find(chosen.begin(), chosen.end(), c) - chosen.begin());
    // The positions are worked out here from the document and the sorted columns, independently of
    // the code under test.
    EXPECT_EQ(after["attribute_rank"], PyValue::list(positions));
    EXPECT_EQ(after["n_classes"], PyValue(7));
}

TEST_F(AttributeSelectTool, FailuresAreLoggedAndEndWithStatusOne) {
    write("clean.csv", clean_table());
    write("one_column.csv", "0\n1\n0\n");
    write("one_row.csv", "1,2,0\n");
    write("ragged.csv", "1,2,0\n1,0\n");
    write("words.csv", "1,a,0\n1,2,1\n");
    // Status 1 cases get past the command line and fail while the data or the kept columns are
    // read; status 2 cases are refused by the parser. The table has 4 attributes, so index 4 is
    // the first one out of range.
    const struct {
        const char* label;
        std::vector<std::string> words;
        int status;
    } cases[] = {
        {"missing file", {path("none.csv"), path("out.csv")}, 1},
        {"class column only", {path("one_column.csv"), path("out.csv")}, 1},
        {"single row", {path("one_row.csv"), path("out.csv")}, 1},
        {"rows of unequal length", {path("ragged.csv"), path("out.csv")}, 1},
        {"not numeric", {path("words.csv"), path("out.csv")}, 1},
        {"keep index outside the attributes", {path("clean.csv"), path("out.csv"), "-keep", "4"}, 1},
        {"empty keep part", {path("clean.csv"), path("out.csv"), "-keep", "1,,2"}, 1},
        {"missing positional", {path("clean.csv")}, 2},
        {"k not an integer", {path("clean.csv"), path("out.csv"), "-k", "x"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const ToolResult r = tool(c.words);
        EXPECT_EQ(r.end, ToolResult::End::Exited);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(out_.str(), "");  // no document, no tool error line
        // A refused command line does not go through the exception log, so the logged line is
        // expected for status 1 only.
        if (c.status == 1) {
            EXPECT_NE(err_.str().find("ERROR:root:Processing ended due to exception"),
                      std::string::npos)
                << err_.str();
        }
        // The cases share one folder, so a file left behind by an earlier case would be noticed
        // here as well.
        EXPECT_FALSE(fs::exists(path("out.csv")));
        EXPECT_FALSE(fs::exists(path("model.stx")));
    }
}

TEST_F(AttributeSelectTool, AFailedWriteLeavesTheDocumentButNoState) {
    write("clean.csv", clean_table());
    // The folder in the output path does not exist, so the run succeeds up to the point where the
    // selected data is written.
    const ToolResult r = tool({path("clean.csv"), path("no folder/out.csv")});
    EXPECT_EQ(r.end, ToolResult::End::Exited);
    EXPECT_EQ(r.status, 1);
    // A search backwards from position 0 can match only at the start, which makes this a prefix
    // test: the document was printed before the write failed.
    EXPECT_EQ(out_.str().rfind("{\"columns_selected_idx\": [0", 0), 0u) << out_.str();
    // The state is saved after the data file, so a failed write must not leave rank positions for
    // a file that was never produced.
    EXPECT_FALSE(fs::exists(path("model.stx")));
}

}  // namespace
}  // namespace vgf::attribute_select
