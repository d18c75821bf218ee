// CSV in the comma dialect the cleaning code reads and writes: comma
// separator, double-quote quoting with "" standing for one quote inside a
// quoted field, blanks kept, a quoted field may span lines (keeping its line
// breaks), and LF, CR LF and a lone CR all end a line. An empty line is a
// record of no fields.
//
// The reader and writer are inline so that code outside the cleaning library
// (the backend facade) can use them without linking it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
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

// Streams records out of text. A UTF-8 byte-order mark at the very start of
// the text is skipped, so it is no part of the first field (quoted or not), as
// the host reads a file opened with encoding 'utf-8-sig'. A line break inside a
// quoted field stays in the field as the file has it (LF, CR LF or CR), as the
// host's reader reads a file opened with newline=''. With check_utf8 every
// physical line must be strict UTF-8, else UnicodeDecodeError (a ValueError)
// with the host's text after the line's number. The input is read in buffers, and a pending
// interrupt is acted on before each (a record may be long); a record takes no
// more memory than its fields.
class Reader {
public:
    explicit Reader(std::istream& in, bool check_utf8 = true)
        : in_(in), check_utf8_(check_utf8), buffer_(new char[kBufferSize]) {}

    // The next record; false at the end of the input. A quoted field still
    // open at the end of the input ends there (the host's lenient reading).
    bool next(Row& row) {
        if (interrupt::pending()) interrupt::check();
        row.clear();
        open_quote_ = false;
        if (pos_ == end_ && !fill()) {
            in_.setstate(std::ios::eofbit);
            return false;
        }
        first_line_ = ++line_no_;
        enum State { StartField, InField, InQuoted, QuoteInQuoted } state = StartField;
        std::string field;
        const char* checked = buffer_.get() + pos_;  // line bytes not yet given to the UTF-8 check
        for (;;) {
            if (pos_ == end_) {
                check_line(checked, buffer_.get() + end_);
                if (!fill()) {  // the input ends without a line break
                    end_line();
                    break;
                }
                checked = buffer_.get() + pos_;
            }
            const char* p = buffer_.get() + pos_;
            const char* const end = buffer_.get() + end_;
            const char* const run = p;
            switch (state) {
                case StartField:
                    if (*p == '"' || *p == ',' || *p == '\r' || *p == '\n') break;
                    state = InField;
                    [[fallthrough]];
                case InField:
                    while (p < end && *p != ',' && *p != '\r' && *p != '\n') ++p;
                    break;
                case InQuoted:
                    while (p < end && *p != '"' && *p != '\r' && *p != '\n') ++p;
                    break;
                case QuoteInQuoted:
                    break;
            }
            field.append(run, p);
            pos_ = static_cast<std::size_t>(p - buffer_.get());
            if (p == end) continue;
            const char c = *p;
            if (c == '\r' || c == '\n') {
                check_line(checked, p);
                end_line();
                ++pos_;
                const bool crlf = c == '\r' && (pos_ < end_ || fill()) && buffer_[pos_] == '\n';
                if (crlf) ++pos_;
                if (state != InQuoted) break;
                // Inside quotes the line break belongs to the field.
                field += c;
                if (crlf) field += '\n';
                if (pos_ == end_ && !fill()) break;
                checked = buffer_.get() + pos_;
                ++line_no_;
                continue;
            }
            ++pos_;
            switch (state) {
                case StartField:
                case InField:
                    if (c == '"') {
                        state = InQuoted;
                    } else {  // a comma
                        row.push_back(std::move(field));
                        field.clear();
                        state = StartField;
                    }
                    break;
                case InQuoted:  // a quote
                    state = QuoteInQuoted;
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
    static constexpr std::size_t kBufferSize = 1 << 16;

    // The next buffer of input; false at its end. What the stream holds
    // already is taken without waiting for more.
    bool fill() {
        if (interrupt::pending()) interrupt::check();
        using traits = std::char_traits<char>;
        std::streambuf* buf = in_.rdbuf();
        pos_ = end_ = 0;
        std::streamsize avail = buf->in_avail();
        if (avail <= 0) {
            if (traits::eq_int_type(buf->sgetc(), traits::eof())) return false;
            avail = std::max<std::streamsize>(buf->in_avail(), 1);
        }
        const std::streamsize n =
            buf->sgetn(buffer_.get(), std::min<std::streamsize>(avail, static_cast<std::streamsize>(kBufferSize)));
        end_ = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (end_ == 0) return false;
        if (at_start_) {
            at_start_ = false;
            static constexpr char bom[] = "\xEF\xBB\xBF";
            // A mark cut across reads is completed first.
            while (end_ < 3 && std::equal(buffer_.get(), buffer_.get() + end_, bom)) {
                const std::streamsize more = buf->sgetn(buffer_.get() + end_, static_cast<std::streamsize>(3 - end_));
                if (more <= 0) break;
                end_ += static_cast<std::size_t>(more);
            }
            if (end_ >= 3 && std::equal(bom, bom + 3, buffer_.get())) {
                pos_ = 3;
                if (pos_ == end_) return fill();
            }
        }
        return true;
    }

    // Bytes of the current physical line, its break left out.
    void check_line(const char* from, const char* to) {
        if (!check_utf8_ || from == to) return;
        try {
            utf8_.feed(std::string_view(from, static_cast<std::size_t>(to - from)));
        } catch (const UnicodeDecodeError& e) {
            throw UnicodeDecodeError("line " + std::to_string(line_no_) + ": " + e.message());
        }
    }
    void end_line() {
        if (!check_utf8_) return;
        try {
            utf8_.finish();
        } catch (const UnicodeDecodeError& e) {
            throw UnicodeDecodeError("line " + std::to_string(line_no_) + ": " + e.message());
        }
    }

    std::istream& in_;
    bool check_utf8_;
    std::unique_ptr<char[]> buffer_;
    std::size_t pos_ = 0, end_ = 0;
    Utf8Checker utf8_;
    int64_t records_ = 0;
    int64_t line_no_ = 0;
    int64_t first_line_ = 0;
    bool open_quote_ = false;
    bool at_start_ = true;  // no input read yet
};

// A UTF-8 byte-order mark before the first field of a table's header is no
// part of the first column's name: takes it off (the Reader skips one already).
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
// Creates or empties a file for writing; the host's OSError subclass, marked
// as a write's (throw_write_error), when it cannot.
std::ofstream open_output(const std::string& path, bool append = false);
// Flushes a file opened by open_output; the marked OSError of the failed write
// when anything written to it was lost (EIO when the system gave no better reason).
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
