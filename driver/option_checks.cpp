/*
 * Judges the command-line options and settles what kind of run they ask for.
 * check_argparse_settings refuses bad values and combinations through log::critical, and
 * coerce_argparse_settings changes the options that others imply. calculate_algorithm_type then
 * decides between classification and regression, looking at the data only when the options leave
 * it open, and calculate_optimize turns the -O value into a class index. classification_option
 * ties these together: the same list of options that settles the type also feeds the refusal of a
 * forced regression.
 */
#include "driver/option_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "cleaning/autodetection.h"
#include "cleaning/cleaning.h"
#include "driver/model_types.h"
#include "driver/probes.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "pycompat/logging.h"
#include "pycompat/pyformat.h"
#include "pycompat/pyjson.h"
#include "pycompat/pyrepr.h"
#include "pycompat/pytext.h"
#include "reporting/reporting.h"

namespace vgf::driver {

namespace {

logging::Logger& logger() { return logging::get_logger("veltrane"); }

// The match is exact and case-sensitive, so "dt" is not found among the model codes.
bool contains(const std::vector<std::string>& list, const std::string& word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// False when no -f was given, so a negated test such as the one for -balance also holds for a run
// without -f.
bool model_is(const std::optional<std::string>& forcemodel, const char* code) {
    return forcemodel && *forcemodel == code;
}

// The dot is part of the result: "m.onnx" gives ".onnx".
std::string extension(const std::string& name) { return splitext(name).second; }

const char* const CLASS_MAPPING_HELP =
    "Error: Class mapping needs to be in JSON syntax. For example: -cm {\\\"T\\\":1, \\\"F\\\":0}";

// The check of the -cm text, read as the cleaner reads it: JSON, an object of
// class labels onto the indexes 0 to n-1. A mapping of no label fits no data.
void check_class_mapping(const std::string& classmapping) {
    try {
        const auto mapping = cleaning::parse_class_mapping(classmapping);
        // A result without a value passes. An empty mapping is thrown inside the try so that it
        // ends with the same help text and exit code as malformed JSON.
        if (mapping && mapping->empty()) throw ValueError(cleaning::CLASS_MAPPING_MESSAGE);
    } catch (const PyError& e) {
        log::critical(Exit::BadClassMapping, CLASS_MAPPING_HELP, &e);
    }
}

// The class index a mapping gives, as an integer.
int64_t mapped_index(const nlohmann::ordered_json& value) {
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // A whole float such as 1.0 is taken as 1, while 1.5 falls through to the error. The bound
        // lies just under 2^63, about 9.22e18, and keeps the cast within int64_t, where it is
        // defined.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
    }
    // This goes to the caller of calculate_optimize as a ValueError, unlike the unknown-label
    // errors there, which go through log::critical.
    throw ValueError("class mapping holds a class index that is not an integer: " + pyjson::dumps(value));
}

}  // namespace

// Gives the list as Python would print it, such as ['a', 'b'], for use in messages.
std::string list_text(const std::vector<std::string>& items) {
    PyValue::Items values;
    for (const auto& s : items) values.emplace_back(s);
    return repr(PyValue::list(std::move(values)));
}

// Empty pieces are kept and nothing is trimmed: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty piece. The result therefore never has zero items, which is why callers test for
// an empty option first where an empty piece would matter.
std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

// Answers by trial: the parsed value is dropped and only the way py_int ends counts.
bool parses_as_integer(const std::string& text) {
    try {
        py_int(text);
        return true;
    } catch (const OverflowError&) {
        return true;  // an integer, only a large one
    } catch (const ValueError&) {
        return false;
    }
}

// True for the word "all" alone; an integer is false here, -1 included.
bool optimize_is_all(const argparse::Value& optimize) {
    return optimize.is_str() && optimize.as_str() == "all";
}

// An empty -f text counts as not given, although the optional then holds a value.
bool forcemodel_given(const std::optional<std::string>& forcemodel) {
    return forcemodel && !forcemodel->empty();
}

// Lets a mapping typed in Python style, {'T':1}, be read as JSON by turning its single quotes into
// double ones.
nlohmann::ordered_json decode_class_mapping(const std::string& text) {
    std::string json = text;
    std::replace(json.begin(), json.end(), '\'', '"');
    return pyjson::loads(json);
}

// The checks run in their numbered order and log::critical throws, so the user sees the first one
// that fails and each check may rely on those before it. The options are only read here; changing
// them is left to coerce_argparse_settings.
void check_argparse_settings(const Args& args) {
    // The command words stand in the place of the first input file; with no input the word is
    // empty and matches none of them.
    const std::string word = args.input.empty() ? std::string() : args.input.front();
    const std::string W = ascii_upper(word);
    // A negative rank means that ranking was not asked for; 0 does count as ranking.
    const bool ranking = args.attributerank >= 0;
    const bool f_given = forcemodel_given(args.forcemodel);
    const auto& fm = args.forcemodel;

    // 1
    if (can_local() && (W == "TERMINATE" || W == "WIPE")) {
        // A request that simply has nothing to do on a local run: it leaves through VeltraneExit
        // after the basic report, not through a critical error. The word is matched in any case of
        // letters.
        log::note("Cloud commands not available on local run. Exiting.");
        Reporting().print_basic();
        throw VeltraneExit();
    }
    // 2
    if (args.output.empty()) log::critical(Exit::EmptyOutputName, "Error: -o cannot specify an empty filename.");
    // 3
    if (ranking && !args.ignorecolumns.empty() && args.headerless)
        log::critical(Exit::RankNeedsHeader, "Error: Automatic ranking and manual exclusion of columns require a headered CSV file.");
    // 4
    if (!(args.effort > 0)) log::critical(Exit::EffortNotPositive, "Error: Effort must be > 0.");
    // 5
    if (args.headerless && !args.ignorecolumns.empty())
        for (const auto& piece : split_commas(args.ignorecolumns))
            if (!parses_as_integer(piece))
                log::critical(Exit::HeaderlessIgnoreColumns, "Error: Headerless files require the ignorecolumns to be integers");
    // 6
    if (args.headerless && !args.target.empty() && !parses_as_integer(args.target))
        log::critical(Exit::HeaderlessTarget, "Error: Headerless files require the user to specify the target column as an integer");
    // 7, 8
    if (!(args.stopat / 100 > 0)) log::critical(Exit::StopAtTooLow, "Error: Stopping at too low.");  // NaN too
    // Exactly 100 is allowed; 150 gives 1.5 and is refused.
    if (args.stopat / 100 > 1) log::critical(Exit::StopAtTooHigh, "Error: Stopping can't be larger than 100.");
    // 9
    if (model_is(fm, "NN") && args.effort > 20)
        log::critical(Exit::ForcedModelLimit, "Error: Max value for effort is 20 unless DT or RF is forced. Recommendation is 10.");
    // 10
    if (!model_is(fm, "NN") && args.balance) log::critical(Exit::ForcedModelLimit, "-balance is only supported for Neural Networks");
    // 11: the probe is asked on every run that gets here
    const bool xgboost = can_xgboost_test();
    if (model_is(fm, "RF") && !xgboost)
        log::critical(Exit::ForcedModelLimit, "Cannot specify RF model type without xgboost installed.");
    // 12
    if (args.effort > MAXEFFORT)
        log::critical(Exit::EffortTooHigh, "Error: Max value for effort is " + std::to_string(MAXEFFORT) + ". Recommendation is 10.");
    // 13, 14
    const bool optimizing = !optimize_is_all(args.optimize);
    // `optimizing` means that -O holds something other than "all", that is, one class to favour.
    if (optimizing && args.balance) log::critical(Exit::OptimizeConflict, "Error: Cannot use -O and -balance together.");
    // "-O 1 -f DT" is refused and "-O 1 -f DT -rank" passes; without any -f each of the three
    // alternatives is false, so -O is refused as well.
    if (optimizing && !(model_is(fm, "NN") || (model_is(fm, "DT") && ranking) || (model_is(fm, "RF") && ranking)))
        log::critical(Exit::OptimizeConflict, "Optimizing for TPR of a specific class is only supported with (-f NN) or (-f DT -rank) or "
                          "(-f RF -rank)");
    // 15, 16, 17
    if (args.language == "exe") {
        if (!can_exe()) log::critical(Exit::ExeConflict, "Error: Please install PyInstaller to generate executables.");
        if (args.onnx) log::critical(Exit::ExeConflict, "Cannot use both onnx and language at the same time");
        // The name "a.py" is let through because coerce_argparse_settings turns it into "a.out"
        // for an executable; another name ending in .py is refused.
        if (args.output != "a.py" && extension(args.output) == ".py")
            log::critical(Exit::ExeConflict, "Cannot specify language and python output at the same time");
    }
    // 18
    if (f_given && !contains(ALL_MODEL_TYPES, *fm))
        log::critical(Exit::UnknownModel, "Error: For now, Veltrane only supports neural nets, decision trees, random forests, SVMs "
                          "and linear regression models.");
    // 19
    if (!args.magic.empty()) log::critical(Exit::MagicUnsupported, "Error: Magic not yet supported.");
    // 20
    if (args.nosplit && args.effort > 1) log::critical(Exit::NoSplitWithEffort, "Error: -nosplit does not work for effort > 1.");
    // 21
    if (!args.importantcolumns.empty() && !args.ignorecolumns.empty() && !ranking)
        log::critical(Exit::UseWithIgnoreColumns, "Error: -usecolumns does not work with -ignorecolumns except when attribute ranking.");
    // 22: a warning only; no-fun mode is not configured yet
    if (args.effort > 1 && (args.nopriming || args.measureonly))
        log::warning("Warning: Effort parameter is mutually exclusive with -measureonly and -nopriming. Ignoring "
                     "effort.");
    // 23
    if (args.forcesplit != -1 && (args.forcesplit < 10 || args.forcesplit > 100))
        log::critical(Exit::BadSplit, "Error: Please provide a split for the training set that is at least 10% and at most "
                           "100%.");
    // 24
    check_class_mapping(args.classmapping);
    // 25: exactly as typed
    if (word == "VERSION") log::critical(Exit::VersionCommand, "Error: VERSION command discontinued, use -version");
    // 26
    if (args.nosplit && args.forcesplit != -1) log::critical(Exit::NoSplitWithSplit, "cannot use -nosplit together with -split");
    // 27, 28
    if (!args.target.empty()) {
        // When -usecolumns is not given this is a single empty piece, which cannot equal the
        // target, known here to be non-empty.
        const auto use = split_commas(args.importantcolumns);
        if (contains(use, args.target))
            log::critical(Exit::TargetAmongColumns, "The target " + args.target + " cannot be in the set of columns to use as features " +
                                  list_text(use) + ".");
        const auto ignore = split_commas(args.ignorecolumns);
        if (contains(ignore, args.target))
            log::critical(Exit::TargetAmongColumns, "The target " + args.target + " cannot be in the set of columns to ignore " +
                                  list_text(ignore) + ".");
    }
    // 29, 30
    if (args.onnx && f_given && *fm != "NN") log::critical(Exit::OnnxNeedsNetwork, "Error: The -onnx flag can only be used with -f NN.");
    if (args.onnx && extension(args.output) != ".onnx")
        log::critical(Exit::OutputExtension, "Error: The output filename for onnx must be .onnx");
    // 31 to 35
    if (args.regularization_strength != 0.001 && f_given && *fm != "SVM")
        log::critical(Exit::Abnormal, "Error: The -regularization_strength flag can only be used with -f SVM.");
    // The finite test is needed beside the comparison because infinity is above 0 too; NaN fails
    // it as well.
    if (!(std::isfinite(args.regularization_strength) && args.regularization_strength > 0))
        log::critical(Exit::RegularizationOutOfRange, "Error: -C must be a finite number above 0, not " +
                                                          py_repr(args.regularization_strength) + ".");
    // Unlike -C, this strength may be 0.
    if (!(std::isfinite(args.lr_regularization_strength) && args.lr_regularization_strength >= 0))
        log::critical(Exit::RegularizationOutOfRange, "Error: -alpha must be a finite number of at least 0, not " +
                                                          py_repr(args.lr_regularization_strength) + ".");
    // Without validation there are no measures to compare candidates by, so the model has to be
    // named.
    if (args.novalidation && !f_given)
        log::critical(Exit::Abnormal, "Error: -novalidation requires a model to be specified with -f");
    if (args.force_regress && args.force_classify)
        log::critical(Exit::Abnormal, "Error: cannot specify both -regress and -classify at the same time");
    // "-regress -f LR" agrees with itself and passes; "-regress -f DT" does not.
    if (args.force_regress && f_given && !contains(REGRESS_MODEL_TYPES, *fm))
        log::critical(Exit::Abnormal, "Error: cannot specify both -regress and -f force model at the same time");
    if (args.force_classify && f_given && !contains(CLASSIFICATION_MODEL_TYPES, *fm))
        log::critical(Exit::Abnormal, "Error: cannot specify both -classify and -f force model at the same time");
    // 36: a regression forced together with an option that makes the run a classification run
    const std::string classifying = classification_option(args);
    // calculate_algorithm_type tests for classification first, so without this refusal "-f LR -e
    // 5" would quietly become a classification run. The message names the option found, here "-e
    // 5".
    if (!classifying.empty() && (model_is(fm, "LR") || args.force_regress))
        log::critical(Exit::Abnormal, "Error: cannot specify both " +
                                          std::string(model_is(fm, "LR") ? "-f LR" : "-regress") + " and " +
                                          classifying + " at the same time (" + classifying +
                                          " makes the run a classification run).");
}

// Needed for rank 0 alone: a rank above 0 already makes the run a classification in
// classification_option, whereas 0 leaves the type to the data, so the conflict shows only once
// the type is known.
void check_problem_type_options(const Args& args, bool regression) {
    if (regression && args.attributerank == 0)
        log::critical(Exit::Abnormal, "Error: -rank cannot be used with a regression run; add -classify to rank "
                                      "the columns of a classification run.");
}

// Changes the options in place, and the order counts: where two steps set the same field, the
// later one wins.
void coerce_argparse_settings(Args& args) {
    if (args.novalidation) args.nosplit = true;
    if (args.quiet) {
        logger().debug("quiet overrules any verbosity");
        args.verbosity = -1;
    }
    // A split of 100% leaves no validation rows, which is what nosplit says. forcesplit goes back
    // to -1, its value for not given, because check 26 does not accept the two together.
    if (args.forcesplit == 100) {
        logger().debug("coerceing nosplit=True based on 100% forcesplit ");
        args.nosplit = true;
        args.forcesplit = -1;
    }
    // 0.001 serves as the value for not given, so typing -C 0.001 has the same effect as leaving
    // it out.
    if (args.regularization_strength != 0.001) {
        logger().debug("coherseing model to SVM");
        args.forcemodel = "SVM";
    }
    // Stands after the -C step, so the network is the model that remains if both apply.
    if (args.onnx) {
        logger().debug("coherse model to NN");
        args.forcemodel = "NN";
        logger().debug("coherse output extension to onnx");
        // Only the extension is replaced: "net.bin" becomes "net.onnx".
        args.output = splitext(args.output).first + ".onnx";
    }
    if (args.language == "exe" && args.output == "a.py") args.output = "a.out";
}

// Returns the first option, in the order listed, that makes the run a classification, worded for a
// message, or an empty text when there is none. Each line compares with the value that stands for
// not given, so an option typed with that same value does not count. A new option that implies
// classification has to be added here to affect both the type and the conflict check.
std::string classification_option(const Args& a) {
    if (!a.ignorelabels.empty()) return "-ignoreclasses";
    if (a.biasmeter) return "-biasmeter";
    if (a.balance) return "-balance";
    if (!optimize_is_all(a.optimize)) return "-O";
    if (a.nclasses != 0) return "-nc";
    if (a.classmapping != "{}") return "-cm";
    if (a.nopriming) return "-nopriming";
    // Rank 0 is left out on purpose of this test; check_problem_type_options deals with it after
    // the type is known.
    if (a.attributerank > 0) return "-rank " + std::to_string(a.attributerank);
    if (a.effort != 1) return "-e " + std::to_string(a.effort);
    if (a.stopat != 100) return "-stopat";
    if (a.regularization_strength != 0.001) return "-C";
    return "";
}

// A forced classification model counts here but not in classification_option, whose text is used
// for the conflict with -f LR or -regress.
bool is_args_classification(const Args& a) {
    return !classification_option(a).empty() ||
           (a.forcemodel && contains(CLASSIFICATION_MODEL_TYPES, *a.forcemodel)) || a.force_classify;
}

bool is_args_regression(const std::optional<std::string>& forcemodel, bool force_regress) {
    return model_is(forcemodel, "LR") || force_regress;
}

// The options are asked first, classification before regression, and the input file is examined
// only if neither settles the type.
std::string calculate_algorithm_type(const Args& args, bool headerless, const std::string& inputfile,
                                     int64_t target_column) {
    if (is_args_classification(args)) return "CLASSIFICATION";
    if (is_args_regression(args.forcemodel, args.force_regress)) return "REGRESSION";
    bool regression = false;
    try {
        regression = is_dataset_regression(inputfile, headerless, target_column);
    } catch (const UnicodeDecodeError& e) {
        // Text that cannot be decoded ends the run, since log::critical throws; the initial false
        // of `regression` is never taken for an answer.
        log::critical(Exit::BadValue, "ValueError: ", &e);
    } catch (const UnableToDetectError&) {
        // Data that allows no decision is not an error: the run goes on as a classification, with
        // the hint to -regress at higher verbosity.
        log::note("Defaulted to classification problem.");
        if (args.verbosity > 1) log::note("To override, use -regress to force regression model.");
        return "CLASSIFICATION";
    }
    if (regression) {
        log::note("Detected regression problem.");
        if (args.verbosity > 1) log::note("To override, use -classify to force classification model.");
        return "REGRESSION";
    }
    log::note("Defaulted to classification problem.");
    return "CLASSIFICATION";
}

// Gives -1 for "all" and otherwise a class index. An integer is taken as it is, and a text is
// looked up as a label; where there is no mapping at all, a numeric text is itself the index.
int64_t calculate_optimize(const argparse::Value& optimize, const std::string& class_mapping,
                           const nlohmann::ordered_json& remapping) {
    if (optimize_is_all(optimize)) return -1;
    // The index is not compared with the number of classes here.
    if (optimize.is_int()) return optimize.as_int();  // already an index

    // The label, or the text of its integer part when it reads as a number.
    const std::string text = optimize.is_str() ? optimize.as_str() : optimize.str();
    std::string key = text;
    std::optional<double> number;
    try {
        const double d = py_float(text);
        // "nan" and "inf" can read as floats too; leaving `number` unset keeps them as plain
        // labels.
        if (std::isfinite(d)) number = std::trunc(d);
    } catch (const ValueError&) {
    }
    if (number) {
        // Zero is written by hand because truncating -0.5 gives negative zero, which "%.0f" would
        // print as "-0" and no key "0" would match.
        if (*number == 0) {
            key.assign(1, '0');
        } else {
            // The largest double has 309 digits before the point, so 400 characters hold any value
            // with its sign and terminator.
            char buf[400];
            std::snprintf(buf, sizeof buf, "%.0f", *number);
            key = buf;
        }
    }

    std::optional<nlohmann::ordered_json> mapping;
    // The remapping from the data stages takes precedence; the typed mapping is decoded only if
    // that one is empty, with "{}" standing for none typed.
    if (remapping.is_object() && !remapping.empty())
        mapping = remapping;
    else if (class_mapping != "{}")
        mapping = decode_class_mapping(class_mapping);

    if (!mapping) {
        if (!number)
            log::critical(Exit::UnknownOptimizeLabel, "Error: -O received a label " + key +
                                  " but there is no class mapping to find it in; give the class index instead");
        // Both limits are exact as doubles, -2^63 and 2^63. The upper one is excluded because
        // int64_t ends one below it, so the cast that follows is always in range.
        if (*number < -9223372036854775808.0 || *number >= 9223372036854775808.0)
            log::critical(Exit::UnknownOptimizeLabel, "Error: -O received a class index " + key + " that is out of range");
        return static_cast<int64_t>(*number);
    }

    std::vector<std::string> labels;
    if (mapping->is_object()) {
        for (const auto& item : mapping->items()) labels.push_back(item.key());
        // With the mapping {"0":0, "1":1}, -O 1.0 has become the key "1" and gives index 1; with
        // {"T":1, "F":0}, -O T gives 1.
        if (mapping->contains(key)) return mapped_index((*mapping)[key]);
    }
    // The known labels are listed to help the user choose; for a mapping that is not an object the
    // list is empty. log::critical throws, so the function needs no return after it.
    log::critical(Exit::UnknownOptimizeLabel, "Error: -O received a label " + key + " that is not found in the mappings keys " +
                          list_text(labels));
}

}  // namespace vgf::driver
