#include "cleaning/utils.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "cleaning/cleaning.h"
#include "cleaning/csv.h"
#include "frame/interrupt.h"
#include "frame/run_folders.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyrepr.h"
#include "pycompat/pytext.h"
#include "pycompat/tempdir.h"

namespace vgf::utils {

namespace {

// k random bits as the host's getrandbits: for k <= 32 the top bits of one
// output; above, 32-bit words from the lowest up, the last one cut to size.
uint64_t getrandbits(NpRandom& rng, int k) {
    if (k <= 32) return rng.next_uint32() >> (32 - k);
    uint64_t r = 0;
    for (int shift = 0; k > 0; shift += 32, k -= 32) {
        uint64_t word = rng.next_uint32();
        if (k < 32) word >>= (32 - k);
        r |= word << shift;
    }
    return r;
}

// Copies one table to `out` for concatcsv, buffer by buffer: records as they
// are, their line ends made LF, a line break inside a quoted field kept as it
// is, a leading byte-order mark left out. Empty lines outside quoted fields are
// left out, as every reader of a table skips them, and so is the first record
// with `skip_first`; a line of white space is a record of one field, as it is
// to those readers. Every physical line must be strict UTF-8 (UnicodeDecodeError
// naming `name` and the line). Every record copied must have `width` fields
// (the first one sets it when it is unknown) and no NUL character, else
// ValueError naming `name` and the record's lines.
class TableCopier {
public:
    TableCopier(std::ostream& out, const std::string& name, bool skip_first, bool headerless,
                std::optional<std::size_t>& width)
        : out_(out), name_(name), skipping_(skip_first), headerless_(headerless), width_(width) {}

    void copy(std::istream& in) {
        std::unique_ptr<char[]> buffer(new char[kBufferSize]);
        for (bool first = true;; first = false) {
            if (interrupt::pending()) interrupt::check();
            const std::streamsize n = in.rdbuf()->sgetn(buffer.get(), kBufferSize);
            if (n <= 0) break;
            const char* from = buffer.get();
            if (first && n >= 3 && std::string_view(from, 3) == "\xEF\xBB\xBF") from += 3;
            take(from, buffer.get() + n);
        }
        check(nullptr, nullptr, true);
        if (!skipping_ && (state_ == InQuoted || line_bytes_)) end_record();
        if (line_bytes_ && !skipping_) out_ << '\n';
    }

private:
    static constexpr std::streamsize kBufferSize = 1 << 16;
    enum State { StartField, InField, InQuoted, QuoteInQuoted };

    void take(const char* p, const char* end) {
        const char* line_from = p;  // bytes of the line not yet checked nor written
        for (; p < end; ++p) {
            const char c = *p;
            if (after_cr_) {
                after_cr_ = false;
                if (c == '\n') {  // the rest of a CR LF
                    if (cr_in_quotes_ && !skipping_) out_ << '\n';
                    line_from = p + 1;
                    continue;
                }
            }
            if (c == '\r' || c == '\n') {
                emit(line_from, p);
                check(line_from, p, true);
                line_from = p + 1;
                end_line(c);
                continue;
            }
            line_bytes_ = true;
            if (c == '\0' && nul_field_ == 0) nul_field_ = fields_;
            blank_ = false;
            switch (state_) {
                case StartField: state_ = c == '"' ? InQuoted : c == ',' ? StartField : InField; break;
                case InField: if (c == ',') state_ = StartField; break;
                case InQuoted: if (c == '"') state_ = QuoteInQuoted; break;
                case QuoteInQuoted: state_ = c == '"' ? InQuoted : c == ',' ? StartField : InField; break;
            }
            if (c == ',' && state_ == StartField) ++fields_;
        }
        emit(line_from, end);
        check(line_from, end, false);
    }

    void emit(const char* from, const char* to) {
        if (skipping_ || from == to) return;
        out_.write(from, to - from);
    }

    void check(const char* from, const char* to, bool line_end) {
        try {
            if (from != to) utf8_.feed(std::string_view(from, static_cast<std::size_t>(to - from)));
            if (line_end) utf8_.finish();
        } catch (const UnicodeDecodeError& e) {
            throw UnicodeDecodeError(name_ + ", line " + std::to_string(line_no_) + ": " + e.message());
        }
    }

    void end_line(char brk) {
        after_cr_ = brk == '\r';
        cr_in_quotes_ = state_ == InQuoted;
        if (state_ == InQuoted) {
            if (!skipping_) out_ << brk;
        } else {
            if (!skipping_ && !blank_) {
                end_record();
                out_ << '\n';
            }
            skipping_ = false;
            state_ = StartField;
        }
        ++line_no_;
        if (state_ != InQuoted) {  // the next record starts on the next line
            record_line_ = line_no_;
            fields_ = 1;
            nul_field_ = 0;
        }
        line_bytes_ = false;
        blank_ = state_ != InQuoted;
    }

    // The record that ends on this line is judged.
    void end_record() {
        if (!width_) width_ = fields_;
        if (nul_field_ == 0 && fields_ == *width_) return;
        std::string where = record_line_ == line_no_ ? "line " + std::to_string(line_no_)
                                                     : "lines " + std::to_string(record_line_) + " to " +
                                                           std::to_string(line_no_);
        where += " of " + name_;
        if (nul_field_ != 0) throw ValueError(cleaning::row_nul_message(where, nul_field_));
        throw ValueError(cleaning::row_width_message(where, fields_, *width_, headerless_));
    }

    std::ostream& out_;
    const std::string& name_;
    bool skipping_;
    State state_ = StartField;
    Utf8Checker utf8_;
    int64_t line_no_ = 1;
    bool after_cr_ = false, cr_in_quotes_ = false;
    bool line_bytes_ = false;
    bool blank_ = true;  // the line began outside quotes and holds nothing so far
    bool headerless_;
    std::optional<std::size_t>& width_;
    int64_t record_line_ = 1;  // where the record being read starts
    std::size_t fields_ = 1;   // its fields so far
    std::size_t nul_field_ = 0;  // its first field holding a NUL, from 1; 0 for none
};

// int(float(label)) in decimal with all its digits; nullopt for NaN and the infinities.
std::optional<std::string> integer_text(double x) {
    if (!std::isfinite(x)) return std::nullopt;
    double ip = std::trunc(x);
    if (std::fabs(ip) < 9.0e18) return std::to_string(static_cast<int64_t>(ip));
    const bool negative = ip < 0;
    int exp = 0;
    const double mant = std::frexp(std::fabs(ip), &exp);  // ip = mant * 2^exp, 0.5 <= mant < 1
    uint64_t m = static_cast<uint64_t>(std::ldexp(mant, 53));
    exp -= 53;
    // Base 1e9 limbs, lowest first.
    std::vector<uint64_t> limbs;
    for (; m; m /= 1000000000ULL) limbs.push_back(m % 1000000000ULL);
    for (; exp > 0; --exp) {
        uint64_t carry = 0;
        for (auto& limb : limbs) {
            const uint64_t v = limb * 2 + carry;
            limb = v % 1000000000ULL;
            carry = v / 1000000000ULL;
        }
        if (carry) limbs.push_back(carry);
    }
    std::string out = negative ? "-" : "";
    out += std::to_string(limbs.back());
    for (std::size_t i = limbs.size() - 1; i-- > 0;) {
        std::string part = std::to_string(limbs[i]);
        out += std::string(9 - part.size(), '0') + part;
    }
    return out;
}

// The class text of a label: its integer part when it reads as a finite number.
std::string class_text(const std::string& label) {
    try {
        if (auto text = integer_text(py_float(label))) return *text;
    } catch (const ValueError&) {
    }
    return label;
}

std::string cleaned_cell(const std::string& cell) {
    std::string out;
    for (char c : cell)
        if (c != '"' && c != ',' && c != '(' && c != ')') out += c;
    return out;
}

void add_class(std::vector<std::string>& classes, std::unordered_set<std::string>& seen,
               const std::string& label) {
    std::string c = class_text(label);
    if (seen.insert(c).second) classes.push_back(std::move(c));
}

std::string header_repr(const std::optional<csv::Row>& header) {
    if (!header) return "None";
    PyValue list = PyValue::list();
    for (const auto& name : *header) list.append(name);
    return repr(list);
}

const std::string& cell_at(const csv::Row& row, int64_t pos, int64_t row_number) {
    if (pos < 0 || pos >= static_cast<int64_t>(row.size()))
        throw IndexError("Row " + std::to_string(row_number) + " has no field at position " +
                         std::to_string(pos) + ".");
    return row[static_cast<std::size_t>(pos)];
}

}  // namespace

int64_t randint_upto(NpRandom& rng, int64_t t) {
    const uint64_t w = static_cast<uint64_t>(t) + 1;
    int k = 0;
    for (uint64_t v = w; v; v >>= 1) ++k;
    uint64_t r = getrandbits(rng, k);
    while (r >= w) r = getrandbits(rng, k);
    return static_cast<int64_t>(r);
}

std::string make_temp_file(const std::string& prefix, const std::string& suffix) {
    // A folder of its own: what the kernel ends before its removal goes at the next run's start.
    const std::string dir = run_folders::make(gettempdir(), run_folders::kTempPrefix);
    std::string pattern = dir + "/" + prefix + "XXXXXX" + suffix;
    const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) {
        const int err = errno;
        ::rmdir(dir.c_str());
        run_folders::release(dir);
        throw_os_error(err, dir);
    }
    ::close(fd);
    return pattern;
}

int remove_temp_file(const std::string& path) {
    const int err = ::remove(path.c_str()) == 0 ? 0 : errno;
    if (err == 0 || err == ENOENT) {
        const std::string dir = path.substr(0, path.rfind('/'));
        ::rmdir(dir.c_str());
        run_folders::release(dir);
    }
    return err;
}

bool subsample(const std::string& inputfile, const std::string& outputfile, int64_t n,
               bool headerless) {
    NpRandom rng = NpRandom::from_key({0});
    csv::InputFile in(inputfile);
    csv::Reader reader(in);
    csv::Row header;
    if (!headerless && !reader.next(header)) throw ValueError("Empty file.");
    // Every row is judged, sampled or not, as the predictor reads them all.
    std::optional<std::size_t> width;
    if (!headerless) {
        cleaning::check_row(reader, header, header.size(), headerless);
        width = header.size();
    }
    std::vector<csv::Row> reservoir;
    int64_t t = 0;
    for (csv::Row row; reader.next(row);) {
        if (row.empty()) continue;
        if (!width) width = row.size();
        cleaning::check_row(reader, row, *width, headerless);
        if (t < n) {
            reservoir.push_back(std::move(row));
        } else {
            const int64_t m = randint_upto(rng, t);
            if (m < n) reservoir[static_cast<std::size_t>(m)] = std::move(row);
        }
        ++t;
    }
    const bool subsampled = t > n;
    std::ofstream out = csv::open_output(outputfile);
    csv::Writer writer(out);
    if (!headerless) writer.write_row(header);
    for (const auto& row : reservoir) writer.write_row(row);
    csv::finish_output(out, outputfile);
    return subsampled;
}

void concatcsv(const std::string& targetfile, const std::vector<std::string>& filelist,
               bool headerless) {
    std::ofstream out = csv::open_output(targetfile);
    if (filelist.empty()) throw IndexError("list index out of range");
    std::optional<std::size_t> width;
    for (std::size_t f = 0; f < filelist.size(); ++f) {
        csv::InputFile in(filelist[f]);
        TableCopier(out, filelist[f], f > 0 && !headerless, headerless, width).copy(in);
    }
    csv::finish_output(out, targetfile);
}

std::pair<std::vector<std::string>, std::vector<std::string>> preprocess(
    const std::string& inputcsvfile, const std::string& outputcsvfile, const std::string& target_in,
    bool headerless, const std::vector<std::string>& ignorecolumns,
    const std::vector<std::string>& ignorelabels) {
    std::ofstream out = csv::open_output(outputcsvfile);
    csv::InputFile in(inputcsvfile);
    csv::Reader reader(in);
    const std::unordered_set<std::string> ignored_labels(ignorelabels.begin(), ignorelabels.end());
    const std::unordered_set<std::string> ignored_names(ignorecolumns.begin(), ignorecolumns.end());
    std::vector<std::string> header, unique_classes;
    std::unordered_set<std::string> seen_classes;
    std::string target = target_in;
    csv::Row row;

    if (!headerless) {
        std::optional<csv::Row> first;
        if (reader.next(row)) {
            csv::strip_bom(row);
            first = row;
        }
        int64_t hc = -1;
        if (first && !first->empty()) {
            if (target.empty()) {
                hc = static_cast<int64_t>(first->size()) - 1;
                target = first->back();
            } else {
                for (std::size_t i = 0; i < first->size() && hc < 0; ++i)
                    if ((*first)[i] == target) hc = static_cast<int64_t>(i);
            }
        }
        if (hc < 0)
            throw NameError("Target '" + target + "' not found! Header is: " + header_repr(first));
        header = *first;
        // Names are looked up by their first occurrence; every column is written from its own place.
        for (const auto& entry : ignorecolumns) {
            int64_t pos = -1;
            for (std::size_t i = 0; i < header.size() && pos < 0; ++i)
                if (header[i] == entry) pos = static_cast<int64_t>(i);
            if (pos == hc) throw ValueError("Attribute '" + entry + "' is the target. Cannot ignore.");
            if (pos < 0)
                throw NameError("Attribute '" + entry + "' not found in header. Header is: " +
                                header_repr(first));
        }
        std::vector<int64_t> kept;
        for (std::size_t i = 0; i < header.size(); ++i)
            if (static_cast<int64_t>(i) != hc && header[i] != target && !ignored_names.count(header[i]))
                kept.push_back(static_cast<int64_t>(i));
        for (int64_t p : kept) out << header[static_cast<std::size_t>(p)] << ',';
        out << header[static_cast<std::size_t>(hc)] << '\n';

        int64_t record = 0;
        while (reader.next(row)) {
            if (row.empty()) continue;
            ++record;
            const std::string& label = cell_at(row, hc, record);
            add_class(unique_classes, seen_classes, label);
            if (ignored_labels.count(label)) continue;
            for (int64_t p : kept) out << cleaned_cell(cell_at(row, p, record)) << ',';
            out << label << '\n';
        }
    } else {
        int64_t hc = -1;
        if (!target.empty()) {
            try {
                hc = py_int(target);
            } catch (const ValueError&) {
                throw NameError(
                    "No header found but attribute name given as target. Specify index instead.");
            }
        }
        for (const auto& entry : ignorecolumns) {
            int64_t col;
            try {
                col = py_int(entry);
            } catch (const ValueError&) {
                throw ValueError(
                    "No header found but attribute name given in ignore column list. Specify index "
                    "instead.");
            }
            if (col == hc)
                throw ValueError("Attribute " + std::to_string(col) + " is the target. Cannot ignore.");
        }
        std::vector<int64_t> kept;
        int64_t label_pos = -1;
        int64_t idx = 0;
        while (reader.next(row)) {
            if (row.empty()) continue;
            const auto rowlen = static_cast<int64_t>(row.size());
            if (idx == 0) {
                // A negative target counts from the end of the first row.
                label_pos = hc < 0 ? hc + rowlen : hc;
                for (int64_t i = 0; i < rowlen; ++i) {
                    const std::string name = std::to_string(i);
                    header.push_back(name);
                    if (i != label_pos && (name == target || !ignored_names.count(name)))
                        kept.push_back(i);
                }
            }
            ++idx;
            const std::string& label = cell_at(row, label_pos, idx);
            add_class(unique_classes, seen_classes, label);
            if (ignored_labels.count(label)) continue;
            for (int64_t p : kept) out << cleaned_cell(cell_at(row, p, idx)) << ',';
            out << label << '\n';
        }
    }
    csv::finish_output(out, outputcsvfile);
    return {header, unique_classes};
}

}  // namespace vgf::utils
