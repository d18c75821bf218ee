/*
 * Turns a CSV table into a numeric file for a trainer: kept cells become numbers or text codes,
 * and the label goes last as a class index or a number. clean() picks the target and kept columns
 * from the first record, then hands them to preprocess_with_reader(), which writes the output and
 * returns the mapping, counts and column means. For regression the table is first read ahead to
 * decide which columns are numeric, and rows with missing cells are parked in a side file, then
 * appended with those cells averaged. Errors leave as exceptions or through log::critical, which
 * does not return.
 */
#include "cleaning/cleaning.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

#include "cleaning/csv.h"
#include "cleaning/utils.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "pycompat/pyformat.h"
#include "pycompat/pyjson.h"
#include "pycompat/pytext.h"

namespace vgf::cleaning {

namespace {

// Set up on first use: the log configuration of the process, when it has none yet.
struct Module {
    std::string loglevel = logging::tool_logging_setup();
};

Module& module() {
    // A function-local static is built once, on the first call, even if several threads arrive
    // together. Later calls just return it, so entry points can call module() freely.
    static Module m;
    return m;
}

std::string remove_chars(std::string_view x, std::string_view chars) {
    std::string out;
    out.reserve(x.size());
    for (char c : x)
        if (chars.find(c) == std::string_view::npos) out += c;
    return out;
}

// Python-style index: negative counts from the end.
const std::string& field_at(const csv::Row& row, int64_t idx) {
    // With 4 fields, -1 becomes 3 and is read, while -5 becomes -1 and throws. The index is
    // resolved against this row's own length, not the header's.
    const int64_t n = static_cast<int64_t>(row.size());
    const int64_t i = idx < 0 ? idx + n : idx;
    if (i < 0 || i >= n) throw IndexError("list index out of range");
    return row[static_cast<std::size_t>(i)];
}

// header.index(name) of the host.
int64_t index_of(const std::vector<std::string>& header, const std::string& name) {
    // The first match wins, so when a name occurs twice in the header the later column cannot be
    // reached by name.
    for (std::size_t i = 0; i < header.size(); ++i)
        if (header[i] == name) return static_cast<int64_t>(i);
    throw ValueError(str_repr(name) + " is not in list");
}

// A column (from 0) as the predictor names it: the repr of its name in
// `header`, or its index when there is no header (nullptr).
std::string column_text(const std::vector<std::string>* header, int64_t column) {
    // The cast wraps a negative column to a huge value, which is harmless because column >= 0 is
    // tested before c is used as an index.
    const auto c = static_cast<std::size_t>(column);
    if (header && column >= 0 && c < header->size()) return str_repr((*header)[c]);
    return std::to_string(column);
}

std::string hashes(int n) { return std::string(static_cast<std::size_t>(n), '#'); }

// Where the reader's last record lies: "line 4", or "lines 3 to 5" when it spans lines.
std::string record_lines(const csv::Reader& reader) {
    if (reader.first_line() == reader.last_line()) return "line " + std::to_string(reader.first_line());
    return "lines " + std::to_string(reader.first_line()) + " to " + std::to_string(reader.last_line());
}

// The next record; ValueError when it opens a quoted field the input never closes.
bool next_record(csv::Reader& reader, csv::Row& row) {
    if (!reader.next(row)) return false;
    // The reader still returns a record when the input ends inside quotes, so this test has to
    // follow each successful read. The read-ahead in regression_columns() calls reader.next()
    // directly and leaves this complaint to the main pass.
    if (reader.open_quote())
        throw ValueError("The row on line " + std::to_string(reader.first_line()) +
                         " opens a double quote that is never closed.");
    return true;
}

// A cell as an example in a message: its repr, cut after 40 characters.
std::string cell_example(std::string_view cell) {
    // Counts UTF-8 characters, not bytes: each step takes one byte and then the continuation bytes
    // (10xxxxxx) behind it. The cut therefore never lands inside a character, and 40 accented
    // letters may take 80 bytes.
    std::size_t end = 0;
    for (int chars = 0; end < cell.size() && chars < 40; ++chars) {
        ++end;
        while (end < cell.size() && (static_cast<unsigned char>(cell[end]) & 0xC0) == 0x80) ++end;
    }
    return str_repr(cell.substr(0, end)) + (end < cell.size() ? "..." : "");
}

// A kept column of a regression table as the read-ahead finds it: its cells
// that read as numbers, its text cells (blanks and missing markers aside), and
// as examples its first text cell and its first text cell that reads as a
// number once its grouping commas and percent signs are left out.
struct ColumnCells {
    // Cells that are missing markers enter neither count, so 3 numbers, 3 texts and 10 blanks
    // still make a numeric column, while 3 numbers and 4 texts make a text column.
    int64_t numbers = 0;
    int64_t texts = 0;
    std::string first_text, first_written_number;
    // Numeric when at least half of the cells read as numbers, so a stray "-"
    // or "." decides nothing. A column without any value counts as text, so
    // none of its (empty) cells is missing.
    bool numeric() const { return numbers > 0 && numbers >= texts; }
};

// Each kept column's cells in a regression table, all of them read ahead.
std::vector<ColumnCells> regression_columns(const std::string& inputfile, bool headerless,
                                            const std::vector<int64_t>& columns_to_keep) {
    const std::size_t n_kept = columns_to_keep.size();
    std::vector<ColumnCells> columns(n_kept);
    if (n_kept > 0) {
        // Uses its own stream, because the whole table is read here before the main pass reads it
        // again from the start. The input must therefore be something that can be opened more than
        // once.
        csv::InputFile in(inputfile);
        csv::Reader reader(in);
        csv::Row row;
        // Reading one record here skips the header, which would otherwise count as a text cell in
        // each column. An empty table leaves the counts at zero.
        if (headerless || reader.next(row)) {
            while (reader.next(row)) {
                const int64_t n = static_cast<int64_t>(row.size());
                for (std::size_t k = 0; k < n_kept; ++k) {
                    int64_t i = columns_to_keep[k];
                    if (i < 0) i += n;
                    if (i < 0 || i >= n) continue;  // the pass itself reports the short row
                    const std::string& cell = row[static_cast<std::size_t>(i)];
                    // This must come before the number test and the text count, since a blank or
                    // marker says nothing about the column's kind.
                    if (missing_marker(cell)) continue;
                    ColumnCells& c = columns[k];
                    if (is_numeric(cell)) {
                        ++c.numbers;
                        continue;
                    }
                    ++c.texts;
                    if (c.first_text.empty()) c.first_text = cell_example(cell);
                    // Catches cells such as "1,234" or "12%", which fail is_numeric() as they
                    // stand but pass as 1234 or 12 once stripped. They still count as texts; the
                    // example only lets the warning say why the column was not read as numbers.
                    if (c.first_written_number.empty() && cell.find_first_of(",%") != std::string::npos &&
                        is_numeric(remove_chars(cell, ",%")))
                        c.first_written_number = cell_example(cell);
                }
            }
        }
    }
    return columns;
}

// "no numbers", "1 number", "3 numbers".
std::string count_of(int64_t n, const std::string& what) {
    if (n == 0) return "no " + what + "s";
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// The warnings that name each column whose cells are partly of the other
// kind, with the count of each kind and one text cell: a text column holding
// numbers (or text that reads as numbers without its grouping commas and
// percent signs), whose numbers are lost, and a numeric column whose text
// cells are missing; at most 20 of each. The columns lie at `columns_at` of
// the table, whose names `header` holds (nullptr: none).
void warn_of_mixed_kinds(const std::vector<ColumnCells>& columns, const std::vector<int64_t>& columns_at,
                         const std::vector<std::string>* header) {
    std::vector<std::string> as_text, with_text;
    bool more_as_text = false, more_with_text = false;
    // Keeps the first 20 items and only remembers that more came, so a very wide table still gives
    // a message of bounded length.
    const auto add = [](std::vector<std::string>& items, bool& more, std::string item) {
        if (items.size() < 20) items.push_back(std::move(item));
        else more = true;
    };
    for (std::size_t k = 0; k < columns.size(); ++k) {
        const ColumnCells& c = columns[k];
        const auto item = [&](const std::string& example) {
            return column_text(header, columns_at[k]) + " (" + count_of(c.texts, "text cell") + ", such as " +
                   example + ", and " + count_of(c.numbers, "number") + ")";
        };
        // With 5 numbers and 2 texts a column lands in with_text; with 2 numbers and 5 texts in
        // as_text; with no plain number but a cell "1,234" also in as_text, showing that cell. A
        // text column without anything number-like is not mentioned.
        if (c.numeric() && c.texts > 0)
            add(with_text, more_with_text, item(c.first_text));
        else if (!c.numeric() && (c.numbers > 0 || !c.first_written_number.empty()))
            add(as_text, more_as_text, item(c.first_written_number.empty() ? c.first_text : c.first_written_number));
    }
    if (!as_text.empty())
        log::warning("Columns read as text although they hold numbers: " + join(as_text, ", ") +
                     (more_as_text ? ", ..." : "") +
                     ". A column is read as numbers when at least half of its cells are plain numbers, without "
                     "thousands separators or percent signs; a number in a column of text is a missing cell.");
    if (!with_text.empty())
        log::warning("Numeric columns holding text cells, read as missing: " + join(with_text, ", ") +
                     (more_with_text ? ", ..." : "") + ".");
}

// Buffered output in pieces: written out when IOBUF pieces have gathered.
class PieceBuffer {
public:
    explicit PieceBuffer(std::ofstream& out) : out_(out) {}
    // One row of `pieces` pieces already joined in `text`.
    void add_row(const std::string& text, int64_t pieces) {
        // The row's line feed is a piece of its own unless the row fills the buffer.
        text_ += text;
        text_ += '\n';
        // The count is checked only after a whole row was added, so a flush never splits a row.
        // The line feed is always written; only its share in the count depends on whether the row
        // filled the buffer.
        count_ += pieces;
        if (count_ >= IOBUF) flush();
        else ++count_;
    }
    // Must be called after the last row, since no destructor does it: rows still in text_ would
    // otherwise never reach the stream.
    void flush() {
        out_ << text_;
        text_.clear();
        count_ = 0;
    }

private:
    // Held by reference, so the stream has to outlive the buffer.
    std::ofstream& out_;
    std::string text_;
    int64_t count_ = 0;
};

// Removes the side file on the way out of a failed pass.
class SideFile {
public:
    explicit SideFile(std::string path) : path_(std::move(path)) {}
    // An empty path means remove() already took over. The error code is ignored here because the
    // destructor may run while another exception is on its way out.
    ~SideFile() {
        if (!path_.empty()) utils::remove_temp_file(path_);
    }
    const std::string& path() const { return path_; }
    // The removal of a completed pass.
    void remove() {
        // The path is taken out and cleared before the removal, so the destructor does not try a
        // second time, even when the error below is thrown. A moved-from string has no guaranteed
        // content, hence the explicit clear().
        const std::string path = std::move(path_);
        path_.clear();
        const int err = utils::remove_temp_file(path);
        if (err == 0) return;
        // A refused permission only leaves a stray temporary file behind, so the finished output
        // is kept and the matter is logged at debug level. Other errors are thrown.
        if (err == EACCES || err == EPERM) {
            logger().debug("error while cleaning up " + path);
            return;
        }
        throw_os_error(err, path);
    }

private:
    std::string path_;
};

}  // namespace

const std::string& LOGLEVEL() { return module().loglevel; }
logging::Logger& logger() {
    // Called for its side effect: logging must be set up before a logger is handed out.
    module();
    return logging::get_logger("syntaria.cleaning");
}

// ---- rows ----

std::string row_width_message(const std::string& where, std::size_t fields, std::size_t width, bool headerless) {
    return "The row on " + where + " has " + std::to_string(fields) + (fields == 1 ? " field" : " fields") +
           " where the " + (headerless ? "first row" : "header") + " has " + std::to_string(width) + ".";
}

std::string row_nul_message(const std::string& where, std::size_t field) {
    return "The row on " + where + " holds a NUL character (in field " + std::to_string(field) +
           "); a table cannot hold NUL characters.";
}

void check_row(const csv::Reader& reader, const csv::Row& row, std::size_t width, bool headerless) {
    // Indexing by column later relies on each row having this width. The header is checked against
    // its own size, so for it only the NUL test can fail.
    if (row.size() != width)
        throw ValueError(row_width_message(record_lines(reader), row.size(), width, headerless));
    // Uses memchr with the stored size because a std::string can hold NUL characters in its
    // middle, where C string functions would stop. The field is reported counting from 1.
    for (std::size_t i = 0; i < row.size(); ++i)
        if (std::memchr(row[i].data(), 0, row[i].size()))
            throw ValueError(row_nul_message(record_lines(reader), i + 1));
}

// ---- field conversion ----

std::string remove_bad_chars(std::string_view x) { return remove_chars(x, "\",()'"); }
// Leaves commas and parentheses in, unlike remove_bad_chars(), so that a cell "1,234" does not
// pass as a number when its kind is decided.
std::string remove_quotes(std::string_view x) { return remove_chars(x, "\"'"); }

// Trims quotes and spaces from both ends only, so the label "'it's' " becomes it's with its inner
// quote kept. A label made up of just these characters becomes empty, which is a class like any
// other.
std::string strip_label(std::string_view label) {
    const std::string_view chars = "\"' ";
    const std::size_t b = label.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    const std::size_t e = label.find_last_not_of(chars);
    return std::string(label.substr(b, e - b + 1));
}

namespace {

// False only for text the host's float() certainly refuses: an ASCII character
// that no float text holds, or no digit and no letter of inf/nan at all. Spares
// the full reader (and its exception) for the common text cell.
bool may_be_number(std::string_view text) {
    // "name" stops at the m and is refused at once; "fee" has allowed letters but no core
    // character and is refused at the end; "tiny" passes and is left to the full reader. A true
    // result promises nothing.
    bool core = false;
    for (unsigned char c : text) {
        if (c >= 0x80 || (c >= '0' && c <= '9')) {
            core = true;  // non-ASCII: Unicode digits and spaces are the full reader's
            continue;
        }
        switch (c) {
            case 'i': case 'I': case 'n': case 'N':
                core = true;
                continue;
            case 'f': case 'F': case 't': case 'T': case 'y': case 'Y': case 'a': case 'A':
            case 'e': case 'E': case '+': case '-': case '.': case '_': case ' ':
                continue;
            default:
                // These control characters count as whitespace in Python, whose float() ignores
                // them around a number.
                if ((c >= 9 && c <= 13) || (c >= 0x1c && c <= 0x1f)) continue;
                return false;
        }
    }
    return core;
}

// The refusal of a cell, its place named when there is one.
[[noreturn]] void refuse(Exit code, std::string message, const CellPlace* place) {
    if (place) message += " " + place_text(*place);
    log::critical(code, message);
}

void refuse_out_of_range_at(double value, const CellPlace* place) {
    // Infinity is tested first, since it would also exceed kLargestValue and get the wrong
    // message. NaN passes both tests because its comparisons are false, so callers rule it out
    // beforehand. A value equal to the limit is accepted.
    if (std::isinf(value)) refuse(Exit::InfinityInData, "Error: The data cannot contain infinite values.", place);
    if (std::fabs(value) > kLargestValue)
        refuse(Exit::InfinityInData, "Error: The data cannot contain numbers larger in magnitude than " +
                                         py_repr(kLargestValue) + " (half the largest 32-bit float).",
               place);
}

}  // namespace

std::string place_text(const CellPlace& place) {
    return "At row " + std::to_string(place.row) + ", column " + column_text(place.header, place.column) + ".";
}

void refuse_out_of_range(double value, const CellPlace& place) { refuse_out_of_range_at(value, &place); }

// Text that is no number gives nullopt rather than 0, so the two cannot be confused. NaN and
// infinity come back as values, and callers have to test for them.
std::optional<double> read_number(std::string_view text) {
    if (!may_be_number(text)) return std::nullopt;
    try {
        return py_float(text);
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

std::string code_text(std::string_view text) {
    // The code is the CRC-32 of the bytes, printed as an unsigned decimal. Equal texts get equal
    // codes in any run without a stored table, but two different texts may share one.
    const auto crc = crc32_z(0L, reinterpret_cast<const Bytef*>(text.data()), text.size());
    return std::to_string(static_cast<uint32_t>(crc));
}

namespace {

std::string convert_field_at(std::string_view field, const CellPlace* place) {
    module();
    static constexpr const char* NAN_MESSAGE = "Error: The data cannot contain NaNs.";
    // OR with 0x20 lowers an ASCII letter, so "nan", "NaN" and "NAN" are all caught before any
    // parsing.
    if (field.size() == 3 && (field[0] | 0x20) == 'n' && (field[1] | 0x20) == 'a' &&
        (field[2] | 0x20) == 'n')
        refuse(Exit::NanInData, NAN_MESSAGE, place);
    // Only quotes are dropped for the number test. The cell '5' is written as 5.0, while 1,234
    // fails here and is written as the code of the text 1234, after remove_bad_chars() has taken
    // the comma out.
    if (auto value = read_number(remove_quotes(field))) {
        // Other spellings of NaN (signed, quoted, padded) are refused alike.
        if (std::isnan(*value)) refuse(Exit::NanInData, NAN_MESSAGE, place);
        refuse_out_of_range_at(*value, place);
        return py_repr(*value);
    }
    return code_text(remove_bad_chars(field));
}

}  // namespace

std::string convert_field(std::string_view field) { return convert_field_at(field, nullptr); }
std::string convert_field(std::string_view field, const CellPlace& place) { return convert_field_at(field, &place); }

namespace {

// An optional sign, digits with at most one point among them (one digit at
// least), then an optional exponent: text every reading of a number takes as
// one. Most cells are such.
bool plain_decimal(std::string_view s) {
    // "-1.5e3" is accepted; "." has no digit and "1e" no exponent digits, so both fail; "1.2.3"
    // stops at its second point, short of the end, and fails too. False does not mean the text is
    // no number: " 5" or a quoted number is left to read_number().
    std::size_t i = 0;
    const auto run_of_digits = [&] {
        const std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - from;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = run_of_digits();
    if (i < s.size() && s[i] == '.') {
        ++i;
        digits += run_of_digits();
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (run_of_digits() == 0) return false;
    }
    return i == s.size();
}

}  // namespace

bool is_numeric(std::string_view field) {
    // Text such as 1e999 passes here although it overflows to infinity; convert_field() then
    // refuses it. NaN in any spelling does not count as a number.
    if (plain_decimal(field)) return true;
    auto value = read_number(remove_quotes(field));
    return value && !std::isnan(*value);
}

bool missing_marker(std::string_view field) {
    // Most cells are numbers, and no marker starts as a number does.
    if (!field.empty() && std::string_view("0123456789+-.").find(field.front()) != std::string_view::npos) return false;
    // Quotes go first and blanks second, so a quoted marker with padding still matches. The
    // comparison is exact, including upper and lower case. A lone "-" has already returned false
    // above, so it is a text cell, not a missing one.
    const std::string text = strip(remove_quotes(field));
    return text.empty() || std::find(kMissingMarkers.begin(), kMissingMarkers.end(), text) != kMissingMarkers.end();
}

std::vector<bool> missing_value_idxs(const std::vector<std::string>& row,
                                     const std::vector<bool>& expected_numeric_cols) {
    // A longer list of expectations is allowed; a shorter one would be read past its end below.
    if (expected_numeric_cols.size() < row.size()) throw IndexError("list index out of range");
    std::vector<bool> flags;
    flags.reserve(row.size());
    // A cell is flagged when its kind differs from its column's, in either direction: text in a
    // numeric column and a number in a text column. An empty cell is flagged only in a numeric
    // column.
    for (std::size_t i = 0; i < row.size(); ++i)
        flags.push_back(expected_numeric_cols[i] != is_numeric(row[i]));
    return flags;
}

// ---- manual class mapping ----

std::optional<ClassMapping> parse_class_mapping(const std::string& text) {
    if (text == "{}") return std::nullopt;
    const nlohmann::ordered_json j = pyjson::loads(text);
    if (!j.is_object()) throw ValueError(CLASS_MAPPING_MESSAGE);
    ClassMapping mapping;
    // The n indices must be 0 to n-1, each used once. For two labels, 0 and 1 pass in either
    // order; 0 and 2 fail the range test, and 1 and 1 fail on seen. As n distinct values in a
    // range of n leave no gap, no further check is needed.
    std::vector<bool> seen(j.size(), false);
    for (const auto& [label, value] : j.items()) {
        if (!value.is_number_integer()) throw ValueError(CLASS_MAPPING_MESSAGE);
        // Large unsigned values are ruled out before the conversion to int64_t, which could not
        // hold them. Passing this also means the index lies below the number of labels.
        if (value.is_number_unsigned() && value.get<uint64_t>() >= j.size())
            throw ValueError(CLASS_MAPPING_MESSAGE);
        const int64_t index = value.get<int64_t>();
        if (index < 0 || index >= static_cast<int64_t>(j.size()) || seen[index])
            throw ValueError(CLASS_MAPPING_MESSAGE);
        seen[index] = true;
        mapping.emplace_back(label, index);
    }
    return mapping;
}

// ---- clean-file writer ----

WriterResult preprocess_with_reader(const std::string& inputfile, const std::string& outputfile,
                                    const std::string& /*target*/, bool headerless,
                                    const std::vector<std::string>& /*ignorecolumns*/,
                                    const std::vector<std::string>& ignorelabels,
                                    const std::vector<int64_t>& columns_to_keep,
                                    int64_t target_column, bool regression,
                                    const ClassMapping* manual) {
    module();
    // Declared before the streams, so that when an exception leaves the pass they are closed first
    // and the file is removed afterwards.
    SideFile side(utils::make_temp_file("vgf_missing_", ".csv"));

    // Pass state.
    std::unordered_map<std::string, int64_t> class_index;  // label -> index written
    // The unordered maps have no usable order, so the order of first appearance is kept apart for
    // the mapping and counts returned.
    std::vector<std::string> mapping_order;                // labels in first-written order
    std::unordered_map<std::string, int64_t> counts_by_label;
    std::vector<std::string> all_classes;
    std::unordered_set<std::string> all_seen;
    const std::unordered_set<std::string> ignored(ignorelabels.begin(), ignorelabels.end());
    std::unordered_map<std::string, int64_t> user_index;
    if (manual && !regression)
        for (const auto& [label, index] : *manual) user_index.emplace(label, index);
    int64_t n_instances = 0;
    std::vector<std::string> original_header;
    const std::size_t n_kept = columns_to_keep.size();
    std::vector<bool> expected_numeric_cols;
    std::vector<ColumnCells> column_cells;  // regression
    std::vector<double> totals, counts;
    // The table's index of each kept column and of the label, once the first
    // data row gives the width, for the messages that name a column.
    std::vector<int64_t> kept_at;
    int64_t label_at = -1;
    const std::vector<std::string>* names = headerless ? nullptr : &original_header;
    std::vector<std::size_t> missing_val_locations;  // the first 21 missing cells' kept positions
    bool more_missing = false;

    {
        // The enclosing braces end these streams before the second pass reopens the same two
        // files.
        std::ofstream out = csv::open_output(outputfile);
        csv::InputFile in(inputfile);
        std::ofstream side_out = csv::open_output(side.path());
        if (regression) {
            // Whether a cell is missing depends on its column's kind, which is known only after
            // the last row. The full read-ahead therefore has to finish before the first row is
            // written.
            column_cells = regression_columns(inputfile, headerless, columns_to_keep);
            for (const ColumnCells& c : column_cells) expected_numeric_cols.push_back(c.numeric());
            totals.assign(n_kept, 0.0);
            counts.assign(n_kept, 0.0);
        }

        csv::Reader reader(in);
        csv::Row row;
        // Every row has the header's field count; a headerless table's first row's.
        std::optional<std::size_t> width;
        if (!headerless) {
            if (!next_record(reader, row)) throw csv::StopIteration();
            // Without this a byte order mark would stick to the first column's name.
            // get_header_and_target_column() strips it too, so both see the same names.
            csv::strip_bom(row);
            check_row(reader, row, row.size(), headerless);
            width = row.size();
            original_header = std::move(row);
        }
        PieceBuffer buff(out), missing_val_buff(side_out);
        std::vector<std::string> kept(n_kept);
        std::string line;
        for (int64_t row_idx = 0; next_record(reader, row); ++row_idx) {
            if (row.empty()) continue;
            if (!width) width = row.size();
            check_row(reader, row, *width, headerless);
            if (label_at < 0) {
                // Resolves negative indices once: with 5 fields, -1 becomes 4. label_at stays
                // negative until then, which marks that it has yet to be done.
                const auto at = [&](int64_t c) { return c < 0 ? c + static_cast<int64_t>(*width) : c; };
                kept_at.clear();
                for (int64_t c : columns_to_keep) kept_at.push_back(at(c));
                label_at = at(target_column);
            }
            // The header counts as row 0, so the first data row is 1 with a header and 0 without.
            // Skipped rows are counted too, because row_idx advances on continue.
            const int64_t row_number = headerless ? row_idx : row_idx + 1;
            std::string label_text;
            if (!regression) {
                std::string raw_label = strip_label(field_at(row, target_column));
                // Recorded before the ignore test, so all_classes also lists ignored labels. Those
                // take no class index and their rows are not written.
                if (all_seen.insert(raw_label).second) all_classes.push_back(raw_label);
                if (ignored.count(raw_label)) continue;
                auto it = class_index.find(raw_label);
                if (it == class_index.end()) {
                    // The next index is the number of labels seen so far: if b comes first and a
                    // second, b is 0 and a is 1. With a manual mapping, a label the user did not
                    // list gets -1, which makes clean() refuse the mapping after the pass.
                    int64_t index = static_cast<int64_t>(class_index.size());
                    if (manual) {
                        auto u = user_index.find(raw_label);
                        index = u == user_index.end() ? -1 : u->second;
                    }
                    it = class_index.emplace(raw_label, index).first;
                    mapping_order.push_back(raw_label);
                }
                ++counts_by_label[raw_label];
                label_text = std::to_string(it->second);
            } else {
                // Labels lose commas and parentheses before they are read, so 1,234 is a valid
                // label of 1234 although the same text in a kept cell is not a number.
                const std::string raw_label = remove_bad_chars(field_at(row, target_column));
                const auto value = read_number(raw_label);
                if (!value || std::isnan(*value))
                    log::critical(Exit::BadRegressionLabel,
                                  "Error: Labels must be valid numbers for a regression task. At row " +
                                      std::to_string(row_idx) + ", the label given is " + raw_label);
                refuse_out_of_range(*value, CellPlace{row_number, label_at, names});
                label_text = py_repr(*value);
            }

            for (std::size_t k = 0; k < n_kept; ++k) kept[k] = field_at(row, columns_to_keep[k]);
            std::vector<bool> flags;
            bool has_missing = false;
            if (regression) {
                // Markers are emptied before the flags are computed and before convert_field()
                // runs, so the marker text itself is neither coded nor refused. In a text column
                // all markers thus share the code of an empty cell.
                for (std::string& cell : kept)
                    if (missing_marker(cell)) cell.clear();
                flags = missing_value_idxs(kept, expected_numeric_cols);
                for (bool f : flags) has_missing = has_missing || f;
            }
            line.clear();
            for (std::size_t k = 0; k < n_kept; ++k) {
                // Runs even for a cell that is flagged as missing, so an infinite or too large
                // number stops the run in a text column as well.
                std::string piece = convert_field(kept[k], CellPlace{row_number, kept_at[k], names});
                if (regression) {
                    if (flags[k]) {
                        // Stands in for the average, which is unknown until all rows are read; the
                        // second pass looks for it.
                        piece = "nan";
                        // One more than the 20 that are shown, so that the warning can tell
                        // whether to end in an ellipsis.
                        if (missing_val_locations.size() < 21) missing_val_locations.push_back(k);
                        else more_missing = true;
                    } else {
                        // Sums the value as it is written out; for a text column that is its
                        // codes. Missing cells add to neither sum nor count, so they do not pull
                        // the mean.
                        totals[k] += strtod_c(piece.c_str());
                        counts[k] += 1.0;
                    }
                }
                line += piece;
                line += ',';
            }
            line += label_text;
            const int64_t pieces = static_cast<int64_t>(n_kept) + 1;
            // Complete rows go straight to the output and the others wait in the side file, so the
            // output does not keep the table's row order: averaged rows come last.
            if (has_missing) missing_val_buff.add_row(line, pieces);
            else buff.add_row(line, pieces);
            ++n_instances;
        }
        // Both buffers have to be emptied before their streams are finished, or the last rows
        // would be lost.
        buff.flush();
        missing_val_buff.flush();
        csv::finish_output(out, outputfile);
        csv::finish_output(side_out, side.path());
    }

    // Second pass: the parked rows with their missing cells averaged.
    std::vector<double> means;
    // A sum of 6 over 3 cells gives 2. A column without any usable cell has no mean and gets NaN
    // instead of a division by zero. For classification totals is empty, and so is the result.
    for (std::size_t k = 0; k < totals.size(); ++k)
        means.push_back(counts[k] > 0 ? totals[k] / counts[k] : std::numeric_limits<double>::quiet_NaN());
    if (regression && n_instances > 0) {
        std::vector<std::string> averages(n_kept);
        for (std::size_t k = 0; k < n_kept; ++k) averages[k] = py_repr(means[k]);
        std::ofstream out = csv::open_output(outputfile, true);
        csv::InputFile in(side.path());
        csv::Reader reader(in);
        PieceBuffer buffer(out);
        csv::Row row;
        std::string line;
        while (reader.next(row)) {
            line.clear();
            for (std::size_t i = 0; i < row.size(); ++i) {
                // With averages[0] at 3.5, the parked row nan,2.0,7.0 becomes 3.5,2.0,7.0. The
                // test i < n_kept leaves out the label, which is the last field. Other fields are
                // copied as text, so they are not rounded again.
                const auto value = read_number(remove_bad_chars(row[i]));
                if (value && std::isnan(*value) && i < n_kept) line += averages[i];
                else line += row[i];
                if (i + 1 < row.size()) line += ',';
            }
            buffer.add_row(line, static_cast<int64_t>(row.size()));
        }
        buffer.flush();
        csv::finish_output(out, outputfile);
    }

    if (!missing_val_locations.empty()) {
        std::string suffix;
        if (missing_val_locations.size() > 20 || more_missing) {
            missing_val_locations.resize(20);
            suffix = ", ...";
        }
        // Hides the outer names pointer inside this block. The locations repeat a column for each
        // missing cell, so positions 0, 2, 0 give two names. Without a header the name is the
        // position among the kept columns.
        std::vector<std::string> names;
        for (std::size_t p : missing_val_locations) {
            std::string name = std::to_string(p);
            if (!headerless) {
                const int64_t col = columns_to_keep[p];
                const int64_t n = static_cast<int64_t>(original_header.size());
                const int64_t i = col < 0 ? col + n : col;
                if (i >= 0 && i < n) name = original_header[static_cast<std::size_t>(i)];
            }
            bool known = false;
            for (const auto& existing : names) known = known || existing == name;
            if (!known) names.push_back(name);
        }
        std::string text = headerless ? "We detected missing values in the following columns: "
                                      : "We detected missing values in the following features: ";
        text += join(names, ", ");
        text += suffix + ".\n Missing values will be averaged across each feature.";
        log::warning(text);
    }

    // kept_at is empty when no data row was read, and the warning indexes it once per column, so
    // it must not be called then.
    if (regression && !kept_at.empty()) warn_of_mixed_kinds(column_cells, kept_at, names);

    side.remove();

    WriterResult result;
    if (!regression) {
        std::vector<std::pair<std::string, int64_t>> entries;
        for (const auto& label : mapping_order) entries.emplace_back(label, class_index[label]);
        // clean() walks the mapping expecting 0, 1, 2 and so on, so manual entries are put in
        // index order. Otherwise they already are, since indices were handed out in order of
        // appearance.
        if (manual)
            std::stable_sort(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        for (const auto& [label, index] : entries) result.mapping[label] = index;
        for (const auto& label : mapping_order) result.class_counts[label] = counts_by_label[label];
        result.all_classes = std::move(all_classes);
    }
    // The mapping stays empty for regression, so the class count is 0 there.
    result.n_classes = static_cast<int64_t>(result.mapping.size());
    result.n_instances = n_instances;
    result.expected_numeric_cols = std::move(expected_numeric_cols);
    result.col_means = std::move(means);
    return result;
}

// ---- cleaning entry ----

std::pair<std::vector<std::string>, int64_t> get_header_and_target_column(
    const std::string& filename, const std::string& target, bool headerless) {
    std::optional<csv::Row> first = csv::read_first_record(filename);
    if (!first) throw csv::StopIteration();
    const int64_t n = static_cast<int64_t>(first->size());
    std::vector<std::string> header;
    if (headerless) {
        // Columns of a headerless table are named "0", "1" and so on, so a target given as "2" is
        // found by the same name search as a real name.
        for (int64_t i = 0; i < n; ++i) header.push_back(std::to_string(i));
    } else {
        header = std::move(*first);
        csv::strip_bom(header);
    }
    // No target name means the last column, such as index 4 of 5. An unknown name throws from
    // index_of().
    const int64_t target_column = target.empty() ? n - 1 : index_of(header, target);
    return {header, target_column};
}

std::vector<int64_t> get_idxs_to_keep(const std::vector<std::string>& header,
                                      const std::vector<std::string>& ignorecolumns,
                                      bool headerless, int64_t target_column) {
    std::unordered_set<int64_t> ignored;
    for (const auto& entry : ignorecolumns) {
        if (!headerless) {
            ignored.insert(index_of(header, entry));
            continue;
        }
        try {
            // Without a header the entries are numbers, not names. Only overflow is tolerated;
            // other failures pass on to the caller. A negative or too large number matches no
            // index in the loop below and so ignores nothing, which means -1 is not the last
            // column here.
            ignored.insert(py_int(entry));
        } catch (const OverflowError&) {
            // A number beyond every column leaves no column out.
        }
    }
    if (ignored.count(target_column))
        throw ValueError("The target column " + std::to_string(target_column) +
                         " is among those columns being ignored.");
    std::vector<int64_t> keep;
    for (int64_t i = 0; i < static_cast<int64_t>(header.size()); ++i)
        if (!ignored.count(i) && i != target_column) keep.push_back(i);
    return keep;
}

CleanResult clean(const std::string& inputfile, const std::string& outputfile,
                  const std::string& target, bool headerless,
                  const std::vector<std::string>& ignorecolumns,
                  const std::vector<std::string>& use_columns_list,
                  const std::vector<std::string>& ignorelabels, bool /*alphanumeric*/,
                  bool /*numeric*/, bool regression,
                  const std::optional<ClassMapping>& classmapping) {
    auto& log = logger();
    log.debug("\n");
    log.debug(hashes(100));
    log.debug(std::string(50, ' ') + "Starting data cleaning process.");
    log.debug(hashes(100));

    log.debug("Getting header and target column.");
    auto [header, target_column] = get_header_and_target_column(inputfile, target, headerless);

    log.debug("Getting columns to keep.");
    std::vector<int64_t> columns_to_keep;
    // An explicit list of columns takes precedence: when it is given, ignorecolumns has no effect.
    if (!use_columns_list.empty()) {
        for (const auto& name : use_columns_list) columns_to_keep.push_back(index_of(header, name));
        // Attributes go in table order whatever the order they were named in:
        // the predictor feeds them that way.
        std::sort(columns_to_keep.begin(), columns_to_keep.end());
    } else if (!ignorecolumns.empty()) {
        columns_to_keep = get_idxs_to_keep(header, ignorecolumns, headerless, target_column);
    } else {
        for (int64_t i = 0; i < static_cast<int64_t>(header.size()); ++i)
            if (i != target_column) columns_to_keep.push_back(i);
    }

    CleanResult result;
    if (headerless) {
        // Names here are output positions, not table positions: keeping columns 0, 2 and 3 gives
        // "0", "1", "2" and then "target".
        for (std::size_t i = 0; i < columns_to_keep.size(); ++i)
            result.processed_header.push_back(std::to_string(i));
        result.processed_header.push_back("target");
    } else {
        for (int64_t i : columns_to_keep) result.processed_header.push_back(field_at(header, i));
        result.processed_header.push_back(field_at(header, target_column));
    }
    // The names needed live on in processed_header; a header may be long.
    std::vector<std::string>().swap(header);
    result.n_attrs = static_cast<int64_t>(columns_to_keep.size());

    const auto start = std::chrono::steady_clock::now();
    log.debug("Processing with reader.");
    // A manual mapping is ignored for regression. The pointer passed on refers into the caller's
    // optional, which outlives the call.
    const bool manual = classmapping && !regression;
    WriterResult written = preprocess_with_reader(
        inputfile, outputfile, target, headerless, ignorecolumns, ignorelabels, columns_to_keep,
        target_column, regression, manual ? &*classmapping : nullptr);

    // Entry i is the table column behind output column i, with the label last as in the written
    // rows: keeping 0 and 2 with target 1 gives 0, 2, 1.
    result.map_processed_indices_to_originals = columns_to_keep;
    result.map_processed_indices_to_originals.push_back(target_column);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    log.debug("Total Time to Process: " + py_repr(py_round(elapsed, 4)) + " seconds");
    log.debug(hashes(100));
    log.debug(std::string(50, ' ') + "Ending data cleaning process.");
    log.debug(hashes(100));

    // Equal counts mean that no class has a second row. For regression the class count is 0, so
    // this stops the run only when no row was written.
    if (written.n_classes == written.n_instances)
        log::critical(Exit::TooFewClasses, "Error: The data has only one instance per class.");

    if (manual) {
        // The user's labels must be exactly the labels written.
        const auto n = static_cast<int64_t>(classmapping->size());
        // With a:0 and b:1 given, a table holding only a yields one entry instead of two and
        // fails. A table holding a and c yields two, but c has index -1 and comes first where 0 is
        // expected, so it fails as well.
        bool exact = static_cast<int64_t>(written.mapping.size()) == n;
        int64_t expected = 0;
        for (const auto& [label, index] : written.mapping.items())
            exact = exact && index.get<int64_t>() == expected++;  // sorted by index
        if (!exact) throw ValueError(CLASS_MAPPING_MESSAGE);
    }

    result.n_classes = written.n_classes;
    result.n_instances = written.n_instances;
    result.mapping = std::move(written.mapping);
    result.all_classes = std::move(written.all_classes);
    result.class_counts = std::move(written.class_counts);
    result.expected_numeric_cols = std::move(written.expected_numeric_cols);
    result.col_means = std::move(written.col_means);
    return result;
}

}  // namespace vgf::cleaning
