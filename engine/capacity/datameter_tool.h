// The data meter tool `capacity`: reads a clean file, measures the capacity
// progression (random row subsets of 10, 20, 40, 50 and 80 % and the whole
// table), builds the data meter document, keeps it in the experiment state
// beside the input and prints it.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/capacity/capacity_core.h"
#include "pycompat/nprandom.h"
#include "frame/table.h"
#include "frame/tool.h"
#include "state/stxstate.h"

namespace vgf::capacity {

// Six entries: the capacity results of the 10, 20, 40, 50 and 80 % subsets,
// then the whole table. When the smallest class has fewer than 100 rows the
// first five are placeholders (nullopt, the host's 0.0).
using Progression = std::vector<std::optional<CapacityResult>>;

// True when the list holds the five placeholders of a small table.
bool has_placeholders(const Progression& results);

// Row indices of the subset of `tenths` tenths of `n` rows: trunc(tenths / 10.0 * n)
// independent uniform draws from `rng`; while more than one index repeats, the
// distinct indices (ascending) followed by fresh draws for the missing ones.
// At most one index occurs twice.
std::vector<int64_t> subset_indices(int64_t n, int tenths, NpRandom& rng);

// The capacity progression of `arr` for `numclasses` classes. Reseeds np_random()
// with 0. Subsets are copies; the whole table is measured in place, with the
// forest and weighted threshold measurements on. A subset that lacks a class is
// measured with the classes it has.
Progression multi_gen_prog_np(Table& arr, int64_t numclasses);

// Reads and checks the table (labels contiguous, at least 2 rows and 2
// columns) and measures its progression. The label check raises ValueError
// "Data_meter requires the labels to be contiguous."; the size checks write
// "Not enough instances!" / "Not enough input dimensions!" on `err` and throw
// ToolExit(-1).
Progression multicapacityreq_file(const std::string& path, std::ostream& err);
Progression multicapacityreq_file(std::istream& in, std::ostream& err);
Progression multicapacityreq_table(Table& arr, std::ostream& err);

// Normal approximation of the chance of at most K successes in N fair trials:
// 1 when K >= N, else the normal distribution function at K with mean N / 2 and
// standard deviation sqrt(N) / 2.
double TNK(int64_t N, int64_t K);

// The data meter document of a progression (keys in document order). `split`
// is the training fraction; it enters the linear SVM's generalization only.
// IndexError for a list of fewer than six entries; KeyError when the forest
// measurement dict lacks a key it reads.
nlohmann::ordered_json data_meter_document(const Progression& results, double split);

// The document as one line of JSON; also stored as `measurement_dict` on `stx`.
std::string jsonout(const Progression& results, stxstate::STXModel& stx, double split);

// `text` and a line break on `err`.
void eprint(const std::string& text, std::ostream& err);
// The old usage text, four lines on `err`; ends the tool with ToolExit(-1).
// No command line reaches it.
[[noreturn]] void help(std::ostream& err);

// The tool: -inputfile PATH (standard input without it; then no state file is
// read or written), -json (accepted; the JSON document is always printed).
// Failures are not handled: they leave run, with nothing printed on io.out.
void run(const std::vector<std::string>& args, ToolIO& io);

}  // namespace vgf::capacity
