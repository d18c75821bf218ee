// Generated tables under random options, each model forced in turn. A run that
// ends 0 writes a predictor that reads its training table as the run did: the
// same correct count (regression: the same error measures), and one echoed row
// per input row when it predicts; and it gives each row of a new file the
// answer that row gets alone, whatever rows come before or after it. A
// network keeps each row's answer when the row's numbers move a hair between
// the table's values, and gives a column of large negative numbers moved past
// zero by a constant the figures it gave before; a ridge run on a table with
// missing markers or stray text in its first row gives the figures of the run
// with blanks there. A run that does not end 0 ends with a named status and a
// clear message, never a traceback.
//
// VGF_PROPERTY_SEEDS=A-B (or N) runs those seeds instead of the fixed table;
// VGF_PROPERTY_LOG names a file each case appends its outcome line to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cleaning/cleaning.h"
#include "cleaning/utils.h"
#include "frame/test_support.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyformat.h"
#include "pycompat/pyjson.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using vgf::testing_support::ProgramRun;
using vgf::testing_support::read_file;
using vgf::testing_support::write_text;

// ---- drawing ----

class Draw {
public:
    explicit Draw(uint32_t seed) : rng_(seed) {}
    bool chance(double p) { return rng_.random_sample() < p; }
    std::size_t below(std::size_t n) { return n <= 1 ? 0 : static_cast<std::size_t>(rng_.randint(0, n)); }
    int between(int lo, int hi) { return lo + static_cast<int>(below(static_cast<std::size_t>(hi - lo + 1))); }
    double uniform(double lo, double hi) { return rng_.uniform(lo, hi); }
    double normal() { return rng_.standard_normal(); }
    template <class T>
    const T& pick(const std::vector<T>& v) {
        return v[below(v.size())];
    }
    template <class T>
    void shuffle(std::vector<T>& v) {
        rng_.shuffle(v);
    }

private:
    vgf::NpRandom rng_;
};

// ---- tables ----

struct Table {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;  // target included
    std::size_t target = 0;
    bool regression = false;
    std::vector<std::string> labels;  // classification: the labels as written
    std::vector<std::size_t> first_row_gaps;    // columns whose first cell a gap took
    std::optional<std::size_t> large_negative;  // a column of large negative numbers
};

// How a table is written to its file(s).
struct Layout {
    std::string eol = "\n";
    bool bom = false;
    bool final_eol = true;
    bool quote_first = false;   // the first header name quoted, needed or not
    unsigned quote_percent = 0;  // fields quoted without need
    // Data rows that do not match the header: 0 none, 1 a trailing comma on
    // every row, 2 on one row in ten, 3 an extra field on one row in ten, 4 one
    // row in ten a field short.
    int ragged = 0;
};

// A number in one of the spellings a table may hold; with commas or
// parentheses only when `marks`.
std::string spelled(double v, Draw& d, double odd_share, bool marks) {
    const std::string plain = vgf::py_repr(v);
    if (!d.chance(odd_share)) return plain;
    char buf[64];
    const bool integral = v == std::trunc(v) && std::fabs(v) < 1e15;
    std::size_t kind = d.below(marks ? 13 : 10);
    if (!marks && kind >= 6) kind += 3;  // past the spellings with marks
    switch (kind) {
    case 0:
        return v >= 0 ? "+" + plain : plain;
    case 1:
        std::snprintf(buf, sizeof buf, "%.6e", v);
        return buf;
    case 2:
        std::snprintf(buf, sizeof buf, "%.9E", v);
        return buf;
    case 3:
        return " " + plain + " ";
    case 4:
        return "'" + plain + "'";
    case 5:
        return "\"" + plain + "\"";
    case 6:
        return "(" + plain + ")";
    case 7: {  // a decimal comma
        std::string s = plain;
        std::replace(s.begin(), s.end(), '.', ',');
        return s;
    }
    case 8: {  // thousands separated
        if (!integral || std::fabs(v) < 1000) return plain;
        std::snprintf(buf, sizeof buf, "%.0f", std::fabs(v));
        std::string digits = buf, out;
        for (std::size_t i = 0; i < digits.size(); ++i) {
            if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
            out += digits[i];
        }
        return (v < 0 ? "-" : "") + out;
    }
    case 9: {  // underscores between digits
        if (!integral || std::fabs(v) < 100) return plain;
        std::snprintf(buf, sizeof buf, "%.0f", v);
        std::string s = buf;
        return s.substr(0, s.size() - 2) + "_" + s.substr(s.size() - 2);
    }
    case 10:
        if (v == 0) return d.pick(std::vector<std::string>{"-0", "-0.0", "+0", "0e0", "-0E-3"});
        std::snprintf(buf, sizeof buf, "%.3f", v);
        return buf;
    case 11:
        std::snprintf(buf, sizeof buf, "%.0f", v);
        return buf;
    default:
        return integral ? plain.substr(0, plain.find('.')) : plain;
    }
}

// Text cells; the first two hold NUL characters.
const std::vector<std::string>& text_pool() {
    static const std::vector<std::string> pool = {
        std::string("nul\0in", 6), std::string("nul end\0", 8), "alpha", "Beta", "a,b", "say \"hi\"",
        "two\nlines", "cr\ronly", "crlf\r\nend", "tab\there", "naïve", "日本語", "😀 smile", " padded ",
        "'single'", "semi;colon", "(paren)", "12abc", "1,5x", "-", "N/A", "true", "Alpha", "alpha "};
    return pool;
}

// Cells that say a value is missing, as exports write them.
const std::vector<std::string>& gap_markers() {
    static const std::vector<std::string> markers = {"NA", "?", "N/A", "null", "NULL", "None", "#N/A", "n/a"};
    return markers;
}

// A text that reads as no number, drawn rather than listed: what an export
// may write for a missing number ("-", ".", "n.a.", "#VALUE!" and the like).
std::string stray_text(Draw& d) {
    static const std::string alphabet = "-.#!?/*_ ~aAnNxXvVulLek'\"(),;:%$0123456789";
    for (;;) {
        std::string s;
        for (int i = d.between(1, 8); i > 0; --i) s += alphabet[d.below(alphabet.size())];
        if (!vgf::cleaning::read_number(vgf::cleaning::remove_quotes(s))) return s;
    }
}

// What the cells of one table may hold.
struct Cells {
    bool marks = false;  // numbers written with commas or parentheses
    bool nul = false;    // text with NUL characters
    const std::string& text(Draw& d) const {
        const auto& pool = text_pool();
        return pool[(nul ? 0 : 2) + d.below(pool.size() - (nul ? 0 : 2))];
    }
};

std::vector<std::string> class_labels(Draw& d, std::size_t n) {
    static const std::vector<std::vector<std::string>> styles = {
        {"0", "1", "2", "3", "4", "5", "6", "7"},
        {"1.0", "2", "-3", "1e1", "07", "0.5", "100", "+4"},
        {"yes", "Yes", "YES", "no", "No", "NO", "maybe", "Maybe"},
        {"a", " a", "a ", "b", " b ", "c", "c ", "d"},
        {"cat", "dog", "ünï", "日本", "a,b", "q\"x", "it's", "p\nq"},
    };
    std::vector<std::string> pool = d.pick(styles);
    if (d.chance(0.3)) {  // a second style mixed in
        const auto& more = d.pick(styles);
        for (const auto& s : more)
            if (std::find(pool.begin(), pool.end(), s) == pool.end()) pool.push_back(s);
    }
    d.shuffle(pool);
    pool.resize(std::min(n, pool.size()));
    return pool;
}

std::vector<std::string> column_names(Draw& d, std::size_t n, std::size_t target) {
    static const std::vector<std::string> odd = {"x",   "X",   "x ",    "feature one", "naïve", "a,b",
                                                 "q\"n", "1",   "2.5",   "日本",        "Col",   "col"};
    static const std::vector<std::string> targets = {"y", "label", "class", "Target", "ünï", "1 y"};
    std::vector<std::string> names(n);
    std::set<std::string> used;
    for (std::size_t i = 0; i < n; ++i) {
        std::string name;
        do {
            if (i == target)
                name = d.chance(0.8) ? d.pick(targets) : "t" + std::to_string(i);
            else
                name = d.chance(0.3) ? d.pick(odd) : "c" + std::to_string(i);
        } while (!used.insert(name).second);
        names[i] = name;
    }
    return names;
}

// The feature cells of one kind of column: numbers that follow `signal` on a
// scale, or text tokens.
struct ColumnPlan {
    bool text = false;
    double scale = 1, offset = 0, noise = 0.3;
    bool integral = false;
    double odd_share = 0.1;
    std::vector<std::string> tokens;  // text: one per signal level
};

ColumnPlan numeric_plan(Draw& d) {
    ColumnPlan p;
    p.scale = d.pick(std::vector<double>{1, 1, 10, 1000, 1e-3, 1e-30, 1e-300, 1e30, 1e36});
    p.offset = d.chance(0.5) ? 0 : d.uniform(-5, 5) * p.scale;
    p.integral = p.scale >= 1000 && p.scale < 1e6 && d.chance(0.6);
    p.odd_share = d.pick(std::vector<double>{0.0, 0.1, 0.3});
    return p;
}

ColumnPlan text_plan(Draw& d, std::size_t levels, const Cells& cells) {
    ColumnPlan p;
    p.text = true;
    std::vector<std::string> pool(text_pool().begin() + (cells.nul ? 0 : 2), text_pool().end());
    d.shuffle(pool);
    for (std::size_t i = 0; i < levels; ++i) p.tokens.push_back(pool[i % pool.size()]);
    return p;
}

std::string cell(const ColumnPlan& p, double signal, std::size_t level, const Cells& cells, Draw& d) {
    if (p.text) return d.chance(0.85) ? p.tokens[level % p.tokens.size()] : cells.text(d);
    double v = (signal + p.noise * d.normal()) * p.scale + p.offset;
    if (p.integral) v = std::round(v);
    if (!d.chance(0.05)) return spelled(v, d, p.odd_share, cells.marks);
    return spelled(0.0, d, 0.5, cells.marks);  // a zero now and then, in its spellings
}

Table make_table(uint32_t seed, bool regression) {
    Draw d(seed);
    Table t;
    t.regression = regression;
    Cells cells;
    cells.marks = d.chance(0.25);
    cells.nul = d.chance(0.2);
    const std::size_t n_classes = regression ? 0 : static_cast<std::size_t>(d.between(2, 8));
    std::vector<std::string> labels = regression ? std::vector<std::string>{} : class_labels(d, n_classes);
    const std::size_t n_rows = static_cast<std::size_t>(d.between(std::max<int>(30, 6 * labels.size()), 120));

    // Columns: numbers that follow the signal, maybe a text column that does,
    // and noise.
    std::vector<ColumnPlan> plans;
    const int n_numeric = d.between(1, regression ? 3 : 2);
    for (int i = 0; i < n_numeric; ++i) plans.push_back(numeric_plan(d));
    if (d.chance(0.4)) plans.push_back(text_plan(d, regression ? 3 : labels.size(), cells));
    const int n_noise = d.between(0, 2);
    for (int i = 0; i < n_noise; ++i) {
        ColumnPlan p = d.chance(0.5) ? text_plan(d, 5, cells) : numeric_plan(d);
        p.noise = 3;
        plans.push_back(p);
    }
    d.shuffle(plans);
    const std::size_t n_cols = plans.size() + 1;
    t.target = d.chance(0.6) ? n_cols - 1 : d.below(n_cols);
    t.header = column_names(d, n_cols, t.target);
    t.labels = labels;

    const double missing = d.pick(std::vector<double>{0.0, 0.0, 0.03, 0.1});
    const bool first_row_gap = d.chance(0.15);
    // What a gap of the first row holds: a blank, a missing marker or (in a
    // regression table) a stray text, drawn apart so that the table's other
    // cells stay those of its seed.
    Draw gaps(seed ^ 0x2545f491u);
    // Now and then a numeric column of a classification table holds large
    // negative numbers, drawn apart too.
    Draw negatives(seed ^ 0x68e31da4u);
    std::optional<std::size_t> negative_plan;
    if (!regression && negatives.chance(0.3)) {
        std::vector<std::size_t> numeric;
        for (std::size_t i = 0; i < plans.size(); ++i)
            if (!plans[i].text) numeric.push_back(i);
        if (!numeric.empty()) negative_plan = negatives.pick(numeric);
    }
    const double y_scale = d.pick(std::vector<double>{1, 1, 1000, 1e-3, 1e30});
    std::vector<double> weights;
    for (std::size_t i = 0; i < plans.size(); ++i) weights.push_back(d.uniform(-3, 3));

    std::vector<std::size_t> classes(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) classes[r] = regression ? 0 : r % labels.size();
    d.shuffle(classes);
    for (std::size_t r = 0; r < n_rows; ++r) {
        std::vector<std::string> row(n_cols);
        double y = 0;
        std::size_t p = 0;
        for (std::size_t c = 0; c < n_cols; ++c) {
            if (c == t.target) continue;
            const ColumnPlan& plan = plans[p];
            if (regression) {
                // y follows the numbers and the text levels of the signal columns.
                const double x = d.uniform(-10, 10);
                const std::size_t level = d.below(3);
                if (plan.noise < 1) y += weights[p] * (plan.text ? static_cast<double>(level) * 4 : x);
                row[c] = plan.text ? plan.tokens[level]
                                   : spelled(x * plan.scale + plan.offset, d, plan.odd_share, cells.marks);
            } else {
                row[c] = cell(plan, static_cast<double>(classes[r]), classes[r], cells, d);
            }
            // Missing cells, in the first data row too.
            const bool gap = d.chance(missing);
            if (p == negative_plan) {  // whole numbers from about -1,200,000 to -800,000, no gaps
                t.large_negative = c;
                row[c] = vgf::py_repr(
                    std::round(-1e6 + (static_cast<double>(classes[r]) + plan.noise * negatives.normal()) * 2e4));
            } else if (r == 0 && first_row_gap && !plan.text) {
                t.first_row_gaps.push_back(c);
                row[c] = gaps.chance(0.4)                    ? ""
                         : regression && gaps.chance(0.5) ? stray_text(gaps)
                                                          : gaps.pick(gap_markers());
            } else if (gap) {
                row[c].clear();
            }
            ++p;
        }
        row[t.target] =
            regression ? spelled((y + 5 + 0.5 * d.normal()) * y_scale, d, 0.1, cells.marks) : labels[classes[r]];
        t.rows.push_back(std::move(row));
    }
    return t;
}

Layout make_layout(uint32_t seed) {
    Draw d(seed ^ 0x5bd1e995u);
    Layout l;
    l.eol = d.pick(std::vector<std::string>{"\n", "\n", "\r\n", "\r"});
    l.bom = d.chance(0.2);
    l.final_eol = d.chance(0.85);
    l.quote_first = d.chance(0.3);
    l.quote_percent = d.chance(0.3) ? 10 : 0;
    l.ragged = d.chance(0.1) ? d.between(1, 4) : 0;
    return l;
}

// ---- CSV text ----

// Whether field `c` of line `salt` (0 the header, r + 1 row r) is quoted
// without need.
bool quoted_anyway(const Layout& l, std::size_t salt, std::size_t c) {
    return (salt == 0 && c == 0 && l.quote_first) || (salt * 31 + c * 17) % 100 < l.quote_percent;
}

std::string csv_field(const std::string& f, bool force) {
    if (!force && f.find_first_of(",\"\r\n") == std::string::npos) return f;
    std::string out = "\"";
    for (char c : f) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The table's rows `which` as CSV text; the features to predict from (no
// target, rows as long as the header) when `features_only`.
std::string csv_text(const Table& t, const Layout& l, bool headered, const std::vector<std::size_t>& which,
                     bool features_only, bool bom) {
    std::string out = bom ? "\xEF\xBB\xBF" : "";
    const auto line = [&](const std::vector<std::string>& fields, std::size_t salt) {
        const bool tenth = salt % 10 == 3;
        // A field added to every row is a column of the table: the features keep it.
        const int ragged = salt == 0 || (features_only && l.ragged != 1) ? 0 : l.ragged;
        bool first = true;
        for (std::size_t c = 0; c < fields.size(); ++c) {
            if (features_only && c == t.target) continue;
            if (ragged == 4 && tenth && c + 1 == fields.size()) break;
            if (!first) out += ',';
            out += csv_field(fields[c], quoted_anyway(l, salt, c));
            first = false;
        }
        if (ragged == 1 || (ragged == 2 && tenth)) out += ',';
        if (ragged == 3 && tenth) out += ",x";
        out += l.eol;
    };
    if (headered) line(t.header, 0);
    for (std::size_t r : which) line(t.rows[r], r + 1);
    if (!l.final_eol && out.size() >= l.eol.size()) out.resize(out.size() - l.eol.size());
    return out;
}

std::vector<std::size_t> all_rows(const Table& t) {
    std::vector<std::size_t> rows(t.rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
    return rows;
}

// Rows of CSV text as the host's reader reads them (quotes, CR, LF, CR LF).
std::vector<std::vector<std::string>> read_csv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false, in_field = false;
    const auto end_row = [&] {
        if (in_field || !row.empty()) {
            row.push_back(field);
            rows.push_back(row);
        }
        row.clear();
        field.clear();
        in_field = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"' && field.empty()) {
            quoted = in_field = true;
        } else if (c == ',') {
            row.push_back(field);
            field.clear();
            in_field = true;
        } else if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            end_row();
        } else {
            field += c;
            in_field = true;
        }
    }
    end_row();
    return rows;
}

// ---- options ----

struct Case {
    uint32_t seed;
    std::string model;  // DT, RF, NN, SVM or LR
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.model << " seed " << c.seed; }

struct Plan {
    std::vector<std::string> words;  // after the input files
    std::size_t files = 1;
    bool headerless = false, novalidation = false;
    std::optional<int64_t> nsamples;
    std::vector<std::size_t> use;  // -usecolumns, in the order given
    int rank = -1;                 // -rank: -1 none, 0 bare, else N
    bool negative_index = false;   // a column counted from the end
    bool class_option = false;     // an option that makes the run a classification run
};

std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
}

Plan make_plan(const Case& c, const Table& t) {
    Draw d(c.seed * 7919u + static_cast<uint32_t>(c.model.size() * 131 + c.model[0]));
    Plan p;
    std::vector<std::size_t> features;
    for (std::size_t i = 0; i < t.header.size(); ++i)
        if (i != t.target) features.push_back(i);
    p.headerless = d.chance(0.15);
    // A column by its name, or by its position on a headerless table (now and
    // then counted from the end).
    const auto name = [&](std::size_t i) {
        if (!p.headerless) return t.header[i];
        if (d.chance(0.3)) {
            p.negative_index = true;
            return std::to_string(static_cast<int64_t>(i) - static_cast<int64_t>(t.header.size()));
        }
        return std::to_string(i);
    };
    if (p.headerless || t.target != t.header.size() - 1 || d.chance(0.5)) p.words.insert(p.words.end(), {"-target", name(t.target)});
    if (d.chance(0.3)) {
        std::vector<std::size_t> use = features;
        d.shuffle(use);
        use.resize(static_cast<std::size_t>(d.between(1, static_cast<int>(use.size()))));
        p.use = use;
        std::vector<std::string> names;
        for (std::size_t i : use) names.push_back(name(i));
        p.words.push_back("-usecolumns=" + join(names));  // a list may start with a dash
    }
    if (features.size() > 1 && d.chance(p.use.empty() ? 0.2 : 0.05)) {
        std::vector<std::size_t> ignore = features;
        d.shuffle(ignore);
        ignore.resize(static_cast<std::size_t>(d.between(1, static_cast<int>(ignore.size()) - 1)));
        std::vector<std::string> names;
        for (std::size_t i : ignore) names.push_back(name(i));
        p.words.push_back("-ignorecolumns=" + join(names));
    }
    const double rank = d.uniform(0, 1);
    if (rank < 0.12) {
        p.rank = 0;
        p.words.push_back("-rank");
    } else if (rank < (t.regression ? 0.15 : 0.2)) {
        p.rank = d.between(1, static_cast<int>(features.size()));
        p.words.insert(p.words.end(), {"-rank", std::to_string(p.rank)});
    }
    const double split = d.uniform(0, 1);
    if (split < 0.1)
        p.words.push_back("-nosplit");
    else if (split < 0.2)
        p.words.insert(p.words.end(), {"-split", std::to_string(d.between(50, 90))});
    if (d.chance(0.15)) p.files = static_cast<std::size_t>(d.between(2, 3));
    if (!t.labels.empty() && t.labels.size() > 2 && d.chance(0.12))
        p.words.insert(p.words.end(), {"-ignoreclasses", d.pick(t.labels)});
    if (t.regression && d.chance(0.05)) {  // a class option on a regression table
        p.words.insert(p.words.end(), {"-ignoreclasses", "1"});
        p.class_option = true;
    }
    if (d.chance(0.1)) {
        p.nsamples = d.between(static_cast<int>(t.rows.size() / 2), static_cast<int>(t.rows.size()) + 10);
        p.words.insert(p.words.end(), {"-nsamples", std::to_string(*p.nsamples)});
    }
    // Options that make a run a classification run come seldom on a regression table.
    const double seldom = t.regression ? 0.4 : 1;
    if (d.chance(0.08 * seldom)) p.words.insert(p.words.end(), {"-e", "2"});
    if (d.chance(0.1 * seldom)) p.words.push_back("-biasmeter");
    p.class_option = p.class_option || p.rank > 0 || std::count(p.words.begin(), p.words.end(), "-e") ||
                     std::count(p.words.begin(), p.words.end(), "-biasmeter");
    if (d.chance(0.1)) {
        p.words.push_back("-novalidation");
        p.novalidation = true;
    }
    if (p.headerless) p.words.push_back("-headerless");
    p.words.insert(p.words.end(), {"-f", c.model});
    return p;
}

// ---- the outcome ----

// The exit statuses named in frame/exit_codes.h that a refusal may end with,
// as the shell sees them. An escaped error (1), the catch-all 999 and the
// interrupt statuses are not refusals.
std::set<int> refusal_statuses() {
    std::set<int> named;
    std::ifstream header(VGF_SOURCE_DIR "/frame/exit_codes.h");
    const std::regex entry(R"(^\s*(\w+)\s*=\s*(-?\d+),)");
    const std::set<std::string> not_refusals = {"Ok",          "RankFailed",   "UnhandledError", "Unexpected",
                                                "Interrupted", "CtrlC",        "CtrlCTraining",  "PackedLayout"};
    for (std::string line; std::getline(header, line);) {
        std::smatch m;
        if (std::regex_search(line, m, entry) && !not_refusals.count(m[1].str()))
            named.insert(((std::stoi(m[2].str()) % 256) + 256) % 256);
    }
    return named;
}

std::string strip_ansi(const std::string& s) {
    static const std::regex ansi("\x1b\\[[0-9;]*m");
    return std::regex_replace(s, ansi, "");
}

// The lines of the console's Messages section.
std::vector<std::string> message_lines(const std::string& out) {
    std::vector<std::string> lines;
    const std::string text = strip_ansi(out);
    const size_t at = text.rfind("Messages:");
    if (at == std::string::npos) return lines;
    std::istringstream in(text.substr(at + 9));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Exit code:", 0) == 0) break;
        if (line.find_first_not_of(' ') != std::string::npos) lines.push_back(line);
    }
    return lines;
}

bool close(double a, double b) { return std::fabs(a - b) <= 1e-9 + 1e-6 * std::max(std::fabs(a), std::fabs(b)); }

std::string quoted_words(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        std::string q = "'";
        for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        out += (out.empty() ? "" : " ") + q + "'";
    }
    return out;
}

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// ---- traits ----

// Whether a cell reads as a number only once its commas, parentheses and
// quotes are gone.
bool number_with_marks(const std::string& cell) {
    if (cell.find_first_of(",()") == std::string::npos) return false;
    return !vgf::cleaning::read_number(vgf::cleaning::remove_quotes(cell)) &&
           vgf::cleaning::read_number(vgf::cleaning::remove_bad_chars(cell));
}

// What a case holds that has been seen to set a run and its predictor apart,
// named for the hunt's summary.
std::vector<std::string> traits(const Table& t, const Layout& l, const Plan& p) {
    std::vector<std::string> found;
    bool marks = false, nul = false, first_gap = false, first_marker = false, first_text = false;
    for (std::size_t r = 0; r < t.rows.size(); ++r)
        for (std::size_t c = 0; c < t.rows[r].size(); ++c) {
            const std::string& cell = t.rows[r][c];
            marks = marks || number_with_marks(cell);
            nul = nul || cell.find('\0') != std::string::npos;
            first_gap = first_gap || (r == 0 && c != t.target && cell.empty());
            const bool marker =
                r == 0 && c != t.target && std::count(gap_markers().begin(), gap_markers().end(), cell);
            first_marker = first_marker || marker;
            first_text = first_text || (r == 0 && !marker && !cell.empty() &&
                                        std::count(t.first_row_gaps.begin(), t.first_row_gaps.end(), c));
        }
    if (p.use.size() > 1 && !std::is_sorted(p.use.begin(), p.use.end())) found.push_back("usecolumns-order");
    if (!p.use.empty() && p.rank >= 0) found.push_back("usecolumns-rank");
    if (marks) found.push_back("number-marks");
    if (l.ragged) found.push_back("ragged-rows");
    if (nul) found.push_back("nul-text");
    if (p.headerless && p.negative_index) found.push_back("negative-index");
    if (t.regression && first_gap) found.push_back("first-cell-empty");
    if (t.regression && first_marker) found.push_back("first-cell-marker");
    if (t.regression && first_text) found.push_back("first-cell-text");
    if (t.large_negative) found.push_back("large-negative-column");
    if (t.regression && p.rank == 0) found.push_back("regression-rank");
    if (t.regression && p.class_option) found.push_back("regression-class-option");
    const std::string& first = p.headerless ? t.rows[0][0] : t.header[0];
    if (l.bom && csv_field(first, quoted_anyway(l, p.headerless ? 1 : 0, 0))[0] == '"')
        found.push_back("bom-quoted-first-field");
    if (p.files > 1) found.push_back("files");
    if (p.nsamples) found.push_back("nsamples");
    return found;
}

// ---- the seeds ----

// The fixed seeds the suite runs, the same for every model: between them
// they hold each trait the summary names (527: a network's rank-coded column
// meets values its training never met; 50: stray text in a ridge table's
// first row).
const std::vector<uint32_t> kSeeds = {2, 14, 17, 24, 44, 49, 50, 52, 55, 198, 231, 527};

std::vector<Case> cases_for(const std::string& model) {
    std::vector<uint32_t> seeds = kSeeds;
    const std::string range = env_or("VGF_PROPERTY_SEEDS", "");
    if (!range.empty()) {
        seeds.clear();
        const size_t dash = range.find('-');
        const uint32_t first = static_cast<uint32_t>(std::stoul(range.substr(0, dash)));
        const uint32_t last = dash == std::string::npos ? first : static_cast<uint32_t>(std::stoul(range.substr(dash + 1)));
        for (uint32_t s = first; s <= last; ++s) seeds.push_back(s);
    }
    std::vector<Case> cases;
    for (uint32_t s : seeds) cases.push_back({s, model});
    return cases;
}

class PropertyTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { ASSERT_TRUE(scratch_.ok()); }

    // The outcome line for the hunt's summary: seed, model, status, verdict, traits.
    void log_outcome(const std::string& verdict, int status, const std::string& traits) {
        const std::string path = env_or("VGF_PROPERTY_LOG", "");
        if (path.empty()) return;
        std::ofstream(path, std::ios::app) << GetParam().seed << ' ' << GetParam().model << ' ' << status << ' '
                                           << verdict << ' ' << (traits.empty() ? "-" : traits) << '\n';
    }

    // A failing case's folder, kept under a name the test gives for reproduction.
    std::string keep() {
        const fs::path kept = fs::path(env_or("VGF_PROPERTY_KEEP", ::testing::TempDir() + "vgf_property_failures")) /
                              (GetParam().model + "_" + std::to_string(GetParam().seed));
        std::error_code ec;
        fs::remove_all(kept, ec);
        fs::create_directories(kept.parent_path(), ec);
        fs::copy(dir_, kept, fs::copy_options::recursive, ec);
        return kept.string();
    }

    using Report = std::function<void(const std::string&)>;
    using RunReport = std::function<void(const std::string&, const ProgramRun&)>;

    // The predictor's real use: rows that `whole` predicted (table row -> its
    // prediction) alone, a few together in another order with one written
    // twice, and new rows whose cells are missing, NA, ? or text ahead of table
    // rows. Each table row gets its prediction in the whole table, and a new
    // row the one it gets alone, wherever it stands.
    // The predictions of rows `rows` of `t` in one file, nullopt after a failure.
    std::optional<std::vector<std::string>> predict_file(const Table& t, const Layout& layout, bool headered,
                                                         const std::vector<std::size_t>& rows,
                                                         const std::vector<std::string>& flags, const Report& fail,
                                                         const RunReport& no_traceback) {
        std::optional<std::vector<std::string>> predictions;
        write_text(dir_ / "part.csv", csv_text(t, layout, headered, rows, true, false));
        std::vector<std::string> words{"p.py", "part.csv"};
        words.insert(words.end(), flags.begin(), flags.end());
        const ProgramRun r = python(words);
        no_traceback("p.py part.csv", r);
        std::vector<std::vector<std::string>> output = read_csv(r.out);
        if (headered && !output.empty()) output.erase(output.begin());
        std::string rows_text;
        for (std::size_t i : rows) rows_text += (rows_text.empty() ? "" : ",") + std::to_string(i);
        if (r.status != 0 || output.size() != rows.size()) {
            fail("p.py on rows [" + rows_text + "] ended " + std::to_string(r.status) + " with " +
                 std::to_string(output.size()) + " rows: " + r.err);
            return predictions;
        }
        predictions.emplace();
        for (const auto& row : output) predictions->push_back(row.empty() ? "" : row.back());
        return predictions;
    }

    void check_rows_alone(const Table& table, const Layout& layout, bool headered,
                          const std::vector<std::string>& flags, const std::map<std::size_t, std::string>& whole,
                          const Report& fail, const RunReport& no_traceback) {
        if (whole.empty()) return;
        Draw d(GetParam().seed * 31u + 7u);
        Table extended = table;  // the table and the new rows
        const auto predict_rows = [&](const std::vector<std::size_t>& rows) {
            return predict_file(extended, layout, headered, rows, flags, fail, no_traceback);
        };
        const auto expect = [&](const std::string& what, std::size_t row, const std::string& got,
                                const std::string& want) {
            if (got != want)
                fail("row " + std::to_string(row) + " " + what + " is predicted " + got + ", elsewhere " + want);
        };

        std::vector<std::size_t> known;
        for (const auto& [row, prediction] : whole) known.push_back(row);
        // Alone: the first row and one more.
        for (std::size_t row : {known.front(), known[d.below(known.size())]}) {
            const auto alone = predict_rows({row});
            if (!alone) return;
            expect("alone", row, alone->front(), whole.at(row));
        }
        // A few in another order, the first of them again at the end.
        std::vector<std::size_t> few = known;
        d.shuffle(few);
        few.resize(std::min<std::size_t>(few.size(), 5));
        few.push_back(few.front());
        const auto together = predict_rows(few);
        if (!together) return;
        for (std::size_t i = 0; i < few.size(); ++i) expect("among others", few[i], (*together)[i], whole.at(few[i]));

        // New rows: a table row with one feature cell missing, NA, ? or text
        // (a numeric cell where the row has one).
        std::vector<std::size_t> fresh;
        for (int n = 0; n < 2; ++n) {
            std::vector<std::string> row = table.rows[known[d.below(known.size())]];
            std::vector<std::size_t> cells, numeric;
            for (std::size_t c = 0; c < row.size(); ++c) {
                if (c == table.target) continue;
                cells.push_back(c);
                if (vgf::cleaning::is_numeric(row[c])) numeric.push_back(c);
            }
            const std::size_t cell = numeric.empty() ? d.pick(cells) : d.pick(numeric);
            row[cell] = d.pick(std::vector<std::string>{"", "NA", "?", "abc"});
            // a row of one empty field would be a blank line
            if (row[cell].empty() && cells.size() == 1 && layout.ragged != 1) row[cell] = "NA";
            fresh.push_back(extended.rows.size());
            extended.rows.push_back(std::move(row));
        }
        std::vector<std::size_t> mixed = fresh;
        for (std::size_t i = 0; i < 2; ++i) mixed.push_back(known[d.below(known.size())]);
        mixed.push_back(fresh.front());
        const auto in_file = predict_rows(mixed);
        if (!in_file) return;
        std::map<std::size_t, std::string> alone;
        for (std::size_t row : fresh) {
            const auto own = predict_rows({row});
            if (!own) return;
            alone[row] = own->front();
        }
        for (std::size_t i = 0; i < mixed.size(); ++i) {
            const bool is_new = alone.count(mixed[i]) > 0;
            expect(is_new ? "(a new row, in a file of new rows first)" : "(after new rows)", mixed[i], (*in_file)[i],
                   is_new ? alone.at(mixed[i]) : whole.at(mixed[i]));
        }
    }

    // The table columns the predictor rank-codes: its used columns (feature
    // positions, the target left out) at the listed positions.
    std::set<std::size_t> rank_coded(const Table& table) {
        const std::string program = read_file(dir_ / "p.py");
        const auto list = [&](const std::string& name) {
            std::vector<std::size_t> out;
            std::smatch m;
            if (!std::regex_search(program, m, std::regex("\n" + name + " = \\[([0-9, ]*)\\]\n"))) return out;
            std::istringstream in(m[1].str());
            for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoul(item));
            return out;
        };
        const std::vector<std::size_t> used = list("important_idxs");
        std::set<std::size_t> coded;
        for (std::size_t k : list("list_of_cols_to_normalize"))
            if (k < used.size()) coded.insert(used[k] < table.target ? used[k] : used[k] + 1);
        return coded;
    }

    // New numbers for a network: each number of the rows that `whole`
    // predicted moved a hair toward the next value of its column in the table
    // (every other row toward the value before), so that it lies between two
    // of the table's values, or past the smallest or the largest. A network
    // reads a number of a rank-coded column by its place among its training
    // values, so a moved row keeps the answer of its row. In other columns the
    // network reads a number as it is: those move by at most a ten-millionth
    // of 1 or of the number, and numbers of 65536 or more in magnitude stay.
    void check_nudged_rows(const Table& table, const Layout& layout, bool headered,
                           const std::vector<std::string>& flags, const std::map<std::size_t, std::string>& whole,
                           const Report& fail, const RunReport& no_traceback) {
        if (whole.empty()) return;
        const std::set<std::size_t> coded_columns = rank_coded(table);
        // Each feature column's values as the run reads them, ascending, and
        // its smallest number apart from 0.
        std::map<std::size_t, std::vector<double>> values;
        std::map<std::size_t, double> smallest;
        for (const auto& row : table.rows)
            for (std::size_t c = 0; c < row.size(); ++c) {
                if (c == table.target) continue;
                values[c].push_back(std::stod(vgf::cleaning::convert_field(row[c])));
                const auto number = vgf::cleaning::read_number(vgf::cleaning::remove_quotes(row[c]));
                if (number && *number != 0 && (!smallest.count(c) || std::fabs(*number) < smallest[c]))
                    smallest[c] = std::fabs(*number);
            }
        for (auto& [c, v] : values) {
            std::sort(v.begin(), v.end());
            v.erase(std::unique(v.begin(), v.end()), v.end());
        }
        constexpr double kLarge = 65536;
        Table moved = table;
        std::vector<std::size_t> rows;    // the moved rows in `moved`
        std::vector<std::size_t> source;  // and their table rows
        for (const auto& [r, prediction] : whole) {
            const bool up = rows.size() % 2 == 0;
            std::vector<std::string> row = table.rows[r];
            bool any = false;
            for (std::size_t c = 0; c < row.size(); ++c) {
                const auto number = c == table.target
                                        ? std::nullopt
                                        : vgf::cleaning::read_number(vgf::cleaning::remove_quotes(row[c]));
                if (!number) continue;
                const double x = *number;
                const std::vector<double>& v = values[c];
                const bool coded = coded_columns.count(c) > 0;
                if (!coded && std::fabs(x) >= kLarge) continue;
                // At most a ten-millionth of the gap to the neighbour, and of the
                // number (of 1 for a raw column, past an end of a coded one).
                double step = std::max(std::fabs(x), coded && smallest.count(c) ? smallest[c] : 1.0);
                const auto above = std::upper_bound(v.begin(), v.end(), x);
                const auto below = std::lower_bound(v.begin(), v.end(), x);
                if (up && above != v.end()) step = std::min(step, *above - x);
                if (!up && below != v.begin()) step = std::min(step, x - *(below - 1));
                row[c] = vgf::py_repr(up ? x + step * 1e-7 : x - step * 1e-7);
                any = true;
            }
            if (!any) continue;  // nothing moved (and a lone empty field is no row)
            rows.push_back(moved.rows.size());
            source.push_back(r);
            moved.rows.push_back(std::move(row));
        }
        if (rows.empty()) return;
        const auto predicted = predict_file(moved, layout, headered, rows, flags, fail, no_traceback);
        if (!predicted) return;
        std::size_t wrong = 0;
        std::string first;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string& prediction = whole.at(source[i]);
            if ((*predicted)[i] != prediction && wrong++ == 0)
                first = "row " + std::to_string(source[i]) + " is predicted " + prediction +
                        ", with its numbers moved a hair " + (i % 2 == 0 ? "up " : "down ") + (*predicted)[i] + " (" +
                        vgf::pyjson::dumps(Json(moved.rows[rows[i]])) + ")";
        }
        if (wrong) fail(std::to_string(wrong) + " of " + std::to_string(rows.size()) + " rows change their answer " +
                        "when their numbers move a hair between the table's values; " + first);
    }

    ProgramRun python(const std::vector<std::string>& words) {
        std::vector<std::string> argv{VGF_PYTHON};
        argv.insert(argv.end(), words.begin(), words.end());
        return vgf::testing_support::run_program(argv, dir_.string());
    }

    vgf::testing_support::ScratchDir scratch_{"vgf_property_"};
    const fs::path& dir_ = scratch_.path();
};

TEST_P(PropertyTest, ReportAndPredictorAgree) {
    const Case& c = GetParam();
    const Table table = make_table(c.seed, c.model == "LR");
    const Layout layout = make_layout(c.seed);
    const Plan plan = make_plan(c, table);
    const bool headered = !plan.headerless;

    // The table, whole or in parts (each with its header), then the run.
    const std::vector<std::size_t> rows = all_rows(table);
    // The parts hold rows f, f + k, ...: the whole table in the run's order.
    std::vector<std::size_t> merged;
    for (std::size_t f = 0; f < plan.files; ++f)
        for (std::size_t r = f; r < rows.size(); r += plan.files) merged.push_back(r);
    // The run's files of table `t` in `folder`, and its command.
    const auto inputs = [&](const Table& t, const fs::path& folder) {
        std::vector<std::string> argv{VELTRANE_BIN};
        for (std::size_t f = 0; f < plan.files; ++f) {
            std::vector<std::size_t> part;
            for (std::size_t r = f; r < rows.size(); r += plan.files) part.push_back(r);
            if (plan.files > 1) std::sort(part.begin(), part.end());
            const std::string name = plan.files == 1 ? "t.csv" : "t" + std::to_string(f + 1) + ".csv";
            write_text(folder / name, csv_text(t, layout, headered, part, false, layout.bom && f == 0));
            argv.push_back(name);
        }
        write_text(folder / "whole.csv", csv_text(t, layout, headered, merged, false, layout.bom));
        write_text(folder / "features.csv", csv_text(t, layout, headered, merged, true, layout.bom));
        argv.insert(argv.end(), plan.words.begin(), plan.words.end());
        argv.insert(argv.end(), {"-json", "r.json", "-o", "p.py", "-y"});
        return argv;
    };
    const std::vector<std::string> argv = inputs(table, dir_);
    const fs::path tmp = dir_ / "tmp";
    fs::create_directory(tmp);
    const ProgramRun run = vgf::testing_support::run_program(argv, dir_.string(), "", {{"TMPDIR", tmp.string()}});

    const std::string traits_text = join(traits(table, layout, plan));
    const std::string repro = "seed " + std::to_string(c.seed) + ", model " + c.model + "\n  command: cd <folder> && " +
                              quoted_words(argv) + "\n  rerun: VGF_PROPERTY_SEEDS=" + std::to_string(c.seed) +
                              " apps_tests --gtest_filter='" + c.model + "/PropertyTest.*'\n  traits: " +
                              traits_text;
    std::vector<std::string> faults;
    const auto fail = [&](const std::string& what) { faults.push_back(what); };
    const auto no_traceback = [&](const std::string& who, const ProgramRun& r) {
        for (const char* bad : {"Traceback", "An unknown exception", "terminate called"})
            if (r.out.find(bad) != std::string::npos || r.err.find(bad) != std::string::npos)
                fail(who + " printed \"" + bad + "\":\n" + r.err + r.out.substr(0, 4000));
    };
    no_traceback("the run", run);
    if (!fs::is_empty(tmp)) fail("the run left files in its temporary folder");
    std::string verdict;

    if (run.status != 0) {
        verdict = "refused";
        const bool ranking = run.status == 1 && run.out.find("Error: Attribute ranking failed") != std::string::npos;
        const bool usage = run.status == 2 && run.err.find("veltrane: error: ") != std::string::npos;
        if (!ranking && !usage && !refusal_statuses().count(run.status))
            fail("the run ended " + std::to_string(run.status) + ", no named refusal:\n" + run.err + run.out);
        const std::vector<std::string> messages = message_lines(run.out);
        if (!usage && messages.empty()) fail("the refusal " + std::to_string(run.status) + " has no message:\n" + run.out);
        // A refusal that says a name of the header is not there, or that the
        // parts' headers (the same names) differ, is false.
        for (const std::string& line : messages) {
            static const std::regex missing(
                R"((?:Feature (.*) is not in the header\.|The specified target (.*) could not be found in header\.)$)");
            std::smatch m;
            if (headered && std::regex_search(line, m, missing)) {
                const std::string name = m[1].matched ? m[1].str() : m[2].str();
                if (std::find(table.header.begin(), table.header.end(), name) != table.header.end())
                    fail("the run says the header lacks " + name + ", which it holds:\n" + line);
            }
            if (line.find("have different headers.") != std::string::npos)
                fail("the parts share their header, yet:\n" + line);
        }
        // -f LR with an option that makes a classification run is refused
        // before the table is read.
        if (table.regression && plan.class_option && run.out.find("Cleaning...") != std::string::npos)
            fail("-f LR with a classification option was refused only after cleaning (" +
                 std::to_string(run.status) + "):\n" + run.out);
    } else if (table.regression && plan.class_option) {
        fail("-f LR with a classification option ended 0");
    } else if (!fs::exists(dir_ / "p.py")) {
        fail("the run ended 0 without a predictor:\n" + run.out);
    } else {
        verdict = "agree";
        const Json report = vgf::pyjson::loads(read_file(dir_ / "r.json"))["session"];
        // What the run counted: the sample it drew from the merged table.
        std::string validated = "whole.csv";
        if (plan.nsamples) {
            vgf::utils::subsample((dir_ / "whole.csv").string(), (dir_ / "sample.csv").string(), *plan.nsamples,
                                  plan.headerless);
            validated = "sample.csv";
        }
        std::vector<std::string> flags;
        if (plan.headerless) flags.push_back("-headerless");
        if (!plan.novalidation) {
            std::vector<std::string> words{"p.py", validated, "-validate", "-json"};
            words.insert(words.end(), flags.begin(), flags.end());
            const ProgramRun v = python(words);
            no_traceback("p.py -validate", v);
            if (v.status != 0 || !report.contains("system_meter")) {
                fail("p.py -validate ended " + std::to_string(v.status) + ": " + v.err +
                     (report.contains("system_meter") ? "" : " (the report has no system meter)"));
            } else {
                const Json mine = vgf::pyjson::loads(v.out);
                const Json& theirs = report["system_meter"];
                if (mine["instance_count"] != theirs["instance_count"])
                    fail("instances: the report counted " + theirs["instance_count"].dump() + ", the predictor " +
                         mine["instance_count"].dump());
                if (table.regression) {
                    for (const char* key : {"root_mean_squared_error", "mean_absolute_error", "r_squared"})
                        if (!theirs.contains(key) || !mine.contains(key) ||
                            !close(theirs[key].get<double>(), mine[key].get<double>()))
                            fail(std::string(key) + ": the report has " + vgf::pyjson::dumps(theirs.value(key, Json())) +
                                 ", the predictor " + vgf::pyjson::dumps(mine.value(key, Json())));
                } else if (mine["number_correct"] != theirs["number_correct"]) {
                    fail("correct: the report counted " + theirs["number_correct"].dump() + ", the predictor " +
                         mine["number_correct"].dump());
                }
            }
        }

        // Predictions: one row per input row, echoing its fields.
        std::vector<std::string> words{"p.py", "features.csv"};
        words.insert(words.end(), flags.begin(), flags.end());
        const ProgramRun predicted = python(words);
        no_traceback("p.py", predicted);
        if (predicted.status != 0) {
            fail("p.py ended " + std::to_string(predicted.status) + ": " + predicted.err);
        } else {
            // The fields written, the header's included, and the table row of
            // each; a row of one empty field not quoted is a blank line, no row.
            std::vector<std::vector<std::string>> input;
            std::vector<std::optional<std::size_t>> source;
            const auto features = [&](const std::vector<std::string>& fields, std::size_t salt) {
                std::vector<std::string> row = fields;
                row.erase(row.begin() + static_cast<std::ptrdiff_t>(table.target));
                if (salt != 0 && layout.ragged == 1) row.emplace_back();  // the field every row gained
                const std::size_t only = table.target == 0 ? 1 : 0;
                if (row.size() > 1 || !row[0].empty() || quoted_anyway(layout, salt, only)) {
                    input.push_back(row);
                    source.push_back(salt == 0 ? std::nullopt : std::optional<std::size_t>(salt - 1));
                }
            };
            if (headered) features(table.header, 0);
            for (std::size_t r : merged) features(table.rows[r], r + 1);
            const auto output = read_csv(predicted.out);
            if (output.size() != input.size()) {
                fail("p.py wrote " + std::to_string(output.size()) + " rows for " + std::to_string(input.size()));
            } else {
                for (std::size_t r = 0; r < input.size(); ++r) {
                    std::vector<std::string> echoed = output[r];
                    if (!echoed.empty()) echoed.pop_back();
                    // The byte-order mark may stay before the first field.
                    if (r == 0 && !echoed.empty() && echoed.front().rfind("\xEF\xBB\xBF", 0) == 0)
                        echoed.front().erase(0, 3);
                    const std::vector<std::string>& given = input[r];
                    if (echoed != given) {
                        fail("p.py row " + std::to_string(r) + " echoes " + vgf::pyjson::dumps(Json(echoed)) +
                             " for " + vgf::pyjson::dumps(Json(given)));
                        break;
                    }
                }
                if (headered && !output.empty() && output[0].back() != "Prediction")
                    fail("p.py's header ends " + output[0].back());
                std::map<std::size_t, std::string> whole;  // table row -> its prediction in features.csv
                for (std::size_t r = 0; r < input.size(); ++r)
                    if (source[r] && !output[r].empty()) whole[*source[r]] = output[r].back();
                if (faults.empty()) check_rows_alone(table, layout, headered, flags, whole, fail, no_traceback);
                if (faults.empty() && c.model == "NN")
                    check_nudged_rows(table, layout, headered, flags, whole, fail, no_traceback);
            }
        }

        // The run of `twin` in the folder `name` validates its table as this
        // run's predictor validates this one.
        const auto validates_alike = [&](const Table& twin, const std::string& name, const std::string& what) {
            const fs::path folder = dir_ / name;
            fs::create_directory(folder);
            const ProgramRun other =
                vgf::testing_support::run_program(inputs(twin, folder), folder.string(), "", {{"TMPDIR", tmp.string()}});
            std::vector<std::string> words{"p.py", "whole.csv", "-validate", "-json"};
            words.insert(words.end(), flags.begin(), flags.end());
            const ProgramRun mine = python(words);
            words[0] = name + "/p.py";
            words[1] = name + "/whole.csv";
            const ProgramRun theirs = python(words);
            if (other.status != 0 || mine.status != 0 || theirs.status != 0 || mine.out != theirs.out)
                fail(what + " the run ended " + std::to_string(other.status) + " and its predictor validates " +
                     theirs.out + theirs.err + "; this one's " + mine.out + mine.err);
        };
        // Neither a missing marker nor a stray text in the first row decides
        // a kind: the table with blanks in their place gives the same model,
        // so the same figures.
        Table blanked = table;
        for (std::size_t col : table.first_row_gaps) blanked.rows[0][col].clear();
        if (table.regression && blanked.rows[0] != table.rows[0] && faults.empty())
            validates_alike(blanked, "blanks", "with blanks for the first row's gaps");
        // A column of large negative numbers is rank-coded as its positive
        // twin: moved past zero by a constant, it gives the same network.
        if (c.model == "NN" && table.large_negative && faults.empty()) {
            Table shifted = table;
            for (auto& row : shifted.rows)
                row[*table.large_negative] = vgf::py_repr(std::stod(row[*table.large_negative]) + 2e6);
            validates_alike(shifted, "shifted", "with the large negative column moved past zero");
        }
    }
    if (!faults.empty()) verdict = run.status == 0 ? "disagree" : "badrefusal";
    log_outcome(verdict, run.status, traits_text);
    if (!faults.empty()) {
        std::string all;
        for (const auto& f : faults) all += "\n- " + f;
        ADD_FAILURE() << repro << "\n  folder: " << keep() << all;
    }
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return "seed_" + std::to_string(info.param.seed); }

INSTANTIATE_TEST_SUITE_P(DT, PropertyTest, ::testing::ValuesIn(cases_for("DT")), case_name);
INSTANTIATE_TEST_SUITE_P(RF, PropertyTest, ::testing::ValuesIn(cases_for("RF")), case_name);
INSTANTIATE_TEST_SUITE_P(NN, PropertyTest, ::testing::ValuesIn(cases_for("NN")), case_name);
INSTANTIATE_TEST_SUITE_P(SVM, PropertyTest, ::testing::ValuesIn(cases_for("SVM")), case_name);
INSTANTIATE_TEST_SUITE_P(LR, PropertyTest, ::testing::ValuesIn(cases_for("LR")), case_name);

}  // namespace
