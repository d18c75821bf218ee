/*
 * Writes small networks to the test folder, runs the print tool on them and compares the whole
 * output with the expected text. The second test checks that a failed load leaves the output empty
 * and shows up in the log, and that a missing argument gives status 2.
 */
#include "engine/meters/model_print.h"

#include <gtest/gtest.h>

#include "engine/builders/autosizing_test_support.h"
#include "engine/tool_test_support.h"
#include "state/network_file.h"

namespace vgf::printmodel {
namespace {

using testing_support::RootLogCapture;

// Sizes the weight to in * out values and the bias to out, to match the declared features.
NetworkLayer linear(int64_t in, int64_t out) {
    NetworkLayer l;
    l.in_features = in;
    l.out_features = out;
    l.weight.assign(static_cast<size_t>(in * out), 0.5);
    l.bias.assign(static_cast<size_t>(out), 0.25);
    return l;
}

class ModelPrint : public testing_support::ToolFolderTest {};

TEST_F(ModelPrint, PrintsTheLayersAndNothingElse) {
    NetworkLayer relu;
    relu.kind = LayerKind::ReLU;
    // A scalar bias must still print as bias=True, like an ordinary one.
    NetworkLayer scalar_out = linear(3, 1);
    scalar_out.scalar_bias = true;
    struct Case {
        std::vector<NetworkLayer> layers;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{
             {{linear(4, 3), relu, scalar_out},
              "Sequential(\n"
              "  (0): Linear(in_features=4, out_features=3, bias=True)\n"
              "  (1): ReLU()\n"
              "  (2): Linear(in_features=3, out_features=1, bias=True)\n"
              ")\n"},
             {{linear(4, 1)}, "Sequential(\n  (0): Linear(in_features=4, out_features=1, bias=True)\n)\n"},
             {{linear(2, 6), relu, linear(6, 5)},
              "Sequential(\n"
              "  (0): Linear(in_features=2, out_features=6, bias=True)\n"
              "  (1): ReLU()\n"
              "  (2): Linear(in_features=6, out_features=5, bias=True)\n"
              ")\n"},
         }) {
        NetworkLayout n;
        n.layers = c.layers;
        write_network_file(P("model.pt"), n);
        ASSERT_EQ(tool("printmodel_pt", {P("model.pt")}).status, 0) << err_.str();
        // Compared in full, so an extra line on the output, such as a log message, would fail the
        // case.
        EXPECT_EQ(out_.str(), c.text);
    }
    EXPECT_FALSE(std::filesystem::exists(P("model.stx")));
}

TEST_F(ModelPrint, FailuresAreOnlyLogged) {
    RootLogCapture log;
    EXPECT_EQ(tool("printmodel_pt", {P("missing.pt")}).status, -1);
    EXPECT_EQ(out_.str(), "");
    const std::string text = log.text.str();
    EXPECT_NE(text.find("ERROR:root:Processing ended due to: "), std::string::npos) << text;
    // The end message must appear after a failure as well as after a success.
    EXPECT_NE(text.find("INFO:root:Ending "), std::string::npos) << text;
    EXPECT_EQ(tool("printmodel_pt", {}).status, 2);
    EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace vgf::printmodel
