/*
 * Loads the network named on the command line and writes its printed form to io.out, with start
 * and end messages in the log. Control exceptions keep their own status; other failures become
 * status -1.
 */
#include "engine/meters/model_print.h"

#include "frame/errors.h"
#include "pycompat/argparse.h"
#include "pycompat/logging.h"
#include "state/network_file.h"
#include "engine/network_library.h"

namespace vgf::printmodel {

void run(const std::vector<std::string>& args, ToolIO& io) {
    auto& log = logging::root();
    argparse::ArgumentParser parser({.prog = program_base_name(), .description = "Visualizing a PyTorch Model"});
    parser.add_argument({.flags = {"MODELFILE"}, .help = "File containing model"});
    try {
        const argparse::Namespace a = parser.parse_args(args, io.out, io.err);
        const std::string path = a.get_str("MODELFILE");
        log.info("Starting " + program_name() + " on " + path);
        const NetworkLayout layout = network::library().load_network(path);
        io.out << network_repr(layout) << "\n";
        log.info("Ending " + program_name());
    } catch (const ControlException&) {
        throw;
    } catch (const std::exception& e) {
        // The Ending message is logged here too, since the throw below skips the one in the try
        // block.
        log.error("Processing ended due to: " + exception_text(e));
        log.info("Ending " + program_name());
        throw ToolExit(-1);
    }
}

}  // namespace vgf::printmodel
