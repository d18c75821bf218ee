/*
 * Runs the meter tool on small networks written to the test folder and compares its text, JSON and
 * log output with values worked out by hand. layout_of() builds the networks, the table in the
 * first test holds the expected strings, and the second test covers a missing file, wrong
 * arguments and a measurement without parameters.
 */
#include "engine/meters/model_meter.h"

#include <gtest/gtest.h>

#include "engine/builders/autosizing_test_support.h"
#include "engine/tool_test_support.h"
#include "frame/errors.h"

namespace vgf::model_meter {
namespace {

using testing_support::RootLogCapture;

// Linear(in, hidden), ReLU, Linear(hidden, out), or Linear(in, out) when hidden is 0.
NetworkLayout layout_of(int64_t in, int64_t hidden, int64_t out, bool scalar_bias = false) {
    // The weight holds i * o values and the bias o, so 10 inputs and 3 outputs make 33 parameters.
    auto linear = [](int64_t i, int64_t o) {
        NetworkLayer l;
        l.in_features = i;
        l.out_features = o;
        l.weight.assign(static_cast<size_t>(i * o), 0.5);
        l.bias.assign(static_cast<size_t>(o), 0.25);
        return l;
    };
    NetworkLayout n;
    if (hidden == 0) {
        n.layers = {linear(in, out)};
    } else {
        NetworkLayer relu;
        relu.kind = LayerKind::ReLU;
        n.layers = {linear(in, hidden), relu, linear(hidden, out)};
    }
    // Marks the last layer alone; its bias still holds its values, so the flag changes the kind of
    // count and not its size.
    n.layers.back().scalar_bias = scalar_bias;
    return n;
}

class ModelMeter : public testing_support::ToolFolderTest {};

TEST_F(ModelMeter, PrintsCapacityAndEfficiencyAsTextOrJson) {
    struct Case {
        NetworkLayout net;
        const char* capacity;
        const char* efficiency;
        const char* json;
        const char* layers;
        const char* shapes;
        const char* count;
    };
    // A layer's own capacity here equals its parameters: 10 * 3 + 3 = 33 and 3 * 1 + 1 = 4 make
    // 37, over 37 parameters 1.0. In the second case 9 + 9 = 18 is divided by 9 + 40 = 49, which
    // gives 0.367.
    const std::vector<Case> cases = {
        {layout_of(10, 3, 1), "37", "1.0", "{\"model_capacity\":37.0, \"architecture_efficiency\":1.0}",
         "[33, 4]", "['(10, 3)', '(3, 1)']", "37"},
        // The second layer's 40 is capped by the 9 before it.
        {layout_of(2, 3, 10), "18", "0.3673469387755102",
         "{\"model_capacity\":18.0, \"architecture_efficiency\":0.3673469387755102}", "[9, 9]",
         "['(2, 3)', '(3, 10)']", "49"},
        // A bias without a dimension makes the count a real.
        {layout_of(4, 2, 1, true), "13", "1.0", "{\"model_capacity\":13.0, \"architecture_efficiency\":1.0}",
         "[10, 3]", "['(4, 2)', '(2, 1)']", "13.0"},
        {layout_of(4, 0, 1), "5", "1.0", "{\"model_capacity\":5.0, \"architecture_efficiency\":1.0}", "[5]",
         "['(4, 1)']", "5"},
    };
    for (const Case& c : cases) {
        write_network_file(P("model.pt"), c.net);
        // A new capture for each case, so the message indexes below start at 0 again.
        RootLogCapture log;
        ASSERT_EQ(tool("model_meter_pt", {P("model.pt")}).status, 0) << out_.str() << err_.str();
        EXPECT_EQ(out_.str(), std::string("Architecture capacity (MEC):     ") + c.capacity +
                                  " bits\nArchitecture efficiency:   " + c.efficiency + " bits/parameter\n");
        // Copied before the JSON run, which logs into the same capture.
        const std::vector<std::string> m = log.messages();
        // Message 6, the tensor list, is counted here but its text is not compared.
        ASSERT_EQ(m.size(), 9u);
        EXPECT_EQ(m[0], "Starting " + program_name() + " on " + P("model.pt"));
        EXPECT_EQ(m[1], std::string("Model capacity (MEC):    ") + c.capacity + " bits");
        EXPECT_EQ(m[2], std::string("Layer capacities (MEC):    ") + c.layers);
        EXPECT_EQ(m[3], std::string("Layer Shapes:") + c.shapes);
        EXPECT_TRUE(m[4].starts_with("Param Shapes:['")) << m[4];
        EXPECT_EQ(m[5], "Parameters:");
        EXPECT_EQ(m[7], std::string("Number Parameters:   ") + c.count + " params");
        EXPECT_EQ(m[8], "Ending " + program_name());
        ASSERT_EQ(tool("model_meter_pt", {P("model.pt"), "-json"}).status, 0);
        EXPECT_EQ(out_.str(), std::string(c.json) + "\n");
    }
    // The meter neither reads nor writes the state.
    EXPECT_FALSE(std::filesystem::exists(P("model.stx")));
}

TEST_F(ModelMeter, FailuresAndAnEmptyNetwork) {
    RootLogCapture log;
    EXPECT_EQ(tool("model_meter_pt", {P("missing.pt")}).status, -1);
    const std::vector<std::string> lines = testing_support::split_lines(out_.str());
    ASSERT_EQ(lines.size(), 1u) << out_.str();
    EXPECT_TRUE(lines[0].starts_with("{\"error_type\": \"FileNotFoundError\", \"error_msg\": ")) << lines[0];
    EXPECT_NE(log.text.str().find("ERROR:root:Processing ended due to: "), std::string::npos);
    // Too few or too many file names end in the parser with status 2, and out_ stays empty,
    // without the error line of a failed load.
    EXPECT_EQ(tool("model_meter_pt", {}).status, 2);
    EXPECT_EQ(tool("model_meter_pt", {P("a.pt"), P("b.pt")}).status, 2);
    EXPECT_EQ(out_.str(), "");

    Measurement empty;
    EXPECT_THROW(empty.efficiency(), ZeroDivisionError);
    // json_line() asks for the efficiency before it builds any text, so the same exception comes
    // through.
    EXPECT_THROW(json_line(empty), ZeroDivisionError);
}

}  // namespace
}  // namespace vgf::model_meter
