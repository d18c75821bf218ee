/*
 * Packs a predictor script into one executable file: an interpreter line followed by a zip archive
 * that holds the script as __main__.py. create_binary_predictor makes a work folder, has
 * packer_words build the command words and hands them to the packer; ZipAppPacker reads those
 * words and writes the bytes that zip_app lays out. A packing failure comes back as text and
 * success as nullopt, while interrupts, exits and write failures travel on as exceptions.
 */
#include "driver/binary_predictor.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "driver/spinner.h"
#include "frame/errors.h"
#include "frame/run_folders.h"
#include "frame/fileio.h"
#include "pycompat/logging.h"
#include "pycompat/tempdir.h"

namespace vgf::driver {

namespace {

namespace fs = std::filesystem;

logging::Logger& logger() { return logging::get_logger("veltrane"); }

// Low byte first, the order the zip format uses; bits above the lowest 16 are dropped.
void put16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, so 0x04034b50 is written as the bytes 50 4b 03 04, which begin with "PK".
void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

std::string raw_deflate(const std::string& data) {
    z_stream z{};
    // The negative window size asks for a bare deflate stream without zlib's header and checksum,
    // as a zip entry needs; the checksum goes in the entry's own fields.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw MemoryError("cannot start the compressor");
    // deflateBound gives room for the worst case, so one call with Z_FINISH can complete the
    // stream. The string is cut to the written length afterwards.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    const uLong written = z.total_out;
    // Released before the assertion, so the compressor's memory is freed on failure too.
    deflateEnd(&z);
    VGF_ASSERT(rc == Z_STREAM_END, "cannot compress the program");
    out.resize(written);
    return out;
}

// `rest` is written only on a match and otherwise keeps its old value.
bool starts_with(const std::string& word, std::string_view prefix, std::string* rest = nullptr) {
    if (!word.starts_with(prefix)) return false;
    if (rest) *rest = word.substr(prefix.size());
    return true;
}

}  // namespace

std::string zip_app(const std::string& main_source) {
    // Entries beyond 4 GiB need the zip64 form, which a predictor never does.
    if (main_source.size() > 0xFFFFFFFFu) throw OverflowError("program too large to pack");
    const std::string name = "__main__.py";
    const std::string packed = raw_deflate(main_source);
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(main_source.data()), static_cast<uInt>(main_source.size())));
    // A fixed date keeps the time of packing out of the bytes. Month and day count from 1, which
    // makes the date field 33.
    const uint32_t dos_time = 0, dos_date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01 00:00

    std::string out = "#!/usr/bin/env python3\n";
    // The fields the local and the central header share, up to the extra length.
    auto entry_fields = [&] {
        put16(out, 20);  // version needed: deflate
        put16(out, 0);   // flags
        put16(out, 8);   // deflate
        put16(out, dos_time);
        put16(out, dos_date);
        put32(out, crc);
        put32(out, static_cast<uint32_t>(packed.size()));
        put32(out, static_cast<uint32_t>(main_source.size()));
        put16(out, static_cast<uint32_t>(name.size()));
        put16(out, 0);  // extra
    };
    // Offsets count from the start of the file, interpreter line included, so this one is 23. Zip
    // readers find the archive from its end, which is why text may stand in front.
    const auto local_offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50);
    entry_fields();
    out += name;
    out += packed;

    const auto central_offset = static_cast<uint32_t>(out.size());
    put32(out, 0x02014b50);
    put16(out, (3 << 8) | 20);  // made on Unix
    entry_fields();
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    // The upper 16 bits hold the Unix mode, here a regular file with permissions 644.
    put32(out, 0100644u << 16);
    put32(out, local_offset);
    out += name;
    // Taken before the end record is added, so it covers the central header and its name.
    const auto central_size = static_cast<uint32_t>(out.size()) - central_offset;

    // The end record: two disk numbers, the entry count for this disk and in total, the
    // directory's size and offset, and an empty comment.
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, 1);
    put16(out, 1);
    put32(out, central_size);
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

// Accepts the words that packer_words builds. A word added there must be known here too, or
// packing stops with "unknown packer option".
void ZipAppPacker::run(const std::vector<std::string>& words) {
    std::string name, distpath = ".", script, value;
    for (const auto& word : words) {
        if (starts_with(word, "--name=", &value)) {
            name = value;
        } else if (starts_with(word, "--distpath=", &value)) {
            distpath = value;
        } else if (word == "--onefile" || word == "--strip" || word == "-y" || word == "--clean" ||
                   starts_with(word, "--workpath=") || starts_with(word, "--log-level=") ||
                   starts_with(word, "-i=") || starts_with(word, "--osx-bundle-identifier=") ||
                   starts_with(word, "-m=")) {
            // Nothing to do for a zip application.
        } else if (word.starts_with("-")) {
            throw ValueError("unknown packer option " + word);
        } else if (!script.empty()) {
            throw ValueError("more than one program to pack: " + script + ", " + word);
        } else {
            script = word;
        }
    }
    if (script.empty()) throw ValueError("no program to pack");
    // Without a name the script's own is used: "model.py" gives "model".
    if (name.empty()) name = fs::path(script).stem().string();
    const std::string program = read_file_contents(script);
    replace_file_contents((fs::path(distpath) / name).string(), zip_app(program), 0777);
}

std::vector<std::string> packer_words(const std::string& args_output, const std::string& outputfile,
                                      const std::string& workpath) {
    // A program named like an option ("-rf") is given by a path.
    const std::string script = outputfile.starts_with("-") ? "./" + outputfile : outputfile;
    std::vector<std::string> words = {"--name=" + args_output, "--onefile", "--workpath=" + workpath,
                                      "--strip",  "-y",        "--clean",   "--log-level=WARN",
                                      "--distpath=./", script};
    if (path_exists("icon.ico")) words.push_back("-i=icon.ico");
    if (path_exists("icon.icns")) words.push_back("-i=icon.icns");
    if (path_exists("Info.plist")) words.push_back("--osx-bundle-identifier=Info.plist");
    if (path_exists("Manifest.xml")) words.push_back("-m=Manifest.xml");
    return words;
}

namespace {

// Removes the packer's work folder on every way out.
struct WorkFolderGuard {
    // A reference, so the string must outlive the guard; the caller declares it first.
    const std::string& path;
    ~WorkFolderGuard() {
        // The error code overload keeps the destructor from throwing. After a successful run the
        // folder is already gone, which is no error here.
        std::error_code ec;
        fs::remove_all(path, ec);
        run_folders::release(path);
    }
};

}  // namespace

std::optional<std::string> create_binary_predictor(const std::string& args_output, const std::string& outputfile,
                                                   Packer& packer) {
    Spinner step("Creating binary executable " + outputfile + "...");
    const std::string workpath = run_folders::make(gettempdir(), run_folders::kPackPrefix);
    const WorkFolderGuard work_folder{workpath};
    const std::vector<std::string> words = packer_words(args_output, outputfile, workpath);
    // Starts as a failure and is cleared once the packer returns. The handlers replace the text
    // only while it is still set, so trouble in the cleanup afterwards is logged but the result
    // still counts as success.
    std::optional<std::string> failure = "the packer did not finish";
    try {
        packer.run(words);
        failure.reset();
        // The build recipe the packer leaves beside the executable.
        const std::string recipe = args_output + ".spec";
        if (path_exists(recipe) && ::unlink(recipe.c_str()) != 0) throw_os_error(errno, recipe);
        std::error_code ec;
        // Removed here as well as in the guard, because here an error can be reported.
        fs::remove_all(workpath, ec);
        if (ec) throw_os_error(ec.value(), workpath);
    } catch (const VeltraneError&) {
        // Caught ahead of the broader handlers below, which would turn an interrupt into a
        // warning.
        throw;  // Ctrl-C while packing
    } catch (const VeltraneExit&) {
        throw;
    } catch (const ImportError& e) {
        // Also a missing module or a missing distribution record.
        logger().warning("pyinstaller not loaded. Please run pip install pyinstaller");
        if (failure) failure = format_exception_only(e);
    } catch (const OSError& e) {
        if (is_write_failure(e.error_number())) throw;  // the run's write error, not the packer's
        logger().log_exception(logging::WARNING, "error removing binary .spec file", e);
        if (failure) failure = format_exception_only(e);
    } catch (const PyError& e) {
        logger().log_exception(logging::WARNING, "misc. error returned by pyinstaller", e);
        if (failure) failure = format_exception_only(e);
    } catch (const ControlException&) {
        throw;
    } catch (const InternalError&) {
        throw;
    } catch (const std::exception& e) {
        logger().log_exception(logging::WARNING, "misc. error returned by pyinstaller", e);
        if (failure) failure = format_exception_only(e);
    }
    return failure;
}

std::optional<std::string> create_binary_predictor(const std::string& args_output, const std::string& outputfile) {
    ZipAppPacker packer;
    return create_binary_predictor(args_output, outputfile, packer);
}

}  // namespace vgf::driver
