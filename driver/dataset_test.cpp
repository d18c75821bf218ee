/*
 * Tests the cleaning stage at three levels: the cleaning step called directly, the clean-only
 * report functions, and whole program runs. The direct tests pass their options through StepArgs
 * and clean_table, then check the returned CleanResult, the file on disk and the session log
 * together. Expected failures are caught as an exit code and message by ending(). The log and the
 * work folder are shared by the cases of a test, so loops renew the log scope and delete files
 * whose leftovers could satisfy a later check. Whole runs happen in child processes and are judged
 * by exit status, JSON report, console text and remaining files.
 */
#include "driver/dataset.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "driver/startup.h"
#include "driver/intake_test_support.h"
#include "driver/main.h"
#include "driver/stages.h"
#include "driver/run_context_test_support.h"
#include "frame/interrupt.h"
#include "frame/launcher.h"
#include "pycompat/pyjson.h"
#include "pycompat/pytext.h"

namespace vgf::driver {
namespace {

using namespace testing_intake;
using testing_support::read_file;
using testing_support::split_lines;
using Json = nlohmann::ordered_json;
using Names = std::vector<std::string>;

// Gives the expected clean-file cell for a text value: the CRC-32 of its bytes, written as an
// unsigned decimal number.
std::string crc_text(const std::string& text) {
    return std::to_string(crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

// The cleaning step with the options a plain run passes.
struct StepArgs {
    // The defaults describe a classification run without sampling, ignored labels or a manual
    // mapping. A test sets just the fields it is about.
    std::string target = "";
    bool headerless = false;
    double nsamples = 0;
    std::string ignorelabels = "";
    std::string classmapping = "{}";
    Names ignore_columns;
    Names use_columns;
    bool regression = false;
};
// Leaves the `cleanonly` argument at its default of false, so the result lands in the private
// clean file and not in the current folder.
CleanResult clean_table(const std::string& inputfile, const StepArgs& a = {}) {
    return process_dataset_to_clean(a.target, a.headerless, a.nsamples, a.ignorelabels, a.classmapping,
                                    a.ignore_columns, a.use_columns, inputfile, a.regression);
}

// Gives each test a fresh copy of the penguins table in its work folder, plus helpers to read back
// labels and to spot forgotten temporary files.
class CleaningStepTest : public WorkFolderTest {
protected:
    void SetUp() override {
        WorkFolderTest::SetUp();
        write_file("penguins.csv", penguins);
    }
    // The label column of the clean file, as written.
    static std::vector<std::string> labels(const std::string& clean) {
        std::vector<std::string> out;
        // The label is the last cell, so the text after the last comma is enough and no CSV
        // parsing is needed. A line without a comma is returned whole, because npos + 1 wraps to
        // 0.
        for (const auto& line : split_lines(read_file(clean))) out.push_back(line.substr(line.rfind(',') + 1));
        return out;
    }
    // What the step left in the temporary folder besides the run's private
    // folder (removed at the end of the run, the clean file with it).
    std::vector<std::string> left_in_temp_folder() const {
        std::vector<std::string> names = temp_folder_entries();
        // Erases by value, so a private folder that does not exist simply leaves the list as it
        // was.
        std::erase(names, fs::path(DriverContext::current().intake_folder).filename().string());
        return names;
    }
    // Initialised when the fixture object is built, which is before SetUp writes it out. Tests
    // also cut and alter copies of this text to make their own inputs.
    const std::string penguins = source_file("data/penguins.csv");
};

// Follows one plain run from the returned figures through the file and the session log to the
// removal of its files. The order matters: the clean file has to be read before
// remove_intake_folder deletes it.
TEST_F(CleaningStepTest, PenguinsCleanIntoTheRunsCleanFile) {
    StepArgs a;
    a.target = "species";
    CleanResult r = clean_table("penguins.csv", a);

    // The clean file is the run's own: in its private folder, never beside the user's files.
    EXPECT_EQ(r.clean_file, private_clean_file());
    EXPECT_EQ(fs::path(r.clean_file).parent_path(), fs::path(intake_folder()));
    EXPECT_EQ(work_folder_entries(), Names{"penguins.csv"});
    EXPECT_EQ(r.n_classes, 3);
    EXPECT_EQ(r.n_instances, 344);
    EXPECT_EQ(r.n_attrs, 7);
    // Species is header column 0 but goes last in the clean file, so the map ends in 0. Clean
    // column 0 (island) comes from header column 1. The map has eight entries while n_attrs is 7,
    // since the target is not an attribute.
    EXPECT_EQ(r.column_index_map, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 0}));
    EXPECT_EQ(r.processed_header, (Header{"island", "bill_length_mm", "bill_depth_mm", "flipper_length_mm",
                                          "body_mass_g", "sex", "year", "species"}));
    EXPECT_EQ(r.remapping, Json::parse(R"({"Adelie": 0, "Gentoo": 1, "Chinstrap": 2})"));
    EXPECT_TRUE(r.ignorelabels.empty());
    EXPECT_FALSE(r.preprocessesed);
    EXPECT_FALSE(r.subsampled);

    // Text hashed to its CRC code text, numbers in their shortest form, label last.
    const auto lines = split_lines(read_file(r.clean_file));
    ASSERT_EQ(lines.size(), 344u);
    // The first penguin shows each kind of cell: island and sex become CRC numbers, the whole
    // numbers 181 and 3750 gain a ".0", and Adelie becomes class 0.
    EXPECT_EQ(lines[0], crc_text("Torgersen") + ",39.1,18.7,181.0,3750.0," + crc_text("male") + ",2007.0,0");
    const std::vector<std::string> l = labels(r.clean_file);
    // The three class counts, 152 + 124 + 68, add up to the 344 rows, so no row has another label.
    EXPECT_EQ(std::count(l.begin(), l.end(), "0"), 152);
    EXPECT_EQ(std::count(l.begin(), l.end(), "1"), 124);
    EXPECT_EQ(std::count(l.begin(), l.end(), "2"), 68);

    const Json session = log::get_session();
    // The session's `header` keeps the input's order with species first, while `processed_header`
    // has the clean file's order with species last.
    EXPECT_EQ(session["header"], Json({"species", "island", "bill_length_mm", "bill_depth_mm",
                                       "flipper_length_mm", "body_mass_g", "sex", "year"}));
    EXPECT_EQ(session["processed_header"], to_json(PyValue::list(r.processed_header)));
    EXPECT_EQ(session["column_index_map"], Json({1, 2, 3, 4, 5, 6, 7, 0}));
    // Recomputes the size from the file itself, as bytes divided by 1048576 and with four
    // decimals. The session holds its size figures as text, hence the comparison with strings here
    // and below.
    const double mb = static_cast<double>(fs::file_size(r.clean_file)) / 1048576;
    char expected[32];
    std::snprintf(expected, sizeof expected, "%.4f", mb);
    EXPECT_EQ(session["filesize_in_mb"], expected);
    EXPECT_EQ(session["instances"], "344");
    EXPECT_EQ(session["attributes"], "7");
    EXPECT_TRUE(session["durations"].contains("cleaning"));

    // The run removes the clean file at its end; the sample file is already gone.
    EXPECT_EQ(deferred_temp_files(), Names{private_clean_file()});
    EXPECT_TRUE(left_in_temp_folder().empty());
    // Deleting the private folder takes the clean file with it, so the temporary folder must then
    // be empty. The rows compared further down are already held in `lines`.
    remove_intake_folder();
    EXPECT_TRUE(temp_folder_entries().empty());

    // A clean-only run keeps its clean file in the current folder as its result.
    r = process_dataset_to_clean(a.target, false, 0, "", "{}", {}, {}, "penguins.csv", false, /*cleanonly=*/true);
    EXPECT_EQ(r.clean_file, cleanfile());
    EXPECT_EQ(split_lines(read_file(cleanfile())), lines);
    EXPECT_TRUE(temp_folder_entries().empty());
}

// Cleans the plain table once as the reference, then sends the same rows through compression,
// download and a split into two files. Byte equality shows that the way in has no influence on the
// clean file.
TEST_F(CleaningStepTest, SameTableThroughEveryKindOfInputGivesTheSameCleanFile) {
    StepArgs a;
    a.target = "species";
    clean_table("penguins.csv", a);
    const std::string reference = read_file(private_clean_file());

    write_file("packed.csv.gz", gzip_bytes(penguins));
    // Species is the first column, so the match is the start of a row and the cut never falls
    // inside one.
    const size_t cut = penguins.find("Adelie,Dream");  // header + the Torgersen and Biscoe rows, then the rest
    ASSERT_NE(cut, std::string::npos);
    const std::string header = penguins.substr(0, penguins.find('\n') + 1);
    write_file("part1.csv", penguins.substr(0, cut));
    // The second part needs a header line of its own; joining the parts must not turn it into a
    // data row, or the result would differ from the reference.
    write_file("part2.csv", header + penguins.substr(cut));
    LoopbackServer http;
    ASSERT_TRUE(http.ok());
    http.file("/served/pens.csv", penguins);
    // The path /get says nothing about the file type; the file name in the response header does.
    http.file("/get", gzip_bytes(penguins),
              {{"Content-Disposition", "attachment; filename=\"served.csv.gz\""}});

    const std::vector<std::vector<std::string>> inputs = {
        {"packed.csv.gz"}, {http.url("/served/pens.csv")}, {http.url("/get")}, {"part1.csv", "part2.csv"}};
    for (const auto& words : inputs) {
        // Every input is cleaned to the same path. Without this removal, a run that wrote nothing
        // would be compared with the previous file and pass.
        fs::remove(private_clean_file());
        const std::string inputfile = process_inputfiles(words, false).first;
        clean_table(inputfile, a);
        EXPECT_EQ(read_file(private_clean_file()), reference) << words[0];
    }
    remove_intake_folder();
}

// Covers the three class-check codes: 67 for too few usable classes, 59 for a declined question
// about single-row classes, and 68 for ignored labels that the data lacks. For example, two
// classes less one ignored leaves one, which gives 67. The "c, d" case shows that labels are split
// at the comma without trimming, so ' d' with its blank is the one not found.
TEST_F(CleaningStepTest, ClassChecks) {
    const struct {
        std::string table, ignore;
        int code;
        std::string message;
    } cases[] = {
        {"x,t\n1,a\n2,a\n", "", 67,
         "There must be at least two classes in the data after removing classes. The data contained 1 "
         "classes and 0 classes were removed."},
        {"x,t\n1,a\n2,b\n3,b\n", "a", 67,
         "There must be at least two classes in the data after removing classes. The data contained 2 "
         "classes and 1 class was removed."},
        {"x,t\n1,a\n2,b\n3,c\n4,c\n", "a,b", 67,
         "There must be at least two classes in the data after removing classes. The data contained 3 "
         "classes and 2 classes were removed."},
        {"x,t\n1,a\n2,b\n", "", 67, "Error: The data has only one instance per class."},
        {"x,t\n1,a\n2,a\n3,b\n", "", 59, "Error: User abort."},
        {"x,t\n1,a\n2,a\n3,b\n4,b\n5,c\n6,c\n", "c, d", 68,
         "\nThere were classes specified for removal that were not found in the input data.\n"
         "Classes in the data: ['a', 'b', 'c']\nClasses to be removed: ['c', ' d']\n"
         "Classes to be removed not in the data: [' d']"},
        {"x,t\n1,a\n2,a\n3,b\n4,b\n", "", 0, ""},
    };
    for (const auto& c : cases) {
        // A new log scope per case keeps an earlier case's message or session entries from
        // answering the checks below.
        log_scope_.renew();
        write_file("t.csv", c.table);
        StepArgs a;
        a.ignorelabels = c.ignore;
        Ending e = ending([&] { clean_table("t.csv", a); });
        EXPECT_EQ(e.code, c.code) << c.table;
        EXPECT_EQ(e.message, c.message) << c.table;
        // The header reaches the session only when the class checks pass, so its absence shows
        // that the step stopped before recording its results.
        EXPECT_EQ(log::get_session().contains("header"), c.code == 0) << c.table;
    }
    // Regression runs make no class checks.
    write_file("t.csv", "x,t\n1,5\n2,5\n3,6.5\n");
    StepArgs r;
    // As a classification this table would fail, since label 7 is not in the data and 6.5 has a
    // single row. With regression set neither matters.
    r.regression = true;
    r.ignorelabels = "7";
    EXPECT_EQ(ending([&] { clean_table("t.csv", r); }).code, 0);
    EXPECT_TRUE(left_in_temp_folder().empty());

    // The single-row question: -y goes on, a terminal's answer decides.
    write_file("t.csv", "x,t\n1,a\n2,a\n3,b\n");
    Spinner::set_verbose_level(1);
    // The prompt ends in (y/N), so a bare line end counts as no: "y" and "Yes" continue, while an
    // empty answer and "n" end with 59.
    for (const auto& [answer, code] : std::vector<std::pair<std::string, int>>{{"y\n", 0}, {"Yes\n", 0}, {"\n", 59}, {"n\n", 59}}) {
        std::istringstream in(answer);
        // The console keeps a pointer to this local stream, so it is valid only within the
        // iteration. The reset after the loop drops the pointer to the last, destroyed one.
        set_console_in(&in, true);
        EXPECT_EQ(ending([] { clean_table("t.csv"); }).code, code) << answer;
    }
    set_console_in(nullptr, false);
    // With the input reset, nobody can answer, so code 0 here comes from the always-yes setting
    // alone.
    Spinner::set_always_yes(true);
    EXPECT_EQ(ending([] { clean_table("t.csv"); }).code, 0);
    EXPECT_NE(console_.str().find("Your data contains 1 classes with only one instance and 2 total classes. If "
                                  "this is not expected, the target column may have been mis-specified. Would "
                                  "you like to continue? (y/N)  "),
              std::string::npos);
}

// Checks that a given mapping decides the class numbers, that awkward label texts match their JSON
// keys, and that a mapping which does not fit the classes ends with 54.
TEST_F(CleaningStepTest, ManualClassMapping) {
    StepArgs a;
    a.target = "species";
    a.classmapping = R"({"Chinstrap": 0, "Adelie": 1, "Gentoo": 2})";
    CleanResult r = clean_table("penguins.csv", a);
    EXPECT_EQ(r.remapping["Chinstrap"], 0);
    EXPECT_EQ(r.remapping["Adelie"], 1);
    EXPECT_EQ(r.remapping["Gentoo"], 2);
    const std::vector<std::string> l = labels(r.clean_file);
    EXPECT_EQ(l.front(), "1");  // Adelie
    EXPECT_EQ(l.back(), "0");   // Chinstrap
    // Gentoo is mapped to 2 here, so its 124 rows must carry that number; the automatic numbering
    // gave it 1.
    EXPECT_EQ(std::count(l.begin(), l.end(), "2"), 124);

    a.classmapping = R"({"Adelie": 0, "Gentoo": 1, "Chinstrap": 2})";
    r = clean_table("penguins.csv", a);
    EXPECT_EQ(r.remapping, Json::parse(a.classmapping));

    // Labels with quotes and backslashes survive.
    write_file("q.csv", "x,t\n1,it's\n2,it's\n3,\"a\"\"b\\c\"\n4,\"a\"\"b\\c\"\n");
    StepArgs q;
    q.classmapping = R"({"a\"b\\c": 0, "it's": 1})";
    EXPECT_EQ(labels(clean_table("q.csv", q).clean_file), (Names{"1", "1", "0", "0"}));

    // The first three mappings break one rule each: a class is left out, the numbers skip 2, and a
    // class is named that the data lacks. The fourth is not JSON at all.
    const struct {
        std::string table, cm;
        bool regression;
        int code;
    } cases[] = {
        {"penguins.csv", R"({"Adelie": 0, "Gentoo": 1})", false, 54},
        {"penguins.csv", R"({"Adelie": 0, "Gentoo": 1, "Chinstrap": 3})", false, 54},
        {"penguins.csv", R"({"Adelie": 0, "Gentoo": 1, "Chinstrap": 2, "Emperor": 3})", false, 54},
        {"penguins.csv", "{oops", false, 54},
        {"one.csv", R"({"5": 0})", false, 67},  // the class checks come first
        {"one.csv", R"({"5": 0})", true, 0},    // a regression has no classes to map
    };
    write_file("one.csv", "x,t\n1,5\n2,5\n");
    for (const auto& c : cases) {
        log_scope_.renew();
        StepArgs m;
        m.target = c.table == "penguins.csv" ? "species" : "";
        m.classmapping = c.cm;
        m.regression = c.regression;
        Ending e = ending([&] { clean_table(c.table, m); });
        EXPECT_EQ(e.code, c.code) << c.cm;
        if (c.code == 54) {
            EXPECT_EQ(e.message, "ValueError: ");
            // The size figure is missing from the session because the step ends before it gets
            // that far.
            EXPECT_FALSE(log::get_session().contains("filesize_in_mb"));
        }
    }
    log_scope_.renew();
    a.classmapping = R"({"Adelie": 0, "Gentoo": 1})";
    // The returned ending is not needed, as the loop has already checked this mapping's code. Only
    // the report's `err` text is of interest, which names the rule that was broken.
    ending([&] { clean_table("penguins.csv", a); });
    EXPECT_EQ(log::get_report_output()["messages"].back()["err"],
              "Manual class mapping must be onto contiguous integers from 0 to n.");
}

// Input that cannot be read as a table ends with 54. The ending's message is just the "ValueError:
// " prefix, so the details are looked up in the session's messages.
TEST_F(CleaningStepTest, ValueAndDecodeErrorsEndWith54) {
    std::string latin1 = penguins;
    const size_t at = latin1.find("Biscoe");
    // The single byte 0xE9 is é in Latin-1. In UTF-8 it opens a three-byte sequence, and what
    // follows in the table does not continue it, so decoding fails there.
    latin1.replace(at, 6, "Bisc\xE9");
    write_file("latin1.csv", latin1);
    StepArgs a;
    a.target = "species";
    Ending e = ending([&] { clean_table("latin1.csv", a); });
    EXPECT_EQ(e.code, 54);
    EXPECT_EQ(e.message, "ValueError: ");
    EXPECT_FALSE(log::get_session().contains("header"));
    // The console line carries the error's text: the line and the byte.
    const size_t line = 1 + std::count(latin1.begin(), latin1.begin() + at, '\n');
    const std::string shown = log::get_session()["messages"].back();
    // rfind with position 0 tests for a prefix, which leaves the rest of the decode message open.
    EXPECT_EQ(shown.rfind("ValueError: line " + std::to_string(line) + ": 'utf-8' codec can't decode byte 0xe9", 0),
              0u) << shown;
    a.target = "nosuchcolumn";
    EXPECT_EQ(ending([&] { clean_table("penguins.csv", a); }).code, 54);
    EXPECT_EQ(log::get_session()["messages"].back(), "ValueError: 'nosuchcolumn' is not in list");

    // A row of another width than the header's, and a quote never closed, name their line.
    const struct {
        std::string table, shown;
    } rows[] = {
        {"a,b,t\n1,2,x\n3,4,y\n5,6\n7,8,y\n", "ValueError: The row on line 4 has 2 fields where the header has 3."},
        {"a,b,t\n1,2,x\n3,\"4,y\n5,6,x\n", "ValueError: The row on line 3 opens a double quote that is never closed."},
    };
    for (const auto& r : rows) {
        log_scope_.renew();
        write_file("bad.csv", r.table);
        EXPECT_EQ(ending([&] { clean_table("bad.csv"); }).code, 54) << r.table;
        EXPECT_EQ(log::get_session()["messages"].back(), r.shown);
    }
    EXPECT_TRUE(left_in_temp_folder().empty());
}

// Raises the interrupt flag before the step starts, so that the step meets it at its own check and
// ends through the handler, whose exit code is -3.
TEST_F(CleaningStepTest, CtrlCEndsTheStepAndRemovesTheSample) {
    interrupt::set_handler([](int) { log::critical(Exit::CtrlC, "CTRL-C: aborting."); });
    // With 0 there is no sampling and the cleaner meets the flag; with 100 of 344 rows the sampler
    // runs first and meets it.
    for (double nsamples : {0.0, 100.0}) {  // in the cleaner, in the sampler
        log_scope_.renew();
        StepArgs a;
        a.target = "species";
        a.nsamples = nsamples;
        interrupt::raise_flag();
        EXPECT_EQ(ending([&] { clean_table("penguins.csv", a); }).code, -3) << nsamples;
        // The flag must be used up by the handling, or the interrupt would be seen again by
        // whatever runs next.
        EXPECT_FALSE(interrupt::pending());
        EXPECT_TRUE(left_in_temp_folder().empty()) << nsamples;
    }
    // The handler is global state, so it is put back for the tests that follow.
    interrupt::reset_handler();
}

// Covers a sample size above the row count, a fractional one, and one that rounds down to nothing.
TEST_F(CleaningStepTest, Sampling) {
    StepArgs a;
    a.target = "species";
    // The table has 344 rows, so 1000 cannot reduce it. The run goes on with every row,
    // `subsampled` stays false and a warning is logged.
    a.nsamples = 1000;
    CleanResult r = clean_table("penguins.csv", a);
    EXPECT_FALSE(r.subsampled);
    EXPECT_EQ(r.n_instances, 344);
    EXPECT_EQ(log::get_report_output()["messages"].back()["blurb"],
              "Warning: Attempted subsampling with 1000.0 samples but failed to reduce size.");

    log_scope_.renew();
    // The fraction is cut off and not rounded: 40.9 gives 40 rows.
    a.nsamples = 40.9;
    r = clean_table("penguins.csv", a);
    EXPECT_TRUE(r.subsampled);
    EXPECT_EQ(r.n_instances, 40);
    EXPECT_EQ(log::get_report_output()["messages"].back()["blurb"],
              "Note: Results on subsampled data may differ from original. Use -nsamples 0 to work on the "
              "entire data set.");
    EXPECT_TRUE(log::get_session()["durations"].contains("sampling"));

    // Greater than 0 yet no whole row: the sample holds the header alone.
    a.nsamples = 0.5;
    // 0.5 is cut to 0 rows, so no class is left and the class check ends the step with 67. The
    // sample file must be gone after this failure too.
    Ending e = ending([&] { clean_table("penguins.csv", a); });
    EXPECT_EQ(e.code, 67);
    EXPECT_TRUE(left_in_temp_folder().empty());
}

TEST_F(CleaningStepTest, FileSizeText) {
    // 2056 lines "1.0,k\n" and one "1234.0,k\n": 12345 bytes.
    std::string table = "x,t\n";
    // Alternating labels give both classes over a thousand rows, so no class check interferes.
    // Each "1" is written as "1.0", which makes 2056 lines of 6 bytes plus one of 9, or 12336 + 9
    // = 12345.
    for (int i = 0; i < 2056; ++i) table += std::string("1,") + (i % 2 ? "a" : "b") + "\n";
    table += "1234,a\n";
    write_file("t.csv", table);
    CleanResult r = clean_table("t.csv");
    ASSERT_EQ(fs::file_size(r.clean_file), 12345u);
    // 12345 / 1048576 is about 0.01177, which rounds to 0.0118 at four decimals.
    EXPECT_EQ(log::get_session()["filesize_in_mb"], "0.0118");
}

// ---- clean-only end ----

class CleanReportTest : public WorkFolderTest {};

// Compares the state file and the record for the same call, then varies the mapping, the labels
// and the file name. The state file is a comment line followed by six name=value lines.
TEST_F(CleanReportTest, StateFileAndRecord) {
    const Json remap = Json::parse(R"({"no": 0, "yes": 1})");
    CleanReport r = get_clean_report("clean103015123456.csv", "{}", "{'no': 0, 'yes': 1}", remap, {}, {}, 2, 4,
                                     "play");
    EXPECT_EQ(read_file("clean103015123456.state"),
              "# State from cleaning and preprocessing\nnum_attr=4\nn_classes=2\nmapping={'no': 0, 'yes': 1}\n"
              "target=\"play\"\nignorelabels=[]\nignorecolumns=[]\n");
    EXPECT_EQ(pyjson::dumps(r.clean_report),
              R"({"class_mapping": {"no": 0, "yes": 1}, "target": "play", "ignore_labels": [], )"
              R"("ignore_columns": [], "num_attributes": 4, "num_classes": 2, )"
              R"("clean_file": "clean103015123456.csv", "clean_state": "clean103015123456.state"})");
    EXPECT_EQ(r.mappingstr, "mapping={'no': 0, 'yes': 1}");
    EXPECT_EQ(r.targetstr, "target=\"play\"");
    EXPECT_EQ(log::get_report_output()["messages"].back()["blurb"],
              "Clean only output: clean103015123456.state, clean103015123456.csv");

    // No mapping at all; a -cm text with no remapping; ignored labels and columns.
    fs::create_directory("out");
    // A name without an extension just gains ".state". With an empty mapping the record has no
    // class_mapping entry at all, so `target` comes first, while the state file still has its
    // mapping line.
    r = get_clean_report("out/clean", "{}", "{}", Json::object(), {"a", "b"}, {"c"}, 2, 4, "t");
    EXPECT_EQ(r.clean_report.begin().key(), "target");
    EXPECT_EQ(r.mappingstr, "mapping={}");
    EXPECT_EQ(r.ignorelabelstr, "ignorelabels=['a', 'b']");
    EXPECT_EQ(r.ignorecolumnstr, "ignorecolumns=['c']");
    EXPECT_EQ(r.clean_report["ignore_labels"], Json({"a", "b"}));
    EXPECT_EQ(r.clean_report["clean_state"], "out/clean.state");
    EXPECT_TRUE(fs::exists("out/clean.state"));
    // With no remapping to hand, the given class-map text is used: the record holds it as a plain
    // string, not as an object as in the first call.
    r = get_clean_report("c.csv", "{'T': 1, 'F': 0}", "{'T': 1, 'F': 0}", Json::object(), {}, {}, 0, 1, "t");
    EXPECT_EQ(r.mappingstr, "mapping={'T': 1, 'F': 0}");
    EXPECT_EQ(r.clean_report["class_mapping"], "{'T': 1, 'F': 0}");
}

TEST_F(CleanReportTest, TextsCannotBreakTheSevenLines) {
    // The target mixes a quote, a line break, a backslash and a two-byte UTF-8 letter, so each
    // needs correct escaping to survive the round trip.
    const std::string target = "a\"b\nc\\d\xC3\xA9";
    CleanReport r = get_clean_report("c.csv", "{\"x\":\n0,\r\"y\": 1}", "{\"x\":\n0,\r\"y\": 1}", Json::object(),
                                     {"it's", "new\nline"}, {"q\"uote", "back\\slash"}, 2, 1, target);
    const std::vector<std::string> lines = split_lines(read_file("c.state"));
    ASSERT_EQ(lines.size(), 7u);
    // The line feed after "x": and the carriage return after the comma each become one blank, so
    // the mapping stays on one line.
    EXPECT_EQ(lines[3], "mapping={\"x\": 0, \"y\": 1}");
    ASSERT_EQ(lines[4].rfind("target=", 0), 0u);
    // Skips the seven characters of "target=" and parses the rest as JSON, which must give back
    // the exact target.
    EXPECT_EQ(pyjson::loads(lines[4].substr(7)), target);
    // Python's quoting rule shows here: a text with an apostrophe is put in double quotes, others
    // in single quotes, and a line break becomes a backslash and an n.
    EXPECT_EQ(lines[5], R"(ignorelabels=["it's", 'new\nline'])");
    EXPECT_EQ(lines[6], R"(ignorecolumns=['q"uote', 'back\\slash'])");
    EXPECT_EQ(r.clean_report["target"], target);  // the record keeps the text itself
}

TEST_F(CleanReportTest, FinishKeepsTheCleanFileAndEndsNormally) {
    write_file("c.csv", "1.0,0\n");
    // Puts the file on the removal list first, as the cleaning step does, so the test can show
    // that finishing takes it off.
    defer_temp_file("c.csv");
    EXPECT_THROW(finish_cleanonly_mode("{}", "c.csv", "{}", {}, {}, 1, 2, Json::object(), "t"), VeltraneExit);
    EXPECT_TRUE(deferred_temp_files().empty());
    EXPECT_EQ(log::get_session()["clean_report"]["clean_state"], "c.state");
    // Runs the end-of-run removal for real: both the clean file and its state file must survive
    // it.
    clean_temp_files();
    EXPECT_TRUE(fs::exists("c.csv"));
    EXPECT_TRUE(fs::exists("c.state"));
}

// ---- whole runs ----

// Runs the program's main on `words` in a child process working in `folder`;
// returns its exit status and the JSON report.
std::pair<int, Json> run_program_in(const fs::path& folder, std::vector<std::string> words) {
    // Built from `folder`, so the parent finds the report where the child wrote it although only
    // the child changes its working directory.
    const std::string report = (folder / "report.json").string();
    words.insert(words.end(), {"-q", "-json", report});
    cleanfile();  // the child's clean file name is the parent's
    pid_t pid = fork();
    if (pid == 0) {
        fs::current_path(folder);
        std::vector<std::string> all{"veltrane"};
        all.insert(all.end(), words.begin(), words.end());
        // The pointers refer to the strings inside `all`, so that vector must be complete before
        // they are collected. The closing null follows the usual argv convention.
        std::vector<char*> argv;
        for (auto& w : all) argv.push_back(w.data());
        argv.push_back(nullptr);
        // _exit ends the child without the exit handlers and buffered output it inherited from the
        // test process, which would otherwise run or be written twice.
        _exit(launch(vgf::driver::main, static_cast<int>(all.size()), argv.data()));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal is reported as 128 plus the signal number, as shells do: SIGABRT,
    // number 6, gives 134. A crash thus cannot pass for one of the expected codes such as 54.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    Json doc;
    if (fs::exists(report)) doc = pyjson::loads(read_file(report));
    // Removes the report so that a later run that writes none yields a null document and not this
    // one.
    fs::remove(report);
    return {code, doc};
}

// A loopback server in a child process of its own, for the program's runs in
// forked children: a child forked while the server's threads run may inherit a
// lock one of them held (the sanitizers' allocator is not fork-safe) and hang.
class ServerProcess {
public:
    // Serves each path's body.
    explicit ServerProcess(const std::map<std::string, std::string>& files) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            LoopbackServer http;
            for (const auto& [path, body] : files) http.file(path, body);
            const std::string base = http.ok() ? http.url("") : "";
            if (write(fds[1], base.data(), base.size()) < 0) _exit(1);
            close(fds[1]);
            for (;;) pause();  // until the parent ends it
        }
        // The parent has to close its own write end, since read reports end of file only when no
        // writer is left. The child closes its copy after sending the address.
        close(fds[1]);
        char buf[256];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) base_.append(buf, static_cast<size_t>(n));
        close(fds[0]);
    }
    ~ServerProcess() {
        // Without a child pid_ is -1, and kill with -1 would signal every process this user may
        // signal.
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        // Collects the ended child so that it does not stay behind as a zombie.
        waitpid(pid_, nullptr, 0);
    }
    // One object owns the child process; a copy would kill and wait for the same process id a
    // second time.
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool ok() const { return !base_.empty(); }
    // Expects a path with its leading slash. It is useful only after ok() has been checked, as the
    // base is empty otherwise.
    std::string url(const std::string& path) const { return base_ + path; }

private:
    pid_t pid_ = -1;
    std::string base_;
};

class CleanOnlyRunTest : public CleaningStepTest {
protected:
    // Picks files by the "clean" prefix that clean and state files share, which leaves input
    // tables such as penguins.csv out of the list.
    std::vector<std::string> state_and_clean_files() const {
        std::vector<std::string> names;
        for (const auto& name : work_folder_entries())
            if (name.rfind("clean", 0) == 0) names.push_back(name);
        return names;
    }
};

TEST_F(CleanOnlyRunTest, CleanOnlyLeavesTheCleanFileAndItsStateFile) {
    // The name is fixed in this process before the fork, so the child writes to the same stem and
    // the test can predict both file names.
    const std::string stem = splitext(cleanfile()).first;
    auto [code, doc] = run_program_in(fs::current_path(), {"penguins.csv", "-target", "species", "-cleanonly"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(state_and_clean_files(), (Names{stem + ".csv", stem + ".state"}));
    const std::string reference = read_file(stem + ".csv");
    EXPECT_EQ(split_lines(reference).size(), 344u);
    EXPECT_EQ(split_lines(read_file(stem + ".state"))[3], "mapping={'Adelie': 0, 'Gentoo': 1, 'Chinstrap': 2}");
    EXPECT_EQ(doc["session"]["clean_report"]["num_classes"], 3);
    // A size below 10 MB with four decimals takes six characters, as in "0.0118".
    EXPECT_EQ(doc["session"]["filesize_in_mb"].get<std::string>().size(), 6u);
    EXPECT_TRUE(temp_folder_entries().empty());

    // The same table gzip-compressed, served over loopback and split in two.
    ServerProcess http({{"/penguins.csv.gz", gzip_bytes(penguins)}});
    ASSERT_TRUE(http.ok());
    // Cuts at the first Gentoo row. Species comes first in a row, so both parts consist of whole
    // rows.
    const size_t cut = penguins.find("Gentoo");
    const std::string header = penguins.substr(0, penguins.find('\n') + 1);
    for (const auto& words : std::vector<std::vector<std::string>>{
             {http.url("/penguins.csv.gz")}, {"../a.csv", "../b.csv"}}) {
        // Each input gets a new run folder, deleted at the end of the pass, so the file compared
        // is from this run. The two parts lie one level up, which is why they are named with
        // "../".
        fs::create_directory(scratch() / "run");
        write_file(scratch() / "a.csv", penguins.substr(0, cut));
        write_file(scratch() / "b.csv", header + penguins.substr(cut));
        std::vector<std::string> args = words;
        args.insert(args.end(), {"-target", "species", "-cleanonly"});
        EXPECT_EQ(run_program_in(scratch() / "run", args).first, 0) << words[0];
        EXPECT_EQ(read_file(scratch() / "run" / (stem + ".csv")), reference) << words[0];
        fs::remove_all(scratch() / "run");
    }
    EXPECT_TRUE(temp_folder_entries().empty());
}

// The program's console shows a value error's text after "ValueError: ".
TEST_F(CleanOnlyRunTest, ConsoleShowsTheValueErrorsText) {
    write_file("short.csv", "a,b,t\n1,2,x\n3,4,y\n5,6\n7,8,y\n");
    write_file("latin1.csv", "a,b,t\n1,2,x\n3,4,y\n5,6,x\n7,8,y\n1,\xe9,x\n");
    const struct {
        std::vector<std::string> words;
        int status;
        std::string line;
    } cases[] = {
        {{"short.csv", "-cleanonly"}, 54,
         "    ValueError: The row on line 4 has 2 fields where the header has 3.\n"},
        {{"latin1.csv", "-cleanonly"}, 54,
         "    ValueError: line 6: 'utf-8' codec can't decode byte 0xe9 in position 2: invalid continuation "
         "byte\n"},
        {{"short.csv", "-cm", "{'x': 0, 'y': 1}"}, 34,
         "    Error: Class mapping needs to be in JSON syntax. For example: -cm {\\\"T\\\":1, \\\"F\\\":0}\n"},
    };
    for (const auto& c : cases) {
        // Uses the program from the build folder with the work folder as its current folder, so
        // the short file names resolve there.
        std::vector<std::string> argv{std::string(VGF_BINARY_DIR) + "/bin/veltrane"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        const auto run = testing_support::run_program(argv, fs::current_path().string());
        EXPECT_EQ(run.status, c.status) << c.words[0] << run.err;
        EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
        EXPECT_TRUE(state_and_clean_files().empty()) << c.words[0];
    }
}

// Checks that the cleaning step's exit codes and messages pass unchanged through main to the
// process status and the JSON report, and that successful runs apply the mapping they were given.
TEST_F(CleanOnlyRunTest, RunsEndWithTheStepsCodes) {
    std::string latin1 = penguins;
    latin1.replace(latin1.find("Biscoe"), 6, "Bisc\xE9");
    write_file("latin1.csv", latin1);
    write_file("one.csv", "x,t\n1,a\n2,a\n3,a\n");
    const struct {
        std::vector<std::string> words;
        int code;
        std::string message;
    } cases[] = {
        {{"latin1.csv", "-target", "species", "-cleanonly"}, 54, "ValueError: "},
        {{"one.csv", "-cleanonly"}, 67,
         "There must be at least two classes in the data after removing classes. The data contained 1 classes "
         "and 0 classes were removed."},
        {{"penguins.csv", "-target", "species", "-cleanonly", "-cm", R"({"Adelie": 0, "Gentoo": 1})"}, 54,
         "ValueError: "},
        {{"penguins.csv", "-target", "species", "-cleanonly", "-cm",
          R"({"Adelie": 0, "Gentoo": 1, "Chinstrap": 2})"}, 0, ""},
        {{"penguins.csv", "-target", "species", "-cleanonly", "-cm",
          R"({"Gentoo": 0, "Chinstrap": 1, "Adelie": 2})"}, 0, ""},
    };
    for (const auto& c : cases) {
        auto [code, doc] = run_program_in(fs::current_path(), c.words);
        EXPECT_EQ(code, c.code) << c.words[0];
        if (c.code != 0) {
            EXPECT_EQ(doc["session"]["exit_code"], c.code);
            EXPECT_EQ(doc["messages"].back()["blurb"], c.message) << c.words[0];
            // A clean-only run that fails must not leave a half-finished result in the user's
            // folder.
            EXPECT_TRUE(state_and_clean_files().empty()) << c.words[0];
        } else {
            const std::string stem = splitext(cleanfile()).first;
            // In the successful cases the mapping text is the last word, so the expected values
            // come from the case itself. The first data row is an Adelie, so its label must be 0
            // in one case and 2 in the other.
            const Json cm = pyjson::loads(c.words.back());
            EXPECT_EQ(doc["session"]["clean_report"]["class_mapping"], cm);
            const std::vector<std::string> l = labels(stem + ".csv");
            EXPECT_EQ(l.front(), std::to_string(cm["Adelie"].get<int>()));
            // The clean file name stays the same for all the runs of this process, so both files
            // are removed before the next case.
            fs::remove(stem + ".csv");
            fs::remove(stem + ".state");
        }
    }
}

}  // namespace
}  // namespace vgf::driver
