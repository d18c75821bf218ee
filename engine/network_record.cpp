/*
 * Turns a network layout into entries of the experiment state: the whole network as one document,
 * its capacity count, and weights and biases as plain lists that can be read without that
 * document.
 */
#include "engine/network_record.h"

#include <nlohmann/json.hpp>

#include "engine/builders/network_sizer.h"
#include "pycompat/pyrepr.h"

namespace vgf::engine {

namespace {

PyValue matrix_list(const NetworkLayer& l) {
    PyValue rows = PyValue::list();
    for (int64_t r = 0; r < l.out_features; ++r) {
        PyValue row = PyValue::list();
        // Weights lie row-major, one row per output: with 3 inputs, row 1, column 2 is weight[5].
        for (int64_t c = 0; c < l.in_features; ++c) row.append(l.weight[static_cast<size_t>(r * l.in_features + c)]);
        rows.append(std::move(row));
    }
    return rows;
}

PyValue bias_value(const NetworkLayer& l) {
    if (l.scalar_bias) return PyValue(l.bias.front());
    PyValue b = PyValue::list();
    for (double v : l.bias) b.append(v);
    return b;
}

}  // namespace

void set_network_record(stxstate::STXModel& stx, const NetworkLayout& layout) {
    stx.setModel(from_json(network_document(layout)), PyValue(int64_t{stxstate::PTMODEL}));
    stx.set("MEC", sizer::sizer(layout).capacity);
    const auto& layers = layout.layers;
    // With three layers the weighted ones are 0 and 2; with a count other than 3 or 1 these
    // entries stay as they were.
    if (layers.size() == 3) {
        stx.set("w_h", matrix_list(layers[0]));
        stx.set("b_h", bias_value(layers[0]));
        stx.set("w_o", matrix_list(layers[2]));
        stx.set("b_o", bias_value(layers[2]));
        stx.set("n_output_logits", layers[2].out_features);
    } else if (layers.size() == 1) {
        stx.set("w_h", matrix_list(layers[0]));
        stx.set("b_h", bias_value(layers[0]));
        stx.set("n_output_logits", layers[0].out_features);
    }
}

}  // namespace vgf::engine
