/*
 * Tries each algorithm code of a run in turn: the model is built into a per-model file in the
 * run's private folder, turned into a predictor there and validated, and its measures go into one
 * Tracking object that lives for the whole loop. After the loop, canonize_best_model chooses from
 * that tracking and puts the chosen predictor under the output name. With -onnx the network's
 * Python source is then copied next to the graph, and with language "exe" the predictor is packed.
 * A failing candidate costs just itself, while a run with no predictor or a failed packing ends in
 * an exception.
 */
#include "driver/model_loop.h"

#include <filesystem>
#include <iostream>

#include "backend/meter.h"
#include "driver/bias_meter_run.h"
#include "driver/binary_predictor.h"
#include "driver/build_model.h"
#include "driver/model_types.h"
#include "driver/startup.h"
#include "driver/text_helpers.h"
#include "driver/model_choice.h"
#include "driver/predictor.h"
#include "driver/tempfiles.h"
#include "frame/errors.h"
#include "frame/fileio.h"
#include "frame/log.h"
#include "pycompat/logging.h"
#include "pycompat/pytext.h"
#include "reporting/reporting.h"

namespace vgf::driver {

namespace {

logging::Logger& logger() { return logging::get_logger("veltrane"); }

// Joins the options, the results of the data stages and the two per-candidate values into one
// argument set. The stub path is not filled in here; run_model_loop sets it on the result before
// generating.
PredictorArgs predictor_args(const Args& ARGS, const std::vector<std::string>& sysargs, double starttime,
                             const ModelRun& run, const std::string& algorithm, const std::string& source) {
    PredictorArgs a;
    a.args_headerless = ARGS.headerless;
    a.args_input = ARGS.input;
    a.args_classmapping = ARGS.classmapping;
    a.args_attributerank = ARGS.attributerank;
    a.args_ignorecolumns = ARGS.ignorecolumns;
    a.args_ignorelabels = ARGS.ignorelabels;
    a.args_novalidation = ARGS.novalidation;
    // Anything but an integer becomes -1, the value calculate_optimize also gives for "all", so a
    // class label has to be turned into its index before the loop starts.
    a.args_optimize = ARGS.optimize.is_int() ? ARGS.optimize.as_int() : -1;
    a.algorithm = algorithm;
    a.classmap = run.classmap;
    a.csv_header = run.csv_header;
    a.igncol = run.ignore_columns_list;
    a.important_column_list = run.important_columns_list;
    a.ignorelabels = run.ignorelabels;
    a.n_attrs = run.n_attrs;
    a.n_classes = run.n_classes;
    a.preprocessesed = run.preprocessesed;
    a.regression = run.algorithm_type == "REGRESSION";
    a.cleaned_columns = run.cleaned_columns;
    a.remapping = run.remapping;
    a.target = run.target;
    a.target_column = run.target_column;
    // Under -onnx this differs from the file the build wrote, which holds the graph.
    a.outputfile = source;
    a.starttime = starttime;
    a.sysargs = sysargs;
    return a;
}

// A bias document that is no measurement: the tool's error line.
bool failed_bias(const std::optional<Json>& bias) { return bias && bias->contains("error_type"); }

}  // namespace

// Only the last extension of the file name is swapped, so dots in folder names survive:
// "out.dir/m_NN.onnx" becomes "out.dir/m_NN.py".
std::string per_model_source(const std::string& alg_output_file, bool onnx) {
    if (!onnx) return alg_output_file;
    return std::filesystem::path(alg_output_file).replace_extension(".py").string();
}

void run_model_loop(const Args& ARGS, const std::vector<std::string>& sysargs, double starttime,
                    const ModelRun& run) {
    Tracking tracking;
    std::vector<std::string> written;
    // The candidates' predictors and the validation stub are the run's own:
    // they lie in its private folder, never beside the user's files.
    const std::string folder = intake_folder();
    const std::string per_model_base = folder + "/" + base_name(run.outputfile);
    for (const std::string& algorithm : run.algorithms) {
        const std::string alg_output_file = per_model_file(per_model_base, algorithm);
        const std::string source = per_model_source(alg_output_file, ARGS.onnx);
        // Declared outside the try because the steps after it read the result; every handler
        // continues with the next candidate, so those steps see a completed predictor only.
        GeneratedPredictor generated;
        try {
            build_model(ARGS, algorithm, run.n_instances, numseeds, alg_output_file);
            PredictorArgs a = predictor_args(ARGS, sysargs, starttime, run, algorithm, source);
            a.stub = folder + "/" + stubfile();
            generated = generate_predictor(
                a, ARGS.novalidation ? PredictorValidation() : PredictorValidation(validate_predictor));
        } catch (const ToolFailure& e) {
            // A candidate fails for itself, not for a folder the run lost.
            end_if_run_folder_removed(&e);
            log::warning("The " + algorithm + " model could not be built and is skipped: " + tool_failure_text(e), &e);
            continue;
        } catch (const CandidateFailure& e) {
            end_if_run_folder_removed(&e);
            log::warning("The " + algorithm + " model is skipped: " + e.message(), &e);
            continue;
        } catch (const ModuleNotFoundError& e) {
            log::warning("The " + algorithm + " model is skipped: its engine tool is missing (" + e.message() + ")",
                         &e);
            continue;
        }
        // With -novalidation an empty document is the normal outcome, so the candidate goes on and
        // counts as written.
        if (!ARGS.novalidation && generated.system_meter.empty()) {  // validation gave no document
            end_if_run_folder_removed();
            continue;
        }
        // Noted before the bias measurement, so a candidate whose bias document is an error stays
        // in this list although it never reaches the tracking.
        written.push_back(algorithm);

        // Must stay ahead of update_ALL_metrics, which moves system_meter away.
        if (log::get_verbosity_level() > 2) {
            logger().debug("printing interim system_meter");
            // The section of this candidate's document, now the session's, as
            // the terminal is to show it; without validation, its one line.
            std::cout << (generated.system_meter.empty()
                              ? generated.system_meter_text
                              : Reporting().render_system_meter(nullptr, Reporting::Shown::OnTerminal))
                      << '\n';
        }
        // Stays null both without -biasmeter and when create_bias_meter returns nothing; in either
        // case the candidate is still tracked.
        Json bias_meter = nullptr;
        if (ARGS.biasmeter) {
            const std::optional<Json> bias = create_bias_meter(source, algorithm);
            // Comes before the failure test so that an error document is recorded too.
            record_bias_meter(algorithm, bias);
            if (failed_bias(bias)) continue;  // not a candidate for the choice
            if (bias) bias_meter = *bias;
        }
        update_ALL_metrics(tracking, std::make_shared<const Json>(std::move(generated.system_meter)), bias_meter);
    }
    // log::critical throws, so the steps below can rely on at least one written predictor.
    if (written.empty())
        log::critical(Exit::NoPredictor, "Error: No candidate model gave a predictor (" + join(run.algorithms, ", ") +
                                             "); no predictor file is written.");

    // An executable sent to a stream is packed from a script in the private
    // folder: the stream gets the executable alone.
    const bool exe = ARGS.language == "exe";
    const bool exe_to_stream = exe && output_target(run.outputfile) != OutputTarget::replace;
    // For a file target the script is written to the output name itself and packed from there; for
    // a stream it stays in the private folder.
    const std::string predictor_file = exe_to_stream ? folder + "/" + base_name(run.outputfile) : run.outputfile;
    // The count passed is of all algorithms tried, not of those in `written`: with RF skipped out
    // of RF, SVM and DT the report still says "out of 3".
    canonize_best_model(tracking, run.algorithm_type, written, predictor_file,
                        {per_model_base, run.algorithms.size()});
    if (ARGS.onnx) {
        // The chosen network's graph went to the output name; its source keeps the .py name.
        const std::string chosen = per_model_source(per_model_file(per_model_base, "NN"), true);
        // For an output of "m.onnx" the source goes to "m.py"; if the network left no source,
        // nothing is copied.
        if (path_exists(chosen))
            replace_file_contents(per_model_source(run.outputfile, true), read_file_contents(chosen));
    }
    if (!exe) return;
    // A returned value is the text of a failure; an empty optional means the executable was made.
    if (const auto failure = create_binary_predictor(ARGS.output, predictor_file)) {
        std::string message = "Warning: The executable " + ARGS.output + " could not be made (" + *failure + ")";
        message += exe_to_stream ? "." : "; " + ARGS.output + " holds the Python predictor.";
        log::warning(message);
        // The code is set on the log as well as carried by the exception, so it can be read from
        // either.
        log::set_exit_code(Exit::ExecutableNotMade);
        throw VeltraneError(Exit::ExecutableNotMade, message);
    }
}

}  // namespace vgf::driver
