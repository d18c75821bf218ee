// Automatically determine whether regression should be used:
//   1. If there are any non-numeric labels: return False.
//   2. If there are any singletons: return True.
//   3. If num_instances / num_labels > 5: return False.
//   4. Else: raise UnableToDetectError.
#include "cleaning/autodetection.h"

#include <fstream>
#include <unordered_map>

#include "cleaning/cleaning.h"
#include "cleaning/csv.h"
#include "cleaning/utils.h"

namespace vgf {

bool is_dataset_regression(const std::string& inputfile, bool headerless, int64_t target_col) {
    int64_t num_instances = 0;
    std::unordered_map<std::string, int64_t> label_occurences;

    csv::InputFile in(inputfile);
    csv::Reader reader(in);
    csv::Row row;
    // A file without any record leaves nothing to decide on.
    if (!headerless && !reader.next(row)) throw UnableToDetectError();
    while (reader.next(row)) {
        if (row.empty()) continue;
        const int64_t n = static_cast<int64_t>(row.size());
        const int64_t i = target_col < 0 ? target_col + n : target_col;
        // A record without a label field has no numeric label.
        if (i < 0 || i >= n) return false;
        std::string label = cleaning::remove_bad_chars(row[static_cast<std::size_t>(i)]);
        if (!cleaning::read_number(label)) return false;
        ++label_occurences[std::move(label)];
        ++num_instances;
    }

    if (label_occurences.empty()) throw UnableToDetectError();
    int64_t num_singletons = 0;
    for (const auto& [label, count] : label_occurences)
        if (count == 1) ++num_singletons;
    const auto num_labels = static_cast<double>(label_occurences.size());
    if (num_singletons > 0) return true;
    if (static_cast<double>(num_instances) / num_labels > 5) return false;
    throw UnableToDetectError();
}

}  // namespace vgf
