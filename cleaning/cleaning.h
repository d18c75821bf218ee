// The table cleaner: turns a CSV table into the clean file every engine tool
// reads (numbers only, no header, class index or regression value last).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cleaning/csv.h"
#include "pycompat/logging.h"

namespace vgf::cleaning {

// ---- module state ----

// The log level name the module set up with (VGFDEBUG upper-cased, "ERROR" when unset).
const std::string& LOGLEVEL();
// The module's logger, "syntaria.cleaning".
logging::Logger& logger();

// ---- field conversion ----

// Removes every " , ( ) and ' wherever it stands.
std::string remove_bad_chars(std::string_view x);
// Removes every " and '.
std::string remove_quotes(std::string_view x);
// Strips ", ' and blanks from both ends.
std::string strip_label(std::string_view label);
// The largest magnitude a number of the data may have: half the largest 32-bit
// float. The data meter's learners, the forest and the network take their
// inputs as 32-bit floats, and the forest puts split points as far as twice a
// value from zero (a value plus its magnitude, a midpoint's sum). Below it, the
// sums and squares of the builders and the regression measurements hold in
// doubles.
inline constexpr double kLargestValue = std::numeric_limits<float>::max() / 2;
// Where a cell lies, named as the predictor names it: the row counted from 0,
// the header included, and the column (from 0) by the repr of its name in
// `header`, or by its index when there is no header (nullptr).
struct CellPlace {
    int64_t row;
    int64_t column;
    const std::vector<std::string>* header = nullptr;
};
// "At row R, column C."
std::string place_text(const CellPlace& place);
// Ends the run with code 107 through log::critical when `value` is infinite or
// beyond ±kLargestValue; the message ends "At row R, column C.".
void refuse_out_of_range(double value, const CellPlace& place);
// The host's float() of the text: sign, decimals with exponent, underscores
// between digits, inf/infinity/nan in any case, white space around; nullopt otherwise.
std::optional<double> read_number(std::string_view text);
// The unsigned decimal CRC-32 of the UTF-8 bytes ("abc" -> "891568578", "" -> "0").
std::string code_text(std::string_view text);
// The number text of a number-reading field (without quotes), else the code
// text of the field without " , ( ) '. A field that reads as NaN, as an
// infinite number (inf, 1e400) or as one beyond ±kLargestValue ends the run with
// code 107 through log::critical, naming the place when given.
std::string convert_field(std::string_view field);
std::string convert_field(std::string_view field, const CellPlace& place);
// Reads as a number (quotes removed) that is not NaN.
bool is_numeric(std::string_view field);
// The usual markers of a missing value.
inline constexpr std::array<std::string_view, 11> kMissingMarkers = {"NA",   "na",   "N/A",  "n/a",  "#N/A", "<NA>",
                                                                     "NULL", "null", "Null", "None", "?"};
// A cell that says its value is missing: nothing but blanks and quote
// characters, or, quotes and white space aside, one of kMissingMarkers. In a
// regression table such a cell reads as an empty one.
bool missing_marker(std::string_view field);
// One flag per field: its kind (numeric or not) differs from the expected one.
// IndexError when there are fewer flags than fields.
std::vector<bool> missing_value_idxs(const std::vector<std::string>& row,
                                     const std::vector<bool>& expected_numeric_cols);

// ---- rows ----

// Refuses the reader's last record when the predictor would read it otherwise
// than the run: a row of another field count than `width`, the table's (its
// header's, or a headerless table's first row's), since the predictor tells by
// the count whether a row carries its label; or a row holding a NUL character,
// which the predictor's text drops. ValueError naming the row's lines.
void check_row(const csv::Reader& reader, const csv::Row& row, std::size_t width, bool headerless);
// The refusals' texts, for the row `where` names ("line 4", "lines 3 to 5",
// "line 4 of b.csv"); `field` counts from 1.
std::string row_width_message(const std::string& where, std::size_t fields, std::size_t width, bool headerless);
std::string row_nul_message(const std::string& where, std::size_t field);

// ---- manual class mapping (-cm) ----

// A class label and the index the user gave it, in the order given.
using ClassMapping = std::vector<std::pair<std::string, int64_t>>;

inline constexpr const char* CLASS_MAPPING_MESSAGE =
    "Manual class mapping must be onto contiguous integers from 0 to n.";

// The -cm text read as a JSON object from label to integer; nullopt for the
// default text "{}". JSONDecodeError for text that is no JSON; ValueError with
// CLASS_MAPPING_MESSAGE for another kind of value, values that are not integers,
// or integers that are not exactly 0..n-1.
std::optional<ClassMapping> parse_class_mapping(const std::string& text);

// ---- clean-file writer ----

// Pieces gathered before the writer writes them out.
inline constexpr int64_t IOBUF = 100000000;

struct WriterResult {
    nlohmann::ordered_json mapping = nlohmann::ordered_json::object();  // label -> class index
    int64_t n_classes = 0;
    int64_t n_instances = 0;
    std::vector<std::string> all_classes;  // every label met, ignored ones included
    nlohmann::ordered_json class_counts = nlohmann::ordered_json::object();  // label -> rows written
    // Regression, per kept column: whether its cells are numbers, and the
    // average that its missing cells took (NaN when it has no present cell).
    std::vector<bool> expected_numeric_cols;
    std::vector<double> col_means;
};

// Writes the clean file from the input table. `target` and `ignorecolumns` are
// accepted and not read. A negative target_column counts from the end of each
// row. In a regression a kept column is numeric when at least half of its
// cells that are not missing markers are numbers, counted over the whole table
// by reading ahead; cells of the other kind are missing, their rows go last
// with the column averages, and warnings name each column holding cells of
// both kinds (or, read as text, cells that are numbers written with grouping
// commas or percent signs). With `manual`
// (classification only) the labels found in it take the user's indexes;
// `clean` checks it against the labels found.
WriterResult preprocess_with_reader(const std::string& inputfile, const std::string& outputfile,
                                    const std::string& target = "", bool headerless = false,
                                    const std::vector<std::string>& ignorecolumns = {},
                                    const std::vector<std::string>& ignorelabels = {},
                                    const std::vector<int64_t>& columns_to_keep = {},
                                    int64_t target_column = -1, bool regression = false,
                                    const ClassMapping* manual = nullptr);

// ---- cleaning entry ----

struct CleanResult {
    int64_t n_classes = 0;
    int64_t n_instances = 0;
    int64_t n_attrs = 0;
    nlohmann::ordered_json mapping = nlohmann::ordered_json::object();  // label -> class index
    std::vector<std::string> processed_header;
    std::vector<int64_t> map_processed_indices_to_originals;
    std::vector<std::string> all_classes;
    nlohmann::ordered_json class_counts = nlohmann::ordered_json::object();  // label -> rows
    std::vector<bool> expected_numeric_cols;  // regression: as WriterResult
    std::vector<double> col_means;
};

// The first row's names ("0".."n-1" when headerless) and the target's index
// (the last column for an empty target). ValueError for a target not in the
// header; csv::StopIteration for a file without rows.
std::pair<std::vector<std::string>, int64_t> get_header_and_target_column(
    const std::string& filename, const std::string& target = "", bool headerless = false);

// Every column index but the ignored ones and the target, ascending. ValueError
// for an unknown column, or "The target column N is among those columns being ignored."
std::vector<int64_t> get_idxs_to_keep(const std::vector<std::string>& header,
                                      const std::vector<std::string>& ignorecolumns,
                                      bool headerless = false, int64_t target_column = -1);

// Cleans `inputfile` into `outputfile`. Ends the run with code 67 when there
// are as many classes as rows. With a manual class mapping (from
// parse_class_mapping) in a classification, the mapping's labels must be
// exactly the labels written, else ValueError(CLASS_MAPPING_MESSAGE); when they
// are, the clean file and `mapping` carry the user's indexes.
CleanResult clean(const std::string& inputfile, const std::string& outputfile,
                  const std::string& target = "", bool headerless = false,
                  const std::vector<std::string>& ignorecolumns = {},
                  const std::vector<std::string>& use_columns_list = {},
                  const std::vector<std::string>& ignorelabels = {}, bool alphanumeric = false,
                  bool numeric = false, bool regression = false,
                  const std::optional<ClassMapping>& classmapping = std::nullopt);

}  // namespace vgf::cleaning
