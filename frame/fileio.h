// Whole-file reads and writes with the OSError of the failure; the writers'
// failures, whatever their reason, carry the WriteError mark (frame/errors.h).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "pycompat/pyerrors.h"

namespace vgf {

// Whether the path names something / a regular file, links followed; false
// when it cannot be looked at.
bool path_exists(const std::string& path);
bool is_regular_file(const std::string& path);
// Whether the path leads to a socket (links, /proc/self/fd/N included), which
// no open() by name can write.
bool is_socket(const std::string& path);

// Whether two paths name the same file: the same device and inode, through
// any path or link, or the same normalised path when one of them does not
// exist yet.
bool same_file(const std::string& a, const std::string& b);

// Whether a read follows a symbolic link at the path's last component.
enum class Links { follow, refuse };

// The whole content of a file; the OSError subclass of the failure otherwise
// (ELOOP for a link that is refused).
std::string read_file_contents(const std::string& path, Links links = Links::follow);

// A path that leads to something a read or a write may wait on for ever, or
// that holds no file's content (a FIFO, a socket, a device), of type `mode`.
class NotARegularFile : public OSError {
public:
    NotARegularFile(const std::string& path, mode_t mode);
    // What the path leads to: "a FIFO", "a socket", "a character device", ...
    const std::string& kind() const noexcept { return kind_; }

private:
    std::string kind_;
};

// read_file_contents of a regular file (links followed), looked at once open
// and before any read: a folder is EISDIR, anything else NotARegularFile, and
// neither is waited on.
std::string read_regular_file(const std::string& path);

// Creates or empties `path` and writes `bytes` to it (`mode` less the umask
// when the file is new).
void write_file_contents(const std::string& path, std::string_view bytes, mode_t mode = 0666);

// Fills `out` with `n` bytes of the kernel's random source, which needs no
// memory of the process; the OSError of the failure otherwise.
void system_random_bytes(unsigned char* out, std::size_t n);

// Writes all of `bytes` to `fd`, again after EINTR; 0, or the errno of the failure.
int write_all(int fd, std::string_view bytes);

// How an output path is written. `replace`: a regular file, a link to one,
// or nothing yet (a new file renamed over the name). `stream`: the name is, or
// its chain of links leads to, anything else (a character device, a FIFO, a
// socket, or the pipe or terminal behind /proc/self/fd/N or /dev/fd/N): opened
// once for writing, never renamed over or removed. `append`: a /proc fd link
// to a regular file (standard output sent to a file): written where this
// process's own descriptor stands (sharing its offset), else at the file's
// end. A directory is `replace` (the writer fails with EISDIR).
enum class OutputTarget { replace, stream, append };
OutputTarget output_target(const std::string& path);

// A new file beside `path`, created exclusively under an unpredictable name
// (`temp_prefix`, random letters, ".tmp"; mode `mode` less the umask), renamed
// over `path` by commit() and removed when dropped uncommitted. When `path` is (or leads to) a regular file, the
// new file takes its permission bits, and its owner and group as far as this
// process may set them, before anything is written: except that a `mode` with
// no group or other bits keeps the file private, and execute bits in `mode`
// go to whoever may read it. The rename replaces whatever stands at `path`,
// a link included, instead of writing through it, and a failure leaves the
// old content. A directory at `path` (or a link to one) fails with EISDIR.
// A stream target (see OutputTarget) is opened once and written in place,
// after the program's own buffered output is flushed.
class ReplacementFile {
public:
    explicit ReplacementFile(const std::string& path, mode_t mode = 0666, std::string_view temp_prefix = ".vgf-");
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // Writes all bytes; false (errno set) when the file system refuses.
    bool write(const char* data, size_t size);
    // The same, throwing the OSError of the failure.
    void write_or_throw(std::string_view bytes);
    // Flushes to disk and puts the file in place.
    void commit();
    // The temporary file's name; empty when writing to a stream.
    const std::string& temp_path() const { return temp_; }

private:
    std::string path_;
    std::string temp_;  // empty when writing in place
    int fd_ = -1;
    bool committed_ = false;
};

// Writes `bytes` to `path` through a ReplacementFile, so `path` holds either
// its old content or the new one, never a part.
void replace_file_contents(const std::string& path, std::string_view bytes, mode_t mode = 0666,
                           std::string_view temp_prefix = ".vgf-");

// Removes the name `path` at once. The blocks of a large regular file, which a
// file system may take seconds to free, are freed by a helper process that
// holds the file open until this process has ended; a small file, or any file
// when no helper can be started, is simply unlinked. 0, or the errno of the unlink.
int unlink_promptly(const std::string& path);

// Removes `path` and, when it is a folder, all it holds, never following a
// link (a link goes, not what it leads to; the folders on the way to `path`
// are trusted). Folders that deny their owner access are opened up first, and
// folders nested deeper than a few levels are moved up into `path` to be
// removed from there, so that any depth takes a few descriptors. True when
// nothing is left at `path`.
bool remove_tree(const std::string& path);

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is
// closed, so that no file the program opens later takes its place.
void ensure_standard_descriptors();

}  // namespace vgf
