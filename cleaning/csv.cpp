#include "cleaning/csv.h"

#include <cerrno>
#include <filesystem>

namespace vgf::csv {

namespace {

[[noreturn]] void fail_open(const std::string& path) {
    const int err = errno ? errno : ENOENT;
    throw_os_error(err, path);
}

}  // namespace

std::ifstream open_input(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw_os_error(EISDIR, path);
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) fail_open(path);
    return in;
}

std::ofstream open_output(const std::string& path, bool append) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw_os_error(EISDIR, path);
    errno = 0;
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    if (!out) fail_open(path);
    return out;
}

void finish_output(std::ofstream& out, const std::string& path) {
    if (out.flush()) return;
    const int err = errno;
    throw_os_error(err == ENOSPC || err == EDQUOT || err == EFBIG || err == EROFS ? err : EIO, path);
}

std::vector<Row> read_records(const std::string& path) {
    std::ifstream in = open_input(path);
    Reader reader(in);
    std::vector<Row> rows;
    for (Row row; reader.next(row);) rows.push_back(row);
    return rows;
}

std::optional<Row> read_first_record(const std::string& path) {
    std::ifstream in = open_input(path);
    Reader reader(in);
    Row row;
    if (!reader.next(row)) return std::nullopt;
    return row;
}

}  // namespace vgf::csv
