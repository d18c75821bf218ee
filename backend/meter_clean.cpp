// The facade's own cleaner and its class identifiers. Kept as part of the
// facade, though no program calls it: runs clean through cleaning/.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

#include "backend/meter.h"
#include "cleaning/csv.h"
#include "pycompat/pyformat.h"
#include "pycompat/pyrepr.h"
#include "pycompat/pytext.h"

namespace vgf {

namespace {

// Rewrites a CSV table so that attributes and labels become numeric text, and reports its classes.
// Meter::clean reads row by row: a cell is first stripped of its bad characters, then attributes
// go through convert and the last column through ClassIds, which records new classes in the
// session's MeterCleanState as it goes. Once the rows are written, that record decides whether the
// table is acceptable and whether a renumbering is reported. The bookkeeping belongs to the
// current session and outlives the call, so it has to be reset before a ClassIds starts filling
// it.
MeterCleanState& state() { return MeterSession::current().clean; }

// Deletes every " , ( and ); single quotes stay.
std::string remove_bad_chars(std::string_view x) {
    std::string out;
    out.reserve(x.size());
    for (char c : x)
        if (c != '"' && c != ',' && c != '(' && c != ')') out += c;
    return out;
}

// Uses crc32_z because it takes a size_t length, where plain crc32 takes a 32-bit one.
uint32_t crc_of(std::string_view text) {
    return static_cast<uint32_t>(
        crc32_z(0L, reinterpret_cast<const Bytef*>(text.data()), text.size()));
}

// Turns the parser's ValueError into nullopt, so callers can treat "not a number" as an ordinary
// case; other exceptions pass through.
std::optional<double> read_number(std::string_view text) {
    try {
        return py_float(text);
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

// An integer numeral (blanks around, sign, single underscores between digits,
// any Unicode decimal digit) in canonical form; nullopt for other text.
std::optional<std::string> canonical_integer(std::string_view text) {
    std::u32string cps;
    try {
        cps = utf8_decode(text);
    } catch (const ValueError&) {
        return std::nullopt;
    }
    std::size_t b = 0, e = cps.size();
    while (b < e && py_isspace(cps[b])) ++b;
    while (e > b && py_isspace(cps[e - 1])) --e;
    bool negative = false;
    if (b < e && (cps[b] == U'+' || cps[b] == U'-')) negative = cps[b++] == U'-';
    std::string digits;
    bool last_digit = false;
    for (std::size_t i = b; i < e; ++i) {
        if (cps[i] == U'_') {
            // An underscore must stand between two digits: "1_000" gives "1000", while "_1", "1_"
            // and "1__0" are refused.
            if (!last_digit || i + 1 >= e || py_decimal(cps[i + 1]) < 0) return std::nullopt;
            last_digit = false;
            continue;
        }
        const int d = py_decimal(cps[i]);
        if (d < 0) return std::nullopt;
        digits += static_cast<char>('0' + d);
        last_digit = true;
    }
    if (digits.empty()) return std::nullopt;
    const std::size_t nz = digits.find_first_not_of('0');
    // Zero loses its sign, so "-0" and "000" both become "0".
    if (nz == std::string::npos) return "0";
    std::string out = negative ? "-" : "";
    // Leading zeros are dropped: "-007" becomes "-7". The work is done on text, so an integer too
    // long for any machine type keeps every digit.
    out.append(digits, nz);
    return out;
}

// x truncated toward zero to `rounding` decimal places; nullopt when the
// power of ten or the scaled value is not a usable double.
std::optional<double> truncate_places(double x, int64_t rounding) {
    // With rounding 2, 2.789 is scaled to 278.9, cut to 278 and returned as 2.78; -2.789 gives
    // -2.78.
    const double p = std::pow(10.0, static_cast<double>(rounding));
    if (!std::isfinite(p) || p == 0.0) return std::nullopt;
    const double scaled = x * p;
    if (!std::isfinite(scaled)) return std::nullopt;
    return std::trunc(scaled) / p;
}

// An attribute field after remove_bad_chars: a whole number, a number text or a code text.
std::string convert(const std::string& cell, int64_t rounding) {
    // Integers are tried first so that they neither pass through a double, which would lose digits
    // of long ones, nor get rounded: "7" stays "7" instead of becoming "7.0".
    if (auto whole = canonical_integer(cell)) return *whole;
    // NaN is kept out of the number path and coded by its text, like any word.
    if (auto x = read_number(cell); x && !std::isnan(*x)) {
        // A rounding of -1 means no truncation. Otherwise, a value that cannot be scaled falls
        // through to the CRC below, as an infinity does.
        if (rounding == -1) return py_repr(*x);
        if (auto v = truncate_places(*x, rounding)) return py_repr(*v);
    }
    return std::to_string(crc_of(cell));
}

std::string key_text(const MeterClassKey& key) {
    if (auto s = std::get_if<std::string>(&key)) return *s;
    return std::to_string(std::get<uint32_t>(key));
}

// The class identifiers of one cleaning, over the shared bookkeeping.
class ClassIds {
public:
    // Keeps a reference to the mapping, not a copy, so the mapping must outlive this object.
    ClassIds(int64_t rounding, const nlohmann::ordered_json& mapping)
        : rounding_(rounding), mapping_(mapping) {}

    // The identifier's text for one label cell.
    std::string convertclassid(const std::string& cell) {
        const std::string& value = cell;
        if (value.empty())
            throw ValueError("All cells in the target column must contain a class label.");
        MeterCleanState& st = state();
        if (mapping_.is_object() && !mapping_.empty()) {
            // The cell has already lost its quotes, commas and parentheses, so a mapping key has
            // to be spelled without them to match.
            auto it = mapping_.find(cell);
            if (it == mapping_.end())
                throw ValueError("Class label '" + value +
                                 "' encountered in input not defined in user-provided mapping.");
            std::string text;
            if (it->is_number_integer()) {
                text = it->dump();
            } else if (it->is_number_float() && std::isfinite(it->get<double>()) &&
                       it->get<double>() == std::trunc(it->get<double>())) {
                text = py_repr(it->get<double>());
            } else {
                throw ValueError("Class labels must be mapped to integer values.");
            }
            // Classes are told apart by identifier, not by label: two labels mapped to 3 form one
            // class, and raw_classlist keeps the first. No revmapping entry is made on this path,
            // which makecontiguous relies on.
            if (text_keys_.emplace(text, st.classlist.size()).second) {
                st.classlist.emplace_back(text);
                st.raw_classlist.push_back(value);
            }
            return text;
        }
        if (auto id = numeric_id(cell)) {
            const std::string text = std::to_string(*id);
            if (text_keys_.emplace(text, st.classlist.size()).second) {
                st.classlist.emplace_back(text);
                st.raw_classlist.push_back(value);
                // The three lists grow together on the automatic paths, so one index describes the
                // same class in each.
                st.revmapping.emplace_back(MeterClassKey(text), value);
            }
            return text;
        }
        const uint32_t h = crc_of(value);
        // The class's position is taken before the list grows, so the first class gets 0.
        auto [it, fresh] = crc_keys_.emplace(h, st.classlist.size());
        if (fresh) {
            st.classlist.emplace_back(h);
            st.raw_classlist.push_back(value);
            st.revmapping.emplace_back(MeterClassKey(h), value);
        }
        // What is written is the position, while classlist holds the CRC. Labels cat, dog, cat are
        // written as 0, 1, 0.
        return std::to_string(it->second);
    }

private:
    // The integer part of a numeric label, scaled on the way; nullopt sends the
    // label down the text path (also for integer parts beyond 64 bits).
    std::optional<int64_t> numeric_id(const std::string& cell) const {
        const auto x = read_number(cell);
        if (!x) return std::nullopt;
        // Without a rounding, two decimal places are used for scaling.
        const double p = rounding_ != -1 ? std::pow(10.0, static_cast<double>(rounding_)) : 100.0;
        if (!std::isfinite(p) || p == 0.0) return std::nullopt;
        const double scaled = *x * p;
        if (!std::isfinite(scaled)) return std::nullopt;
        // Only the integer part survives: "3.2" and "3.7" both become class 3.
        const double id = std::trunc(std::trunc(scaled) / p);
        // The bound is 2 to the 63rd, which keeps the cast below defined.
        if (!(std::fabs(id) < 9223372036854775808.0)) return std::nullopt;
        return static_cast<int64_t>(id);
    }

    int64_t rounding_;
    const nlohmann::ordered_json& mapping_;
    std::unordered_map<std::string, std::size_t> text_keys_;
    std::unordered_map<uint32_t, std::size_t> crc_keys_;
};

double key_value(const MeterClassKey& key) {
    if (auto s = std::get_if<std::string>(&key)) return py_float(*s);
    return static_cast<double>(std::get<uint32_t>(key));
}

bool iscontiguous(const std::vector<MeterClassKey>& list) {
    // Sorts a copy, since the order of first appearance in the caller's list carries meaning.
    std::vector<MeterClassKey> slist = list;
    // Compares by value, because text order would put "10" before "9".
    std::stable_sort(slist.begin(), slist.end(), [](const MeterClassKey& a, const MeterClassKey& b) {
        return key_value(a) < key_value(b);
    });
    for (std::size_t i = 0; i < slist.size(); ++i) {
        const auto* s = std::get_if<std::string>(&slist[i]);
        // A CRC key fails at once, so text labels get a mapping reported. Identifiers "1","0"
        // pass; "1","2" fail, as the first is not "0".
        if (!s || *s != std::to_string(i)) return false;
    }
    return true;
}

nlohmann::ordered_json makecontiguous(
    const std::vector<MeterClassKey>& list,
    const std::vector<std::pair<MeterClassKey, std::string>>& revmapping) {
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < list.size(); ++i) {
        // An empty revmapping means the caller supplied the mapping, so the identifiers themselves
        // become the keys: classes 3 and 5, seen in that order, give {"3":0,"5":1}.
        if (revmapping.empty()) {
            result[key_text(list[i])] = static_cast<int64_t>(i);
            continue;
        }
        for (const auto& [key, label] : revmapping)
            if (key == list[i]) {
                result[label] = static_cast<int64_t>(i);
                break;
            }
    }
    return result;
}

}  // namespace

// Refers to the live record of the current session, so the next clean in that session changes what
// the reference shows.
const MeterCleanState& Meter::clean_state() { return state(); }

MeterCleanResult Meter::clean(const std::string& filename, const std::string& outfile,
                              int64_t rounding, bool headerless,
                              const nlohmann::ordered_json& mapping) {
    MeterCleanState& st = state();
    // Must come before the first label: ClassIds starts with empty lookup tables and takes
    // positions from the size of classlist.
    st = MeterCleanState{};
    ClassIds ids(rounding, mapping);

    std::error_code ec;
    // Tested separately because on some platforms opening a directory as a stream succeeds.
    if (std::filesystem::is_directory(filename, ec)) throw_os_error(EISDIR, filename);
    // Cleared so that a stale value is not reported; a stream need not set errno, hence the
    // fallback code.
    errno = 0;
    std::ifstream in(filename, std::ios::binary);
    if (!in) throw_os_error(errno ? errno : ENOENT, filename);
    csv::Reader reader(in);
    if (std::filesystem::is_directory(outfile, ec)) throw_os_error(EISDIR, outfile);
    errno = 0;
    // Opened after the input, because truncation would otherwise empty an existing output even
    // when the input cannot be read.
    std::ofstream out(outfile, std::ios::binary | std::ios::trunc);
    if (!out) throw_os_error(errno ? errno : EACCES, outfile);

    MeterCleanResult result;
    std::optional<csv::Row> header;
    csv::Row row;
    if (!headerless && reader.next(row)) {
        csv::strip_bom(row);
        header = row;
    }

    int64_t rowcount = 0;
    std::size_t rowlen = 0;
    std::string outbuf;
    int64_t pieces = 0;
    while (reader.next(row)) {
        // Empty rows are not counted, so the row number in the error below counts data rows, not
        // lines of the file.
        if (row.empty()) continue;
        ++rowcount;
        if (rowcount == 1) {
            // The first data row fixes the width that later rows must match.
            rowlen = row.size();
            if (header) {
                std::vector<std::string> duplicates;
                std::unordered_map<std::string, int> seen;
                // Testing for exactly 2 lists a repeated name once, however often it occurs.
                for (const auto& name : *header)
                    if (++seen[name] == 2) duplicates.push_back(name);
                if (!duplicates.empty())
                    throw ValueError(
                        "RFC 4180 CSV format violation in header: Each column must have unique "
                        "name. Duplicates: " +
                        list_repr(duplicates) + "\nHeader:" + list_repr(*header));
            }
            if (row.size() < 2)
                throw ValueError(
                    "Table must contain at least 1 input attribute column and 1 label column.");
        }
        if (row.size() != rowlen)
            throw ValueError("RFC 4180 CSV format violation in row " + std::to_string(rowcount) +
                             ": Each line must contain the same number of fields throughout the file.");
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Stripping happens before conversion, so a quoted "1,234" is read as the integer
            // 1234.
            const std::string elem = remove_bad_chars(row[i]);
            if (i + 1 < row.size()) {
                outbuf += convert(elem, rounding);
                outbuf += ',';
                pieces += 2;
            } else {
                outbuf += ids.convertclassid(elem);
                ++pieces;
            }
        }
        // Pieces count fields, separators and line ends, not bytes: a three-column row adds 6. The
        // test comes at the end of a row, so a flush writes whole rows.
        if (pieces < IOBUF) {
            outbuf += '\n';
            ++pieces;
        } else {
            out << outbuf << '\n';
            outbuf.clear();
            pieces = 0;
        }
    }
    out << outbuf;
    // Closing flushes the stream, so the test after it also catches a failed final write.
    out.close();
    if (out.fail()) throw OSError("cannot write " + outfile);

    // Needs the complete class list, so it follows the loop. An input without data rows stops here
    // too, which means rowlen is at least 2 from this point on.
    if (st.classlist.size() < 2) throw ValueError("Minimum amount classes must be 2.");
    // As many classes as rows means no label occurs twice, as with three rows labelled 1, 2 and 3.
    if (static_cast<int64_t>(st.classlist.size()) == rowcount)
        throw ValueError(
            "This looks like a regression problem. This version can only deal with classification.");
    result.contiguous = iscontiguous(st.classlist);
    // The renumbering is only reported; the written file keeps its identifiers.
    if (!result.contiguous) result.mapping = makecontiguous(st.classlist, st.revmapping);

    if (headerless) {
        // For three columns, header becomes 0, 1, target and ogheader 0, 1, 2.
        for (std::size_t i = 0; i + 1 < rowlen; ++i) result.header.push_back(std::to_string(i));
        result.header.push_back("target");
        for (std::size_t i = 0; i < rowlen; ++i) result.ogheader.push_back(std::to_string(i));
    } else if (header) {
        result.header = *header;
        result.ogheader = *header;
    }
    result.n_classes = static_cast<int64_t>(st.classlist.size());
    result.rowcount = rowcount;
    result.n_attrs = static_cast<int64_t>(rowlen) - 1;
    // Copied, not moved, because clean_state still has to show the list after the call.
    result.raw_classlist = st.raw_classlist;
    return result;
}

}  // namespace vgf
