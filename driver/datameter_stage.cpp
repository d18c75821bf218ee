/*
 * Runs the data meter tool on the cleaned table and stores its JSON document, with start and end
 * times, in the session. A tool that failed ends the run, output that cannot be parsed only leaves
 * an empty record and a warning, and a document of the wrong shape throws. Two smaller steps stand
 * beside it: a warning drawn from the attribute ranking's overfit risk, and time estimates for the
 * neural network that are merged into the session.
 */
#include "driver/datameter_stage.h"

#include <chrono>

#include "backend/meter.h"
#include "driver/spinner.h"
#include "driver/tempfiles.h"
#include "driver/text_helpers.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "pycompat/logging.h"
#include "pycompat/pyjson.h"
#include "pycompat/pytext.h"

namespace vgf::driver {

namespace {

using Json = nlohmann::ordered_json;

logging::Logger& logger() { return logging::get_logger("veltrane"); }

const char* const kEffortNote =
    "If predictor accuracy is insufficient, try using the effort option -e with a value of 5 or "
    "more to increase training time.";

const char* const kSpuriousFeaturesWarning =
    "WARNING: We detected a higher than usual risk of spurious features\n"
    "    and attribute ranking may be compromised. We recommend assessing\n"
    "    the predictor's validation accuracy, and if veltrane did not split\n"
    "    the data, using -split. Otherwise try building a model without\n"
    "    -rank and/or adding more rows to the data.";

double seconds_since_epoch(Spinner::Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The object member `key`, as the host's subscript: KeyError when it is missing.
template <typename J>
J& member(J& doc, const char* key) {
    // J is deduced as const or not, so one helper gives a writable reference to the notes and a
    // read-only one into the ranking.
    if (!doc.is_object()) throw TypeError("indices must be integers or slices, not str");
    auto it = doc.find(key);
    if (it == doc.end()) throw KeyError(key);
    return *it;
}

// "TYPE: message" of a tool error line; "" when `doc` is no such line.
std::string error_line_text(const Json& doc) {
    // A document with a recommended key counts as a result even if it also has an error_msg.
    if (!doc.is_object() || doc.contains("recommended") || !doc.contains("error_msg")) return "";
    return tool_error_text(doc);
}

[[noreturn]] void data_meter_failed(const std::string& reason) {
    end_if_run_folder_removed();
    log::critical(Exit::Unexpected, "Error: Data meter failed: " + reason);
}

// Ends the run when the service saw the data meter tool fail. The tool prints
// nothing on failure, so only its ending is known here.
void check_tool_ended_well() {
    const auto service = Meter::service();
    const auto backend = Meter::backend();
    // Without a service or a backend there is no last run to look up, and the output alone
    // decides.
    if (!service || !backend) return;
    const rpcserver::LastRun last = service->lastResult(backend->getToken());
    if (!last.present || !last.failed()) return;
    last.raise_run_failure();
    if (!last.error_line.empty()) {
        // An error line that does not parse, or is no error document, falls through to the general
        // reason built below.
        try {
            const std::string text = error_line_text(pyjson::loads(last.error_line));
            if (!text.empty()) data_meter_failed(text);
        } catch (const ValueError&) {
        }
    }
    // Builds a text such as "engine tool capacity ended with exit status -1". Whether the tool
    // finished is tested first, because the result describes an ending only then.
    std::string reason = "engine tool " + last.tool;
    if (!last.finished)
        reason += " did not finish";
    else if (last.result.end == ToolResult::End::Exited)
        reason += " ended with exit status " + std::to_string(last.result.status);
    else if (last.result.end == ToolResult::End::Failed)
        reason += " ended with an error" +
                  (last.result.error.empty() ? "" : ": " + last.result.error);
    else
        reason += " printed a tool error line";
    data_meter_failed(reason);
}

}  // namespace

void run_data_meter(int64_t effort, const std::string& clean_file) {
    Spinner step("Pre-training measurements...");
    std::string text = Meter::datameter(clean_file, /*upload=*/false, /*json=*/true);
    // Has to come before the parsing: a tool can print a whole document and still fail afterwards,
    // and such a document must not be recorded.
    check_tool_ended_well();

    // From the first "{"; without one only the last character is left (the
    // line break of a text that is no document), which then fails to parse.
    if (text.empty() || text.front() != '{') {
        // For example, "measuring" and a line break before the document are cut off, while
        // "nothing measured" with its line break shrinks to the line break. Text after the
        // document is not cut and makes the parse fail.
        const auto brace = text.find('{');
        text = brace != std::string::npos ? text.substr(brace)
                                          : (text.empty() ? text : text.substr(text.size() - 1));
    }

    Json doc;
    try {
        doc = pyjson::loads(text);
    } catch (const ValueError& e) {  // JSONDecodeError, or text that is no UTF-8
        logger().warning("data_meter returned _NOT_ json " + text);
        log::session("data_meter", Json::object());
        log::warning("data_meter returned _NOT_ json", &e);
        return;
    }
    if (const std::string failure = error_line_text(doc); !failure.empty()) data_meter_failed(failure);

    // The contains test comes first because the subscript of a non-const document would insert a
    // missing key as null. An empty recommended object is not truthy and skips the notes.
    if (doc.is_object() && doc.contains("recommended") && pyjson::truthy(doc["recommended"])) {
        // Looked up at every effort, so a recommendation without notes throws KeyError even when
        // nothing is to be added.
        Json& notes = member(member(doc, "recommendations"), "notes");
        if (!notes.is_array()) throw AttributeError("object has no attribute 'append'");
        if (effort == 1) notes.push_back(kEffortNote);
    }
    // An array or a bare number parses without error and gets this far, but cannot take the two
    // time keys.
    if (!doc.is_object()) throw TypeError("the data meter document is not a JSON object");
    doc["start_time"] = seconds_since_epoch(step.start_time());
    doc["end_time"] = seconds_since_epoch(Spinner::Clock::now());
    // Stored as the last step, so an exception above leaves no half-filled record behind.
    log::session("data_meter", std::move(doc));
}

void check_attribute_rank(const nlohmann::ordered_json& attribute_rank) {
    const Json& value = member(attribute_rank, "overfit_risk");
    double overfit_risk = 0.0;
    // Follows the host's float(): true counts as 1.0 and text is converted, so " 0.5 " reads as
    // 0.5.
    if (value.is_boolean())
        overfit_risk = value.get<bool>() ? 1.0 : 0.0;
    else if (value.is_number())
        overfit_risk = value.get<double>();
    else if (value.is_string())
        overfit_risk = py_float(value.get<std::string>());
    else
        throw TypeError("float() argument must be a string or a real number, not '" +
                        std::string(value.type_name()) + "'");
    // The limit itself warns: 0.9 does, 0.89 does not.
    if (overfit_risk >= 0.9) log::warning(kSpuriousFeaturesWarning);
}

void estimate_network_time(int64_t numseeds) {
    Json record = log::get_session_value("estimate_neural_net", Json::object());
    // A value of another type is replaced, since a keyed assignment to it would throw.
    if (!record.is_object()) record = Json::object();
    const auto keep = [&](const std::string& output, const char* key) {
        // The false turns parse exceptions off. Broken text then gives a discarded value, which is
        // no object and so is only logged for debugging.
        const Json doc = Json::parse(output, nullptr, false);
        if (doc.is_object() && doc.contains(key) && doc[key].is_number())
            record[key] = doc[key];
        else
            logger().debug(std::string("no ") + key + ": " + output);
    };
    keep(Meter::estimateBuildTime(std::nullopt, std::nullopt, numseeds, true), "estimate_build_secs");
    keep(Meter::estimatePrimingTime(std::nullopt, std::nullopt, std::nullopt, true), "estimate_priming_sec");
    log::session("estimate_neural_net", record);
}

}  // namespace vgf::driver
