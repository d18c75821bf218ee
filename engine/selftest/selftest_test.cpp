/*
 * Tests the self-tests themselves at three levels. The checks are run through the real engine,
 * watching for leftover files; the require_ functions are fed made-up figures on both sides of
 * their limits; and the runner gets small lambdas in place of real checks, to pin its output, its
 * stop at a failure and its folder handling. Expected messages are compared in full, so a change
 * of wording in the checks must be made here too.
 */
#include "engine/selftest/selftest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "engine/capacity/capacity_core.h"
#include "engine/builders/ridge_builder.h"
#include "frame/test_support.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyerrors.h"

namespace vgf::unit_tests {
namespace {

using testing_support::error_of;
using testing_support::folder_entries;
using testing_support::ScopedEnv;
using testing_support::ScratchDir;

const std::string kMeasurements = "Pre-training Measurements Incorrect!";
const std::string kRandomColumn = "Attribute Ranking selected a column that is entirely random!";
const std::string kNetwork =
    "Neural Network built on random data uses more capacity than the measured upper bound MEC needed for NNs!";

// A wrong type is reported without stopping the test, and the message is still returned, so the
// caller's comparison reports as well.
std::string assertion_of(const std::function<void()>& f) {
    const auto [type, message] = error_of(f);
    EXPECT_EQ(type, "AssertionError");
    return message;
}

// Every check runs through the real engine and leaves nothing in the temporary
// folder or the working folder; the forest check's model file and state too.
TEST(SelfTestChecks, EachPassesAndLeavesNothingBehind) {
    const std::vector<std::pair<std::string, std::function<void()>>> checks = {
        {"capacity", capacity_unit_tests},   {"network", nn_build_unit_tests},
        {"cuts", buildME_unit_tests},        {"rank", basicrank_unit_tests},
        {"favoured rank", Orank_unit_tests}, {"split", split_trainval_unit_tests},
        {"forest", xgboost_unit_tests},      {"ridge", lin_reg_test},
    };
    ScratchDir tmp;
    ScratchDir work;
    ASSERT_TRUE(tmp.ok() && work.ok());
    // Private folders are created under TMPDIR, so this must be in place before a check runs;
    // otherwise the emptiness test below would watch the wrong folder.
    const ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    const auto old = std::filesystem::current_path();
    // The checks are called directly and not through run(), so they get no working folder of their
    // own, and a file written by relative name would show up in `work`.
    std::filesystem::current_path(work.path());
    // One seed covers the whole list, so the order of the entries decides which random table each
    // check gets.
    np_random().seed(0);
    for (const auto& [name, check] : checks) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(check());
        EXPECT_TRUE(folder_entries(tmp.path()).empty());
        EXPECT_TRUE(folder_entries(work.path()).empty());
    }
    // Leaves `work` before its ScratchDir is destroyed at the end of the test.
    std::filesystem::current_path(old);
}

TEST(SelfTestChecks, FixedTablesGiveTheExpectedFigures) {
    Table six(6, 3);
    // The same rows as six_rows() in the checks, which is not visible from here; the two must be
    // kept alike.
    six << 1, 2, 1, 1, 3, 1, 2, 6, 0, 5, 3, 0, 4, 4, 2, 9, 10, 2;
    const capacity::CapacityResult r = capacity::multiclasscapreq_np_fast(six, 3);
    EXPECT_EQ(r.number(capacity::pos::changes), 2);
    EXPECT_EQ(r.number(capacity::pos::non_majority_collisions), 1);
    // Five of the six rows can be told right; 5.0 / 6.0 rounds to exactly this double.
    EXPECT_EQ(r.real(capacity::pos::accuracy), 0.8333333333333334);
    EXPECT_NO_THROW(require_capacity(r));

    Table train(2, 2);
    train << 1, 4, 3, 1;
    Table val(1, 2);
    val << 1, 4;
    const linear_regression::LinearModel m = linear_regression::build_lr_model(train, val);
    ASSERT_EQ(m.coef.size(), 1u);
    // Through (1, 4) and (3, 1) the slope is (1 - 4) / (3 - 1) = -1.5 and the intercept 4 + 1.5 =
    // 5.5.
    EXPECT_DOUBLE_EQ(m.coef[0], -1.5);
    EXPECT_DOUBLE_EQ(m.intercept, 5.5);
}

TEST(SelfTestRequirements, CapacityPositionsCompareExactly) {
    struct Case {
        double collisions;
        int64_t changes;
        double accuracy;
        bool pass;
    };
    // Each failing case changes one figure of the passing one, so every comparison in
    // require_capacity has to catch its own.
    const std::vector<Case> cases = {
        {1.0, 2, 5.0 / 6.0, true},
        {1.0, 2, 0.8333333333333333, false},  // one place off
        {2.0, 2, 5.0 / 6.0, false},
        {1.0, 3, 5.0 / 6.0, false},
    };
    for (const Case& c : cases) {
        capacity::CapacityResult r;
        r[capacity::pos::non_majority_collisions] = c.collisions;
        // Stored as an integer while its neighbours are doubles; number() reads both kinds.
        r[capacity::pos::changes] = c.changes;
        r[capacity::pos::accuracy] = c.accuracy;
        if (c.pass)
            EXPECT_NO_THROW(require_capacity(r));
        else
            EXPECT_EQ(assertion_of([&] { require_capacity(r); }), kMeasurements);
    }
    // Positions 3 and 16 are not read once position 15 differs.
    capacity::CapacityResult only_collisions;
    only_collisions[capacity::pos::non_majority_collisions] = 0.0;
    EXPECT_EQ(assertion_of([&] { require_capacity(only_collisions); }), kMeasurements);
}

TEST(SelfTestRequirements, CutsCountFirstThenLocationsThenLabels) {
    const std::string count = "Decision Tree doesn't have the expected number of cuts";
    const std::string where = "The threshold's locations in energy space are not as expected";
    const std::string labels = "The labels for the energy bins are not as expected";
    struct Case {
        std::vector<double> cuts, classes;
        std::string message;  // empty: passes
    };
    // Some cases break several rules at once, which pins the order of the tests: reversed cuts
    // come with reversed labels yet must report the locations, and three cuts must report the
    // count although the lists differ too.
    const std::vector<Case> cases = {
        {{13.5, 6.0}, {2, 0}, ""},
        {{6.0, 13.5}, {0, 2}, where},
        {{13.5, 6.0, 1.0}, {2, 0, 1}, count},
        {{}, {}, count},
        {{13.5, 6.0}, {0, 2}, labels},
    };
    for (const Case& c : cases) {
        if (c.message.empty())
            EXPECT_NO_THROW(require_cuts(c.cuts, c.classes));
        else
            EXPECT_EQ(assertion_of([&] { require_cuts(c.cuts, c.classes); }), c.message);
    }
}

TEST(SelfTestRequirements, NetworkCountAgainstItsBound) {
    // 1 x 101 + 2 x 3 = 107, and for two units 2 x 101 + 3 x 3 = 211.
    EXPECT_EQ(network_parameter_count(1, 100, 3), 107);
    EXPECT_EQ(network_parameter_count(2, 100, 3), 211);
    // Equality with the bound passes; one parameter more fails.
    EXPECT_NO_THROW(require_network_within(211, 211));
    EXPECT_EQ(assertion_of([] { require_network_within(212, 211); }), kNetwork);
}

TEST(SelfTestRequirements, SplitWithinOneHundredthOfEven) {
    const std::string prefix = "Split trainval doesn't choose a 50/50 split for random data. Split chosen:";
    EXPECT_NO_THROW(require_even_split(5000, 5000));
    // 0.4901 is 0.0099 from even and passes. 0.49 and 0.51 look like the limit itself, but the
    // subtraction rounds to just over 0.01, so both fail.
    EXPECT_NO_THROW(require_even_split(4901, 5099));
    EXPECT_EQ(assertion_of([] { require_even_split(4900, 5100); }), prefix + "0.49");
    EXPECT_EQ(assertion_of([] { require_even_split(5100, 4900); }), prefix + "0.51");
    EXPECT_EQ(assertion_of([] { require_even_split(6000, 4000); }), prefix + "0.6");
}

TEST(SelfTestRequirements, RankingMustChooseOnlyTheMarkedColumn) {
    EXPECT_NO_THROW(require_only_column({32}, 32));
    // The marked column comes first here, yet a second choice is enough to fail.
    EXPECT_EQ(assertion_of([] { require_only_column({32, 7}, 32); }), kRandomColumn);
    EXPECT_EQ(assertion_of([] { require_only_column({7}, 32); }), kRandomColumn);
    // An empty choice has its own error type, so assertion_of cannot be used.
    EXPECT_EQ(error_of([] { require_only_column({}, 32); }).first, "IndexError");
}

TEST(SelfTestRunner, PrintsEachCheckAndStopsAtTheFirstFailure) {
    int later = 0;
    const std::vector<Check> checks = {
        {[] {}, "first"},
        {[] { throw AssertionError("boom"); }, "second"},
        {[&] { ++later; }, "third"},
    };
    std::ostringstream out;
    EXPECT_EQ(error_of([&] { run(out, checks); }).second, "boom");
    // The output ends right after the second description: a failing check prints neither
    // "Passed!!!" nor a closing separator.
    EXPECT_EQ(out.str(), std::string(kSeparator) + "\nfirst\nPassed!!!\n" + kSeparator + "\nsecond\n");
    EXPECT_EQ(later, 0);
}

TEST(SelfTestRunner, EachCheckWorksInItsOwnPrivateFolder) {
    ScratchDir tmp;
    ASSERT_TRUE(tmp.ok());
    const ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    const auto old = std::filesystem::current_path();
    std::vector<std::filesystem::path> seen;
    // Runs as a check inside run(), so the current folder it records is the private one. The file
    // it writes by relative name makes that folder non-empty, so its removal has to be recursive.
    auto record = [&] {
        seen.push_back(std::filesystem::current_path());
        // The mask leaves the nine permission bits; only the owner's three may be set, which is
        // mode 0700.
        EXPECT_EQ(std::filesystem::status(seen.back()).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
        testing_support::write_text("left.txt", "x");
    };
    std::ostringstream out;
    run(out, {{record, "a"}, {record, "b"}});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0], seen[1]);
    // current_path() reports the resolved path, so the scratch path is resolved as well; a
    // symbolic link in the temporary path would otherwise make equal folders differ.
    EXPECT_EQ(seen[0].parent_path(), std::filesystem::canonical(tmp.path()));
    EXPECT_TRUE(folder_entries(tmp.path()).empty());
    // run() must bring the process back to where it started, not just out of the deleted folder.
    EXPECT_EQ(std::filesystem::current_path(), old);
}

}  // namespace
}  // namespace vgf::unit_tests
