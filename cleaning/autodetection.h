// Whether a table's target column holds a regression target.
#pragma once

#include <cstdint>
#include <string>

#include "frame/errors.h"

namespace vgf {

// Raised when the labels allow no decision between regression and classification.
class UnableToDetectError : public PyError {
public:
    explicit UnableToDetectError(std::string message = {},
                                 std::source_location where = std::source_location::current())
        : PyError("UnableToDetectError", std::move(message), where) {}
};

bool is_dataset_regression(const std::string& inputfile, bool headerless, int64_t target_col);

}  // namespace vgf
