/*
 * Exports a network to ONNX, preferring the trained network in the state beside the model file
 * over the model file itself. The choice is made first, then the network library writes the output
 * and returns a listing, which is printed only on request.
 */
#include "engine/conversions/onnx_export_tool.h"

#include <optional>

#include "pycompat/argparse.h"
#include "frame/errors.h"
#include "frame/fileio.h"
#include "pycompat/logging.h"
#include "frame/logme.h"
#include "state/network_file.h"
#include "engine/network_library.h"
#include "state/stxstate.h"

namespace vgf::export_onnx {

namespace {

// The trained network that the state beside the model file holds (priming
// keeps it there and leaves the model file as it was built), if any.
std::optional<NetworkLayout> trained_network(const std::string& model_file) {
    const std::string state_path = stxstate::state_file_for(model_file);
    // No state file is a normal case, and the export then uses the model file.
    if (!path_exists(state_path)) return std::nullopt;
    stxstate::STXModel stx(state_path);
    stx.load();
    const PyValue& type = stx["modeltype"];
    const PyValue& model = stx["model"];
    // The type is tested before as_int, and the test stops at the first mismatch. A state of
    // another kind also falls back to the model file, but an exception from loading is not caught
    // here and ends the export.
    if (!type.is_int() || type.as_int() != stxstate::PTMODEL || !model.is_dict()) return std::nullopt;
    return network_from_document(to_json(model), state_path);
}

}  // namespace

void run(const std::vector<std::string>& args, ToolIO& io) {
    argparse::ArgumentParser parser(
        {.prog = program_base_name(), .description = "Convert a Syntaria PyTorch Model to ONNX"});
    parser.add_argument({.flags = {"MODELFILE"}, .help = "File containing model"});
    parser.add_argument({.flags = {"ONNXFILE"}, .help = "Output file"});
    parser.add_argument(
        {.flags = {"--verbose"}, .action = argparse::Action::StoreTrue, .help = "Visualize network to stdout"});
    // Parsed outside the try block, so errors in the arguments never pass through the failure
    // report below.
    const argparse::Namespace options = parser.parse_args(args, io.out, io.err);
    const std::string model_file = options.get_str("MODELFILE");
    const std::string onnx_file = options.get_str("ONNXFILE");

    logging::Logger& log = logging::get_logger("export");
    log.info("Starting " + program_name() + " on " + model_file);
    try {
        const std::optional<NetworkLayout> trained = trained_network(model_file);
        const std::string listing = trained ? network::library().export_onnx_network(*trained, onnx_file)
                                            : network::library().export_onnx(model_file, onnx_file);
        // Printed after the export call has returned, so a failed export leaves no listing.
        if (options.get_bool("verbose")) io.out << listing;
    } catch (const ControlException&) {
        throw;
    } catch (const std::exception& e) {
        logme::end_with_failure(e, io, log);
    }
    log.info("Ending " + program_name());
}

}  // namespace vgf::export_onnx
