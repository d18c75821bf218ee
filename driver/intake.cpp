#include "driver/intake.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "cleaning/csv.h"
#include "cleaning/utils.h"
#include "driver/option_checks.h"
#include "driver/spinner.h"
#include "driver/startup.h"
#include "driver/tempfiles.h"
#include "driver/run_context.h"
#include "frame/errors.h"
#include "frame/run_folders.h"
#include "frame/fileio.h"
#include "frame/interrupt.h"
#include "frame/log.h"
#include "pycompat/pytext.h"
#include "pycompat/tempdir.h"

namespace vgf::driver {

namespace {

constexpr const char* MERGED_NAME = "mergedfiles.csv";

bool debug_kept() {
    const char* debug = std::getenv("VGFDEBUG");
    return debug && *debug;
}

// Something exists under the name; a link counts, whatever it points to.
bool path_exists(const std::string& name) {
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0;
}

// The name is a folder, or a link to one.
bool is_folder(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "1", "1 and 2", "1, 2 and 4".
std::string positions_text(const std::vector<size_t>& positions) {
    std::string text;
    for (size_t i = 0; i < positions.size(); ++i) {
        if (i) text += i + 1 == positions.size() ? " and " : ", ";
        text += std::to_string(positions[i]);
    }
    return text;
}

// Columns are looked up by name: a name given twice (blank ones too) would
// make the predictor read another column than the one measured.
// The first name given more than once is reported, with all its positions.
void require_unique_names(const csv::Row& names, const std::string& table) {
    std::unordered_map<std::string_view, std::vector<size_t>> positions;
    for (size_t i = 0; i < names.size(); ++i) positions[names[i]].push_back(i + 1);
    for (const std::string& name : names) {
        const std::vector<size_t>& at = positions[name];
        if (at.size() > 1)
            log::critical(Exit::DuplicateColumnName,
                          "Error: The column name \"" + name + "\" appears more than once in the header of " +
                              table + " (columns " + positions_text(at) + ").");
    }
}

// A table of one column leaves nothing to learn the target from. A first row
// that holds semicolons or tabs says how the table was meant to be read.
[[noreturn]] void refuse_single_column(const std::string& table, const std::string& first) {
    std::string text = "Error: The table " + table + " has a single column: it holds no feature column to learn the "
                       "target from.";
    for (const auto& [mark, name] : {std::pair{";", "semicolons"}, std::pair{"\t", "tabs"}})
        if (first.find(mark) != std::string::npos) {
            text += std::string(" Its first row holds ") + name + ": the table seems to be separated by " + name +
                    ", while veltrane reads tables separated by commas.";
            break;
        }
    log::critical(Exit::NoFeatureColumn, text);
}

// ---- gzip ----

// A new private file written at `path`, removed at its end unless finished.
class NewFile {
public:
    explicit NewFile(const std::string& path)
        : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) {
        if (fd_ < 0) throw_write_error(errno, path);
    }
    ~NewFile() {
        if (fd_ < 0) return;
        // An interrupt must not wait while gigabytes are freed.
        unlink_promptly(path_);
        ::close(fd_);
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    void write(std::string_view bytes) {
        if (const int err = write_all(fd_, bytes)) throw_write_error(err, path_);
    }
    // Closes the file, which stays; one whose close fails goes.
    void finish() {
        if (::close(std::exchange(fd_, -1)) == 0) return;
        const int err = errno;
        unlink_promptly(path_);
        throw_write_error(err, path_);
    }

private:
    std::string path_;
    int fd_;
};


// A gzip input that cannot be unpacked: not gzip, damaged, cut short or unreadable.
class UnpackError : public OSError {
public:
    explicit UnpackError(std::string cause, std::source_location where = std::source_location::current())
        : OSError(std::move(cause), where, "BadGzipFile") {}
};

// The text of a failure to read `source`, as an OSError names it, less the file name.
std::string read_failure(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

// Unpacks `source` into the new file `target` (in a fresh private folder, so
// created exclusively and never synced: it is a scratch copy). UnpackError for
// what is wrong with the source; the OSError of a failed write otherwise. A
// partial target is removed.
void gunzip_into(const std::string& source, const std::string& target) {
    errno = 0;
    gzFile in = ::gzopen(source.c_str(), "rb");
    if (!in) throw UnpackError(read_failure(errno ? errno : ENOMEM));
    struct Closer {
        gzFile f;
        ~Closer() { ::gzclose(f); }
    } closer{in};
    NewFile out(target);
    std::vector<char> buffer(1 << 16);
    bool first = true;
    for (;;) {
        const int n = ::gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (first && n >= 0 && ::gzdirect(in)) throw UnpackError("it is not a gzip file");
        first = false;
        if (n < 0) {
            int err = Z_OK;
            std::string text = ::gzerror(in, &err);
            if (err == Z_ERRNO) throw UnpackError(read_failure(errno));
            // zlib names the file first.
            if (text.starts_with(source + ": ")) text.erase(0, source.size() + 2);
            if (err == Z_BUF_ERROR) throw UnpackError("it ends before the end of its compressed data");
            throw UnpackError("its compressed data is damaged (" + text + ")");
        }
        if (n == 0) break;
        out.write(std::string_view(buffer.data(), static_cast<size_t>(n)));
        interrupt::check();
    }
    int err = Z_OK;
    ::gzerror(in, &err);
    if (err == Z_BUF_ERROR) throw UnpackError("it ends before the end of its compressed data");
    out.finish();
}

// ---- URL client ----

void curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A transfer failure: the text curl gives, or the reply's status.
class URLError : public OSError {
public:
    explicit URLError(std::string message,
                      std::source_location where = std::source_location::current())
        : OSError(std::move(message), where, "URLError") {}
};

struct Transfer {
    CURL* handle = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    Transfer() {
        curl_global();
        handle = curl_easy_init();
        if (!handle) throw MemoryError("curl_easy_init");
    }
    ~Transfer() { curl_easy_cleanup(handle); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
};

int interrupt_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return interrupt::pending() ? 1 : 0;
}

// The options every request of the intake shares: http and https only (also
// after redirects), certificates verified, connect and stall time-outs.
void common_options(Transfer& t, const std::string& url, const UrlTimeouts& timeouts) {
    CURL* h = t.handle;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // A bundle named the OpenSSL way is trusted instead of the system's.
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
        curl_easy_setopt(h, CURLOPT_CAINFO, bundle);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "veltrane");
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, interrupt_progress);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeouts.connect_seconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, timeouts.stall_bytes_per_second);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeouts.stall_seconds);
}

void perform(Transfer& t) {
    const CURLcode rc = curl_easy_perform(t.handle);
    if (rc == CURLE_OK) return;
    if (rc == CURLE_ABORTED_BY_CALLBACK) interrupt::check();
    throw URLError(t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc)));
}

// Header lines of the last reply (a redirect's headers are dropped).
size_t collect_header(char* data, size_t size, size_t count, void* user) {
    auto& lines = *static_cast<std::vector<std::string>*>(user);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) lines.clear();
    lines.push_back(line);
    return size * count;
}

std::string header_value(const std::vector<std::string>& lines, const std::string& name) {
    for (const auto& line : lines) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (ascii_lower(strip(line.substr(0, colon))) == name) return strip(line.substr(colon + 1));
    }
    return "";
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* out = static_cast<ReplacementFile*>(user);
    return out->write(data, size * count) ? size * count : 0;
}

// ---- header parameters (Content-Disposition, Content-Type) ----

// The parameters after the first ';', split outside quotes: (lower-case name, raw value).
std::vector<std::pair<std::string, std::string>> header_params(const std::string& value) {
    std::vector<std::string> parts;
    std::string current;
    bool quoted = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted && c == '\\' && i + 1 < value.size()) {
            current += c;
            current += value[++i];
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (c == ';' && !quoted) {
            parts.push_back(current);
            current.clear();
            continue;
        }
        current += c;
    }
    parts.push_back(current);
    std::vector<std::pair<std::string, std::string>> params;
    for (size_t i = 1; i < parts.size(); ++i) {
        const size_t eq = parts[i].find('=');
        if (eq == std::string::npos) continue;
        params.emplace_back(ascii_lower(strip(parts[i].substr(0, eq))), strip(parts[i].substr(eq + 1)));
    }
    return params;
}

std::string unquote(const std::string& v) {
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return v;
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
        if (v[i] == '\\' && i + 2 < v.size() && (v[i + 1] == '\\' || v[i + 1] == '"')) ++i;
        out += v[i];
    }
    return out;
}

std::string percent_decode(const std::string& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%' && i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
            out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

// Bytes in the named character set, as UTF-8 (Latin-1 converted; other sets kept as they are).
std::string charset_to_utf8(const std::string& charset, const std::string& bytes) {
    const std::string cs = ascii_lower(charset);
    if (cs == "iso-8859-1" || cs == "latin-1" || cs == "latin1") {
        std::string out;
        for (unsigned char c : bytes) utf8_append(out, c);
        return out;
    }
    return bytes;
}

// A parameter by name, the RFC 2231 forms (name*, name*0, name*1*, ...) included.
std::optional<std::string> header_param(const std::string& value, const std::string& name) {
    const auto params = header_params(value);
    for (const auto& [k, v] : params)
        if (k == name) return unquote(v);
    std::vector<std::pair<long, std::pair<bool, std::string>>> pieces;
    for (const auto& [k, v] : params) {
        if (k.rfind(name + "*", 0) != 0) continue;
        std::string rest = k.substr(name.size() + 1);
        const bool encoded = rest.empty() || rest.back() == '*';
        if (!rest.empty() && rest.back() == '*') rest.pop_back();
        long number = 0;
        if (!rest.empty()) {
            if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            number = std::strtol(rest.c_str(), nullptr, 10);
        }
        pieces.push_back({number, {encoded, unquote(v)}});
    }
    if (pieces.empty()) return std::nullopt;
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string joined;
    const bool encoded = pieces.front().second.first;
    for (const auto& p : pieces) joined += p.second.first ? percent_decode(p.second.second) : p.second.second;
    if (encoded) {
        const size_t q1 = joined.find('\'');
        const size_t q2 = q1 == std::string::npos ? q1 : joined.find('\'', q1 + 1);
        if (q2 != std::string::npos) return charset_to_utf8(joined.substr(0, q1), joined.substr(q2 + 1));
    }
    return joined;
}

// ---- the run's private folder ----

std::string& folder_path() { return DriverContext::current().intake_folder; }

// ---- joining several inputs ----

// The first record of a file, the byte-order mark taken off; nullopt without records.
std::optional<csv::Row> first_record(const std::string& path) {
    csv::InputFile in(path);
    csv::Reader reader(in, false);
    csv::Row row;
    if (!reader.next(row)) return std::nullopt;
    csv::strip_bom(row);
    return row;
}

// Several tables join only when they agree on their header (on their column
// count when headerless); otherwise the run ends with 49.
void check_same_layout(const std::vector<std::string>& files, bool headerless) {
    const std::optional<csv::Row> first = first_record(files[0]);
    for (size_t i = 1; i < files.size(); ++i) {
        const std::optional<csv::Row> other = first_record(files[i]);
        if (!other) continue;  // adds no rows
        const std::string pair = files[0] + " and " + files[i];
        if (headerless) {
            if (first && first->size() != other->size())
                log::critical(Exit::InputFiles, "Error: The input files " + pair +
                                      " have different numbers of columns (" +
                                      std::to_string(first->size()) + " and " +
                                      std::to_string(other->size()) + ").");
        } else if (!first || *first != *other) {
            log::critical(Exit::InputFiles, "Error: The input files " + pair + " have different headers.");
        }
    }
}

// Whole number of a column option piece; the sign decides beyond the int64 range.
std::optional<int64_t> whole_number(const std::string& text) {
    try {
        return py_int(text);
    } catch (const OverflowError&) {
        return strip(text).rfind('-', 0) == 0 ? std::numeric_limits<int64_t>::min()
                                               : std::numeric_limits<int64_t>::max();
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

// ---- inputs that are no files ----

[[noreturn]] void refuse_unreadable(const std::string& word, int err) {
    if (err == ENOENT || err == ENOTDIR) log::critical(Exit::InputFiles, "File not found: " + word);
    log::critical(Exit::InputFiles, "Error: The input " + word + " cannot be read: " + std::strerror(err) + ".");
}

// Copies what `fd` gives, to its end, into the new file `target`; a partial
// copy is removed.
void copy_stream(int fd, const std::string& word, const std::string& target) {
    NewFile copy(target);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            interrupt::check();
            continue;
        }
        if (n < 0) refuse_unreadable(word, errno);
        if (n == 0) break;
        copy.write(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
    copy.finish();
}

}  // namespace

// ---- intake ----

std::string readable_input(const std::string& word) {
    struct stat st {};
    if (::stat(word.c_str(), &st) != 0) refuse_unreadable(word, errno);  // a link to nothing, say
    int fd = -1;
    while ((fd = ::open(word.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
        if (errno != EINTR) refuse_unreadable(word, errno);
        interrupt::check();
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (S_ISREG(st.st_mode)) return word;
    // A pipe, a FIFO or a device gives its bytes once: the run reads a copy.
    std::string folder = intake_folder() + "/piped-XXXXXX";
    if (!::mkdtemp(folder.data())) throw_os_error(errno, folder);
    std::string name = base_name(word);
    if (name.empty() || name == "." || name == "..") name = "input.csv";
    const std::string copy = folder + "/" + name;
    copy_stream(fd, word, copy);
    return copy;
}

const std::string& intake_folder() {
    std::string& path = folder_path();
    if (path.empty()) {
        path = run_folders::make(gettempdir(), run_folders::kIntakePrefix);
    }
    return path;
}

std::string private_clean_file() { return intake_folder() + "/" + cleanfile(); }

void remove_intake_folder() {
    std::string& path = folder_path();
    if (path.empty()) return;
    if (debug_kept()) {
        run_folders::keep(path);
        return;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) DriverContext::current().intake_folder_lost = path;
    std::error_code ec;
    // A large unpacked table goes at once: the end of a run does not wait while its blocks are freed.
    std::vector<std::string> files;
    for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) files.push_back(it->path().string());
    for (const std::string& file : files) unlink_promptly(file);
    std::filesystem::remove_all(path, ec);
    run_folders::release(path);
    path.clear();
}

std::string safe_base_name(const std::string& name) {
    const size_t cut = name.find_last_of("/\\");
    std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
    std::string kept;
    for (unsigned char c : base)
        if (c >= 0x20 && c != 0x7f) kept += static_cast<char>(c);
    kept = strip(kept);
    const size_t start = kept.find_first_not_of('.');
    return start == std::string::npos ? std::string() : strip(kept.substr(start));
}

std::string reply_file_name(const std::string& content_disposition,
                            const std::string& content_type) {
    std::optional<std::string> name;
    if (!content_disposition.empty()) name = header_param(content_disposition, "filename");
    if (!name && !content_type.empty()) name = header_param(content_type, "name");
    if (!name) return "";
    return base_name(strip(*name));
}

std::string gunzip_target_name(const std::string& entry) {
    const size_t dot = entry.rfind('.');
    return base_name(dot == std::string::npos ? entry : entry.substr(0, dot));
}

std::string download_dataset_url(const std::string& dataset_url, const UrlTimeouts& timeouts) {
    const size_t sep = dataset_url.find("://");
    const std::string scheme = ascii_lower(dataset_url.substr(0, sep));
    if (scheme != "http" && scheme != "https") {
        URLError e("unknown url type: " + scheme);
        log::critical(Exit::InputFiles, "URL cannot be opened: " + dataset_url, &e);
    }

    std::string local;
    try {
        Transfer head;
        std::vector<std::string> lines;
        common_options(head, dataset_url, timeouts);
        curl_easy_setopt(head.handle, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(head.handle, CURLOPT_HEADERFUNCTION, collect_header);
        curl_easy_setopt(head.handle, CURLOPT_HEADERDATA, &lines);
        perform(head);
        local = safe_base_name(reply_file_name(header_value(lines, "content-disposition"),
                                               header_value(lines, "content-type")));
    } catch (const URLError& e) {
        log::critical(Exit::InputFiles, "URL cannot be opened: " + dataset_url, &e);
    }
    if (local.empty()) local = safe_base_name(dataset_url.substr(dataset_url.rfind('/') + 1));
    if (local.empty()) local = "download";

    Spinner step("Downloading " + local);
    if (path_exists(local) &&
        !step.ask("Download from " + dataset_url + " overwrites existing file " + local +
                  ". OK? [y/N]"))
        log::critical(Exit::Abnormal, "User abort (overwriting output file).");
    try {
        ReplacementFile out(local);
        Transfer get;
        common_options(get, dataset_url, timeouts);
        curl_easy_setopt(get.handle, CURLOPT_WRITEFUNCTION, write_body);
        curl_easy_setopt(get.handle, CURLOPT_WRITEDATA, &out);
        perform(get);
        out.commit();
    } catch (const URLError& e) {
        log::critical(Exit::InputFiles, "URL cannot be opened: " + dataset_url, &e);
    }
    return local;
}

std::pair<std::string, std::string> process_inputfiles(const std::vector<std::string>& args_input,
                                                       bool args_headerless) {
    log::Json words = log::Json::array();
    for (const auto& w : args_input) words.push_back(w);
    log::session("input_files", words);

    std::vector<std::string> inputfiles;
    std::string first_copied;  // the first input read from a pipe, as the user named it
    for (const auto& word : args_input) {
        if (word.find("://") != std::string::npos) {
            inputfiles.push_back(download_dataset_url(word));
        } else if (is_folder(word)) {
            log::critical(Exit::InputIsFolder, "Error: The input " + word + " is a folder, not a table.");
        } else if (path_exists(word)) {
            inputfiles.push_back(readable_input(word));
            if (inputfiles.size() == 1 && inputfiles[0] != word) first_copied = word;
        } else {
            log::critical(Exit::InputFiles, "File not found: " + word);
        }
    }

    // Each unpacked table gets a folder of its own in the private folder, so
    // no two of them, nor the run's own files there, share a name.
    for (std::string& entry : inputfiles) {
        if (entry.size() < 3 || entry.compare(entry.size() - 3, 3, ".gz") != 0) continue;
        Spinner step("Unpacking " + entry);
        const std::string target = gunzip_target_name(entry);
        if (target.empty() || target == "." || target == "..")
            log::critical(Exit::InputFiles, "Error: Cannot unpack " + entry + ": it names no file to unpack into.");
        std::string folder = intake_folder() + "/unpacked-XXXXXX";
        if (!::mkdtemp(folder.data())) throw_os_error(errno, folder);
        const std::string unpacked = folder + "/" + target;
        try {
            gunzip_into(entry, unpacked);
        } catch (const UnpackError& e) {
            log::critical(Exit::InputFiles, "Error: Cannot unpack " + entry + ": " + e.message() + ".", &e);
        }
        entry = unpacked;
    }

    std::string inputfile, label;
    if (inputfiles.size() > 1) {
        std::string joined;
        for (const auto& f : inputfiles) joined += (joined.empty() ? "" : " ") + f;
        log::report("Multiple input files: " + joined, 2);
        label = (first_copied.empty() ? base_name(inputfiles[0]) : first_copied) + " et al.";
        check_same_layout(inputfiles, args_headerless);
        inputfile = intake_folder() + "/" + MERGED_NAME;
        defer_temp_file(inputfile);
        try {
            utils::concatcsv(inputfile, inputfiles, args_headerless);
        } catch (const ValueError& e) {  // text that is no UTF-8, a row the cleaning refuses
            log::critical(Exit::BadValue, "ValueError: ", &e);
        }
    } else {
        inputfile = inputfiles[0];
        log::report("Input: " + inputfile, 2);
        label = first_copied.empty() ? base_name(inputfile) : first_copied;
    }
    DriverContext::current().trainfile = label;
    return {inputfile, label};
}

// ---- header and columns ----

Header get_csv_file_header(const std::string& input_file, bool is_headerless) {
    csv::InputFile in(input_file);
    csv::Reader reader(in, true);
    csv::Row row;
    bool found = false;
    try {
        found = reader.next(row);
    } catch (const UnicodeDecodeError& e) {
        log::critical(Exit::BadValue, "ValueError: ", &e);
    }
    const std::string& label = DriverContext::current().trainfile;
    const std::string& table = label.empty() ? input_file : label;
    if (!found) log::critical(Exit::InputFiles, "Error: The input table " + table + " holds no rows.");
    if (row.empty()) log::critical(Exit::InputFiles, "Error: The first row of the input table " + table + " is empty.");
    if (row.size() < 2) refuse_single_column(table, row[0]);
    if (!is_headerless) {
        csv::strip_bom(row);
        require_unique_names(row, table);
    }
    Header header;
    for (size_t i = 0; i < row.size(); ++i)
        header.push_back(is_headerless ? PyValue(static_cast<int64_t>(i)) : PyValue(std::move(row[i])));
    return header;
}

ColumnChoice validate_dataset_cols(bool args_headerless, const std::string& args_target,
                                   const std::string& args_ignorecolumns,
                                   const std::string& args_importantcolumns,
                                   int64_t args_attributerank, const Header& csv_header) {
    const auto n = static_cast<int64_t>(csv_header.size());
    // The names as text, without a copy of the header's own (a name may be long).
    std::vector<std::string> numbers;
    for (const auto& entry : csv_header)
        if (!entry.is_str()) numbers.push_back(str(entry));
    std::vector<std::string_view> names;
    for (size_t i = 0, k = 0; i < csv_header.size(); ++i)
        names.push_back(csv_header[i].is_str() ? std::string_view(csv_header[i].as_str()) : numbers[k++]);
    // A column by its name, or on a headerless table by its index (one that
    // counts from the end, -1 the last, included); -1 when there is none.
    auto position = [&](const std::string& text) -> int64_t {
        if (args_headerless) {
            std::optional<int64_t> index = whole_number(text);
            if (index && *index < 0 && *index >= -n) *index += n;
            return index && *index >= 0 && *index < n ? *index : -1;
        }
        auto it = std::find(names.begin(), names.end(), text);
        return it == names.end() ? -1 : static_cast<int64_t>(it - names.begin());
    };

    ColumnChoice choice;
    choice.target_column = n - 1;
    if (!args_target.empty()) {
        choice.target_column = position(args_target);
        if (choice.target_column < 0 && args_headerless)
            log::critical(Exit::TargetNotFound, "The file is headerless and the specified target column index " +
                                  args_target + " does not exist (valid indices are [0, ..., " +
                                  std::to_string(n - 1) + "]).");
        if (choice.target_column < 0)
            log::critical(Exit::TargetNotFound, "The specified target " + args_target + " could not be found in header.");
    }
    choice.target = std::string(names[static_cast<size_t>(choice.target_column)]);

    // A column named twice in a list: the predictor would read it twice. The
    // target among them: the model would read what it predicts.
    auto check_list = [&](const char* option, const std::vector<int64_t>& columns,
                          const std::vector<std::string>& pieces, const char* role) {
        std::unordered_map<int64_t, std::vector<size_t>> entries;
        for (size_t i = 0; i < columns.size(); ++i) entries[columns[i]].push_back(i + 1);
        for (const int64_t column : columns) {
            const std::vector<size_t>& at = entries[column];
            if (at.size() < 2) continue;
            const std::string shown = args_headerless ? std::to_string(column) : "\"" + std::string(names[column]) + "\"";
            log::critical(Exit::ColumnNamedTwice, "Error: The column " + shown + " is named more than once in " +
                                                      option + " (entries " + positions_text(at) + ").");
        }
        if (entries.count(choice.target_column))
            log::critical(Exit::TargetAmongColumns, "The target " + (args_target.empty() ? choice.target : args_target) +
                                                        " cannot be in the set of columns to " + role + " " +
                                                        list_text(pieces) + ".");
    };

    if (!args_ignorecolumns.empty()) {
        choice.ignore_columns_list = split_commas(args_ignorecolumns);
        const std::vector<std::string> given = choice.ignore_columns_list;
        std::vector<int64_t> columns;
        for (auto& piece : choice.ignore_columns_list) {
            const int64_t column = position(piece);
            if (column < 0 && args_headerless)
                log::critical(Exit::IgnoreColumnNotFound, "A provided ignore columns index is out of bounds");
            if (column < 0) log::critical(Exit::IgnoreColumnNotFound, "ignore column " + piece + " not found in csv header.");
            columns.push_back(column);
            // The entry becomes the name of the column, as the cleaner and the predictor read it.
            piece = std::string(names[static_cast<size_t>(column)]);
        }
        check_list("-ignorecolumns", columns, given, "ignore");
        const auto ignored = static_cast<int64_t>(choice.ignore_columns_list.size());
        if (n - ignored <= 1)
            log::critical(Exit::AllColumnsIgnored, "Error: Cannot ignore all features. Header length: " + std::to_string(n) +
                                  ", Number of Ignored Columns: " + std::to_string(ignored));
    }

    if (!args_importantcolumns.empty()) {
        const std::vector<std::string> pieces = split_commas(args_importantcolumns);
        std::vector<int64_t> columns;
        for (const auto& piece : pieces) {
            const int64_t column = position(piece);
            if (column < 0) log::critical(Exit::FeatureNotInHeader, "Error: Feature " + piece + " is not in the header.");
            columns.push_back(column);
            choice.use_columns_list.emplace_back(names[static_cast<size_t>(column)]);
        }
        check_list("-usecolumns", columns, pieces, "use as features");
        if (args_attributerank < 0) {
            choice.ignore_columns_list.clear();
            for (int64_t i = 0; i < n; ++i)
                if (i != choice.target_column && std::find(columns.begin(), columns.end(), i) == columns.end())
                    choice.ignore_columns_list.emplace_back(names[static_cast<size_t>(i)]);
        }
    }
    return choice;
}

}  // namespace vgf::driver
