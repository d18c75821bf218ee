// Eigen before the loopback server's headers: <resolv.h> defines `_res`, an
// Eigen parameter name.
#include "engine/split/split_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/meter.h"
#include "backend/rpcserver.h"
#include "frame/virtualos.h"
#include "driver/dataset.h"
#include "driver/intake_test_support.h"
#include "driver/main.h"
#include "engine/tools.h"
#include "frame/interrupt.h"
#include "frame/launcher.h"
#include "frame/log.h"
#include "pycompat/pyjson.h"
#include "frame/tool.h"

namespace vgf::driver {
namespace {

using namespace testing_intake;
using Json = nlohmann::ordered_json;
using Words = std::vector<std::string>;

// The ranking stage against the local backend, with a stand-in ranking tool
// that prints `answer_` and then ends with `status_`.
class AttributeRankStage : public WorkFolderTest {
protected:
    // Builds the fixture outward from the work folder, then the meter session, the loopback
    // service, a cleared interrupt state and the fake tool. TearDown takes it down again.
    void SetUp() override {
        WorkFolderTest::SetUp();
        meter_.emplace();
        service_.emplace();
        interrupt::install();
        interrupt::reset_handler();
        interrupt::clear();
        // The fake captures `this` and reads `answer_`, `status_` and `error_` when it is called,
        // so a test can change them between runs without registering the tool again. Set them
        // before rank() starts, as they are read without the lock.
        tools_.add("attribute_select", [this](const Words& words, ToolIO& io) {
            {
                // Guards `words_` in case the tool runs on another thread than the test body;
                // tool_words() takes the same lock.
                std::lock_guard lock(mutex_);
                words_ = words;
            }
            // Thrown before any output, so this failure comes with no document. The `status_`
            // failure below comes after the output, so a complete document can precede a failing
            // exit.
            if (error_) throw ValueError("no rows");
            // A plain text line goes ahead of the document, so the stage has to find the JSON
            // behind it.
            io.out << "ranking\n" << answer_;
            if (status_ != 0) throw ToolExit(status_);
        });
        Meter::dontconnect();
    }
    void TearDown() override {
        while (rpcserver::isBusy()) std::this_thread::yield();
        // Runs once the server is idle, so no request is still being handled while the session and
        // the service go away.
        Meter::cleanup();
        // The session goes before the service, the reverse of SetUp.
        meter_.reset();
        service_.reset();
        virtualos::join_all();
        WorkFolderTest::TearDown();
    }

    // Writes a matching clean file and runs the stage on it. `keep` holds positions in the clean
    // file, like those in the tool's answer, not positions in the input table.
    RankResult rank(const std::vector<int64_t>& column_index_map, const Header& processed_header,
                    const Words& igncol, bool headerless = false,
                    const std::vector<int64_t>& keep = {}, bool measureonly = false,
                    int64_t attributerank = 0, int64_t optimize = -1) {
        // One clean-file row as wide as the header.
        std::string row = "1";
        // Three names give the row "1,1,1". The width has to match, because the stage turns down a
        // clean file narrower than its header.
        for (size_t i = 1; i < processed_header.size(); ++i) row += ",1";
        write_file("clean.csv", row + "\n");
        return run_attribute_rank(measureonly, attributerank, optimize, headerless, keep,
                                  column_index_map, igncol, "clean.csv", processed_header);
    }
    Words tool_words() {
        std::lock_guard lock(mutex_);
        return words_;
    }

    std::string answer_;
    int status_ = 0;
    bool error_ = false;
    std::mutex mutex_;
    Words words_;
    ScopedTools tools_;  // the fakes, gone with the test
    // Optional, so that SetUp and TearDown choose when these two begin and end instead of leaving
    // it to the fixture's own lifetime.
    std::optional<MeterSession> meter_;
    std::optional<rpcserver::ScopedService> service_;
};

Header names(std::initializer_list<const char*> list) {
    Header h;
    for (const char* n : list) h.emplace_back(n);
    return h;
}

// The tool counts columns in the clean file: position p stands for input column
// column_index_map[p] and is named by processed_header[p]. In the first case ignored position 1
// becomes input column 2 and puts "b" on the ignore list, and the progression entry [2, 0.75]
// becomes [3, 0.75]. The last map entry belongs to the target.
TEST_F(AttributeRankStage, TranslatesPositionsAndNamesIntoTheInputTable) {
    const struct Case {
        const char* label;
        bool headerless;
        std::vector<int64_t> column_index_map;
        Header processed_header;
        Words igncol;
        std::string answer;
        // Expected: the translated document members, the ignore list and the used columns.
        std::string selected, ignored, noncontributing, progression;
        // The used columns are the kept ones, then the selected, then the noncontributing. In the
        // third case these are "c" from `keep`, "a" from the selection and "b" from the
        // noncontributing list. Without a header a name is the input position as text, so clean
        // position 1 is ignored as "2" although the processed header calls it "1".
        Words ignore_columns, important_columns;
        // Defaulted so that the cases without kept columns can leave it out.
        std::vector<int64_t> keep = {};
    } cases[] = {
        {"header row", false, {0, 2, 3, 1}, names({"a", "b", "c", "t"}), {"x"},
         R"({"columns_selected_idx": [0], "columns_ignored_idx": [1], )"
         R"("columns_noncontributing_idx": [2], "overfit_risk": 0.005, )"
         R"("test_accuracy_progression": [[0, 0.7], [2, 0.75]], "extra": "kept"})",
         "[0]", "[2]", "[3]", "[[0,0.7],[3,0.75]]", {"x", "b"}, {"a", "c"}},
        {"headerless, order and repeats kept", true, {0, 2, 3, 5}, names({"0", "1", "2", "target"}),
         {"1", "4"},
         R"({"columns_selected_idx": [2, 0, 2], "columns_ignored_idx": [1], )"
         R"("columns_noncontributing_idx": [], "overfit_risk": 0.5, )"
         R"("test_accuracy_progression": [[2, 0.71, 9], [0, 0.78]], "extra": "kept"})",
         "[3,0,3]", "[2]", "[]", "[[3,0.71],[0,0.78]]", {"1", "4", "2"}, {"3", "0", "3"}},
        {"kept columns head the selected ones", false, {0, 2, 3, 1}, names({"a", "b", "c", "t"}), {},
         R"({"columns_selected_idx": [0], "columns_ignored_idx": [], )"
         R"("columns_noncontributing_idx": [1], "overfit_risk": 0.005, )"
         R"("test_accuracy_progression": [[0, 0.7]], "extra": "kept"})",
         "[3,0]", "[]", "[2]", "[[0,0.7]]", {}, {"c", "a", "b"}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh log scope for the case, so that the session values checked below come from this
        // run and not from the one before.
        log_scope_.renew();
        answer_ = c.answer + "\n";
        const RankResult r = rank(c.column_index_map, c.processed_header, c.igncol, c.headerless, c.keep);

        const Json& doc = r.attribute_rank;
        EXPECT_EQ(doc["columns_selected_idx"], Json::parse(c.selected));
        EXPECT_EQ(doc["columns_ignored_idx"], Json::parse(c.ignored));
        EXPECT_EQ(doc["columns_noncontributing_idx"], Json::parse(c.noncontributing));
        // Entries are cut to position and accuracy: [2, 0.71, 9] in the second case comes back as
        // [3, 0.71].
        EXPECT_EQ(doc["test_accuracy_progression"], Json::parse(c.progression));
        // Members that carry no column positions must come through unchanged, so they are compared
        // with the answer as the tool printed it.
        const Json received = Json::parse(c.answer);
        EXPECT_EQ(doc["overfit_risk"], received["overfit_risk"]);
        EXPECT_EQ(doc["extra"], "kept");
        EXPECT_EQ(r.ignore_columns_list, c.ignore_columns);
        EXPECT_EQ(r.important_columns_list, c.important_columns);

        // The session holds the translated document, the same one the caller gets, not the tool's
        // own positions.
        EXPECT_EQ(log::get_session_value("attribute_rank"), doc);
        EXPECT_EQ(log::get_session_value("ignore_columns"), Json(c.ignore_columns));
        EXPECT_TRUE(log::get_session_value("durations").contains("ranking_attributes"));
    }
}

TEST_F(AttributeRankStage, HandsTheOptionsToTheRankingTool) {
    answer_ = R"({"columns_selected_idx": [1], "columns_ignored_idx": [], )"
              R"("columns_noncontributing_idx": [], "overfit_risk": 0.0, )"
              R"("test_accuracy_progression": [[1, 1.0]]})";
    // The trailing arguments are a header row, kept column 0, measure-only, a rank of 3 and
    // optimize 1. They should reach the tool as -just_rank, -k 3, -O 1 and -keep 0.
    const RankResult r = rank({0, 1, 2}, names({"a", "b", "t"}), {}, false, {0}, true, 3, 1);
    const Words words = tool_words();
    // Fatal, because the comparison below starts two words in and needs them to exist. Those first
    // two words are left unchecked.
    ASSERT_GE(words.size(), 2u);
    EXPECT_EQ(Words(words.begin() + 2, words.end()),
              (Words{"-json", "-just_rank", "-k", "3", "-O", "1", "-keep", "0"}));
    EXPECT_EQ(r.important_columns_list, (Words{"a", "b"}));  // kept, then selected
}

// Covers three kinds of ending: the tool fails (code 1), the clean file does not fit its header
// (code 1), and the ranking succeeds but selects nothing (code 51). In each of them the session
// must stay without an `attribute_rank`.
TEST_F(AttributeRankStage, AFailedRankingEndsTheRunAndRecordsNothing) {
    const std::string document = R"({"columns_selected_idx": [0], "columns_ignored_idx": [], )"
                                 R"("columns_noncontributing_idx": [], "overfit_risk": 0.0, )"
                                 R"("test_accuracy_progression": [[0, 1.0]]})";
    const struct {
        const char* label;
        std::string answer;
        int status;
        bool error;
    } cases[] = {
        // The selected-data file or the state could not be written after the document.
        {"document, then a failure", document + "\n", 1, false},
        {"failure before the document", "", 1, false},
        {"tool ended by an error", "", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        log_scope_.renew();
        answer_ = c.answer;
        status_ = c.status;
        error_ = c.error;
        const Ending e = ending([&] { rank({0, 1}, names({"a", "t"}), {"x"}); });
        EXPECT_EQ(e.code, 1);
        // rfind with start 0 is a prefix test, so the text after the tool's name may differ
        // between the cases.
        EXPECT_EQ(
            e.message.rfind("Error: Attribute ranking failed: engine tool attribute_select", 0), 0u)
            << e.message;
        // Holds for the first case too, where a complete document was printed before the failing
        // exit: the exit status decides, not the output.
        EXPECT_TRUE(log::get_session_value("attribute_rank").is_null());
        EXPECT_TRUE(log::get_session_value("ignore_columns").is_null());
        EXPECT_EQ(log::get_session_value("exit_code"), 1);
    }

    // A clean file narrower than its header never reaches the tool.
    log_scope_.renew();
    // The last case left `error_` set. With the fake back to a good answer and a zero status, the
    // ending below can come only from the width check.
    status_ = 0;
    error_ = false;
    answer_ = document;
    write_file("clean.csv", "1,0\n");
    const Ending e = ending([&] {
        // Calls the stage directly, since rank() would overwrite the file with a row of the right
        // width. Here "1,0" has two fields against three names.
        run_attribute_rank(false, 0, -1, false, {}, {0, 1, 2}, {}, "clean.csv",
                           names({"a", "b", "t"}));
    });
    EXPECT_EQ(e.code, 1);
    EXPECT_NE(e.message.find("3 columns"), std::string::npos) << e.message;
    EXPECT_TRUE(log::get_session_value("attribute_rank").is_null());

    // A ranking that kept no column (every feature holds one value) leaves
    // nothing to learn from, with or without -rank N.
    for (const int64_t k : {0, 1}) {
        // `k` is passed as attributerank, 0 being the default that rank() uses.
        log_scope_.renew();
        answer_ = R"({"columns_selected_idx": [], "columns_ignored_idx": [0], )"
                  R"("columns_noncontributing_idx": [], "overfit_risk": 0.0, )"
                  R"("test_accuracy_progression": []})";
        const Ending none = ending([&] { rank({0, 1}, names({"a", "t"}), {}, false, {}, false, k); });
        // The tool ended normally here, so the stage itself has to notice the empty selection. Its
        // own code sets this apart from a failed tool, which ends with 1.
        EXPECT_EQ(none.code, 51);
        EXPECT_EQ(none.message,
                  "Error: Attribute ranking kept no column: every feature column holds a single value, so none can "
                  "tell the classes apart.");
        EXPECT_TRUE(log::get_session_value("attribute_rank").is_null());
    }
}

// The whole program on the wine table, in a child process with the engine tools
// in place. The split tool runs for real and then leaves copies of its input
// and its two files in "split/" for the checks.
struct ProgramRun {
    // Stays -1 when the child did not exit by itself, for example when a signal ended it.
    int status = -1;
    Json report;
    // Rows as text in the split's own format, so that the three lists can be compared with one
    // another.
    std::vector<std::string> clean_rows, train_rows, val_rows;
};

// Forks so that the changed folder, environment, standard input and tool registrations stay in the
// child. The parent learns the outcome from the exit status and from the files left in `dir`. The
// options must include "-json r.json", because the report is read from that name.
ProgramRun run_program(const fs::path& dir, const Words& options) {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "split");
    fs::copy_file(VGF_SOURCE_DIR "/data/wine.csv", dir / "wine.csv",
                  fs::copy_options::overwrite_existing);
    const pid_t pid = fork();
    if (pid == 0) {
        // 120 marks a child that could not enter its folder. _exit keeps the child from running
        // the exit handlers and flushing the buffers it inherited from the test process.
        if (::chdir(dir.c_str()) != 0) _exit(120);
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        ::unsetenv("VGFLOGIN");
        ::unsetenv("VGFDEBUG");
        ::dup2(::open("/dev/null", O_RDONLY), 0);
        engine::register_engine_tools();
        // Registered after the engine tools so that this wrapper takes the place of the real
        // split. It captures `dir` by value and so does not depend on the caller's reference.
        register_tool("split_trainval", [dir](const Words& words, ToolIO& io) {
            split_trainval::run(words, io);
            // Gives the word that follows a flag, so the flag has to be among the words.
            auto after = [&](const char* flag) {
                return *(std::find(words.begin(), words.end(), flag) + 1);
            };
            // Copies right after the split, while its files are still there, into a folder that
            // the checks own.
            const auto copy = [&](const std::string& from, const char* to) {
                fs::copy_file(from, dir / "split" / to, fs::copy_options::overwrite_existing);
            };
            copy(after("-inputfile"), "clean.csv");
            copy(after("-trainfile"), "train.csv");
            // The validation file has no flag; it is the tool's first word.
            copy(words.front(), "val.csv");
        });
        Words all = {"veltrane", "wine.csv", "-target", "cultivar"};
        all.insert(all.end(), options.begin(), options.end());
        // The pointers refer to the strings in `all`, which must not change from here on. The
        // closing null follows the convention for main's argv.
        std::vector<char*> argv;
        for (auto& w : all) argv.push_back(w.data());
        argv.push_back(nullptr);
        _exit(launch(driver::main, static_cast<int>(all.size()), argv.data()));
    }
    ProgramRun run;
    int status = 0;
    // Waits for the child to end before anything is read, so the report and the copies are
    // finished files.
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.report = pyjson::loads(testing_support::read_file(dir / "r.json"));
    // Every file in the one form the split writes, so rows compare as text.
    auto rows = [&](const char* name) {
        const fs::path path = dir / "split" / name;
        // A missing or empty copy gives an empty list, so the test fails on its row counts instead
        // of inside the table reader.
        if (!fs::exists(path) || fs::file_size(path) == 0) return std::vector<std::string>{};
        return testing_support::split_lines(
            split_trainval::format_rows(split_trainval::read_table(path.string())));
    };
    run.clean_rows = rows("clean.csv");
    run.train_rows = rows("train.csv");
    run.val_rows = rows("val.csv");
    return run;
}

TEST(AttributeRankRun, MeasureOnlyRankingOfTheWineTable) {
    // The index of a name is its column position in the input table. The target, cultivar, is left
    // out.
    const std::vector<std::string> wine = {
        "alcohol", "malic_acid", "ash", "alcalinity_of_ash", "magnesium", "total_phenols",
        "flavanoids", "nonflavanoid_phenols", "proanthocyanins", "color_intensity", "hue",
        "od280/od315_of_diluted_wines", "proline"};
    const struct Case {
        const char* label;
        Words options;
        std::vector<std::string> ignored_by_user;
    } cases[] = {
        {"the acceptance run", {"-rank", "-measureonly", "-json", "r.json"}, {}},
        // Two columns fewer in the clean file: its positions are not the input's.
        {"columns left out before ranking",
         {"-rank", "-measureonly", "-json", "r.json", "-ignorecolumns", "alcohol,ash"},
         {"alcohol", "ash"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testing_support::ScratchDir dir;
        ASSERT_TRUE(dir.ok());
        const ProgramRun run = run_program(dir.path(), c.options);
        const Json& session = run.report["session"];
        // Fatal, since the checks below would mean little without a completed run; the report's
        // messages show why it ended.
        ASSERT_EQ(run.status, 0) << run.report["messages"].dump();

        // Every attribute the cleaning kept is listed once, by its input position.
        const Json& rank = session["attribute_rank"];
        ASSERT_TRUE(rank.is_object()) << session.dump();
        // A multiset, so that a position listed twice, in one list or across two, makes the
        // comparison fail instead of being merged away.
        std::multiset<int64_t> listed;
        for (const char* key :
             {"columns_selected_idx", "columns_ignored_idx", "columns_noncontributing_idx"})
            for (const auto& position : rank[key]) listed.insert(position.get<int64_t>());
        std::multiset<int64_t> expected;
        // Leaving out "alcohol" and "ash" removes positions 0 and 2, so eleven remain: 1 and 3 to
        // 12.
        for (size_t i = 0; i < wine.size(); ++i)
            if (std::find(c.ignored_by_user.begin(), c.ignored_by_user.end(), wine[i]) ==
                c.ignored_by_user.end())
                expected.insert(static_cast<int64_t>(i));
        EXPECT_EQ(listed, expected);
        ASSERT_FALSE(rank["columns_selected_idx"].empty());
        // The columns that stay in use: the selected and the noncontributing ones together. The
        // accuracy progression may name these but not an ignored column.
        const std::set<int64_t> chosen_or_set_aside = [&] {
            std::set<int64_t> s;
            for (const char* key : {"columns_selected_idx", "columns_noncontributing_idx"})
                for (const auto& position : rank[key]) s.insert(position.get<int64_t>());
            return s;
        }();
        for (const auto& entry : rank["test_accuracy_progression"])
            EXPECT_TRUE(chosen_or_set_aside.count(entry[0].get<int64_t>())) << entry.dump();

        // The ignore list: the user's columns, then the ranking's by name.
        std::vector<std::string> ignore_columns = c.ignored_by_user;
        for (const auto& position : rank["columns_ignored_idx"])
            ignore_columns.push_back(wine[position.get<size_t>()]);
        EXPECT_EQ(session["ignore_columns"], Json(ignore_columns));

        // The split read the selected columns and wrote every clean row exactly once.
        ASSERT_EQ(run.clean_rows.size(), 178u);
        // Counting commas gives one less than the number of fields, which leaves out the target:
        // 13 features and the target make 14 fields and 13 commas.
        const size_t width = std::count(run.clean_rows[0].begin(), run.clean_rows[0].end(), ',');
        EXPECT_EQ(width, chosen_or_set_aside.size());
        // The split may reorder rows, so both sides are sorted before they are compared.
        // Duplicates stay in, so a lost row or one written twice shows up as a difference.
        std::vector<std::string> together = run.train_rows;
        together.insert(together.end(), run.val_rows.begin(), run.val_rows.end());
        std::vector<std::string> clean = run.clean_rows;
        std::sort(together.begin(), together.end());
        std::sort(clean.begin(), clean.end());
        EXPECT_EQ(together, clean);
        // The comparison above would also hold if one side had received all the rows.
        EXPECT_FALSE(run.train_rows.empty());
        EXPECT_FALSE(run.val_rows.empty());
    }
}

}  // namespace
}  // namespace vgf::driver
