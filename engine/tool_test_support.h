// A scratch folder in which tests run engine tools by name, with their output
// captured and the experiment state they leave at hand.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/tools.h"
#include "frame/context.h"
#include "frame/test_support.h"
#include "frame/tool.h"
#include "state/stxstate.h"

namespace vgf::testing_support {

class ToolFolderTest : public ::testing::Test {
protected:
    FrameContext frame_;  // this test's tools: the engine's, registered in SetUp
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        engine::register_engine_tools();
    }

    // The path of `name` in the folder.
    std::string P(const std::string& name) const { return (dir_.path() / name).string(); }
    void write(const std::string& name, const std::string& text) const { write_text(P(name), text); }
    // Runs the tool `name`; its output lands in out_ and err_.
    ToolResult tool(const std::string& name, const std::vector<std::string>& words) {
        out_.str("");
        err_.str("");
        ToolIO io{out_, err_};
        return run_tool(name, words, io);
    }
    // `name` with the words model.py train.csv val.csv of the folder, then `more`.
    ToolResult run_build(const std::string& name, const std::vector<std::string>& more = {},
                         const std::string& val = "val.csv") {
        std::vector<std::string> w = {P("model.py"), P("train.csv"), P(val)};
        w.insert(w.end(), more.begin(), more.end());
        return tool(name, w);
    }
    // The state file model.stx of the folder.
    stxstate::STXModel state() const {
        stxstate::STXModel stx(P("model.stx"));
        stx.load();
        return stx;
    }

    ScratchDir dir_;
    std::ostringstream out_, err_;
};

}  // namespace vgf::testing_support
