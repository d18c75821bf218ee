// The engine tools get_model_info and toPythonPredictor on a stored state.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "engine/conversions/model_info_tool.h"
#include "engine/conversions/predictor_tool.h"
#include "frame/errors.h"
#include "frame/test_support.h"
#include "frame/tool.h"
#include "pycompat/pyrepr.h"
#include "state/stxstate.h"
#include "state/stxstate_test_support.h"

namespace vgf::stxstate {
namespace {

namespace fs = std::filesystem;

// Runs an engine tool in-process and captures both of its streams. io_ is built from out_ and
// err_, and members are initialised in the order of declaration, so the streams must stay above
// it.
class StateToolTest : public StateTest {
protected:
    ToolResult run(ToolRun tool, const std::vector<std::string>& args) {
        // Emptied before each run, so the assertions see the output of the latest run only.
        out_.str("");
        err_.str("");
        tools_.add("t", std::move(tool));
        return run_tool("t", args, io_);
    }
    std::ostringstream out_, err_;
    ToolIO io_{out_, err_};
    ScopedTools tools_;
};

TEST_F(StateToolTest, ModelInfoDocumentAndItsFailureLine) {
    STXModel stx(path("model.stx"));
    stx.set("MEC", 12);
    // NaN and infinity have no JSON form; the document prints them as nan and inf, and
    // literal_eval must read them back.
    stx.set("energy_thresholds", PyValue::list({0.5, NAN, INFINITY}));
    stx.set("mappings", PyValue::list({PyValue::dict({{1000000.0, 0}})}));
    stx.save();
    ToolResult r = run(get_model_info::run, {path("model.stx")});
    EXPECT_EQ(r.end, ToolResult::End::Returned);
    std::string line = out_.str();
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.rfind("{'model_cap': 12, 'energy_thresholds': [0.5, nan, inf], ", 0), 0u);
    PyValue doc = literal_eval(line);
    EXPECT_EQ(doc, stx.get_model_info());
    EXPECT_EQ(doc.size(), 28u);

    r = run(get_model_info::run, {path("missing.stx")});
    // The failure line is JSON with double quotes, whereas the document of a successful run is a
    // Python dict with single quotes.
    EXPECT_EQ(out_.str(), "{\"critical_error\": \"FileNotFoundError\"}\n");
    EXPECT_EQ(r.end, ToolResult::End::Exited);
    EXPECT_EQ(r.status, -1);
    {
        // The same once memory ran out: memory, for the run to end on.
        testing_support::MemoryRanOut ran_out;
        // The file is missing here too, yet the scope object makes the failure count as a memory
        // error.
        r = run(get_model_info::run, {path("missing.stx")});
    }
    EXPECT_EQ(out_.str(), "{\"critical_error\": \"MemoryError\"}\n");
    EXPECT_EQ(r.status, -1);

    r = run(get_model_info::run, {});
    // A missing argument ends with the parser's status 2 and prints no failure line, so it stays
    // distinct from the -1 of a failed load.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(out_.str(), "");
}

TEST_F(StateToolTest, PredictorSourceTool) {
    // Saved with nothing set, so the tool has only the default text to print, with or without
    // -turbo.
    STXModel(path("model.stx")).save();
    for (auto args : {std::vector<std::string>{path("model.stx")},
                      std::vector<std::string>{"-turbo", path("model.stx")}}) {
        ToolResult r = run(toPythonPredictor::run, args);
        EXPECT_EQ(r.end, ToolResult::End::Returned);
        EXPECT_EQ(out_.str(), std::string(kDefaultInfo) + "\n");
    }
    ToolResult r = run(toPythonPredictor::run, {path("missing.stx")});
    EXPECT_EQ(r.status, -1);
    // This tool reports an error type and a message, unlike the single critical_error key of
    // get_model_info.
    EXPECT_EQ(out_.str().rfind("{\"error_type\": \"FileNotFoundError\", \"error_msg\": ", 0), 0u);
    EXPECT_THROW(insertModule("no-such-library.pyt"), FileNotFoundError);
}

}  // namespace
}  // namespace vgf::stxstate
