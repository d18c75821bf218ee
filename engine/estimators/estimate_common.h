// What the time estimator tools share: the duration text of an estimate, the
// result line, the hidden-width cap, the micro-timings of the network
// builder's elementary steps and a private scratch folder for the states that
// the builder's preprocessing saves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/builders/thermal_perceptron.h"
#include "frame/table.h"

namespace vgf::estimate {

// "{d}d {h}h {m}m {s}s" of t seconds: floored days, hours and minutes, and the
// seconds left, each rounded to a whole number (halves to even), so 59.6
// seconds read "0d 0h 0m 60s".
std::string duration_text(double t);

// The tool's result line: {"KEY": seconds} with `json`, else the duration text.
std::string result_line(double seconds, bool json, const std::string& key);

// Number of distinct values of the last column, each truncated to an integer.
int64_t count_classes(const Table& arr);

// trunc(ln(rows) / ln(n_classes)): the largest hidden width the builder uses.
// ZeroDivisionError for one class, ValueError for a table without rows.
int64_t hidden_cap(Eigen::Index rows, int64_t n_classes);

// Mean wall-clock seconds of one forward pass of a perceptron layer with
// n_classes outputs over m inputs (10,000 passes over one drawn vector).
double forward_pass_time(int64_t m, int64_t n_classes, const autosizing::XavierFn& xavier);

// Mean wall-clock seconds of one imitated weight-update step on m values
// (10,000 steps, every intermediate vector kept until the end).
double update_time(int64_t m);

// Mean wall-clock seconds of one in-place row shuffle of arr (10 shuffles).
double shuffle_time(Table& arr);

// A fresh folder of mode 0700 under the system temporary folder, removed with
// the object.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace vgf::estimate
