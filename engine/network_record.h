// The network record of the experiment state: what a predictor needs of a
// network (its weights, output width and capacity), written by the network
// builder and again by priming.
#pragma once

#include "state/network_file.h"
#include "state/stxstate.h"

namespace vgf::engine {

// Sets the state's model to the network with the network model type, `MEC` to
// its capacity count and `w_h`, `b_h`, `w_o`, `b_o` and `n_output_logits` from
// its layers (one Linear layer fills only the first two and the width).
void set_network_record(stxstate::STXModel& stx, const NetworkLayout& layout);

}  // namespace vgf::engine
