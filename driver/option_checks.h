// Judging the parsed options: the checks run right after parsing, the
// coercions that follow them, the problem type and the -O class index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/options.h"
#include "pycompat/argparse.h"

namespace vgf::driver {

// The checks in their fixed order; the first that fails ends the run through
// critical (VeltraneError) with its code. A cloud-only word on a local run ends
// it normally (VeltraneExit). Changes nothing.
void check_argparse_settings(const Args& args);

// Adjusts fields from other fields: nosplit, verbosity, forcesplit, forcemodel, output.
void coerce_argparse_settings(Args& args);

// "CLASSIFICATION" or "REGRESSION": forced by the options, else detected from the table.
std::string calculate_algorithm_type(const Args& args, bool headerless, const std::string& inputfile,
                                     int64_t target_column);

// Refuses what the problem type rules out, once it is known: a bare -rank on a
// regression run (Abnormal), whose ranking would train on the values as classes.
void check_problem_type_options(const Args& args, bool regression);

// An option that only makes sense for classification is set.
bool is_args_classification(const Args& args);
// The first option set that makes the run a classification run, as the user
// writes it ("-biasmeter", "-rank 3", "-e 2"); "" when none is. A classification
// model named by -f, or -classify, is not counted.
std::string classification_option(const Args& args);
bool is_args_regression(const std::optional<std::string>& forcemodel, bool force_regress);

// The class index of the -O label: -1 for "all", else the index the mapping
// (the cleaning's `remapping` when not empty, else the -cm text) gives the
// label, or the label's integer value when there is no mapping. Ends the run
// with code 52 for a label not in the mapping, or, without a mapping, for a
// label that is not a number.
int64_t calculate_optimize(const argparse::Value& optimize, const std::string& class_mapping,
                           const nlohmann::ordered_json& remapping);

// ---- pieces shared with the other option stages ----

// The host's printed form of a list of texts: ['a', 'b'].
std::string list_text(const std::vector<std::string>& items);
// The text cut at every comma, nothing trimmed; "" gives one empty piece.
std::vector<std::string> split_commas(const std::string& text);
// The whole text is a base-10 integer with an optional sign, blanks around it allowed.
bool parses_as_integer(const std::string& text);
// The -O value is still the text "all".
bool optimize_is_all(const argparse::Value& optimize);
// -f names a model: present and not empty.
bool forcemodel_given(const std::optional<std::string>& forcemodel);
// The -cm text as JSON: every ' replaced by " first. JSONDecodeError on bad text.
nlohmann::ordered_json decode_class_mapping(const std::string& text);

}  // namespace vgf::driver
