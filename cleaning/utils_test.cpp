// Sampling, joining input files, the older preprocessing and temporary files.
#include "cleaning/utils.h"
#include "frame/run_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "cleaning/autodetection.h"
#include "cleaning/csv.h"
#include "cleaning/cleaning.h"
#include "cleaning/test_tables.h"
#include "frame/interrupt.h"
#include "pycompat/nprandom.h"

namespace vgf::utils {
namespace {

using Strings = std::vector<std::string>;

class Sampling : public testing_support::TableTest {};

TEST_F(Sampling, GeneratorDraws) {
    NpRandom rng = NpRandom::from_key({0});
    EXPECT_EQ(rng.next_uint32(), 3626764237u);
    EXPECT_EQ(rng.next_uint32(), 1654615998u);

    rng = NpRandom::from_key({0});
    std::vector<int64_t> draws;
    for (int64_t t = 2; t <= 7; ++t) draws.push_back(randint_upto(rng, t));
    EXPECT_EQ(draws, (std::vector<int64_t>{1, 3, 0, 2, 4, 7}));

    // The host's randint(0, t) after seed(0), wide ranges included.
    const std::vector<int64_t> bounds = {0, 1, 2, 3, 1000, 4294967295LL, 4294967296LL, 123456789012345LL,
                                         9223372036854775806LL, 5, 17};
    std::string list;
    for (auto b : bounds) list += (list.empty() ? "" : ",") + std::to_string(b);
    const auto expected = testing_support::run_reference_python(
        "import random\nrandom.seed(0)\nfor t in [" + list + "]: print(random.randint(0, t))\n");
    rng = NpRandom::from_key({0});
    Strings got;
    for (auto b : bounds) got.push_back(std::to_string(randint_upto(rng, b)));
    EXPECT_EQ(got, expected);
}

TEST_F(Sampling, ReservoirCases) {
    std::string ten = "h1,h2\n";
    for (int i = 1; i <= 10; ++i) ten += "r" + std::to_string(i) + ",x\n";
    const std::string in = table("ten.csv", ten);
    EXPECT_TRUE(subsample(in, path("s.csv"), 2));
    EXPECT_EQ(contents("s.csv"), "h1,h2\r\nr5,x\r\nr3,x\r\n");
    EXPECT_TRUE(subsample(in, path("s2.csv"), 2));
    EXPECT_EQ(contents("s2.csv"), contents("s.csv"));
    EXPECT_TRUE(subsample(table("ten_nh.csv", ten.substr(6)), path("s.csv"), 2, true));
    EXPECT_EQ(contents("s.csv"), "r5,x\r\nr3,x\r\n");

    // At most n rows: all of them in file order, empty lines dropped.
    EXPECT_FALSE(subsample(table("t.csv", "a,b\n1,2\n\n3,4\n,\n"), path("s.csv"), 3));
    EXPECT_EQ(contents("s.csv"), "a,b\r\n1,2\r\n3,4\r\n,\r\n");
    EXPECT_TRUE(subsample(table("t.csv", "a,b\n1,2\n\n3,4\n,\n"), path("s.csv"), 2));

    // Quoting follows the writer's needs, not the input's.
    EXPECT_FALSE(subsample(table("q.csv", "a,b\n\"x,y\",\"plain\"\n\"\",z\n"), path("s.csv"), 5));
    EXPECT_EQ(contents("s.csv"), "a,b\r\n\"x,y\",plain\r\n,z\r\n");

    using namespace std::string_literals;
    // Every row is judged, sampled or not: its field count against the header's
    // (a headerless table's first row's), and no NUL character in any field.
    const struct {
        std::string input;
        bool headerless;
        std::string message;
    } refused[] = {
        {"a,b\n1,2\n3,4,\n5,6\n", false, "The row on line 3 has 3 fields where the header has 2."},
        {"a,b\n1,2\n   \n", false, "The row on line 3 has 1 field where the header has 2."},
        {"\n1,2\n", false, "The row on line 2 has 2 fields where the header has 0."},
        {"1,2\n\n3,4\n5\n", true, "The row on line 4 has 1 field where the first row has 2."},
        {"a,b\n1,2\n3,\"x\ny\0\"\n"s, false,
         "The row on lines 3 to 4 holds a NUL character (in field 2); a table cannot hold NUL characters."},
        {"a,\0b\n1,2\n"s, false,
         "The row on line 1 holds a NUL character (in field 2); a table cannot hold NUL characters."},
    };
    for (const auto& c : refused) {
        try {
            subsample(table("r.csv", c.input), path("s.csv"), 1, c.headerless);
            ADD_FAILURE() << "accepted: " << c.input;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.message(), c.message) << c.input;
        }
    }

    // The whole-number count 0 keeps the header alone.
    EXPECT_TRUE(subsample(in, path("s.csv"), 0));
    EXPECT_EQ(contents("s.csv"), "h1,h2\r\n");

    try {
        subsample(table("empty.csv", ""), path("never.csv"), 5);
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), "Empty file.");
    }
    EXPECT_FALSE(exists("never.csv"));
    EXPECT_FALSE(subsample(table("empty.csv", ""), path("s.csv"), 5, true));
    EXPECT_EQ(contents("s.csv"), "");
    EXPECT_THROW(subsample(table("bad.csv", "a\n\xe9\n"), path("s.csv"), 5), ValueError);
}

// A larger table against a reservoir sampler written with the host's random module.
TEST_F(Sampling, MatchesReferenceSampler) {
    std::string data = "id,v\n";
    for (int i = 0; i < 2000; ++i) data += std::to_string(i) + "," + std::to_string(i % 7) + "\n";
    const std::string in = table("big.csv", data);
    ASSERT_TRUE(subsample(in, path("s.csv"), 37));
    const auto expected = testing_support::run_reference_python(R"(
import csv, io, random, sys
random.seed(0)
rows = list(csv.reader(open(open(sys.argv[1]).read().strip(), encoding="utf-8")))
out, t = [], 0
for row in rows[1:]:
    if not row: continue
    if t < 37: out.append(row)
    else:
        m = random.randint(0, t)
        if m < 37: out[m] = row
    t += 1
buf = io.StringIO(newline="")
w = csv.writer(buf)
w.writerow(rows[0])
w.writerows(out)
print(buf.getvalue().encode().hex())
)",
                                                                  {in});
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(testing_support::hex(contents("s.csv")), expected[0]);
}

class Concatenation : public testing_support::TableTest {};

TEST_F(Concatenation, LinesJoined) {
    const std::string a = table("a.csv", "h1,h2\r\n1,2\r\n\r\n\r\n3,4");
    const std::string b = table("b.csv", "h1,h2\n5,6\n\n7,8\n");
    const std::string c = table("c.csv", "\nh1,h2\n9,9\n");
    const std::string none = table("none.csv", "");
    concatcsv(path("m.csv"), {a, b, c, none});
    EXPECT_EQ(contents("m.csv"), "h1,h2\n1,2\n3,4\n5,6\n7,8\nh1,h2\n9,9\n");
    concatcsv(path("m.csv"), {a, b}, true);
    EXPECT_EQ(contents("m.csv"), "h1,h2\n1,2\n3,4\nh1,h2\n5,6\n7,8\n");

    table("m.csv", "old");
    EXPECT_THROW(concatcsv(path("m.csv"), {}), IndexError);
    EXPECT_EQ(contents("m.csv"), "");  // emptied before anything is read
    EXPECT_THROW(concatcsv(path("m.csv"), {a, path("missing.csv")}), OSError);
    EXPECT_EQ(contents("m.csv"), "h1,h2\n1,2\n3,4\n");
    // A decoding failure names the file and its line.
    const std::string bad = table("bad.csv", "h1,h2\n1,2\n\xff\n");
    try {
        concatcsv(path("m.csv"), {a, bad});
        ADD_FAILURE() << "accepted";
    } catch (const UnicodeDecodeError& e) {
        EXPECT_EQ(e.message(), bad + ", line 3: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte");
    }
}

// A byte-order mark starts no file's first field; each record has the first
// file's first record's field count and no NUL character, else the refusal
// names its file and lines.
TEST_F(Concatenation, MarksDroppedAndRowsJudged) {
    using namespace std::string_literals;
    const std::string a = table("a.csv", "\xef\xbb\xbf\"h1\",h2\n1,2\n");
    const std::string b = table("b.csv", "\xef\xbb\xbf\"h1\",h2\n3,4\n");
    const std::string c = table("c.csv", "\xef\xbb\xbf" "5,6\n");
    concatcsv(path("m.csv"), {a, b});
    EXPECT_EQ(contents("m.csv"), "\"h1\",h2\n1,2\n3,4\n");
    concatcsv(path("m.csv"), {c, c}, true);
    EXPECT_EQ(contents("m.csv"), "5,6\n5,6\n");

    const struct {
        std::string second;
        bool headerless;
        std::string where, what;  // the file's name goes between them
    } refused[] = {
        {"h1,h2\n3,4\n5,6,\n", false, "line 3", " has 3 fields where the header has 2."},
        {"h1,h2\n3,4\n\"5\n\",6,x", false, "lines 3 to 4", " has 3 fields where the header has 2."},
        {"h1,h2\n3\n", false, "line 2", " has 1 field where the header has 2."},
        {"7,8\n9\n", true, "line 2", " has 1 field where the first row has 2."},
        // a line of white space is a row of one field, as the file alone reads it
        {"h1,h2\n3,4\n  \t\n", false, "line 3", " has 1 field where the header has 2."},
        {"h1,h2\n3,4\n\xe3\x80\x80", false, "line 3", " has 1 field where the header has 2."},
        {"h1,h2\n3,\"4\0\"\n"s, false, "line 2",
         " holds a NUL character (in field 2); a table cannot hold NUL characters."},
    };
    for (const auto& r : refused) {
        const std::string second = table("second.csv", r.second);
        try {
            concatcsv(path("m.csv"), {r.headerless ? c : a, second}, r.headerless);
            ADD_FAILURE() << "accepted: " << r.second;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.message(), "The row on " + r.where + " of " + second + r.what) << r.second;
        }
    }
}

// Records of the joined file read as those of the files read one by one: a
// line break inside quotes stays as it is, blank lines in a quoted field stay,
// and a header spanning lines is left out whole.
TEST_F(Concatenation, QuotedLineBreaksKept) {
    const std::string a = table("a.csv", "\"h\r\n1\",h2\r\n\"p\r\nq\",1\r\n\"p\r\r\n \r\n\",2\r\n\r\n\"r\rs\",3");
    const std::string b = table("b.csv", "\"h\n1\",h2\n\n\"t\r\nu\",4\r");
    concatcsv(path("m.csv"), {a, b});
    EXPECT_EQ(contents("m.csv"),
              "\"h\r\n1\",h2\n\"p\r\nq\",1\n\"p\r\r\n \r\n\",2\n\"r\rs\",3\n\"t\r\nu\",4\n");
    std::vector<csv::Row> expected = csv::read_records(a);
    const std::vector<csv::Row> more = csv::read_records(b);
    expected.insert(expected.end(), more.begin() + 1, more.end());
    std::erase_if(expected, [](const csv::Row& row) { return row.empty(); });  // the empty lines
    EXPECT_EQ(csv::read_records(path("m.csv")), expected);
}

class OlderPreprocess : public testing_support::TableTest {
protected:
    std::pair<Strings, Strings> run(const std::string& input, const std::string& target = "",
                                    bool headerless = false, const Strings& ignorecolumns = {},
                                    const Strings& ignorelabels = {}) {
        return preprocess(table("in.csv", input), path("out.csv"), target, headerless, ignorecolumns,
                          ignorelabels);
    }
};

TEST_F(OlderPreprocess, WithHeader) {
    const std::string t = "a,b,c\n\"1,5\",(x),3\nO'Hara,\"q\"\"\",\"3,0\"\n\n7,8,3.7\n9,9,nan\n1,1,cat\n";
    auto [header, classes] = run(t);
    EXPECT_EQ(header, (Strings{"a", "b", "c"}));
    EXPECT_EQ(classes, (Strings{"3", "3,0", "nan", "cat"}));
    EXPECT_EQ(contents("out.csv"),
              "a,b,c\n15,x,3\nO'Hara,q,3,0\n7,8,3.7\n9,9,nan\n1,1,cat\n");

    std::tie(header, classes) = run(t, "", false, {"b"}, {"3"});
    EXPECT_EQ(classes, (Strings{"3", "3,0", "nan", "cat"}));  // 3.7 is class 3, already listed
    EXPECT_EQ(contents("out.csv"), "a,c\nO'Hara,3,0\n7,3.7\n9,nan\n1,cat\n");

    run("a,b,c\n1,2,3\n", "a");
    EXPECT_EQ(contents("out.csv"), "b,c,a\n2,3,1\n");
    // A byte-order mark is no part of the first name.
    run("\xEF\xBB\xBF" "a,b,c\n1,2,3\n", "a");
    EXPECT_EQ(contents("out.csv"), "b,c,a\n2,3,1\n");

    // Class texts are integer parts with all their digits.
    std::tie(header, classes) = run("x,y\n1,1e30\n1,-2.5\n1,-0.4\n1,inf\n");
    EXPECT_EQ(classes, (Strings{"1000000000000000019884624838656", "-2", "0", "inf"}));
}

TEST_F(OlderPreprocess, Headerless) {
    auto [header, classes] = run("1,2,3\n4,5,6\n", "", true);
    EXPECT_EQ(header, (Strings{"0", "1", "2"}));
    EXPECT_EQ(classes, (Strings{"3", "6"}));
    EXPECT_EQ(contents("out.csv"), "1,2,3\n4,5,6\n");

    run("1,(2),3\n4,5,6\n", "1", true);
    EXPECT_EQ(contents("out.csv"), "1,3,(2)\n4,6,5\n");

    // With an empty target only -1 is refused; the last column stays the label.
    run("1,2,3\n", "", true, {"2"});
    EXPECT_EQ(contents("out.csv"), "1,2,3\n");
    run("1,2,3\n", "", true, {"1"});
    EXPECT_EQ(contents("out.csv"), "1,3\n");
    // 02 passes as column 2 but leaves no column out.
    run("1,2,3,4\n", "3", true, {"02"});
    EXPECT_EQ(contents("out.csv"), "1,2,3,4\n");
}

TEST_F(OlderPreprocess, Failures) {
    struct Case {
        const char* what;
        std::string input, target;
        bool headerless;
        Strings ignore;
        std::string type, message;
    };
    const std::vector<Case> cases = {
        {"target not in header", "a,b,c\n1,2,3\n", "2", false, {}, "NameError",
         "Target '2' not found! Header is: ['a', 'b', 'c']"},
        {"no line at all", "", "", false, {}, "NameError", "Target '' not found! Header is: None"},
        {"empty first line", "\n1,2\n", "", false, {}, "NameError", "Target '' not found! Header is: []"},
        {"ignored target", "a,b,c\n1,2,3\n", "", false, {"c"}, "ValueError",
         "Attribute 'c' is the target. Cannot ignore."},
        {"ignored name not in header", "a,b,it's\n1,2,3\n", "", false, {"zz"}, "NameError",
         "Attribute 'zz' not found in header. Header is: ['a', 'b', \"it's\"]"},
        {"headerless target name", "1,2\n", "label", true, {}, "NameError",
         "No header found but attribute name given as target. Specify index instead."},
        {"headerless ignored target", "1,2,3\n", "1", true, {"1"}, "ValueError",
         "Attribute 1 is the target. Cannot ignore."},
        {"headerless ignore name", "1,2,3\n", "", true, {"age"}, "ValueError",
         "No header found but attribute name given in ignore column list. Specify index instead."},
    };
    for (const auto& c : cases) {
        try {
            run(c.input, c.target, c.headerless, c.ignore);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const PyError& e) {
            EXPECT_EQ(e.type_name(), c.type) << c.what;
            EXPECT_EQ(e.message(), c.message) << c.what;
        }
        EXPECT_EQ(contents("out.csv"), "") << c.what;
    }
    EXPECT_THROW(run("a,b,c\n1,2\n"), IndexError);
}

TEST_F(Sampling, TempFilesAreNewAndPrivate) {
    const std::string a = make_temp_file("vgf_sample_", ".csv");
    const std::string b = make_temp_file("vgf_sample_", ".csv");
    EXPECT_NE(a, b);
    struct stat st {};
    ASSERT_EQ(::lstat(a.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(a.substr(a.size() - 4), ".csv");
    EXPECT_EQ(temp_files(), 2u);  // in the system temporary folder ($TMPDIR)
    // Each in a folder of its own, which a run's start removes only once this process has ended.
    const std::string folder = a.substr(0, a.rfind('/'));
    EXPECT_EQ(folder.substr(folder.rfind('/') + 1, 9), "vgf-temp-");
    EXPECT_FALSE(run_folders::is_abandoned(folder));
    EXPECT_EQ(remove_temp_file(a), 0);
    EXPECT_EQ(remove_temp_file(b), 0);
    EXPECT_EQ(temp_files(), 0u);
}

// A pending Ctrl-C ends every reading loop of the cleaning with the run's
// interrupt exception, which consumes it; no side file stays behind.
TEST_F(Sampling, PendingInterruptEndsEveryReadingLoop) {
    std::string rows = "a,b,y\n";
    for (int i = 0; i < 3000; ++i) rows += std::to_string(i) + ",x" + std::to_string(i % 7) + "," + std::to_string(i % 3) + "\n";
    const std::string in = table("in.csv", rows);
    const std::string headerless = table("headerless.csv", rows.substr(rows.find('\n') + 1));
    const std::vector<std::pair<std::string, std::function<void()>>> loops = {
        {"clean", [&] { cleaning::clean(in, path("out.csv")); }},
        {"clean regression",
         [&] { cleaning::clean(in, path("out.csv"), "", false, {}, {}, {}, false, false, true); }},
        {"subsample", [&] { subsample(in, path("s.csv"), 10); }},
        {"concatcsv", [&] { concatcsv(path("m.csv"), {in, in}); }},
        {"regression detection", [&] { is_dataset_regression(in, false, 2); }},
        {"preprocess", [&] { preprocess(in, path("p.csv")); }},
        {"preprocess headerless", [&] { preprocess(headerless, path("p.csv"), "", true); }},
    };
    for (const auto& [name, run] : loops) {
        interrupt::raise_flag();
        EXPECT_THROW(run(), KeyboardInterrupt) << name;
        EXPECT_FALSE(interrupt::pending()) << name;
        EXPECT_EQ(temp_files(), 0u) << name;
    }
    interrupt::clear();
}

}  // namespace
}  // namespace vgf::utils
