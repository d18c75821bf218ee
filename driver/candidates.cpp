/*
 * Settles three things before models are built: the text of the class mapping, whether the class
 * count meets the one demanded, and the ordered list of model codes. Results go back to the
 * caller, and the mapping and the list also go into the session log. The model list reads the
 * session's data_meter record, so that record has to be stored before calculate_algorithms runs
 * for its recommendation to count.
 */
#include "driver/candidates.h"

#include <algorithm>

#include "driver/model_types.h"
#include "driver/option_checks.h"
#include "driver/probes.h"
#include "frame/log.h"
#include "pycompat/logging.h"
#include "pycompat/pyrepr.h"
#include "reporting/reporting.h"

namespace vgf::driver {

namespace {

using Json = nlohmann::ordered_json;

bool has_entries(const Json& mapping) { return mapping.is_object() && !mapping.empty(); }

}  // namespace

std::string process_classmap(const std::string& args_classmapping, const Json& remapping) {
    std::string classmap = "{}";
    if (args_classmapping != "{}") classmap = args_classmapping;
    // Tested last, so a remapping overrides a typed text: {'T': 1} typed and a remapped to 0 give
    // {'a': 0}.
    if (has_entries(remapping)) classmap = repr(from_json(remapping));

    // Only a typed text that was not overridden needs decoding. Otherwise the remapping itself is
    // recorded, or an empty object when it is null or another type.
    if (args_classmapping != "{}" && !has_entries(remapping))
        log::session("class_mapping", decode_class_mapping(classmap));
    else
        log::session("class_mapping", remapping.is_object() ? remapping : Json::object());
    return classmap;
}

void check_args_nclasses(int64_t args_nclasses, int64_t n_classes) {
    if (args_nclasses > 0 && n_classes != args_nclasses) {
        Reporting().print_data_meter();
        log::critical(Exit::ClassCountMismatch, "Error: Found " + std::to_string(n_classes) +
                              " classes in input. Parameter --nclasses enforces " + std::to_string(args_nclasses) +
                              ".");
    }
}

std::vector<std::string> calculate_algorithms(const std::optional<std::string>& force_model,
                                              const std::string& algorithm_type) {
    std::vector<std::string> algorithms;
    // An empty forced code counts as none and falls through to the algorithm type.
    if (force_model && !force_model->empty()) {
        algorithms = {*force_model};
    } else if (algorithm_type == "REGRESSION") {
        algorithms = REGRESS_MODEL_TYPES;
    } else {
        const Json data_meter = log::get_session_value("data_meter", Json::object());
        std::optional<std::string> recommended;
        if (data_meter.is_object() && data_meter.contains("recommended")) {
            const Json& rec = data_meter["recommended"];
            if (rec.is_object() && rec.contains("model") && rec["model"].is_string() &&
                !rec["model"].get<std::string>().empty())
                recommended = rec["model"].get<std::string>();
        }
        if (recommended) algorithms.push_back(*recommended);
        // Codes already in the list are skipped, so a recommended DT gives DT, SVM, RF, NN and not
        // DT twice.
        for (const auto& code : CLASSIFICATION_MODEL_TYPES)
            if (std::find(algorithms.begin(), algorithms.end(), code) == algorithms.end())
                algorithms.push_back(code);
        // Dropping comes after the merge, so that a recommended RF goes too.
        if (!can_xgboost_test()) {
            logging::get_logger("veltrane").info("xgboost not installed - dropping RF from candidates");
            algorithms.erase(std::remove(algorithms.begin(), algorithms.end(), "RF"), algorithms.end());
        }
    }
    Json list = Json::array();
    for (const auto& code : algorithms) list.push_back(code);
    log::session("algorithms", list);
    return algorithms;
}

}  // namespace vgf::driver
