/*
 * Tests the column lookup on plain tables and the split step on the local backend, with a fake
 * split_trainval tool. The fixture writes a small clean file into the run's private folder; each
 * case then registers its fake, calls run_split_train_val and checks either the words the tool
 * received or the error that ended the run.
 */
#include "driver/split.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "backend/local.h"
#include "backend/local_backend_test_support.h"
#include "backend/meter.h"
#include "backend/rpcserver.h"
#include "frame/virtualos.h"
#include "driver/intake.h"
#include "driver/run_context.h"
#include "driver/startup.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/logme.h"
#include "frame/test_support.h"
#include "frame/tool.h"

namespace vgf::driver {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using Words = std::vector<std::string>;

Header names(std::initializer_list<const char*> texts) {
    Header h;
    for (const char* t : texts) h.emplace_back(t);
    return h;
}

Header numbers(int n) {
    Header h;
    for (int i = 0; i < n; ++i) h.emplace_back(int64_t{i});
    return h;
}

TEST(KeptColumns, UsedColumnsBecomeCleanFilePositions) {
    struct Case {
        const char* name;
        std::string usecolumns;
        int64_t rank;
        bool headerless;
        std::vector<int64_t> column_index_map;
        Header header;
        std::vector<int64_t> expected;
    };
    const Header abcd = names({"a", "b", "c", "d"});
    // With b left out, the map {0, 2} puts header column 2 second, so c gives 1. Repeated pieces
    // stay repeated, and a map that lists a column twice yields its first place.
    const std::vector<Case> cases = {
        {"no -usecolumns", "", 0, false, {0, 1, 2}, abcd, {}},
        {"-usecolumns without -rank", "c,a", -1, false, {0, 1, 2}, abcd, {}},
        {"ascending whatever the order given", "c,a", 0, false, {0, 1, 2}, abcd, {0, 2}},
        {"b left out of the clean file", "c", 3, false, {0, 2}, abcd, {1}},
        {"headerless, repeats kept", "2,2", 0, true, {0, 1, 2}, numbers(4), {2, 2}},
        {"first occurrence in the map", "c", 0, false, {2, 0, 2}, abcd, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(calculate_cols_idxs_to_keep(c.usecolumns, c.rank, c.headerless,
                                              c.column_index_map, c.header),
                  c.expected);
    }
}

TEST(KeptColumns, AColumnMissingFromTheCleanFileEndsTheRun) {
    testing_support::LogScope log_scope;
    try {
        // Here a resolves, then b is found in the header at 1 but not in the map {0, 2}, so this
        // takes the second error path, not the one for unknown names.
        calculate_cols_idxs_to_keep("a,b", 0, false, {0, 2}, names({"a", "b", "c", "d"}));
        ADD_FAILURE() << "no error";
    } catch (const VeltraneError& e) {
        EXPECT_EQ(e.exit_code, 58);
        EXPECT_NE(e.message().find("Feature b is not a column of the cleaned data"), std::string::npos)
            << e.message();
    }
}

// The local backend in a scratch folder, the run's private folder holding its clean file.
class SplitStep : public testing_support::LocalBackendTest {
protected:
    DriverContext driver_;  // this test's private folder
    void SetUp() override {
        LocalBackendTest::SetUp();
        std::ofstream(private_clean_file(), std::ios::binary) << "1,0\n2,1\n3,0\n4,1\n";
    }
    void TearDown() override {
        remove_intake_folder();
        LocalBackendTest::TearDown();
    }

    ScopedTools tools_;  // the fakes, gone with the test
};

TEST_F(SplitStep, OptionsReachTheSplitTool) {
    struct Case {
        const char* name;
        bool nosplit;
        int64_t rank;
        int64_t split;
        bool regression;
        Words options;  // after the three paths
        bool uploaded;
    };
    // A rank of 0 already counts as ranking: uploaded is false from 0 up and true at -1. The split
    // value is passed on even when it is -1.
    const std::vector<Case> cases = {
        {"defaults", false, -1, -1, false, {"-forcesplit", "-1"}, true},
        {"-split 70", false, -1, 70, false, {"-forcesplit", "70"}, true},
        {"-nosplit", true, -1, -1, false, {"-riskoverfit", "-forcesplit", "-1"}, true},
        {"after -rank the clean file is in place", false, 0, -1, false, {"-forcesplit", "-1"}, false},
        {"-rank 3, regression", false, 3, 50, true, {"-forcesplit", "50", "-regression"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Meter::dontconnect();  // a fresh working folder
        Words words;
        // The fake just records its words and writes no files, and it is registered anew for each
        // case because it refers to that pass's own variable.
        tools_.add("split_trainval", [&](const Words& w, ToolIO&) { words = w; });
        run_split_train_val(c.nosplit, c.rank, c.split, c.regression);
        const std::string W = wd() + "/";
        // The paths lie in the backend's working folder, not in the private folder the clean file
        // came from.
        Words expected = {W + "val.csv", "-inputfile", W + cleanfile(), "-trainfile", W + "train.csv"};
        expected.insert(expected.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(words, expected);
        // The fake never touches the clean file, so its presence shows whether it was uploaded.
        EXPECT_EQ(fs::exists(W + cleanfile()), c.uploaded);
        // The split's files stay with the backend.
        EXPECT_FALSE(fs::exists("train.csv"));
        EXPECT_FALSE(fs::exists("val.csv"));
    }
}

TEST_F(SplitStep, AFailedSplitEndsTheRunWithItsError) {
    struct Case {
        const char* name;
        ToolRun tool;
        std::string message;
    };
    // The text after the common prefix depends on how the tool ended: a printed error line is
    // quoted, a usage text gives way to the exit status, and an uncaught exception's own text,
    // here boom, is left out.
    const std::vector<Case> cases = {
        {"tool error line",
         [](const Words&, ToolIO& io) {
             logme::print_exception(ValueError("could not convert string to float: 'x'"), io);
             throw ToolExit(-1);
         },
         "Error: Splitting into training and validation failed: ValueError: could not convert "
         "string to float: 'x'"},
        {"parser refusal",
         [](const Words&, ToolIO& io) {
             io.err << "usage: split_trainval\n";
             throw ToolExit(2);
         },
         "Error: Splitting into training and validation failed: engine tool split_trainval ended "
         "with exit status 2"},
        {"uncaught error", [](const Words&, ToolIO&) { throw RuntimeError("boom"); },
         "Error: Splitting into training and validation failed: engine tool split_trainval ended "
         "with an error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh log state for each case, so the exit code checked at the end cannot come from
        // the case before.
        log_scope_.renew();
        tools_.add("split_trainval", c.tool);
        try {
            run_split_train_val(false, -1, -1, false);
            ADD_FAILURE() << "the split step went on";
        } catch (const VeltraneError& e) {
            EXPECT_EQ(e.exit_code, 999);
            EXPECT_EQ(e.message(), c.message);
        }
        // The code is kept in the log state and in the session as well as carried by the error.
        EXPECT_EQ(log::get_critical_exit_code(), 999);
        EXPECT_EQ(log::get_session_value("exit_code"), 999);
    }
}

}  // namespace
}  // namespace vgf::driver
