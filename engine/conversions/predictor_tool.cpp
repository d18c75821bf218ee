/*
 * Loads a state file and has it write its predictor to the tool's output. The start is logged once
 * the arguments are parsed, the end only after the predictor was produced, and failures go to the
 * shared failure report.
 */
#include "engine/conversions/predictor_tool.h"

#include "pycompat/argparse.h"
#include "frame/errors.h"
#include "pycompat/logging.h"
#include "frame/logme.h"
#include "state/stxstate.h"

namespace vgf::toPythonPredictor {

void run(const std::vector<std::string>& args, ToolIO& io) {
    auto& log = logging::root();
    try {
        argparse::ArgumentParser parser(
            {.prog = program_base_name(),
             .description = "Convert Your Compiled .stx File to a Python Executable For Prediction"});
        parser.add_argument({.flags = {"STXSTATENAME"},
                             .help = "Compiled Syntaria Experiment(input <experiment_name>.stx)"});
        parser.add_argument({.flags = {"-turbo"},
                             .action = argparse::Action::StoreTrue,
                             .help = "allow for xgboost to be ran with native C"});
        auto parsed = parser.parse_args(args, io.out, io.err);
        log.info("Starting " + program_name() + " on " + parsed.get_str("STXSTATENAME"));
        stxstate::STXModel stx(parsed.get_str("STXSTATENAME"));
        stx.load();
        log.info("STXSTATE Being converted to Predictor:");
        // The state gets the tool's streams and writes the predictor itself, so nothing is printed
        // here.
        stx.toPythonPredictor(parsed.get_bool("turbo"), io);
        log.info("Ending " + program_name());
    } catch (const ControlException&) {
        // Control exceptions pass unchanged; caught by the next handler, a usage exit would be
        // reported as a failed conversion.
        throw;
    } catch (const std::exception& e) {
        logme::end_with_failure(e, io, log);
    }
}

}  // namespace vgf::toPythonPredictor
