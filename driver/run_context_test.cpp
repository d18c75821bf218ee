#include "driver/run_context.h"

#include <gtest/gtest.h>

#include <sstream>

#include "driver/probes.h"
#include "driver/run_context_test_support.h"
#include "driver/spinner.h"
#include "driver/tempfiles.h"
#include "frame/tool.h"
#include "reporting/reporting.h"

namespace vgf::driver {
namespace {

// A run made inside another starts from the load state in every layer, and
// the outer run's state is current again, unchanged, when the inner one ends.
TEST(RunContextTest, InnerRunStartsFreshAndTheOuterComesBackUnchanged) {
    RunContext outer;
    Spinner::set_verbose_level(2);
    Spinner::set_always_yes(true);
    defer_temp_file("outer.csv");
    Reporting::set_verbosity_level(0);
    register_tool("outer_tool", [](const std::vector<std::string>&, ToolIO&) {});
    int loads = 0;
    ProbeLoaders loaders;
    loaders.https_client = [&loads] { ++loads; };
    use_probe_loaders(loaders);
    EXPECT_TRUE(can_remote());
    {
        RunContext inner;
        EXPECT_EQ(&DriverContext::current(), &inner.driver);
        EXPECT_EQ(Spinner::verbose_level(), 0);
        EXPECT_TRUE(Spinner::silent());
        EXPECT_TRUE(deferred_temp_files().empty());
        EXPECT_EQ(Reporting::verbosity_level(), 1);
        EXPECT_EQ(find_tool("outer_tool"), nullptr);
        EXPECT_FALSE(inner.driver.probes.can_remote.has_value());
        Spinner::set_verbose_level(1);
        defer_temp_file("inner.csv");
    }
    EXPECT_EQ(&DriverContext::current(), &outer.driver);
    EXPECT_EQ(Spinner::verbose_level(), 2);
    EXPECT_FALSE(Spinner::silent());
    EXPECT_EQ(deferred_temp_files(), std::vector<std::string>{"outer.csv"});
    EXPECT_EQ(Reporting::verbosity_level(), 0);
    EXPECT_NE(find_tool("outer_tool"), nullptr);
    EXPECT_TRUE(can_remote());
    EXPECT_EQ(loads, 1);  // the outer run's answer was kept
}

}  // namespace
}  // namespace vgf::driver
