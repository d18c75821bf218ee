// The report tool: renders a stored JSON report (or a predictor's validation
// output) through any template of the renderer's table, to standard output or a
// file.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vgf::generate_report {

// Runs the tool on the words after its name; the rendered text goes to `out`
// (without -o), failures to `err`. The -o file is replaced through a rename,
// never written through a link. Returns the exit status: 0, 2 for a usage
// error, 1 when the input cannot be read or parsed, is no report of a session
// or lacks what the template reads (then nothing is written), the template is
// missing, the output is the input file or cannot be written, or the rendering
// fails (a template's own failure text is still printed in place of the report).
int main(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

}  // namespace vgf::generate_report
