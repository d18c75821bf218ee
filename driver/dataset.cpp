/*
 * Turns the input table into the cleaned file the later stages read, and in clean-only mode writes
 * the state file beside it and ends the run. process_dataset_to_clean owns the sample file and
 * maps errors to exit codes, while clean_step does the work: optional sampling, cleaning, class
 * checks, session records. A bad manual class mapping is held back until the class checks are
 * through, so their errors are reported first. The clean file is registered for removal as soon as
 * its name is known, and only finish_cleanonly_mode takes it off that list again.
 */
#include "driver/dataset.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>

#include "cleaning/cleaning.h"
#include "cleaning/utils.h"
#include "driver/startup.h"
#include "driver/option_checks.h"
#include "driver/spinner.h"
#include "driver/tempfiles.h"
#include "frame/errors.h"
#include "frame/fileio.h"
#include "frame/log.h"
#include "pycompat/pyformat.h"
#include "pycompat/pyjson.h"
#include "pycompat/pytext.h"
#include "reporting/reporting.h"

namespace vgf::driver {

namespace {

using Json = nlohmann::ordered_json;

Json json_list(const std::vector<std::string>& items) {
    Json list = Json::array();
    for (const auto& item : items) list.push_back(item);
    return list;
}

// The sample count as a whole number, the fraction dropped toward zero.
int64_t whole_samples(double n) {
    // The largest int64 rounds up to 2^63 as a double, so this comparison catches every value too
    // big for the cast below, whose result would be undefined. A count of 99.9 becomes 99. The
    // caller passes only values above 0, so there is no lower bound.
    if (n >= static_cast<double>(std::numeric_limits<int64_t>::max()))
        return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(std::trunc(n));
}

// Removes the step's sample file; a file-system error is a warning.
void remove_sample_file(const std::string& path) {
    try {
        const int err = utils::remove_temp_file(path);
        // A file that is already gone is fine. Other errors are thrown only to be caught just
        // below, so that the warning carries an OSError and the cleanup never hides the step's own
        // failure.
        if (err != 0 && err != ENOENT && err != ENOTDIR) throw_os_error(err, path);
    } catch (const OSError& e) {
        log::warning("Exception encountered while cleaning tmp file ", &e);
    }
}

// Line breaks of the class-map text become blanks and other control characters
// \u escapes, so the text stays on its one line of the state file.
std::string one_line(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because a signed char would make bytes above 0x7f negative and the comparisons
        // with 0xC2 and 0xE2 would never match.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || (c >= 0x1c && c <= 0x1f)) {
            out += ' ';
        } else if (c < 0x20 || c == 0x7f) {
            out += cformat("\\u%04x", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            out += ' ';  // U+0085
            // The character's second byte is skipped, or it would be copied alone and leave broken
            // UTF-8.
            ++i;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            out += ' ';  // U+2028, U+2029
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

CleanResult clean_step(const std::string& args_target, bool args_headerless, double args_nsamples,
                       const std::string& args_ignorelabels, const std::string& args_classmapping,
                       const std::vector<std::string>& ignore_columns_list,
                       const std::vector<std::string>& args_use_columns,
                       const std::string& inputfile, bool regression,
                       const std::string& samplefile, bool cleanonly) {
    CleanResult r;
    std::string table = inputfile;
    if (args_nsamples > 0) {
        {
            // The inner block closes this progress step before the cleaning step opens its own.
            Spinner step("Sampling...");
            r.subsampled = utils::subsample(inputfile, samplefile, whole_samples(args_nsamples),
                                            args_headerless);
        }
        // Cleaning reads the sample file even when the sampling reports no reduction, so that file
        // has to hold the table in both cases.
        table = samplefile;
        if (r.subsampled)
            log::note("Note: Results on subsampled data may differ from original. Use -nsamples 0 "
                      "to work on the entire data set.");
        else
            log::warning("Warning: Attempted subsampling with " + py_repr(args_nsamples) +
                         " samples but failed to reduce size.");
    }

    if (!args_ignorelabels.empty()) r.ignorelabels = split_commas(args_ignorelabels);

    // A manual class mapping is judged after the class checks; its failure waits till then.
    std::exception_ptr mapping_failure;
    std::optional<cleaning::ClassMapping> manual;
    if (!regression) {
        try {
            // On failure the mapping stays unset, so the cleaning below numbers the classes itself
            // and the class checks can still run.
            manual = cleaning::parse_class_mapping(args_classmapping);
        } catch (const ValueError&) {
            mapping_failure = std::current_exception();
        }
    }

    {
        Spinner step("Cleaning...");
        Header header = get_csv_file_header(table, args_headerless);
        // A clean-only run is started for this file, so it gets the regular name; other runs use a
        // private one.
        r.clean_file = cleanonly ? cleanfile() : private_clean_file();
        // Registered before the cleaner writes, so that a failure in the middle of the cleaning is
        // covered too.
        defer_temp_file(r.clean_file);
        cleaning::CleanResult c;
        try {
            c = cleaning::clean(table, r.clean_file, args_target, args_headerless, ignore_columns_list,
                                args_use_columns, r.ignorelabels, false, false, regression, manual);
        } catch (const ValueError& e) {
            // Only the complaint about the manual mapping is held back, and its message text is
            // what identifies it. Any other ValueError goes on to the caller, which ends the run
            // with the bad-value code.
            if (!manual || e.message() != cleaning::CLASS_MAPPING_MESSAGE) throw;
            // The cleaner's own numbering, for the class checks that come first.
            mapping_failure = std::current_exception();
            c = cleaning::clean(table, r.clean_file, args_target, args_headerless, ignore_columns_list,
                                args_use_columns, r.ignorelabels, false, false, regression);
        }

        const auto n_ignored = static_cast<int64_t>(r.ignorelabels.size());
        // n_classes is what remains after the removal, while the message also names the number of
        // classes found in the data.
        if (c.n_classes <= 1 && !regression)
            log::critical(Exit::TooFewClasses, "There must be at least two classes in the data after removing classes. "
                              "The data contained " + std::to_string(c.all_classes.size()) + " classes" +
                                  (n_ignored == 1 ? std::string(" and 1 class was removed.")
                                                  : " and " + std::to_string(n_ignored) +
                                                        " classes were removed."));
        if (!regression) {
            int64_t singletons = 0;
            for (const auto& [label, count] : c.class_counts.items())
                if (count.is_number_integer() && count.get<int64_t>() == 1) ++singletons;
            // The question is asked only if such a class exists. It goes through the running step,
            // which has the console at this moment.
            if (singletons > 0 &&
                !step.ask("\nYour data contains " + std::to_string(singletons) +
                          " classes with only one instance and " + std::to_string(c.n_classes) +
                          " total classes. If this is not expected, the target column may have been "
                          "mis-specified. Would you like to continue? (y/N)  "))
                log::critical(Exit::UserAbort, "Error: User abort.");
            std::vector<std::string> bad;
            // Labels are compared as exact text. All the missing ones are collected first, so that
            // one message names them together.
            for (const auto& label : r.ignorelabels)
                if (std::find(c.all_classes.begin(), c.all_classes.end(), label) == c.all_classes.end())
                    bad.push_back(label);
            if (!bad.empty())
                log::critical(Exit::RemovedClassesMissing, "\nThere were classes specified for removal that were not found in the "
                                  "input data.\nClasses in the data: " + list_repr(c.all_classes) +
                                      "\nClasses to be removed: " + list_repr(r.ignorelabels) +
                                      "\nClasses to be removed not in the data: " + list_repr(bad));
        }

        // Recorded after the class checks, so a run they end leaves no header behind. A held-back
        // mapping failure is still pending here and does not prevent the record.
        Json header_json = Json::array();
        for (const auto& entry : header) header_json.push_back(to_json(entry));
        log::session("header", header_json);
        log::session("processed_header", json_list(c.processed_header));
        Json map_json = Json::array();
        for (int64_t i : c.map_processed_indices_to_originals) map_json.push_back(i);
        log::session("column_index_map", map_json);

        r.column_index_map = c.map_processed_indices_to_originals;
        r.n_attrs = c.n_attrs;
        r.n_classes = c.n_classes;
        r.n_instances = c.n_instances;
        for (const auto& name : c.processed_header) r.processed_header.emplace_back(name);
        // Guarantees an object, so that later code can test for an empty mapping without asking
        // for null first.
        r.remapping = c.mapping.is_object() ? c.mapping : Json::object();
        r.expected_numeric_cols = c.expected_numeric_cols;
        r.col_means = c.col_means;
    }

    // Thrown after the block, when the cleaning step is closed and the class checks have passed.
    // The records below are then not made.
    if (mapping_failure) std::rethrow_exception(mapping_failure);

    // 1048576 bytes make one unit: a file of 524288 bytes is recorded as 0.5000.
    const double size = static_cast<double>(std::filesystem::file_size(r.clean_file));
    log::session("filesize_in_mb", py_fixed(size / 1048576, 4));
    log::session("instances", std::to_string(r.n_instances));
    log::session("attributes", std::to_string(r.n_attrs));
    return r;
}

}  // namespace

CleanResult process_dataset_to_clean(const std::string& args_target, bool args_headerless,
                                     double args_nsamples, const std::string& args_ignorelabels,
                                     const std::string& args_classmapping,
                                     const std::vector<std::string>& ignore_columns_list,
                                     const std::vector<std::string>& args_use_columns,
                                     const std::string& inputfile, bool regression,
                                     bool cleanonly) {
    // Made here and not in clean_step, so that one place removes it however the step ends. It
    // exists even when no sampling is asked for.
    const std::string samplefile = utils::make_temp_file("vgf-sample-", ".csv");
    CleanResult r;
    std::exception_ptr failure;
    // The inner block turns errors into run endings with their exit codes. The outer one holds
    // whatever comes out, including what log::critical throws, until the sample file is removed.
    try {
        try {
            r = clean_step(args_target, args_headerless, args_nsamples, args_ignorelabels,
                           args_classmapping, ignore_columns_list, args_use_columns, inputfile,
                           regression, samplefile, cleanonly);
        } catch (const VeltraneError&) {
            // A run ending that already has its exit code passes through unchanged.
            throw;
        } catch (const MemoryError& e) {
            log::critical(Exit::OutOfMemory, "MemoryError: ", &e);
        } catch (const std::bad_alloc& e) {
            log::critical(Exit::OutOfMemory, "MemoryError: ", &e);
        } catch (const ValueError& e) {
            log::critical(Exit::BadValue, "ValueError: ", &e);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    remove_sample_file(samplefile);
    if (failure) std::rethrow_exception(failure);
    return r;
}

// The state file lies beside the clean file: data/clean.csv gives data/clean.state.
std::string clean_state_file(const std::string& clean_file) { return splitext(clean_file).first + ".state"; }

// Builds each entry twice, as a line of the state file and as a value of the report, then writes
// the file. Here inputfile is the cleaned file, whose name also gives the name of the state file.
CleanReport get_clean_report(const std::string& inputfile, const std::string& args_classmapping,
                             const std::string& classmap, const Json& remapping,
                             const std::vector<std::string>& ignorelabels,
                             const std::vector<std::string>& igncol, int64_t n_classes,
                             int64_t n_attrs, const std::string& target) {
    CleanReport out;
    Json& record = out.clean_report;
    const bool has_remapping = remapping.is_object() && !remapping.empty();
    out.mappingstr = "mapping={}";
    if (args_classmapping != "{}") {
        out.mappingstr = "mapping=" + one_line(classmap);
        record["class_mapping"] = args_classmapping;
    }
    // Comes second, so a remapping made by the cleaning wins over a typed mapping. The report then
    // holds the object in place of the typed text.
    if (has_remapping) {
        out.mappingstr = "mapping=" + one_line(classmap);
        record["class_mapping"] = remapping;
    }
    // Written as a JSON string, which escapes line breaks, so a column name containing one still
    // takes a single line.
    out.targetstr = "target=" + pyjson::dumps(Json(target));
    record["target"] = target;
    out.ignorelabelstr = "ignorelabels=" + list_repr(ignorelabels);
    record["ignore_labels"] = json_list(ignorelabels);
    out.ignorecolumnstr = "ignorecolumns=" + list_repr(igncol);
    record["ignore_columns"] = json_list(igncol);

    const std::string state = clean_state_file(inputfile);
    // One entry to a line, below a comment line. This is why the mapping went through one_line
    // above: a raw line break in a value would start a new entry.
    const std::string text = "# State from cleaning and preprocessing\nnum_attr=" + std::to_string(n_attrs) +
                             "\nn_classes=" + std::to_string(n_classes) + "\n" + out.mappingstr + "\n" +
                             out.targetstr + "\n" + out.ignorelabelstr + "\n" + out.ignorecolumnstr + "\n";
    // Written before the closing note, so the note names a state file only once it is there.
    replace_file_contents(state, text);

    record["num_attributes"] = n_attrs;
    record["num_classes"] = n_classes;
    record["target"] = target;
    record["clean_file"] = inputfile;
    record["clean_state"] = state;
    log::note("Clean only output: " + state + ", " + inputfile);
    return out;
}

void finish_cleanonly_mode(const std::string& args_classmapping, const std::string& inputfile,
                           const std::string& classmap, const std::vector<std::string>& igncol,
                           const std::vector<std::string>& ignorelabels, int64_t n_attrs,
                           int64_t n_classes, const Json& remapping, const std::string& target) {
    CleanReport report = get_clean_report(inputfile, args_classmapping, classmap, remapping,
                                          ignorelabels, igncol, n_classes, n_attrs, target);
    log::session("clean_report", report.clean_report);
    Reporting().print_data_meter();
    // clean_step put the file on the removal list. As the product of this mode it has to survive
    // the exit, so it is taken off before the throw.
    keep_temp_file(inputfile);
    // The run ends by this exception, so the function never returns to its caller.
    throw VeltraneExit();
}

}  // namespace vgf::driver
