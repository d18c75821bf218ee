/*
 * Loads a state file and prints its model information as one line in Python literal form. A
 * failure is printed as a JSON line instead, logged, and turned into exit status -1.
 */
#include "engine/conversions/model_info_tool.h"

#include <nlohmann/json.hpp>

#include "pycompat/argparse.h"
#include "frame/errors.h"
#include "frame/logme.h"
#include "pycompat/logging.h"
#include "pycompat/pyjson.h"
#include "state/stxstate.h"

namespace vgf::get_model_info {

void run(const std::vector<std::string>& args, ToolIO& io) {
    auto& log = logging::root();
    try {
        argparse::ArgumentParser parser(
            {.prog = program_base_name(),
             .description = "Convert Your Compiled .stx File to a Python Executable For Prediction"});
        parser.add_argument({.flags = {"STXSTATENAME"},
                             .help = "Compiled Syntaria Experiment(input <experiment_name>.stx)"});
        auto parsed = parser.parse_args(args, io.out, io.err);
        stxstate::STXModel stx(parsed.get_str("STXSTATENAME"));
        stx.load();
        // The text is complete before anything is written, so a failure while it is built leaves
        // no partial document ahead of the JSON line.
        io.out << repr(stx.get_model_info()) << '\n';
    } catch (const ControlException&) {
        // Must come before the general handler, so that a parser exit keeps its own status.
        throw;
    } catch (const std::exception& e) {
        nlohmann::ordered_json failure = {{"critical_error", logme::failure_type(e)}};
        io.out << pyjson::dumps(failure) << '\n';
        log.error("Processing ended due to: " + exception_text(e));
        log.info("Ending " + program_name());
        throw ToolExit(-1);
    }
}

}  // namespace vgf::get_model_info
