// CSV in the comma dialect the cleaning code reads and writes: comma
// separator, double-quote quoting with "" standing for one quote inside a
// quoted field, blanks kept, a quoted field may span lines, and LF, CR LF and
// a lone CR all end a line. An empty line is a record of no fields.
//
// The reader and writer are inline so that code outside the cleaning library
// (the backend facade) can use them without linking it.
#pragma once

#include <cstdint>
#include <fstream>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "frame/errors.h"
#include "frame/interrupt.h"
#include "pycompat/pytext.h"

namespace vgf::csv {

using Row = std::vector<std::string>;

// The end of the input where a record was required (the host's StopIteration).
class StopIteration : public PyError {
public:
    explicit StopIteration(std::string message = {},
                           std::source_location where = std::source_location::current())
        : PyError("StopIteration", std::move(message), where) {}
};

// Streams records out of text. With check_utf8 every physical line must be
// strict UTF-8, else UnicodeDecodeError (a ValueError) with the host's text
// after the line's number.
class Reader {
public:
    explicit Reader(std::istream& in, bool check_utf8 = true) : in_(in), check_utf8_(check_utf8) {}

    // The next record; false at the end of the input. A quoted field still
    // open at the end of the input ends there (the host's lenient reading).
    bool next(Row& row) {
        // Long passes over big tables stay responsive to Ctrl-C.
        if (interrupt::pending()) interrupt::check();
        row.clear();
        open_quote_ = false;
        if (!next_line()) return false;
        first_line_ = line_no_;
        enum State { StartField, InField, InQuoted, QuoteInQuoted } state = StartField;
        std::string field;
        for (;;) {
            bool line_ended = false;
            for (std::size_t i = 0; i < line_.size() && !line_ended; ++i) {
                const char c = line_[i];
                switch (state) {
                    case StartField:
                        if (c == '"') {
                            state = InQuoted;
                        } else if (c == ',') {
                            row.push_back(std::move(field));
                            field.clear();
                        } else {
                            field += c;
                            state = InField;
                        }
                        break;
                    case InField:
                        if (c == ',') {
                            row.push_back(std::move(field));
                            field.clear();
                            state = StartField;
                        } else {
                            field += c;
                        }
                        break;
                    case InQuoted:
                        if (c == '"') state = QuoteInQuoted;
                        else field += c;
                        break;
                    case QuoteInQuoted:
                        if (c == '"') {
                            field += '"';
                            state = InQuoted;
                        } else if (c == ',') {
                            row.push_back(std::move(field));
                            field.clear();
                            state = StartField;
                        } else {
                            field += c;
                            state = InField;
                        }
                        break;
                }
            }
            // Inside quotes the line break belongs to the field.
            if (state != InQuoted || !had_newline_) break;
            field += '\n';
            if (!next_line()) break;
        }
        open_quote_ = state == InQuoted;
        // An empty line is a record without fields; otherwise the last field ends here.
        if (!(row.empty() && field.empty() && state == StartField)) row.push_back(std::move(field));
        ++records_;
        return true;
    }

    // Records returned so far.
    int64_t records() const { return records_; }
    // The physical lines (from 1) on which the last record started and ended.
    int64_t first_line() const { return first_line_; }
    int64_t last_line() const { return line_no_; }
    // The last record ended inside a quoted field that the input never closed.
    bool open_quote() const { return open_quote_; }

private:
    // One physical line without its line break; false at the end of the input.
    bool next_line() {
        line_.clear();
        std::streambuf* buf = in_.rdbuf();
        using traits = std::char_traits<char>;
        bool any = false;
        had_newline_ = false;
        for (;;) {
            const int c = buf->sbumpc();
            if (c == traits::eof()) break;
            any = true;
            if (c == '\n') {
                had_newline_ = true;
                break;
            }
            if (c == '\r') {
                if (buf->sgetc() == '\n') buf->sbumpc();
                had_newline_ = true;
                break;
            }
            line_ += static_cast<char>(c);
        }
        if (!any) {
            in_.setstate(std::ios::eofbit);
            return false;
        }
        ++line_no_;
        if (check_utf8_ && !utf8_valid(line_)) {
            try {
                utf8_decode(line_);
            } catch (const UnicodeDecodeError& e) {
                throw UnicodeDecodeError("line " + std::to_string(line_no_) + ": " + e.message());
            }
        }
        return true;
    }

    std::istream& in_;
    bool check_utf8_;
    std::string line_;
    bool had_newline_ = false;
    int64_t records_ = 0;
    int64_t line_no_ = 0;
    int64_t first_line_ = 0;
    bool open_quote_ = false;
};

// A UTF-8 byte-order mark before the first field of a table's header is no
// part of the first column's name: takes it off.
inline void strip_bom(Row& header) {
    if (!header.empty() && header[0].rfind("\xEF\xBB\xBF", 0) == 0) header[0].erase(0, 3);
}

// A file read in binary mode through read(2). A read that a signal cuts short
// acts on a pending interrupt (Ctrl-C ends a read nobody feeds, as from a FIFO
// whose writer sends nothing); read errors end the input as for a file stream.
class InputBuffer : public std::streambuf {
public:
    explicit InputBuffer(int fd) : fd_(fd) {}
    ~InputBuffer() override;
    InputBuffer(const InputBuffer&) = delete;
    InputBuffer& operator=(const InputBuffer&) = delete;

protected:
    int_type underflow() override;

private:
    int fd_;
    char buffer_[1 << 16];
};

// A file opened for reading; the host's OSError subclass when it cannot be.
// The interrupt a read or the open acts on passes out of the stream's calls.
class InputFile : public std::istream {
public:
    explicit InputFile(const std::string& path);
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

private:
    static int open_fd(const std::string& path);
    InputBuffer buffer_;
};
// Creates or empties a file for writing; the host's OSError subclass when it cannot.
std::ofstream open_output(const std::string& path, bool append = false);
// Flushes a file opened by open_output; the OSError of the failed write when
// anything written to it was lost (EIO when the system gave no better reason).
void finish_output(std::ofstream& out, const std::string& path);

// Every record of a UTF-8 file.
std::vector<Row> read_records(const std::string& path);
// The first record of a UTF-8 file; nullopt when the file has none.
std::optional<Row> read_first_record(const std::string& path);

// Whether a field must be quoted: it holds a comma, a double quote, CR or LF.
inline bool needs_quotes(std::string_view field) {
    return field.find_first_of(",\"\r\n") != std::string_view::npos;
}

// One row in the writer's form: quotes only where needed, "" for a row of one
// empty field, then `eol`.
inline std::string format_row(const Row& row, std::string_view eol = "\r\n") {
    std::string out;
    if (row.size() == 1 && row[0].empty()) {
        out = "\"\"";
    } else {
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i) out += ',';
            const std::string& f = row[i];
            if (!needs_quotes(f)) {
                out += f;
                continue;
            }
            out += '"';
            for (char c : f) {
                if (c == '"') out += '"';
                out += c;
            }
            out += '"';
        }
    }
    out += eol;
    return out;
}

class Writer {
public:
    explicit Writer(std::ostream& out, std::string eol = "\r\n") : out_(out), eol_(std::move(eol)) {}
    void write_row(const Row& row) { out_ << format_row(row, eol_); }

private:
    std::ostream& out_;
    std::string eol_;
};

}  // namespace vgf::csv
