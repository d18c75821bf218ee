// Input intake and header/column resolution.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pycompat/pyrepr.h"

namespace vgf::driver {

// A table's first row: field texts, or the numbers 0..n-1 for a headerless table.
using Header = std::vector<PyValue>;

// Takes the input words in (files, gzip files, URLs, several joined) and returns
// (inputfile, trainfile): the table the stages read and the data set's label.
// A word naming a folder ends the run with InputIsFolder. A gzip file is
// unpacked into the run's private temporary folder under its own base name.
// Several inputs must agree on their header (on their column count when
// headerless); they are joined into "mergedfiles.csv" in the private folder.
std::pair<std::string, std::string> process_inputfiles(const std::vector<std::string>& args_input,
                                                       bool args_headerless);

// How long a URL request may wait: for the connection, and while fewer than
// `stall_bytes_per_second` bytes a second arrive (the reply's headers count)
// for `stall_seconds` in a row.
struct UrlTimeouts {
    long connect_seconds = 30;
    long stall_seconds = 60;
    long stall_bytes_per_second = 1;
};

// Downloads an http or https URL into the current folder and returns the local
// file name (a safe base name). Ends the run with 49 when the URL cannot be
// fetched (a time-out of `timeouts` included), 99 when the user refuses to
// overwrite an existing file.
std::string download_dataset_url(const std::string& dataset_url, const UrlTimeouts& timeouts = {});

// The run's private temporary folder (mode 0700 under the system temporary
// folder), made on first use.
const std::string& intake_folder();
// Removes the private folder and what it holds, unless VGFDEBUG is set. Runs
// at the end of every run.
void remove_intake_folder();
// The clean file of a run that is not clean-only: cleanfile() in the private folder.
std::string private_clean_file();

// ---- pieces of the intake ----

// The file name a reply names: the filename parameter of Content-Disposition,
// else the name parameter of Content-Type (RFC 2231 values decoded, white space
// stripped), reduced to its final path component; "" when neither names one.
std::string reply_file_name(const std::string& content_disposition,
                            const std::string& content_type);
// A name reduced to one harmless base name in the current folder: the last path
// component (after "/" or "\"), control characters dropped, blanks and leading
// dots stripped (never hidden, never "." or ".."); "" when nothing is left.
std::string safe_base_name(const std::string& name);
// The file a ".gz" entry unpacks into: the entry cut before its last "." and
// reduced to its final path component.
std::string gunzip_target_name(const std::string& entry);

// ---- header and columns ----

// The table a local input word names, checked readable: the word itself for a
// file, else (a pipe, a FIFO, a device) a copy of all it gives in the run's
// private folder, so that the run can read it more than once. Ends the run
// with 49 when it cannot be opened or read, naming it and the cause.
std::string readable_input(const std::string& word);

// The first record of the table (RFC 4180; a leading byte-order mark is no part
// of the first name). Ends the run with 49 for a table without any record,
// with 54 when the record is not UTF-8 and with NoFeatureColumn for a record
// of one field (a table of one column). With a header, a name given twice (a
// blank one included) ends the run with DuplicateColumnName. The messages name
// the table by the run's data set label when it has one (the input as the user
// named it when it came through a pipe).
Header get_csv_file_header(const std::string& input_file, bool is_headerless);

struct ColumnChoice {
    std::string target;  // the target's name (on a headerless table, its index)
    int64_t target_column = 0;
    std::vector<std::string> ignore_columns_list;
    std::vector<std::string> use_columns_list;  // the -usecolumns entries as names
};

// Finds the target and checks the -ignorecolumns and -usecolumns entries
// against the header (by name; by index when headerless). A headerless index
// reads alike in every option and may count from the end (-1 the last
// column); each is given back as the position it names ("-5" of five columns
// and "04" as "0" and "4"). A list that names one column twice ends the run
// with ColumnNamedTwice, a list that holds the target (named or taken by
// default) with TargetAmongColumns.
ColumnChoice validate_dataset_cols(bool args_headerless, const std::string& args_target,
                                   const std::string& args_ignorecolumns,
                                   const std::string& args_importantcolumns,
                                   int64_t args_attributerank, const Header& csv_header);

}  // namespace vgf::driver
