// What the engine tools share around a run: the log banner and the experiment
// state beside their files.
#pragma once

#include <string>

#include "pycompat/argparse.h"
#include "pycompat/logging.h"
#include "state/stxstate.h"

namespace vgf::engine {

// A rule of 100 '#', the title indented by 50 blanks, and the rule again.
void log_banner(logging::Logger& log, const std::string& title, int level = logging::INFO);

// The state of the file `state_path`, loaded when the file exists, fresh otherwise.
stxstate::STXModel open_state(const std::string& state_path);

// The tools' positional words TRAININGFILE and VALFILE.
void add_data_file_arguments(argparse::ArgumentParser& parser);

// The builders' positional words MODELFILE, TRAININGFILE and VALFILE.
void add_model_file_arguments(argparse::ArgumentParser& parser);

// Appends "training_error" to the errors of the state at `state_path` and saves it.
void record_training_error(const std::string& state_path);

// Empties the errors of the state at `state_path` (saved only when it held
// some): a build is judged by its own failures, not by those of an earlier
// build that shared the state.
void clear_training_errors(const std::string& state_path);

}  // namespace vgf::engine
