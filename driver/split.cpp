/*
 * Translates named columns into positions in the clean file, and has the backend split that file
 * into training and validation data. The two steps do not call each other, but both depend on the
 * sign of attribute_rank: when it is negative, no columns are kept and the split is told to upload
 * the clean file. Unusable column names and tool failures are reported through log::critical.
 */
#include "driver/split.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "backend/meter.h"
#include "driver/intake.h"
#include "driver/startup.h"
#include "driver/tempfiles.h"
#include "driver/option_checks.h"
#include "driver/text_helpers.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "pycompat/pytext.h"

namespace vgf::driver {

namespace {

// The header position a -usecolumns piece names; nullopt when it names none.
std::optional<int64_t> header_position(const std::string& piece, bool headerless,
                                       const Header& csv_header) {
    // Without a header the piece must be a number. It is not checked against csv_header here; the
    // map lookup in the caller rejects a position the clean file lacks.
    if (headerless) {
        try {
            return py_int(piece);
        } catch (const PyError&) {
            return std::nullopt;
        }
    }
    // With repeated header names the first match wins.
    for (std::size_t i = 0; i < csv_header.size(); ++i)
        if (str(csv_header[i]) == piece) return static_cast<int64_t>(i);
    return std::nullopt;
}

}  // namespace

std::vector<int64_t> calculate_cols_idxs_to_keep(const std::string& important_columns,
                                                 int64_t attribute_rank, bool headerless,
                                                 const std::vector<int64_t>& column_index_map,
                                                 const Header& csv_header) {
    if (important_columns.empty() || attribute_rank < 0) return {};
    std::vector<int64_t> kept;
    for (const std::string& piece : split_commas(important_columns)) {
        const std::optional<int64_t> position = header_position(piece, headerless, csv_header);
        // The dereference below relies on this call not returning.
        if (!position) log::critical(Exit::FeatureNotInHeader, "Error: Feature " + piece + " is not in the header.");
        const auto it = std::find(column_index_map.begin(), column_index_map.end(), *position);
        // An ignored column has no place in the clean file.
        if (it == column_index_map.end())
            log::critical(Exit::FeatureNotInHeader, "Error: Feature " + piece +
                                  " is not a column of the cleaned data (it may be ignored), "
                                  "so it cannot be kept for attribute ranking.");
        // With a map of {0, 2}, header column 2 sits at clean-file position 1.
        kept.push_back(static_cast<int64_t>(it - column_index_map.begin()));
    }
    // The order the columns were named in changes nothing.
    std::sort(kept.begin(), kept.end());
    return kept;
}

void run_split_train_val(bool risk_overfit, int64_t attribute_rank, int64_t force_split,
                         bool regression) {
    try {
        Meter::splitTrainVal(private_clean_file(), "train.csv", "val.csv", /*download=*/false, risk_overfit,
                             /*cleanfile=*/false, /*upload=*/attribute_rank < 0, force_split,
                             regression);
    } catch (const ToolFailure& e) {
        // Has to come first, since log::critical below ends the run with the general message.
        end_if_run_folder_removed(&e);
        log::critical(Exit::Unexpected, "Error: Splitting into training and validation failed: " + tool_failure_text(e),
                      &e);
    }
}

}  // namespace vgf::driver
