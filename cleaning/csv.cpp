/*
 * Gives the inline Reader and Writer their files: input through read(2) in a stream whose waits an
 * interrupt can end, output through std::ofstream. Open failures become the host's errors at once.
 * Output also needs a closing call to finish_output, since a buffered write may fail only when
 * flushed. read_records and read_first_record feed an InputFile to a UTF-8-checking Reader.
 */
#include "cleaning/csv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace vgf::csv {

namespace {

// The reason an open failed: errno, or ENOENT when the library left none.
int open_error() { return errno ? errno : ENOENT; }

}  // namespace

InputBuffer::~InputBuffer() { ::close(fd_); }

InputBuffer::int_type InputBuffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
        if (n > 0) {
            setg(buffer_, buffer_, buffer_ + n);
            return traits_type::to_int_type(*gptr());
        }
        if (n < 0 && errno == EINTR) {
            interrupt::check();
            continue;
        }
        return traits_type::eof();
    }
}

int InputFile::open_fd(const std::string& path) {
    std::error_code ec;
    // open(2) with O_RDONLY accepts a directory; only the read would fail, and underflow turns
    // that into the end of the input, so a directory would pass as an empty table.
    if (std::filesystem::is_directory(path, ec)) throw_os_error(EISDIR, path);
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno != EINTR) throw_os_error(open_error(), path);
        interrupt::check();  // a signal that is no interrupt: open again
    }
}

InputFile::InputFile(const std::string& path) : std::istream(nullptr), buffer_(open_fd(path)) {
    // The base starts without a buffer because buffer_ is built after it. Setting the buffer also
    // clears the badbit this left, so it must come before exceptions(), which would otherwise
    // throw at once.
    rdbuf(&buffer_);
    // An interrupt thrown by the buffer passes on instead of setting badbit.
    exceptions(std::ios::badbit);
}

std::ofstream open_output(const std::string& path, bool append) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw_write_error(EISDIR, path);
    errno = 0;
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    if (!out) throw_write_error(open_error(), path);
    return out;
}

void finish_output(std::ofstream& out, const std::string& path) {
    if (out.flush()) return;
    const int err = errno;
    throw_write_error(err == ENOSPC || err == EDQUOT || err == EFBIG || err == EROFS ? err : EIO, path);
}

std::vector<Row> read_records(const std::string& path) {
    InputFile in(path);
    Reader reader(in);
    std::vector<Row> rows;
    for (Row row; reader.next(row);) rows.push_back(row);
    return rows;
}

std::optional<Row> read_first_record(const std::string& path) {
    InputFile in(path);
    Reader reader(in);
    Row row;
    if (!reader.next(row)) return std::nullopt;
    return row;
}

}  // namespace vgf::csv
