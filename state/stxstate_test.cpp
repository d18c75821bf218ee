/*
 * Checks how STXModel keeps its fields in memory and on disk, and how it applies the column codes
 * and the projection recorded in it. Most state tests save one object, load the file through a
 * second one and compare, so nothing left in memory can hide a loss. The failure tests damage the
 * file, deny access to its folder or kill a saving child process, then look at what remains. The
 * mapping and projection tests never save, so they do without the scratch folder.
 */
#include "state/stxstate.h"
#include "state/stxstate_test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "frame/errors.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyjson.h"
#include "frame/test_support.h"

namespace vgf::stxstate {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;

TEST_F(StateTest, FreshStateRoundTripsEveryFieldWithItsKind) {
    STXModel saved(path("model.stx"));
    // Stops the test here on a mismatch, because front() and back() need a non-empty list. The
    // field order matters too: load copies in that order, as LoadFailures relies on.
    ASSERT_EQ(saved.fields().size(), 52u);
    EXPECT_EQ(saved.fields().front().first, "logits_dict");
    EXPECT_EQ(saved.fields().back().first, "errors");
    saved.save();
    STXModel loaded(path("model.stx"));
    loaded.load();
    EXPECT_EQ(loaded.fields(), saved.fields());  // strict: 0 stays int, 1.0 float, '' text
    EXPECT_EQ(repr(loaded.get_model_info()), kDefaultInfo);
}

TEST_F(StateTest, StoredKindsSurvive) {
    // Values plain JSON would lose or confuse: tuples against lists, float keys, and a real dict
    // whose key is "__tuple__" and must not come back as a tuple. The NaN entry can pass only if
    // PyValue's == counts NaN equal to NaN.
    const PyValue values[] = {
        PyValue::tuple({1, 2.5}),
        PyValue::list({PyValue::dict({{1000000.0, 0}, {5.5, 2}})}),
        PyValue::dict({{"__tuple__", 1}}),
        PyValue::dict({{"a", PyValue::list({NAN, INFINITY, -INFINITY})}, {"b", nullptr}}),
        PyValue::list({PyValue::list({1e-05, 3.0}), PyValue::list({-0.0, 1e+16})}),
        PyValue("caf\xc3\xa9 'x' \"y\"\n"),
        PyValue(true),
    };
    STXModel stx(path("model.stx"));
    for (const auto& v : values) {
        stx.set("measurement_dict", v);
        stx.set("extra_field", v);
        stx.save();
        STXModel back(path("model.stx"));
        back.load();
        EXPECT_EQ(back["measurement_dict"], v) << repr(v);
        EXPECT_FALSE(back.has("extra_field"));  // only the known fields are copied
    }
}

TEST_F(StateTest, LoadKeepsItsOwnNameAndMemory) {
    STXModel a(path("a.stx"));
    a.set("mem", 5);
    a.set("accuracy", 0.75);
    a.save();
    STXModel b(path("b.stx"));
    b.set("mem", "mine");
    // copy_file throws if the target exists, so b must not be saved before this line.
    fs::copy_file(path("a.stx"), path("b.stx"));
    b.load();
    EXPECT_EQ(b.filename(), path("b.stx"));
    EXPECT_EQ(b["mem"], PyValue("mine"));
    EXPECT_EQ(b["accuracy"], PyValue(0.75));
}

TEST_F(StateTest, LoadFailures) {
    STXModel stx(path("model.stx"));
    EXPECT_THROW(stx.load(), FileNotFoundError);
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before load reads it.
    std::ofstream(path("model.stx")) << "";
    EXPECT_THROW(stx.load(), ValueError);
    std::ofstream(path("model.stx")) << R"({"class": "other", "fields": {}})";
    EXPECT_THROW(stx.load(), ValueError);

    // A stored state without its last copied field: everything else is copied first.
    STXModel full(path("model.stx"));
    full.set("svm_importance_ranking", PyValue::list({3, 1}));
    full.set("errors", PyValue::list({"training_error"}));
    full.save();
    auto doc = pyjson::loads(read_file(path("model.stx")));
    doc["fields"].erase("errors");
    std::ofstream(path("model.stx")) << pyjson::dumps(doc);
    STXModel partial(path("model.stx"));
    try {
        partial.load();
        FAIL();
    } catch (const AttributeError& e) {
        EXPECT_EQ(e.message(), "'STXModel' object has no attribute 'errors'");
    }
    // The ranking came from the file before the throw, while "errors" still holds the empty list
    // from construction. A failed load therefore leaves a mix of stored and fresh fields, not the
    // old state.
    EXPECT_EQ(partial["svm_importance_ranking"], PyValue::list({3, 1}));
    EXPECT_EQ(partial["errors"], PyValue::list());
}

// Only the folder is locked. For an ordinary user the file itself stays writable, so a save that
// overwrote it in place would succeed and fail this test.
TEST_F(StateTest, FailedSaveKeepsThePreviousState) {
    STXModel stx(path("model.stx"));
    stx.set("accuracy", 0.5);
    stx.save();
    std::string before = read_file(path("model.stx"));
    // A folder its user may not write (root writes anywhere, so the save runs as nobody).
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                              fs::perms::others_exec);
    // The rights are dropped in a child because the parent could not take them back. The child
    // reports by exit code: 0 for the expected PermissionError, 1 for any other outcome of the
    // save, 3 if it could not change user.
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: after setuid the process no longer has the right to change it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        stx.set("accuracy", 0.9);
        try {
            stx.save();
        } catch (const PermissionError&) {
            // _exit skips destructors and the rest of the test run, which belong to the parent.
            _exit(0);
        } catch (...) {
        }
        _exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    fs::permissions(dir_, fs::perms::owner_all);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(path("model.stx")), before);

    STXModel elsewhere(path("no/such/folder/model.stx"));
    EXPECT_THROW(elsewhere.save(), FileNotFoundError);
}

TEST_F(StateTest, SaveKilledHalfwayLeavesACompleteState) {
    STXModel small(path("model.stx"));
    small.save();
    for (int attempt = 0; attempt < 5; ++attempt) {
        int saving[2];
        ASSERT_EQ(::pipe(saving), 0);
        pid_t pid = fork();
        if (pid == 0) {
            STXModel big(path("model.stx"));
            PyValue rows = PyValue::list();
            for (int i = 0; i < 200000; ++i) rows.append(i * 0.5);
            big.set("w_h", rows);
            // Sent once the rows are built, so the parent's delay is measured from the start of
            // saving and not from the fork.
            if (::write(saving[1], "s", 1) != 1) _exit(1);
            for (;;) big.save();
        }
        ::close(saving[1]);
        char note;
        // Blocks until the child is ready. With the parent's write end closed, a child that dies
        // early gives 0 here instead of a hang.
        EXPECT_EQ(::read(saving[0], &note, 1), 1) << "attempt " << attempt;
        ::close(saving[0]);
        // Saves are under way: the kill lands at a different point of one each time.
        usleep(5000 + 7000 * attempt);
        kill(pid, SIGKILL);
        // Waits until the child is gone, so nothing writes while the file is loaded.
        waitpid(pid, nullptr, 0);
        STXModel back(path("model.stx"));
        EXPECT_NO_THROW(back.load()) << "attempt " << attempt;
        // Either the small state or a full big one. The small one is saved only once, so later
        // attempts may start from a big file.
        EXPECT_TRUE(back["w_h"].size() == 0 || back["w_h"].size() == 200000);
    }
}

TEST_F(StateTest, ConstructionReseedsTheGenerator) {
    STXModel first(path("a.stx"));
    double a = np_random().random_sample();
    np_random().random_sample();
    STXModel second(path("b.stx"));
    // Each construction resets the shared generator, so building a model between draws restarts
    // the sequence.
    EXPECT_EQ(np_random().random_sample(), a);
    EXPECT_EQ(a, 0.5488135039273248);
}

TEST_F(StateTest, SimpleAccessors) {
    STXModel stx(path("model.stx"));
    stx.set("attribute_rank", PyValue::list({2, 0}));
    EXPECT_EQ(stx.getAttributes(), PyValue::list());
    stx.set_split(0.7, 0.7);
    EXPECT_EQ(stx["train_perc"], PyValue(0.7));
    EXPECT_EQ(stx["test_perc"], PyValue(0.7));
    stx.setModel("model.ec", ECMODEL);
    EXPECT_EQ(stx.getModel(), PyValue("model.ec"));
    EXPECT_EQ(stx["modeltype"], PyValue(2));
    EXPECT_EQ(stx.str(), "");
    EXPECT_THROW(stx["no_such_field"], AttributeError);
}

TEST(StateFileTest, NamedFromTheFolderOfAPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"/work/u/train.csv", "/work/u/model.stx"},
        {"u/train.csv", "u/model.stx"},
        {"train.csv", "model.stx"},  // the current folder, never the root
        {"/train.csv", "/model.stx"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(state_file_for(in), out) << in;
    EXPECT_EQ(state_file_for("u/x.csv", "best.stx"), "u/best.stx");
}

// A value keeps its code, lands between its neighbours' codes, or takes the
// code of the nearer end; the mapping never grows, so each value's code is
// the same alone and among others.
TEST(ColumnMappingTest, ValuesTakeTheCodeOfTheirPlace) {
    // Keys are out of order on purpose. 67768 lies 2232 into the 4464 between 65536 and 70000, so
    // its code is 1 + 0.5 = 1.5; 5 gives (5 - 3) / (65536 - 3).
    const PyValue mapping = PyValue::dict({{70000.0, 2}, {3.0, 0}, {65536.0, 1}});
    const std::pair<double, double> cases[] = {
        {70000, 2},     {65536, 1}, {3, 0},           // training values
        {67768, 1.5},   {5, 2.0 / 65533},             // between two of them
        {99999, 2},     {1e300, 2}, {std::nan(""), 2},  // above the largest
        {-1, 0},        {-1e300, 0},                  // below the smallest
    };
    std::vector<double> column, want;
    for (auto [value, code] : cases) {
        // The comparison is exact, so even a rounding change in the interpolation shows up.
        EXPECT_EQ(column_norm({value}, mapping), std::vector<double>{code}) << value;
        column.push_back(value);
        want.push_back(code);
    }
    EXPECT_EQ(column_norm(column, mapping), want);
    // The mapping keeps its entries and their order after all the calls.
    EXPECT_EQ(repr(mapping), "{70000.0: 2, 3.0: 0, 65536.0: 1}");

    // Codes of any kind are interpolated as numbers.
    EXPECT_EQ(column_norm({2.0}, PyValue::dict({{1.0, 2.5}, {3.0, 4.5}})), std::vector<double>{3.5});
    const PyValue empty = PyValue::dict();
    EXPECT_TRUE(column_norm({}, empty).empty());
    // Without entries there is no nearer end to take a code from; an empty column needs none and
    // passes.
    EXPECT_THROW(column_norm({1.0}, empty), ValueError);
}

TEST(ColumnMappingTest, NormalizeCodesRecordedColumnsInPlace) {
    STXModel stx("model.stx");
    Table data(3, 3);
    data << 1, 70000, 5, 2, 80000, 6, 3, 70000, 7;
    Table untouched = data;
    // Returns the caller's own table, and with no columns recorded leaves it as it was.
    EXPECT_EQ(&stx.Normalize(data), &data);
    EXPECT_EQ(data, untouched);

    stx.NormalizedColumns(PyValue::list({1}), PyValue::list({PyValue::dict({{70000.0, 0}})}));
    stx.Normalize(data);
    EXPECT_EQ(data.col(1), Eigen::Vector3d(0, 0, 0));  // 80000: the code of the largest
    EXPECT_EQ(data.col(0), untouched.col(0));
    EXPECT_EQ(repr(stx["mappings"]), "[{70000.0: 0}]");

    // Column numbers count from 0 and are checked when the table is normalized, not when they are
    // recorded.
    stx.NormalizedColumns(PyValue::list({5}), PyValue::list({PyValue::dict({{1.0, 0}})}));
    EXPECT_THROW(stx.Normalize(data), IndexError);
}

TEST(PcaTest, RecordedProjection) {
    STXModel stx("model.stx");
    stx.set("n_components", 12);
    // A component count alone records no projection: getPCA stays 0 until addPCA, which also
    // replaces the 12 with the fit's own 2.
    EXPECT_EQ(stx.getPCA(), PyValue(0));
    PcaFit fit;
    fit.mean = Eigen::Vector2d(1.5, -2);
    fit.components = Table::Identity(2, 2);
    fit.n_components = 2;
    fit.explained_variance = Eigen::Vector2d(3, 1);
    stx.addPCA(fit);
    EXPECT_EQ(stx["n_components"], PyValue(2));
    EXPECT_TRUE(stx.getPCA().is_dict());
    auto info = stx.get_model_info();
    EXPECT_EQ(repr(info["pca_mean"]), "[1.5, -2.0]");
    EXPECT_EQ(repr(info["pca_components"]), "[[1.0, 0.0], [0.0, 1.0]]");
    EXPECT_EQ(info["pcatrue"], PyValue(true));
    EXPECT_EQ(info["whiten"], PyValue(false));
}

}  // namespace
}  // namespace vgf::stxstate
