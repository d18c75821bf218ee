/*
 * Checks the ONNX export from two sides: the reference ONNX library judges the written file, and a
 * small interpreter computes the graph so its numbers can be set against those of the torch
 * network. The fixture then runs the export as a tool on a model file in a scratch folder and
 * looks at its output, standard error, status and the files it leaves. Its run() empties the
 * captured streams first, so out_ and err_ hold the last run only.
 */
#include "network/onnx_graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "frame/errors.h"
#include "pycompat/logging.h"
#include "pycompat/pyjson.h"
#include "frame/test_support.h"
#include "frame/tool.h"
#include "network/network_test_support.h"
#include "network/network_torch.h"
#include "engine/conversions/onnx_export_tool.h"
#include "state/network_file.h"
#include "state/stxstate.h"

namespace vgf {
namespace {

using testing_support::run_reference_python;
using testing_support::make_network;
using testing_support::ScratchDir;
using testing_support::split_lines;

onnx::ModelProto read_model(const std::filesystem::path& path) {
    // A failed parse is recorded and the model still returned, because ASSERT cannot be used in a
    // function that returns a value.
    onnx::ModelProto model;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(model.ParseFromIstream(&in)) << path;
    return model;
}

// A small interpreter of the graph: row-major matrices of doubles, Gemm and Relu only.
struct Matrix {
    int64_t rows = 0, cols = 0;
    std::vector<double> v;
    // With `transposed`, r and c count in the transposed matrix while cols stays that of the
    // stored one. In a stored 2 by 3 matrix, at(2, 1, true) reads v[1 * 3 + 2] = v[5], its row 1,
    // column 2.
    double at(int64_t r, int64_t c, bool transposed) const {
        return transposed ? v[static_cast<size_t>(c * cols + r)] : v[static_cast<size_t>(r * cols + c)];
    }
};

Matrix tensor_matrix(const onnx::TensorProto& t) {
    EXPECT_EQ(t.data_type(), onnx::TensorProto::DOUBLE) << t.name();
    Matrix m;
    // A bias has one dimension and becomes a single row, the form the Gemm step below expects of
    // its third input.
    if (t.dims_size() == 1) {
        m.rows = 1;
        m.cols = t.dims(0);
    } else {
        EXPECT_EQ(t.dims_size(), 2) << t.name();
        m.rows = t.dims(0);
        m.cols = t.dims(1);
    }
    // ONNX lets a tensor keep its values in the typed field or as raw bytes. The raw form is
    // little-endian, so the plain copy suits a little-endian machine; memcpy also avoids relying
    // on the string's alignment.
    if (t.double_data_size() > 0) {
        m.v.assign(t.double_data().begin(), t.double_data().end());
    } else {
        m.v.resize(t.raw_data().size() / sizeof(double));
        std::memcpy(m.v.data(), t.raw_data().data(), m.v.size() * sizeof(double));
    }
    EXPECT_EQ(static_cast<int64_t>(m.v.size()), m.rows * m.cols) << t.name();
    return m;
}

// Computes the nodes in file order, which works because ONNX demands that a node come after those
// it reads from. `values` maps each tensor name to its matrix, starting with the weights and the
// input row.
std::vector<double> evaluate(const onnx::ModelProto& model, const std::vector<double>& row) {
    const onnx::GraphProto& g = model.graph();
    std::map<std::string, Matrix> values;
    for (const auto& t : g.initializer()) values[t.name()] = tensor_matrix(t);
    values[g.input(0).name()] = Matrix{1, static_cast<int64_t>(row.size()), row};
    for (const auto& node : g.node()) {
        auto get = [&](int i) -> const Matrix& {
            auto it = values.find(node.input(i));
            EXPECT_NE(it, values.end()) << node.input(i);
            return it->second;
        };
        Matrix y;
        if (node.op_type() == "Gemm") {
            // The defaults ONNX gives Gemm, for attributes the node leaves out.
            double alpha = 1, beta = 1;
            bool trans_a = false, trans_b = false;
            for (const auto& a : node.attribute()) {
                if (a.name() == "alpha") alpha = a.f();
                if (a.name() == "beta") beta = a.f();
                if (a.name() == "transA") trans_a = a.i() != 0;
                if (a.name() == "transB") trans_b = a.i() != 0;
            }
            const Matrix& a = get(0);
            const Matrix& b = get(1);
            const Matrix& c = get(2);
            // k is the length summed over. For 12 inputs and 5 hidden units the row is 1 by 12 and
            // the weight is stored 5 by 12 with transB set, so y becomes 1 by 5 and k is 12.
            y.rows = trans_a ? a.cols : a.rows;
            const int64_t k = trans_a ? a.rows : a.cols;
            y.cols = trans_b ? b.rows : b.cols;
            EXPECT_EQ(k, trans_b ? b.cols : b.rows) << node.name();
            EXPECT_EQ(c.cols, y.cols) << node.name();
            for (int64_t i = 0; i < y.rows; ++i)
                for (int64_t j = 0; j < y.cols; ++j) {
                    double sum = 0;
                    for (int64_t l = 0; l < k; ++l) sum += a.at(i, l, trans_a) * b.at(l, j, trans_b);
                    // The bias is one row that is added to every row of the product. Appending
                    // with j as the inner loop gives the row-major order that at() reads.
                    y.v.push_back(alpha * sum + beta * c.v[static_cast<size_t>(j)]);
                }
        } else if (node.op_type() == "Relu") {
            // A copy, so the clipping leaves the input's stored matrix as it was.
            y = get(0);
            for (double& x : y.v) x = std::max(x, 0.0);
        } else {
            ADD_FAILURE() << "unexpected node " << node.op_type();
        }
        values[node.output(0)] = y;
    }
    // An output that no node produced yields an empty vector here, which the callers' size checks
    // turn into a failure.
    return values[g.output(0).name()].v;
}

// Checker verdict and the facts the callers rely on, as the reference ONNX library reads them.
std::vector<std::string> reference_check(const std::filesystem::path& path) {
    // argv[1] names a file that holds the model's path, not the model itself. full_check adds
    // shape inference to the checker's rules, and each print becomes one line for the caller to
    // compare.
    return run_reference_python(R"(
import sys
import onnx
path = open(sys.argv[1]).read().strip()
m = onnx.load(path)
onnx.checker.check_model(m, full_check=True)
g = m.graph
dims = lambda v: [d.dim_value for d in v.type.tensor_type.shape.dim]
elem = lambda v: onnx.TensorProto.DataType.Name(v.type.tensor_type.elem_type)
print("inputs", [(elem(i), dims(i)) for i in g.input])
print("outputs", [(o.name, elem(o), dims(o)) for o in g.output])
print("initializers", sorted({onnx.TensorProto.DataType.Name(t.data_type) for t in g.initializer}))
print("nodes", [n.op_type for n in g.node])
)",
                                {path.string()});
}

TEST(ExportOnnx, GraphPassesTheCheckerAndComputesTheNetwork) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    struct Case {
        int64_t in, hidden, out;
        torch::Dtype dtype;
        // The lines reference_check must return. The graph is DOUBLE even for a float32 network,
        // and hidden = 0 leaves one Gemm without a Relu.
        std::vector<std::string> reference;
    } cases[] = {
        {12, 5, 3, torch::kFloat32,
         {"inputs [('DOUBLE', [1, 12])]", "outputs [('f(x)', 'DOUBLE', [1, 3])]", "initializers ['DOUBLE']",
          "nodes ['Gemm', 'Relu', 'Gemm']"}},
        {12, 8, 1, torch::kFloat64,
         {"inputs [('DOUBLE', [1, 12])]", "outputs [('f(x)', 'DOUBLE', [1, 1])]", "initializers ['DOUBLE']",
          "nodes ['Gemm', 'Relu', 'Gemm']"}},
        {12, 0, 4, torch::kFloat32,
         {"inputs [('DOUBLE', [1, 12])]", "outputs [('f(x)', 'DOUBLE', [1, 4])]", "initializers ['DOUBLE']",
          "nodes ['Gemm']"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + "/" + std::to_string(c.hidden) + "/" + std::to_string(c.out));
        // A fixed seed gives the same weights and inputs on each run, so a failure can be
        // repeated.
        torch::manual_seed(5);
        torch::nn::Sequential net = make_network(c.in, c.hidden, c.out, c.dtype);
        const std::filesystem::path onnx_path = dir.path() / "model.onnx";
        export_onnx::write_model(export_onnx::build_model(from_sequential(net)), onnx_path.string());
        EXPECT_EQ(reference_check(onnx_path), c.reference);

        const onnx::ModelProto model = read_model(onnx_path);
        EXPECT_EQ(model.producer_name(), "veltrane");
        net->to(torch::kFloat64);  // exact for float32 weights
        torch::NoGradGuard no_grad;
        for (int r = 0; r < 20; ++r) {
            const torch::Tensor x = torch::randn({1, c.in}, torch::kFloat64) * 3;
            const torch::Tensor expected = net->forward(x).contiguous();
            // x is freshly made and dense, so its c.in values lie one after another from data_ptr
            // on.
            const std::vector<double> got = evaluate(model, std::vector<double>(x.data_ptr<double>(), x.data_ptr<double>() + c.in));
            // ASSERT, because the loop below indexes `got` up to c.out.
            ASSERT_EQ(static_cast<int64_t>(got.size()), c.out);
            for (int64_t j = 0; j < c.out; ++j)
                EXPECT_NEAR(got[static_cast<size_t>(j)], expected[0][j].item<double>(), 1e-9);
        }
    }
}

// Gives each test a scratch folder holding a float32 network with 12 inputs, 5 hidden units and 3
// outputs in model.pt, and the export tool registered under the name run() calls.
class ExportTool : public ::testing::Test {
protected:
    testing_support::LoggerScope logger_scope_;  // this test's loggers
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        unsetenv("VGFDEBUG");
        logger_scope_.renew();
        tools_.add("export", export_onnx::run);
        torch::manual_seed(11);
        save_network(make_network(12, 5, 3, torch::kFloat32), model_path());
    }
    void TearDown() override {
        unsetenv("VGFDEBUG");
    }
    std::string model_path() const { return (dir_.path() / "model.pt").string(); }
    std::string onnx_path() const { return (dir_.path() / "model.onnx").string(); }
    ToolResult run(const std::vector<std::string>& args) {
        out_.str("");
        err_.str("");
        return run_tool("export", args, io_);
    }
    // Sorted, since a directory iterator gives its entries in no set order.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    ScratchDir dir_;
    std::ostringstream out_, err_;
    // Built from out_ and err_, so it has to be declared after them.
    ToolIO io_{out_, err_};
    ScopedTools tools_;
};

TEST_F(ExportTool, QuietSuccessAndVerboseDescription) {
    ToolResult r = run({model_path(), onnx_path()});
    EXPECT_EQ(r.end, ToolResult::End::Returned);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "");
    // The whole folder is compared, so a side file left by the export would show.
    EXPECT_EQ(entries(), (std::vector<std::string>{"model.onnx", "model.pt"}));
    // Kept to show below that --verbose changes what is printed and not one byte of the model.
    const std::string quiet_bytes = testing_support::read_file(onnx_path());

    r = run({model_path(), onnx_path(), "--verbose"});
    EXPECT_EQ(r.end, ToolResult::End::Returned);
    // The numbers are positions in the Sequential. Position 1 is the Relu, which has no weights,
    // so the names go from %0 to %2. Weights are stored outputs by inputs (5 by 12), hence
    // transB=1.
    EXPECT_EQ(out_.str(),
              "graph(%input : Double(1, 12),\n"
              "      %0.weight : Double(5, 12),\n"
              "      %0.bias : Double(5),\n"
              "      %2.weight : Double(3, 5),\n"
              "      %2.bias : Double(3)):\n"
              "  %/0/Gemm_output_0 : Double(1, 5) = onnx::Gemm[transB=1, onnx_name=\"/0/Gemm\"](%input, %0.weight, %0.bias)\n"
              "  %/1/Relu_output_0 : Double(1, 5) = onnx::Relu[onnx_name=\"/1/Relu\"](%/0/Gemm_output_0)\n"
              "  %f(x) : Double(1, 3) = onnx::Gemm[transB=1, onnx_name=\"/2/Gemm\"](%/1/Relu_output_0, %2.weight, %2.bias)\n"
              "  return (%f(x))\n");
    EXPECT_EQ(testing_support::read_file(onnx_path()), quiet_bytes);
}

// Priming keeps the trained network in the state and leaves the model file as
// it was built: the graph is the trained network's.
TEST_F(ExportTool, TheStatesTrainedNetworkIsExported) {
    // Another seed than the fixture's 11, so these weights differ from those in model.pt and the
    // computed values tell which network was exported.
    torch::manual_seed(12);
    torch::nn::Sequential trained = make_network(12, 5, 3, torch::kFloat32);
    // The state file shares the folder and the stem of model.pt. The command line below does not
    // mention it, so the tool has to find it from the model's path.
    stxstate::STXModel stx((dir_.path() / "model.stx").string());
    stx.setModel(from_json(network_document(from_sequential(trained))), PyValue(int64_t{stxstate::PTMODEL}));
    stx.save();
    ASSERT_EQ(run({model_path(), onnx_path()}).end, ToolResult::End::Returned) << out_.str();

    const onnx::ModelProto model = read_model(onnx_path());
    // The graph computes in double, so the network is widened as well; float32 weights convert
    // exactly and the tolerance only has to cover rounding in the sums.
    trained->to(torch::kFloat64);
    torch::NoGradGuard no_grad;
    const torch::Tensor x = torch::randn({1, 12}, torch::kFloat64) * 3;
    const torch::Tensor expected = trained->forward(x).contiguous();
    const std::vector<double> got = evaluate(model, std::vector<double>(x.data_ptr<double>(), x.data_ptr<double>() + 12));
    ASSERT_EQ(got.size(), 3u);
    for (int64_t j = 0; j < 3; ++j) EXPECT_NEAR(got[static_cast<size_t>(j)], expected[0][j].item<double>(), 1e-9);
}

TEST_F(ExportTool, LogLinesNameTheProgram) {
    setenv("VGFDEBUG", "info", 1);
    const std::string saved = program_name();
    set_program_name("/opt/veltrane/vgf-tool");
    // The option stands before the paths here and after them elsewhere; the parser takes both
    // orders.
    run({"--verbose", model_path(), onnx_path()});
    // Put back before the comparison, so the name does not carry over into other tests.
    set_program_name(saved);
    EXPECT_EQ(err_.str(), "INFO:export:Starting /opt/veltrane/vgf-tool on " + model_path() +
                              "\nINFO:export:Ending /opt/veltrane/vgf-tool\n");
}

TEST_F(ExportTool, FailuresPrintOneErrorLineAndLeaveNoOnnxFile) {
    const std::filesystem::path garbage = dir_.path() / "garbage.pt";
    std::ofstream(garbage) << "not a network";
    // The first three cases fail on reading the model. The fourth has a good model but an output
    // folder that does not exist, so it fails only at writing.
    struct Case {
        std::string model, onnx;
        const char* error_type;
    } cases[] = {
        {(dir_.path() / "absent.pt").string(), onnx_path(), "FileNotFoundError"},
        {garbage.string(), onnx_path(), "ValueError"},
        {dir_.path().string(), onnx_path(), "IsADirectoryError"},
        {model_path(), (dir_.path() / "no" / "model.onnx").string(), "FileNotFoundError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model + " -> " + c.onnx);
        // Run with --verbose, and still only the error line may appear: in the fourth case the
        // network is loaded, yet no graph description may come out ahead of the failure.
        ToolResult r = run({c.model, c.onnx, "--verbose"});
        EXPECT_EQ(r.end, ToolResult::End::Exited);
        EXPECT_EQ(r.status, -1);
        const auto lines = split_lines(out_.str());
        ASSERT_EQ(lines.size(), 1u) << out_.str();
        const auto line = pyjson::loads(lines[0]);
        EXPECT_EQ(line["error_type"], c.error_type);
        const std::string message = line["error_msg"].get<std::string>();
        // The log repeats the message of the JSON line, so the two streams must agree word for
        // word.
        EXPECT_EQ(err_.str(), "ERROR:export:Processing ended due to: " + message + "\n");
        // Neither a finished nor a partly written model.onnx may remain.
        EXPECT_EQ(entries(), (std::vector<std::string>{"garbage.pt", "model.pt"}));
    }
    // Once more without --verbose, to fix the exact text, with the error number and the quoted
    // path.
    run({(dir_.path() / "absent.pt").string(), onnx_path()});
    EXPECT_EQ(out_.str(), "{\"error_type\": \"FileNotFoundError\", \"error_msg\": \"[Errno 2] No such file or directory: '" +
                              (dir_.path() / "absent.pt").string() + "'\"}\n");
}

TEST_F(ExportTool, BadCommandLinesEndInTheParser) {
    // In turn: no paths, one path missing, an unknown option and a word too many.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {model_path()},
        {model_path(), onnx_path(), "--colour"},
        {model_path(), onnx_path(), "extra"},
    };
    for (const auto& args : cases) {
        ToolResult r = run(args);
        EXPECT_EQ(r.end, ToolResult::End::Exited);
        // Status 2 and an empty output set these apart from the failures above, which end with -1
        // and a JSON line.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(out_.str(), "");
        EXPECT_NE(err_.str().find("usage: "), std::string::npos) << err_.str();
        EXPECT_NE(err_.str().find("error: "), std::string::npos) << err_.str();
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"model.pt"});

    // Help is a success: its text goes to the output and not to standard error, with status 0.
    ToolResult r = run({"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(out_.str().find("Convert a Syntaria PyTorch Model to ONNX"), std::string::npos);
    EXPECT_NE(out_.str().find("File containing model"), std::string::npos) << out_.str();
    EXPECT_NE(out_.str().find("Visualize network to stdout"), std::string::npos) << out_.str();
}

}  // namespace
}  // namespace vgf
