// Whole-file helpers of the cleaning: the reservoir sampler, joining several
// input files, the older preprocessing routine and unique temporary files.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "frame/errors.h"
#include "pycompat/nprandom.h"

namespace vgf::utils {

// A name that is not defined (the host's NameError).
class NameError : public PyError {
public:
    explicit NameError(std::string message = {},
                       std::source_location where = std::source_location::current())
        : PyError("NameError", std::move(message), where) {}
};

// Creates a new empty file with a unique name (mkstemps: created exclusively,
// mode 0600) in a private folder of its own in the system temporary folder,
// locked while this process lives (frame/run_folders.h), and returns its path.
std::string make_temp_file(const std::string& prefix = "tmp", const std::string& suffix = "");
// Removes a file of make_temp_file and its folder: 0, or the errno of the
// file's removal (its folder then stays, but for ENOENT).
int remove_temp_file(const std::string& path);

// A uniform whole number from 0 to t inclusive, drawn as the host's
// randint(0, t): k = bit length of t + 1, k random bits (the top bits of one
// 32-bit output, or 32-bit words from the lowest up), redrawn while too large.
int64_t randint_upto(NpRandom& rng, int64_t t);

// Writes to `outputfile` the header (unless headerless) and a uniform sample of
// at most n non-empty data rows (reservoir sampling, generator seeded from the
// key [0]); true when the table had more than n such rows. ValueError
// "Empty file." for a file without rows when a header is expected, and the
// cleaning's check_row refusal for any row, sampled or not.
bool subsample(const std::string& inputfile, const std::string& outputfile, int64_t n,
               bool headerless = false);

// Joins the files line by line into `targetfile`, dropping a leading
// byte-order mark, empty lines and, unless headerless, the first line of every
// file after the first (a line of white space is a record of one field). IndexError for an empty list. A record of another field
// count than the first file's first record, or holding a NUL character, is
// refused as the cleaning's check_row refuses it, with its file's name and
// line (ValueError).
void concatcsv(const std::string& targetfile, const std::vector<std::string>& filelist,
               bool headerless = false);

// The older preprocessing: kept cells without " , ( ), the label cell last as
// read, a header line when the input has one. Returns (header, unique_classes).
std::pair<std::vector<std::string>, std::vector<std::string>> preprocess(
    const std::string& inputcsvfile, const std::string& outputcsvfile,
    const std::string& target = "", bool headerless = false,
    const std::vector<std::string>& ignorecolumns = {},
    const std::vector<std::string>& ignorelabels = {});

}  // namespace vgf::utils
