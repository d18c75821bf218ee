/*
 * Measures the bias of a candidate's predictor and keeps the result in the session.
 * create_bias_meter runs the meter and turns its output into a JSON object tagged with the
 * algorithm; record_bias_meter stores that object under a key of its own per algorithm, with null
 * for a missing result.
 */
#include "driver/bias_meter_run.h"

#include "backend/meter.h"
#include "driver/spinner.h"
#include "driver/text_helpers.h"
#include "frame/log.h"
#include "frame/out_of_memory.h"
#include "pycompat/logging.h"
#include "pycompat/pyerrors.h"
#include "reporting/reporting.h"

namespace vgf::driver {

namespace {

logging::Logger& logger() { return logging::get_logger("veltrane"); }

}  // namespace

std::optional<Json> create_bias_meter(const std::string& outputfile, const std::string& algorithm) {
    Spinner step("Measuring " + algorithm + " bias...");
    const std::string output = Meter::biasmeter(outputfile, std::nullopt, std::nullopt, true);
    if (output.empty()) {
        logger().warning("biasmeter errored out.");
        return std::nullopt;
    }
    Json result;
    try {
        result = tool_json(output);
    } catch (const JSONDecodeError& e) {
        // A document cut short once memory ran out is memory running out.
        out_of_memory::rethrow_if_memory();
        // Leaves out of the warning whatever was printed before the first brace; without a brace
        // the whole output is shown.
        const size_t brace = output.find('{');
        log::warning("error decoding bias meter " + (brace == std::string::npos ? output : output.substr(brace)), &e);
        result = Json{{"error", "bias out decode error"}};
    }
    // Output such as [1] decodes but is no object, and setting "algorithm" on it below would
    // throw.
    if (!result.is_object()) result = Json{{"error", "bias out decode error"}};
    if (result.contains("error_type")) log::warning("bias_meter_" + algorithm + " failed: " + tool_error_text(result));
    result["algorithm"] = algorithm;
    return result;
}

void record_bias_meter(const std::string& algorithm, const std::optional<Json>& result) {
    const Json value = result ? *result : Json(nullptr);
    log::session("bias_meter_" + algorithm, value);
    if (log::get_verbosity_level() > 1) {
        logger().debug("printing interim bias_meter");
        log::session("bias_meter", value, true);
        Reporting().print_bias_meter();
    }
}

}  // namespace vgf::driver
