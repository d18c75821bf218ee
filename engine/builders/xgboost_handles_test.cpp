/*
 * Pins down how the training thread count is chosen. One test feeds table sizes and core counts to
 * forest_threads; the other reads forest_cores under different values of OMP_NUM_THREADS, after
 * first measuring the machine's own count with the variable unset, so the expected numbers hold on
 * whatever machine runs it.
 */
#include "engine/builders/xgboost_handles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace vgf::xgb {
namespace {

TEST(ForestThreads, FromTheTableSizeUpToTheCores) {
    // Multiplying huge by huge does not fit in Eigen::Index, so the expected 8 fails if the cell
    // count wraps around.
    const Eigen::Index huge = std::numeric_limits<Eigen::Index>::max();
    struct Case {
        Eigen::Index rows, cols;
        unsigned cores, threads;
    } cases[] = {
        {0, 0, 8, 1},          {-5, 3, 8, 1},        {344, 6, 8, 1},         {569, 30, 8, 1},
        {5000, 20, 8, 1},      {10000, 10, 8, 1},    {10000, 20, 8, 2},      {30000, 20, 8, 6},
        {100000, 20, 8, 8},    {100000, 20, 4, 4},   {100000, 20, 1, 1},     {100000, 20, 0, 1},
        {100000, 20, 64, 20},  {huge, huge, 8, 8},   {huge, 0, 8, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(forest_threads(c.rows, c.cols, c.cores), c.threads)
            << c.rows << " x " << c.cols << " on " << c.cores << " cores";
}

// Sets or unsets a variable for the scope, restoring it afterwards.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        // The old value is copied because setenv may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~EnvVar() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    // Kept as a bare pointer, so the name must outlive the guard; the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ForestThreads, CoresAreCappedByTheUsersThreadCount) {
    unsigned cores = 0;
    {
        EnvVar unset("OMP_NUM_THREADS", nullptr);
        cores = forest_cores();
    }
    ASSERT_GE(cores, 1u);
    struct Case {
        const char* value;
        unsigned cores;
    } cases[] = {
        {"1", 1}, {"1,4", 1}, {"100000", cores}, {"0", cores}, {"-2", cores}, {"x", cores}, {"", cores}, {"2x", cores},
    };
    for (const Case& c : cases) {
        EnvVar set("OMP_NUM_THREADS", c.value);
        EXPECT_EQ(forest_cores(), c.cores) << "OMP_NUM_THREADS=" << c.value;
    }
}

}  // namespace
}  // namespace vgf::xgb
