/*
 * Checks the inspector on small tables written to a scratch folder, comparing the returned JSON
 * with objects built by hand. A list of cases covers target selection, verbosity and sampling; for
 * the successful ones the fingerprint is requested first and the class report second from one
 * object, so rewinding the stream is tested as well. Separate tests cover a byte-order mark and
 * rows of uneven width.
 */
#include "cleaning/csvinfo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "frame/test_support.h"
#include "pycompat/pyerrors.h"

namespace vgf::csvinfo {
namespace {

using nlohmann::json;
using testing_support::ScratchDir;
using testing_support::write_text;

// Five columns; the last one reads 0, 1, 0, 1, 0, which gives the populations 3 and 2 expected
// below.
const std::string kHeaderless =
    "1.5,2.0,3.25,-0.5,0\n2.5,1.0,0.25,4.5,1\n0.5,0.5,1.5,2.5,0\n3.0,2.0,1.0,0.0,1\n4.5,3.5,2.5,1.5,0\n";
const std::string kHeadered =
    "LENGTH,WIDTH,Class\n10,4,van\n12,5,saab\n9,3,bus\n11,4,van\n13,6,opel\n8,2,saab\n10,5,van\n";

// Digests of the first line's fields joined by commas.
const std::string kHeaderlessHash = "f40478b2477e2eea16b9c34fade4d15e7d5ab49fb1e5f63664373df91ee78e5e";
const std::string kHeaderedHash = "2dbee7185d8273d571e312ed31cca456f183339ca84bc1b453afbbfe6fe6731d";

// The cases are initialised by position, so the order of these members matters. The fields that
// depend on the scratch path are filled in by the test loop.
struct Case {
    int vebosity;
    bool headerless;  // also picks the table
    Target target;
    int64_t sample_data_rows;
    bool success;
    json fingerprint;  // without success, input_file and file_size_bytes
    json extra;        // what the class report adds
};

// The target is passed as json so that the number 4 and the text "4" remain different
// expectations.
json headerless_fp(json target, bool with_header) {
    json fp = {{"fields_length", 5},
               {"has_duplicate_column_headers", false},
               {"header_hash", kHeaderlessHash},
               {"target_field", target},
               {"headerless", true}};
    if (with_header) fp["header"] = {"0", "1", "2", "3", "4"};
    return fp;
}

json headered_fp(bool with_header) {
    json fp = {{"fields_length", 3},
               {"has_duplicate_column_headers", false},
               {"header_hash", kHeaderedHash},
               {"target_field", "Class"}};
    if (with_header) fp["header"] = {"LENGTH", "WIDTH", "Class"};
    return fp;
}

const json kHeaderlessClasses = {{"row_count", 5},
                                 {"inconsistent_row_count", 0},
                                 {"class_names", {"0", "1"}},
                                 {"class_populations", {3, 2}}};

// van stands in data rows 1, 4 and 7, saab in 2 and 6, bus and opel once each. The sample of four
// lines is the header and three data rows.
json headered_classes(bool with_sample) {
    json extra = {{"row_count", 7},
                  {"inconsistent_row_count", 0},
                  {"class_names", {"van", "saab", "bus", "opel"}},
                  {"class_populations", {3, 2, 1, 1}}};
    if (with_sample)
        extra["csv_sample"] = {{"LENGTH", "WIDTH", "Class"}, {"10", "4", "van"}, {"12", "5", "saab"}, {"9", "3", "bus"}};
    return extra;
}

// Key order does not count; ints and texts stay apart.
json plain(const nlohmann::ordered_json& j) { return json::parse(j.dump()); }

TEST(CSVinfoTest, CasesOfBothTables) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string headerless_path = (dir.path() / "headerless.csv").string();
    const std::string headered_path = (dir.path() / "headered.csv").string();
    write_text(headerless_path, kHeaderless);
    write_text(headered_path, kHeadered);

    // The first two cases select the same column but differ in the reported target. Index 5 is one
    // past the last of five columns, -1 must not count from the end, and "Classs" is a near miss
    // of a real name.
    const std::vector<Case> cases = {
        {0, true, int64_t{4}, 0, true, headerless_fp(4, false), kHeaderlessClasses},
        {0, true, std::monostate{}, 0, true, headerless_fp("4", false), kHeaderlessClasses},
        {0, true, int64_t{5}, 10, false, {}, {}},
        {1, true, int64_t{4}, 0, true, headerless_fp(4, true), kHeaderlessClasses},
        {1, true, int64_t{5}, 10, false, {}, {}},
        {0, true, int64_t{-1}, 0, false, {}, {}},
        {0, false, std::string("Class"), 0, true, headered_fp(false), headered_classes(false)},
        {0, false, std::string("Classs"), 0, false, {}, {}},
        {1, false, std::string("Class"), 4, true, headered_fp(true), headered_classes(true)},
        {1, false, std::string("Classs"), 0, false, {}, {}},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(++i));
        const std::string path = c.headerless ? headerless_path : headered_path;
        std::ifstream handle(path);
        const Params params{c.vebosity, path, c.headerless, c.target, c.sample_data_rows};
        // Both methods must refuse the target, since the class report resolves it through the same
        // fingerprint step. The second call starts on a handle that the first has already read.
        if (!c.success) {
            EXPECT_THROW(CSVinfo(handle, params).fingerprint_file(), ValueError);
            EXPECT_THROW(CSVinfo(handle, params).class_report(), ValueError);
            continue;
        }
        json fingerprint = c.fingerprint;
        fingerprint["success"] = true;
        fingerprint["input_file"] = path;
        // The expected size is that of the literal, which holds as long as the table is written
        // byte for byte.
        fingerprint["file_size_bytes"] = (c.headerless ? kHeaderless : kHeadered).size();
        json report = fingerprint;
        // The report must hold the whole fingerprint plus the class keys; comparing complete
        // objects also catches an unexpected key.
        report.update(c.extra);

        CSVinfo info(handle, params);
        EXPECT_EQ(plain(info.fingerprint_file()), fingerprint);
        // Asked second on the same handle, the report still covers every row.
        EXPECT_EQ(plain(info.class_report()), report);
    }
}

TEST(CSVinfoTest, AByteOrderMarkIsNoPartOfTheFirstName) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = (dir.path() / "bom.csv").string();
    // The last hex escape ends at "i" because that is no hex digit. A first name starting with a
    // to f would be swallowed by the escape unless the literal were split.
    write_text(path, "\xEF\xBB\xBFid,Class\n1,a\n2,b\n");
    std::ifstream handle(path);
    // Verbosity 1 is needed for "header" to appear, and the target "id" is found only if the mark
    // has been removed from the name.
    CSVinfo info(handle, Params{1, path, false, std::string("id"), 0});
    const auto fp = info.fingerprint_file();
    EXPECT_EQ(fp["header"], nlohmann::ordered_json({"id", "Class"}));
    EXPECT_EQ(fp["target_field"], "id");
}

TEST(CSVinfoTest, RowsOfAnotherWidthAreCountedApart) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = (dir.path() / "ragged.csv").string();
    // The blank line is not counted at all. "3,y" counts as a row and as inconsistent, but its
    // label y reaches neither list, so four rows give x twice and z once, the latter without its
    // quotes.
    write_text(path, "a,b,Class\n1,2,x\n\n3,y\n4,5,x\n6,7,\"z\"\n");
    std::ifstream handle(path);
    const json report = plain(CSVinfo(handle, {0, path, false, {}, 0}).class_report());
    EXPECT_EQ(report["row_count"], 4);
    EXPECT_EQ(report["inconsistent_row_count"], 1);
    EXPECT_EQ(report["class_names"], json({"x", "z"}));
    EXPECT_EQ(report["class_populations"], json({2, 1}));
    // For a table with a header the key is absent, not false.
    EXPECT_FALSE(report.contains("headerless"));
}

}  // namespace
}  // namespace vgf::csvinfo
