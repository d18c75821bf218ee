/*
 * Checks the CSV dialect, the UTF-8 errors, the interrupts and the file failures. The dialect and
 * writer expectations stand in tables tried twice, on Reader or format_row and on Python's csv
 * module, so a changed expectation has to satisfy both. Input that a string stream can't imitate
 * comes from two small stream buffers, one handing out single bytes and one nearly endless, and
 * from a FIFO fed by a second thread. The interrupt tests share one flag, so they clear it before
 * and after use.
 */
#include "cleaning/csv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "frame/errors.h"
#include "frame/interrupt.h"
#include "pycompat/pyjson.h"
#include "frame/test_support.h"

namespace vgf::csv {
namespace {

using testing_support::hex;
using testing_support::run_reference_python;
using testing_support::ScratchDir;

std::vector<Row> parse(const std::string& text) {
    std::istringstream in(text);
    Reader reader(in);
    std::vector<Row> rows;
    for (Row row; reader.next(row);) rows.push_back(row);
    return rows;
}

// Must give the very text of Python's json.dumps, since the reference test compares the two as
// strings.
std::string rows_json(const std::vector<Row>& rows) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const auto& r : rows) j.push_back(r);
    return pyjson::dumps(j);
}

struct ReadCase {
    std::string input;
    std::vector<Row> rows;
};

// Shared by the direct test and the reference test, so a case added here is also checked against
// Python. {{}} is one record without fields (an empty line), {{""}} one record with an empty
// field, and {} no record at all.
const std::vector<ReadCase>& read_cases() {
    static const std::vector<ReadCase> cases = {
        {"a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
        {"a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
        {"\n\nx\n", {{}, {}, {"x"}}},
        {"a,\n,\n", {{"a", ""}, {"", ""}}},
        {"\"\"\n", {{""}}},
        {" a , b \n", {{" a ", " b "}}},
        {"\"a,b\",\"c\"\"d\"\n", {{"a,b", "c\"d"}}},
        {"\"x\ny\",z\n", {{"x\ny", "z"}}},
        {"\"x\r\ny\"\n", {{"x\r\ny"}}},
        {"\"x\ry\"\r\"\r\n\"\r\n", {{"x\ry"}, {"\r\n"}}},
        {"a\r\nb\rc\n", {{"a"}, {"b"}, {"c"}}},
        {"a\r\r\nb", {{"a"}, {}, {"b"}}},
        {"\"a\"b,c\n", {{"ab", "c"}}},
        {"a\"b\",c\n", {{"a\"b\"", "c"}}},
        {"\"open", {{"open"}}},
        {"\"open\n", {{"open\n"}}},
        {"   \n", {{"   "}}},
        // A byte-order mark at the very start is no part of the first field, quoted or not.
        {"\xef\xbb\xbf" "a,b\n", {{"a", "b"}}},
        {"\xef\xbb\xbf" "\"y\",x\n1,2\n", {{"y", "x"}, {"1", "2"}}},
        {"\xef\xbb\xbf", {}},
        {"\xef\xbb\xbf" "\n", {{}}},
        {"\xef\xbb\xbf" "\xef\xbb\xbf" "a\n", {{"\xef\xbb\xbf" "a"}}},
        {"a\n\xef\xbb\xbf" "b\n", {{"a"}, {"\xef\xbb\xbf" "b"}}},
        {"caf\xc3\xa9,\xe2\x82\xac\n", {{"caf\xc3\xa9", "\xe2\x82\xac"}}},
    };
    return cases;
}

TEST(CsvReader, DialectCases) {
    for (const auto& c : read_cases()) EXPECT_EQ(parse(c.input), c.rows) << "input: " << hex(c.input);
}

// The table above is what the host's csv module reads from a file opened with
// newline='' and encoding 'utf-8-sig', as the predictor opens its input.
TEST(CsvReader, TableMatchesReferenceReader) {
    std::vector<std::string> inputs;
    // Hex keeps each case on one line of the script's input file, whatever line breaks or invalid
    // bytes it holds.
    for (const auto& c : read_cases()) inputs.push_back(hex(c.input));
    const std::string script = R"(
import csv, json, sys, tempfile, os
for line in open(sys.argv[1]):
    data = bytes.fromhex(line.strip())
    fd, path = tempfile.mkstemp()
    os.write(fd, data); os.close(fd)
    with open(path, encoding="utf-8-sig", newline="") as f:
        print(json.dumps(list(csv.reader(f))))
    os.remove(path)
)";
    const auto lines = run_reference_python(script, inputs);
    // Fatal on a mismatch, because the loop below uses the index of an output line to pick its
    // case.
    ASSERT_EQ(lines.size(), read_cases().size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(rows_json(read_cases()[i].rows), lines[i]) << "input: " << inputs[i];
}

TEST(CsvReader, InvalidUtf8IsUnicodeDecodeError) {
    try {
        parse("a,b\ncaf\xe9,1\n");
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_EQ(e.type_name(), "UnicodeDecodeError");
        EXPECT_EQ(e.message(), "line 2: 'utf-8' codec can't decode byte 0xe9 in position 3: invalid continuation byte");
    }
    std::istringstream in("caf\xe9\n");
    // With the check off the same byte passes into the field unchanged.
    Reader lenient(in, false);
    Row row;
    ASSERT_TRUE(lenient.next(row));
    EXPECT_EQ(row, Row{"caf\xe9"});
}

// Records far longer than the reader's buffer, with every special character
// placed on each side of a buffer boundary.
TEST(CsvReader, RecordsAcrossBufferBoundaries) {
    const std::size_t buffer = 1 << 16;
    for (std::size_t shift = 0; shift < 4; ++shift) {
        SCOPED_TRACE(shift);
        // The text before the pad takes 3 bytes, so the CR after it stands at offset buffer + 1 -
        // shift. Shift 1 makes it the first byte of the second buffer; shift 2 makes it the last
        // byte of the first, with its LF in the next; shift 3 puts the whole CR LF before the
        // boundary.
        const std::string pad(buffer - 2 - shift, 'p');
        const std::string euro = "\xe2\x82\xac";
        const std::string text = "a,\"" + pad + "\r\nq\"\"" + euro + "\",b\r\n" + std::string(3 * buffer, 'z') +
                                 ",\"" + euro + "\r" + pad + "\"\n\"\",x\r";
        const std::vector<Row> expected = {{"a", pad + "\r\nq\"" + euro, "b"},
                                           {std::string(3 * buffer, 'z'), euro + "\r" + pad},
                                           {"", "x"}};
        EXPECT_EQ(parse(text), expected);
        std::istringstream in(text);
        Reader reader(in);
        Row row;
        ASSERT_TRUE(reader.next(row));
        EXPECT_EQ(reader.first_line(), 1);
        EXPECT_EQ(reader.last_line(), 2);
        ASSERT_TRUE(reader.next(row));
        EXPECT_EQ(reader.first_line(), 3);
        EXPECT_EQ(reader.last_line(), 4);
    }
    // Positions of a decoding error count from the start of its physical line.
    const std::string line(buffer + 5, 'x');
    try {
        parse("a\n\"" + line + "\n" + line + "\xe2\x82\n");
        FAIL() << "no error";
    } catch (const UnicodeDecodeError& e) {
        EXPECT_EQ(e.message(), "line 3: 'utf-8' codec can't decode bytes in position " +
                                   std::to_string(line.size()) + "-" + std::to_string(line.size() + 1) +
                                   ": unexpected end of data");
    }
}

// Text handed out one byte per read, as a slow pipe may.
class ByteByByte : public std::streambuf {
public:
    explicit ByteByByte(std::string text) : text_(std::move(text)) {}

protected:
    int_type underflow() override {
        if (at_ == text_.size()) return traits_type::eof();
        // A get area of one byte makes in_avail() report 1, so Reader's fill() takes a single byte
        // and has to complete a possible mark with further reads.
        setg(&text_[at_], &text_[at_], &text_[at_] + 1);
        ++at_;
        return traits_type::to_int_type(text_[at_ - 1]);
    }

private:
    std::string text_;
    std::size_t at_ = 0;
};

// A byte-order mark that arrives over several reads is still skipped.
TEST(CsvReader, AByteOrderMarkCutAcrossReads) {
    // After the lone mark nothing is left, so there is no record. The last input ends before the
    // mark is complete, so its byte stays as data.
    const ReadCase cases[] = {
        {"\xef\xbb\xbf\"y\",x\n", {{"y", "x"}}},
        {"\xef\xbb\xbf", {}},
        {"\xef\xbbz\n", {{"\xef\xbbz"}}},  // no mark: kept (the check of UTF-8 is off)
        {"\xef", {{"\xef"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.input));
        ByteByByte source(c.input);
        std::istream in(&source);
        Reader reader(in, false);
        std::vector<Row> rows;
        for (Row row; reader.next(row);) rows.push_back(row);
        EXPECT_EQ(rows, c.rows);
    }
    // Once more with the UTF-8 check on, which now gets the line in pieces of one byte.
    ByteByByte source("\xef\xbb\xbf\"y\",x\n");
    std::istream in(&source);
    Reader reader(in);
    Row row;
    ASSERT_TRUE(reader.next(row));
    EXPECT_EQ(row, (Row{"y", "x"}));
}

// Endless text of one record, raising the interrupt flag once `raise_at` bytes are out.
class EndlessRecord : public std::streambuf {
public:
    explicit EndlessRecord(std::size_t raise_at) : raise_at_(raise_at) {
        std::fill(std::begin(chunk_), std::end(chunk_), 'x');
    }
    std::size_t given() const { return given_; }

protected:
    int_type underflow() override {
        // The flag is raised but text still flows, so the reader has to notice it by itself. The
        // cap of 64 MiB below lets a reader that doesn't notice reach an end and fail the test
        // instead of running on.
        if (given_ >= raise_at_) interrupt::raise_flag();
        if (given_ >= (std::size_t{1} << 26)) return traits_type::eof();
        given_ += sizeof chunk_;
        setg(chunk_, chunk_, chunk_ + sizeof chunk_);
        return traits_type::to_int_type(chunk_[0]);
    }

private:
    std::size_t raise_at_;
    std::size_t given_ = 0;
    char chunk_[4096];
};

// Ctrl-C while one huge record is read ends the read soon after.
TEST(CsvReader, AnInterruptEndsAHugeRecord) {
    interrupt::reset_handler();
    interrupt::clear();
    EndlessRecord text(1 << 20);
    std::istream in(&text);
    Reader reader(in);
    Row row;
    EXPECT_THROW(reader.next(row), KeyboardInterrupt);
    // Reader looks at the flag before each buffer, so it should stop within a chunk or so of the 1
    // MiB mark; the bound leaves room for two full reader buffers (128 KiB).
    EXPECT_LT(text.given(), (std::size_t{1} << 20) + (1 << 17));
    // Reader::next acts on a pending interrupt, so a flag left raised would end the first read of
    // a later test.
    interrupt::clear();
}

TEST(CsvWriter, QuotesOnlyWhatNeedsIt) {
    // A single empty field is written as "" because a bare line break would read back as a record
    // without fields. Two empty fields need no quotes, as the comma already shows them; blanks and
    // apostrophes never call for quoting.
    const std::vector<std::pair<Row, std::string>> cases = {
        {{"a", "b"}, "a,b\r\n"},
        {{"a,b", "c"}, "\"a,b\",c\r\n"},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\"\r\n"},
        {{"x\ny", "p\rq"}, "\"x\ny\",\"p\rq\"\r\n"},
        {{""}, "\"\"\r\n"},
        {{"", ""}, ",\r\n"},
        {{}, "\r\n"},
        {{" a ", "'q'"}, " a ,'q'\r\n"},
    };
    for (const auto& [row, text] : cases) EXPECT_EQ(format_row(row), text);

    // The same rows through the host's writer.
    std::string all;
    for (const auto& [row, text] : cases) all += text;
    std::vector<std::string> json_rows;
    // Each row travels as a list holding one row, which the script unwraps with [0]. JSON escapes
    // the line breaks in fields, so a row stays on one line.
    for (const auto& [row, text] : cases) json_rows.push_back(rows_json({row}));
    const auto out = run_reference_python(R"(
import csv, io, json, sys
buf = io.StringIO(newline="")
w = csv.writer(buf)
for line in open(sys.argv[1]):
    w.writerow(json.loads(line)[0])
print(buf.getvalue().encode().hex())
)",
                                          json_rows);
    ASSERT_EQ(out.size(), 1u);
    // One Python writer puts all rows into one buffer, so the joined texts are compared, in hex to
    // keep the CR LF endings exact.
    EXPECT_EQ(out[0], hex(all));
}

TEST(CsvFiles, FirstRecordAndErrors) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string table = (dir.path() / "t.csv").string();
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // it is read.
    std::ofstream(table, std::ios::binary) << "\"x,1\",y\r\n1,2\r\n";
    EXPECT_EQ(read_first_record(table), (Row{"x,1", "y"}));
    EXPECT_EQ(read_records(table).size(), 2u);

    const std::string empty = (dir.path() / "empty.csv").string();
    std::ofstream(empty, std::ios::binary).flush();
    // No record at all gives nullopt; a file holding just a line break would give a Row without
    // fields.
    EXPECT_EQ(read_first_record(empty), std::nullopt);

    try {
        read_first_record((dir.path() / "missing.csv").string());
        FAIL() << "no error";
    } catch (const OSError& e) {
        EXPECT_EQ(e.type_name(), "FileNotFoundError");
    }
    EXPECT_THROW(read_first_record(dir.path().string()), OSError);
}

// A clean file that cannot be made or written fails as the other writers do:
// the host's error, marked as a write's.
TEST(CsvFiles, WriteFailuresCarryTheWritersMark) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // The parent directory "no" is never created, so opening the file fails with ENOENT.
    const std::string missing = (dir.path() / "no" / "clean.csv").string();
    const struct {
        std::function<void()> call;
        std::string type;
        int err;
    } cases[] = {
        {[&] { open_output(missing); }, "FileNotFoundError", ENOENT},
        {[&] { open_output(dir.path().string(), true); }, "IsADirectoryError", EISDIR},
        {[] {
             // On Linux /dev/full opens normally and fails each write with ENOSPC. The error may
             // strike while the 64 KiB go in or at the flush; the stream stays failed either way,
             // and finish_output reports it.
             std::ofstream full = open_output("/dev/full");
             full << std::string(1 << 16, 'x');
             finish_output(full, "/dev/full");
         },
         "OSError", ENOSPC},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.type << ": no error";
        } catch (const OSError& e) {
            EXPECT_EQ(e.type_name(), c.type);
            EXPECT_EQ(e.error_number(), c.err) << e.message();
            // The type name is that of a plain OSError, so the mark can only be seen through the
            // dynamic type.
            EXPECT_NE(dynamic_cast<const WriteError*>(&e), nullptr) << e.message();
        }
    }
}

// A FIFO whose writer holds it open and sends nothing: Ctrl-C ends the read.
// (Should the read not end, the writer sends a row after 5 s: no interrupt, a failure.)
TEST(CsvFiles, AnInterruptEndsAReadNobodyFeeds) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string fifo = (dir.path() / "fifo.csv").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    interrupt::install();
    interrupt::reset_handler();
    interrupt::clear();
    std::atomic<bool> read_ended{false};
    std::thread writer([&] {
        // Opening a FIFO for writing blocks until a reader opens it, so the 300 ms start only then
        // and give the main thread time to settle in its read. Holding fd open matters too: with
        // no writer left the read would simply meet the end of the input.
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(::getpid(), SIGINT);
        for (int i = 0; i < 100 && !read_ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)!::write(fd, "a,b\n", 4);
        ::close(fd);
    });
    EXPECT_THROW(read_first_record(fifo), KeyboardInterrupt);
    // Set before the join, or the join would sit out the writer's whole wait. The join itself must
    // come before read_ended and fifo, which the thread uses by reference, go out of scope.
    read_ended = true;
    writer.join();
    interrupt::clear();
}

}  // namespace
}  // namespace vgf::csv
