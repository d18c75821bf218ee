/*
 * Carries one run from its parsed options to the model loop, in a straight line where each stage
 * feeds the next. The input file and its header settle the columns, the columns and the task type
 * steer the cleaning, and the counts and remapping from the cleaning feed the later checks, the
 * ranking and the estimates. Some options in ARGS are rewritten on the way, so moving a stage up
 * would hand it the user's raw value instead of the settled one. The results meet in a single
 * ModelRun, which the model loop takes over.
 */
#include "driver/stages.h"

#include <algorithm>
#include <filesystem>

#include "backend/meter.h"
#include "driver/candidates.h"
#include "driver/model_types.h"
#include "driver/startup.h"
#include "driver/run_context.h"
#include "driver/dataset.h"
#include "driver/datameter_stage.h"
#include "driver/intake.h"
#include "driver/model_loop.h"
#include "driver/option_checks.h"
#include "driver/outputfile.h"
#include "driver/probes.h"
#include "driver/spinner.h"
#include "driver/split.h"
#include "driver/text_helpers.h"
#include "frame/log.h"
#include "pycompat/logging.h"
#include "pycompat/pyformat.h"
#include "pycompat/pytext.h"
#include "reporting/reporting.h"
#include "engine/network_library.h"

namespace vgf::driver {

namespace {

logging::Logger& logger() { return logging::get_logger("veltrane"); }

// Removes the run's private intake folder on every way out of the stages.
struct IntakeFolderGuard {
    ~IntakeFolderGuard() { remove_intake_folder(); }
};

}  // namespace

void run_stages(Args& ARGS, const std::vector<std::string>& sysargs, double starttime) {
    // Declared first, so it is destroyed after the other locals, and also when a stage leaves by
    // an exception.
    IntakeFolderGuard intake_folder_guard;
    Reporting reporting;
    // A clean-only run never writes -o.
    std::string outputfile;
    if (ARGS.cleanonly)
        check_cleanonly_outputs();
    else
        outputfile = calculate_outputfile(ARGS.output, ARGS.yes, ARGS.onnx, ARGS.language);
    reporting.print_header();
    auto [inputfile, label] = process_inputfiles(ARGS.input, ARGS.headerless);
    // The run context records the label, while the stages below read the table through inputfile;
    // the two come back as separate values.
    DriverContext::current().trainfile = label;
    Header csv_header = get_csv_file_header(inputfile, ARGS.headerless);
    ColumnChoice columns =
        validate_dataset_cols(ARGS.headerless, ARGS.target, ARGS.ignorecolumns,
                              ARGS.importantcolumns, ARGS.attributerank, csv_header);
    log::session("target", columns.target);
    // The stages after this one find the columns by their names, a headerless
    // index in its plain form ("04" as "4").
    if (!ARGS.target.empty()) ARGS.target = columns.target;
    // Rewritten only when the user gave a list, so an empty option still means "not asked for" in
    // the tests below. The comma-joined form is what split_commas takes apart again.
    if (!ARGS.importantcolumns.empty()) ARGS.importantcolumns = join(columns.use_columns_list, ",");
    std::string algorithm_type =
        calculate_algorithm_type(ARGS, ARGS.headerless, inputfile, columns.target_column);
    const bool regression = algorithm_type == "REGRESSION";
    check_problem_type_options(ARGS, regression);
    // True when no model is forced, when the forced value is empty, or when it is NN. A run forced
    // to DT therefore skips both the preload and the network estimate.
    const bool network_candidate = !ARGS.forcemodel || ARGS.forcemodel->empty() || *ARGS.forcemodel == "NN";

    // Stays empty when ranking is on (attributerank of 0 or more), even if important columns were
    // given; the ranking stage then supplies the final list.
    std::vector<std::string> use_columns_list;
    if (!ARGS.importantcolumns.empty() && ARGS.attributerank < 0)
        use_columns_list = split_commas(ARGS.importantcolumns);

    CleanResult cleaned = process_dataset_to_clean(
        ARGS.target, ARGS.headerless, ARGS.nsamples, ARGS.ignorelabels, ARGS.classmapping,
        columns.ignore_columns_list, use_columns_list, inputfile, regression, ARGS.cleanonly);
    std::string classmap = process_classmap(ARGS.classmapping, cleaned.remapping);
    if (ARGS.cleanonly)
        finish_cleanonly_mode(ARGS.classmapping, cleaned.clean_file, classmap,
                              columns.ignore_columns_list, cleaned.ignorelabels, cleaned.n_attrs,
                              cleaned.n_classes, cleaned.remapping, columns.target);

    // The class count is known only once the table has been cleaned, so this check cannot join the
    // earlier option checks.
    check_args_nclasses(ARGS.nclasses, cleaned.n_classes);
    if (!can_local()) Meter::wipe();
    // Needs the remapping made by the cleaning, and must come before the ranking, which reads the
    // settled value through as_int().
    ARGS.optimize = calculate_optimize(ARGS.optimize, ARGS.classmapping, cleaned.remapping);

    std::vector<int64_t> col_idxs_to_keep =
        calculate_cols_idxs_to_keep(ARGS.importantcolumns, ARGS.attributerank, ARGS.headerless,
                                    cleaned.column_index_map, csv_header);
    // A copy, because ranking may replace the list; columns.ignore_columns_list keeps the
    // validated one.
    std::vector<std::string> ignore_columns_list = columns.ignore_columns_list;
    std::vector<std::string> important_columns_list;
    if (ARGS.attributerank >= 0) {
        RankResult ranked = run_attribute_rank(
            ARGS.measureonly, ARGS.attributerank, ARGS.optimize.as_int(), ARGS.headerless,
            col_idxs_to_keep, cleaned.column_index_map, ignore_columns_list, cleaned.clean_file,
            cleaned.processed_header);
        // Both lists are taken from the ranking result, so the model loop sees the columns as they
        // stand after ranking.
        ignore_columns_list = ranked.ignore_columns_list;
        important_columns_list = ranked.important_columns_list;
        check_attribute_rank(ranked.attribute_rank);
        reporting.print_attribute_rank();
    } else if (use_columns_list.empty()) {
        // With neither a ranking nor an explicit list, the header entries that are not the target
        // and not ignored count as important, in header order. For a header a, b, c with target c
        // and b ignored, the list is just a.
        for (const auto& entry : csv_header) {
            std::string text = str(entry);
            bool ignored = std::find(ignore_columns_list.begin(), ignore_columns_list.end(), text) !=
                           ignore_columns_list.end();
            if (text != columns.target && !ignored) important_columns_list.push_back(text);
        }
    } else {
        important_columns_list = use_columns_list;
    }
    logger().debug("numattrr=" + std::to_string(cleaned.n_attrs));
    logger().debug("ignore_columns_list=" + list_repr(ignore_columns_list));

    // Once the table and the options have passed their checks, a run that trains
    // a network (the estimates or the NN candidate) loads the network library in
    // the background while the table is split and measured.
    if (can_local() && !regression && network_candidate &&
        (!ARGS.measureonly || (ARGS.verbosity > 0 && !ARGS.modelonly)))
        network::preload_library();
    {
        // The inner braces end the spinner's life together with the split, before the data meter
        // starts.
        Spinner step("Splitting into training and validation...");
        run_split_train_val(ARGS.nosplit, ARGS.attributerank, ARGS.forcesplit, regression);
    }
    if (!ARGS.modelonly && !regression) run_data_meter(ARGS.effort, cleanfile());
    logger().debug("calling server_ping()");
    Meter::server_ping(ARGS.server, ARGS.port, algorithm_type);
    // An unset forcemodel compares unequal to "DT", so it needs no separate test here.
    if (ARGS.measureonly || (ARGS.verbosity > 0 && ARGS.forcemodel == "DT")) {
        log::report("Time estimate for Decision Tree:", 1);
        estimateMETime(cleaned.n_instances);
    }
    // Verbose runs only: the estimates train a network, which loads the network library.
    if (ARGS.verbosity > 0 && !ARGS.modelonly && !regression && network_candidate)
        estimate_network_time(numseeds);
    reporting.print_data_meter();
    // Does not return: it throws VeltraneExit, so a measure-only run never reaches the model loop,
    // and the guard above is unwound on the way.
    if (ARGS.measureonly) finish_measure_only();

    ModelRun run;
    run.outputfile = outputfile;
    run.algorithms = calculate_algorithms(ARGS.forcemodel, algorithm_type);
    run.algorithm_type = algorithm_type;
    run.classmap = classmap;
    run.csv_header = csv_header;
    // These two lists are the ones settled after any ranking, whereas the target fields below come
    // from the column validation.
    run.ignore_columns_list = ignore_columns_list;
    run.important_columns_list = important_columns_list;
    run.ignorelabels = cleaned.ignorelabels;
    run.target = columns.target;
    run.target_column = columns.target_column;
    run.n_attrs = cleaned.n_attrs;
    run.n_classes = cleaned.n_classes;
    run.n_instances = cleaned.n_instances;
    run.preprocessesed = cleaned.preprocessesed;
    run.remapping = cleaned.remapping;
    // Filled by position, so the order here must follow the order of the members.
    run.cleaned_columns = {cleaned.column_index_map, cleaned.expected_numeric_cols, cleaned.col_means};
    run_model_loop(ARGS, sysargs, starttime, run);
}

}  // namespace vgf::driver
