/*
 * Converts headerless numeric CSV text into a Table, and chosen rows of a Table back into CSV
 * text. Reading goes from read_table through load_numeric_csv, which opens the file, to
 * read_numeric_csv, which gathers the fields into one flat vector and shapes it at the end.
 * Writing works from row positions, so part of a table can be written without gathering it first.
 */
#include "engine/split/clean_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <numeric>

#include "frame/errors.h"
#include "pycompat/pyformat.h"
#include "pycompat/pytext.h"

namespace vgf::capacity {

namespace {

bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// One field as a number: the plain decimal form directly, anything else the
// host's float() way (which also gives the error for text that is no number).
double parse_field(std::string_view field) {
    double value = 0.0;
    const char* first = field.data();
    const char* last = field.data() + field.size();
    const auto [end, ec] = std::from_chars(first, last, value);
    // A partial match such as "1.5x", a leading space or plus sign, and an out-of-range value all
    // miss this test and go on to py_float.
    if (ec == std::errc() && end == last && !field.empty()) return value;
    return py_float(field);
}

}  // namespace

Table read_numeric_csv(std::istream& in) {
    std::vector<double> values;
    Eigen::Index cols = -1;
    Eigen::Index rows = 0;
    std::string line;
    for (int64_t lineno = 1; std::getline(in, line); ++lineno) {
        if (blank(line)) continue;
        std::string_view rest(line);
        if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
        Eigen::Index fields = 0;
        for (;;) {
            const auto comma = rest.find(',');
            // With no comma left, substr(0, npos) takes the whole rest, so "1,2," yields a third,
            // empty field.
            values.push_back(parse_field(rest.substr(0, comma)));
            ++fields;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (cols < 0) cols = fields;
        if (fields != cols) throw ValueError("Wrong number of columns at line " + std::to_string(lineno));
        ++rows;
    }
    if (in.bad()) throw OSError("read error");
    if (rows == 0) return Table(0, 0);
    // The fields were pushed row after row, so this relies on Table storing each row contiguously.
    return Eigen::Map<const Table>(values.data(), rows, cols);
}

Table load_numeric_csv(const std::string& path) {
    std::error_code ec;
    // On Linux a directory can open as a stream and fail only when read, so it is tested before
    // the open.
    if (std::filesystem::is_directory(path, ec)) throw_os_error(EISDIR, path);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw_os_error(errno ? errno : ENOENT, path);
    return read_numeric_csv(in);
}

}  // namespace vgf::capacity

namespace vgf::split_trainval {

Rows all_rows(const Table& arr) {
    Rows rows(static_cast<std::size_t>(arr.rows()));
    std::iota(rows.begin(), rows.end(), Eigen::Index{0});
    return rows;
}

std::string format_rows(const Table& arr) { return format_rows(arr, all_rows(arr)); }

std::string format_rows(const Table& arr, const Rows& rows) {
    std::string text;
    const auto cols = static_cast<std::size_t>(arr.cols());
    // Room for every field with a comma, plus the newline: 3 columns need at most 3 reprs, 2
    // commas and 1 newline.
    std::vector<char> line(cols * (kPyReprMax + 1) + 1);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        char* end = line.data();
        for (std::size_t j = 0; j < cols; ++j) {
            if (j) *end++ = ',';
            end = py_repr_to(end, arr(rows[i], static_cast<Eigen::Index>(j)));
        }
        *end++ = '\n';
        const auto length = static_cast<std::size_t>(end - line.data());
        // The first row's length, with some room, for every row.
        if (i == 0) text.reserve(length * rows.size() + length * rows.size() / 8);
        text.append(line.data(), length);
    }
    return text;
}

Table read_table(const std::string& path) {
    Table arr = capacity::load_numeric_csv(path);
    if (arr.rows() == 0) throw ValueError("the input file " + path + " holds no rows");
    return arr;
}

std::string unchanged_path(const std::string& path) {
    // The last four characters go whatever they are; a shorter path is dropped whole, so "a.b"
    // gives "_unchanged.csv".
    return path.substr(0, path.size() >= 4 ? path.size() - 4 : 0) + "_unchanged.csv";
}

}  // namespace vgf::split_trainval
