/*
 * Loads a saved network, measures it and prints its capacity and bits per parameter. run() hands
 * the layout and its parameter report to measure(), which takes capacities from the sizer and
 * collects the shapes. Both output forms then divide through efficiency(), so a network without
 * parameters fails in either. Progress and shapes go to the log, the result to io.out.
 */
#include "engine/meters/model_meter.h"

#include "engine/builders/network_sizer.h"
#include "frame/errors.h"
#include "frame/logme.h"
#include "pycompat/argparse.h"
#include "pycompat/logging.h"
#include "pycompat/nprandom.h"
#include "pycompat/pyformat.h"
#include "pycompat/pyrepr.h"

namespace vgf::model_meter {

namespace {

// Items are quoted as they are, without escaping: (10, 3) and (3, 1) give ['(10, 3)', '(3, 1)'],
// no items give [].
std::string quoted_list(const std::vector<std::string>& items) {
    std::string s = "[";
    for (size_t i = 0; i < items.size(); ++i) s += (i ? ", '" : "'") + items[i] + "'";
    return s + "]";
}

// A count of 13 reads 13.0 when the report marks it as real, else 13.
std::string count_text(const network::ParameterReport& p) {
    return p.count_is_real ? py_repr(p.count) : std::to_string(static_cast<int64_t>(p.count));
}

}  // namespace

double Measurement::efficiency() const {
    // Floating division would quietly give inf or nan here, so zero is caught first.
    if (parameters.count == 0) throw ZeroDivisionError("float division by zero");
    return static_cast<double>(model_cap) / parameters.count;
}

// The report must belong to the same layout; nothing here checks that.
Measurement measure(const NetworkLayout& layout, const network::ParameterReport& parameters) {
    Measurement m;
    const sizer::SizerResult s = sizer::sizer(layout);
    m.model_cap = s.capacity;
    m.layer_capacities = s.capacities;
    m.parameters = parameters;
    for (const NetworkLayer& l : layout.layers)
        if (l.kind == LayerKind::Linear)
            m.layer_shapes.push_back("(" + std::to_string(l.in_features) + ", " + std::to_string(l.out_features) + ")");
    return m;
}

std::string json_line(const Measurement& m) {
    const double efficiency = m.efficiency();
    // The cast makes a capacity of 37 print as 37.0.
    return "{\"model_capacity\":" + py_repr(static_cast<double>(m.model_cap)) +
           ", \"architecture_efficiency\":" + py_repr(efficiency) + "}";
}

void run(const std::vector<std::string>& args, ToolIO& io) {
    auto& log = logging::root();
    argparse::ArgumentParser parser({.prog = program_base_name(), .description = "Measures efficiency of a model"});
    parser.add_argument({.flags = {"MODELFILE"}, .help = "Filename of model"});
    parser.add_argument(
        {.flags = {"-json"}, .action = argparse::Action::StoreTrue, .help = "report measurements as json"});
    try {
        np_random().seed(0);
        const argparse::Namespace a = parser.parse_args(args, io.out, io.err);
        const std::string path = a.get_str("MODELFILE");
        log.info("Starting " + program_name() + " on " + path);
        network::NetworkLibrary& lib = network::library();
        const NetworkLayout layout = lib.load_network(path);
        const Measurement m = measure(layout, lib.parameters(layout));
        log.info("Model capacity (MEC):    " + std::to_string(m.model_cap) + " bits");
        log.info("Layer capacities (MEC):    " + list_repr(m.layer_capacities));
        log.info("Layer Shapes:" + quoted_list(m.layer_shapes));
        log.info("Param Shapes:" + quoted_list(m.parameters.shapes));
        log.info("Parameters:");
        log.info(quoted_list(m.parameters.tensors));
        log.info("Number Parameters:   " + count_text(m.parameters) + " params");
        if (a.get_bool("json")) {
            io.out << json_line(m) << "\n";
        } else {
            io.out << "Architecture capacity (MEC):     " << m.model_cap << " bits\n";
            // The capacity line is out before efficiency() can throw; the JSON form prints nothing
            // in that case.
            io.out.flush();
            io.out << "Architecture efficiency:   " << py_repr(m.efficiency()) << " bits/parameter\n";
        }
        log.info("Ending " + program_name());
    } catch (const ControlException&) {
        // Passed on unchanged, so a usage error keeps its own status instead of becoming a tool
        // failure.
        throw;
    } catch (const std::exception& e) {
        logme::end_with_failure(e, io, log);
    }
}

}  // namespace vgf::model_meter
