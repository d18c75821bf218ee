/*
 * Turns a network layout into an ONNX model, writes such a model to a file and renders one as
 * text. build_model walks the layers once and carries the name of the current tensor along, so
 * that a node's input is the output of the node before it; Linear layers also put their weight and
 * bias into the graph as initializers. The writing and listing steps work from the finished
 * protobuf message alone, without the layout.
 */
#include "network/onnx_graph.h"

#include <cctype>
#include <map>

#include "frame/errors.h"
#include "frame/fileio.h"
#include "pycompat/pyformat.h"
#include "pycompat/pytext.h"

namespace vgf::export_onnx {

namespace {

constexpr int64_t kIrVersion = 7;  // the IR version that goes with opset 14
constexpr int64_t kOpsetVersion = 14;
constexpr const char* kInputName = "input";
constexpr const char* kOutputName = "f(x)";

void set_double_tensor_type(onnx::ValueInfoProto* info, const std::string& name,
                            std::initializer_list<int64_t> dims) {
    info->set_name(name);
    auto* tensor = info->mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(onnx::TensorProto::DOUBLE);
    auto* shape = tensor->mutable_shape();
    for (int64_t d : dims) shape->add_dim()->set_dim_value(d);
}

// The values go in flat and in row-major order, as ONNX reads them, so their count has to be the
// product of `dims`.
void add_initializer(onnx::GraphProto& graph, const std::string& name,
                     std::initializer_list<int64_t> dims, const std::vector<double>& values) {
    onnx::TensorProto* t = graph.add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::DOUBLE);
    for (int64_t d : dims) t->add_dims(d);
    t->mutable_double_data()->Add(values.begin(), values.end());
}

// Spells a type as "Double(1, 4)": protobuf's name DOUBLE keeps its first letter and the rest is
// lowered.
std::string type_text(int32_t elem_type, const std::vector<std::string>& dims) {
    std::string name = onnx::TensorProto::DataType_Name(static_cast<onnx::TensorProto::DataType>(elem_type));
    if (name.size() > 1)
        for (size_t i = 1; i < name.size(); ++i) name[i] = static_cast<char>(std::tolower(name[i]));
    return name + "(" + join(dims, ", ") + ")";
}

// A dimension without a number shows its symbolic name instead; a type that is no tensor shows as
// "?".
std::string type_text(const onnx::TypeProto& type) {
    if (!type.has_tensor_type()) return "?";
    std::vector<std::string> dims;
    for (const auto& d : type.tensor_type().shape().dim())
        dims.push_back(d.has_dim_value() ? std::to_string(d.dim_value()) : d.dim_param());
    return type_text(type.tensor_type().elem_type(), dims);
}

std::string attribute_text(const onnx::AttributeProto& a) {
    switch (a.type()) {
        case onnx::AttributeProto::INT: return a.name() + "=" + std::to_string(a.i());
        case onnx::AttributeProto::FLOAT: return a.name() + "=" + py_repr(a.f());
        case onnx::AttributeProto::STRING: return a.name() + "=\"" + a.s() + "\"";
        default: return a.name() + "=...";
    }
}

}  // namespace

onnx::ModelProto build_model(const NetworkLayout& layout) {
    check_network_layout(layout);
    onnx::ModelProto model;
    model.set_ir_version(kIrVersion);
    model.set_producer_name("veltrane");
    auto* opset = model.add_opset_import();
    opset->set_domain("");
    opset->set_version(kOpsetVersion);

    onnx::GraphProto& graph = *model.mutable_graph();
    graph.set_name("main_graph");
    set_double_tensor_type(graph.add_input(), kInputName, {1, layout.in_features()});
    std::string current = kInputName;
    // Width of the current tensor: a Linear layer changes it, a Relu passes it on.
    int64_t width = layout.in_features();
    for (size_t i = 0; i < layout.layers.size(); ++i) {
        const NetworkLayer& layer = layout.layers[i];
        const bool last = i + 1 == layout.layers.size();
        const std::string prefix = std::string(1, '/').append(std::to_string(i)).append(1, '/');
        onnx::NodeProto* node = graph.add_node();
        node->add_input(current);
        if (layer.kind == LayerKind::Linear) {
            const std::string weight = std::to_string(i) + ".weight";
            const std::string bias = std::to_string(i) + ".bias";
            // The weight has one row per output, while Gemm multiplies its input by the second
            // operand, so transB=1 has to turn it round: for 3 inputs and 2 outputs, [1, 3] times
            // the transposed [2, 3] gives [1, 2].
            add_initializer(graph, weight, {layer.out_features, layer.in_features}, layer.weight);
            add_initializer(graph, bias, {layer.out_features}, layer.bias);
            node->set_op_type("Gemm");
            node->add_input(weight);
            node->add_input(bias);
            onnx::AttributeProto* trans_b = node->add_attribute();
            trans_b->set_name("transB");
            trans_b->set_type(onnx::AttributeProto::INT);
            trans_b->set_i(1);
            width = layer.out_features;
        } else {
            node->set_op_type("Relu");
        }
        node->set_name(prefix + node->op_type());
        // Linear, Relu, Linear yields the tensors input, /0/Gemm_output_0, /1/Relu_output_0 and
        // f(x). The last node takes the graph's output name whatever its kind, or the declared
        // output would have no producer.
        current = last ? kOutputName : prefix + node->op_type() + "_output_0";
        node->add_output(current);
        // value_info describes tensors inside the graph; the last one is declared as the graph's
        // output after the loop instead.
        if (!last) set_double_tensor_type(graph.add_value_info(), current, {1, width});
    }
    set_double_tensor_type(graph.add_output(), kOutputName, {1, width});
    return model;
}

void write_model(const onnx::ModelProto& model, const std::string& path) {
    std::string bytes;
    // Serialising can fail, for instance above protobuf's 2 GB limit. Throwing before the file is
    // replaced leaves the old contents of `path` as they were.
    if (!model.SerializeToString(&bytes)) throw RuntimeError("cannot serialise the ONNX graph");
    replace_file_contents(path, bytes);
}

std::string describe_graph(const onnx::ModelProto& model) {
    const onnx::GraphProto& graph = model.graph();
    // Types by tensor name: a node carries only the names of its outputs, so their types are
    // looked up here.
    std::map<std::string, std::string> types;
    for (const auto& v : graph.input()) types[v.name()] = type_text(v.type());
    for (const auto& v : graph.value_info()) types[v.name()] = type_text(v.type());
    for (const auto& v : graph.output()) types[v.name()] = type_text(v.type());

    std::vector<std::string> params;
    for (const auto& v : graph.input()) params.push_back("%" + v.name() + " : " + types[v.name()]);
    for (const auto& t : graph.initializer()) {
        std::vector<std::string> dims;
        for (int64_t d : t.dims()) dims.push_back(std::to_string(d));
        params.push_back("%" + t.name() + " : " + type_text(t.data_type(), dims));
    }
    std::string text = "graph(" + join(params, ",\n      ") + "):\n";
    for (const auto& node : graph.node()) {
        text += " ";
        for (int i = 0; i < node.output_size(); ++i) {
            // find() rather than [], so that a tensor without a recorded type prints by name
            // alone.
            const auto it = types.find(node.output(i));
            text += (i ? ", %" : " %") + node.output(i) + (it == types.end() ? "" : " : " + it->second);
        }
        text += " = onnx::" + node.op_type() + "[";
        // Each attribute can end in a comma because onnx_name always follows. A whole line reads:
        // %/0/Gemm_output_0 : Double(1, 2) = onnx::Gemm[transB=1, onnx_name="/0/Gemm"](%input,
        // %0.weight, %0.bias).
        for (const auto& a : node.attribute()) text += attribute_text(a) + ", ";
        text += "onnx_name=\"" + node.name() + "\"](";
        for (int i = 0; i < node.input_size(); ++i) text += (i ? ", %" : "%") + node.input(i);
        text += ")\n";
    }
    text += "  return (";
    for (int i = 0; i < graph.output_size(); ++i) text += (i ? ", %" : "%") + graph.output(i).name();
    return text + ")\n";
}

}  // namespace vgf::export_onnx
