/*
 * Runs the command that converts a stored model file to ONNX. It parses the arguments, hands both
 * paths to the network library, and logs a line before and after the work. Errors from the
 * conversion go to the shared failure handler, except control exceptions, which pass through to
 * the caller.
 */
#include "state/export.h"

#include "pycompat/argparse.h"
#include "frame/errors.h"
#include "pycompat/logging.h"
#include "frame/logme.h"
#include "state/network_library.h"

namespace vgf::export_onnx {

void run(const std::vector<std::string>& args, ToolIO& io) {
    argparse::ArgumentParser parser(
        {.prog = program_base_name(), .description = "Convert a Syntaria PyTorch Model to ONNX"});
    parser.add_argument({.flags = {"MODELFILE"}, .help = "File containing model"});
    parser.add_argument({.flags = {"ONNXFILE"}, .help = "Output file"});
    parser.add_argument(
        {.flags = {"--verbose"}, .action = argparse::Action::StoreTrue, .help = "Visualize network to stdout"});
    const argparse::Namespace options = parser.parse_args(args, io.out, io.err);
    const std::string model_file = options.get_str("MODELFILE");
    const std::string onnx_file = options.get_str("ONNXFILE");

    logging::Logger& log = logging::get_logger("export");
    log.info("Starting " + program_name() + " on " + model_file);
    try {
        const std::string listing = network::library().export_onnx(model_file, onnx_file);
        // The library returns the listing on every run; the flag just decides whether it is
        // printed.
        if (options.get_bool("verbose")) io.out << listing;
    } catch (const ControlException&) {
        // Rethrown ahead of the general handler, so that it is not reported as a failed
        // conversion.
        throw;
    } catch (const std::exception& e) {
        logme::end_with_failure(e, io, log);
    }
    log.info("Ending " + program_name());
}

}  // namespace vgf::export_onnx
