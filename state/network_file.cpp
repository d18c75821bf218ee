/*
 * Converts between a small network held in memory and its JSON document, in both directions.
 * Reading goes from file text to a JSON value to DocumentReader, which checks each member as it
 * takes it and then has check_network_layout judge the whole. Writing runs that same check first
 * and then builds the document, so both directions accept the same shapes. Problems with the
 * content are raised as ValueError, and on reading the message also names the source.
 */
#include "state/network_file.h"

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "frame/errors.h"
#include "frame/fileio.h"
#include "pycompat/pyjson.h"

namespace vgf {

namespace {

using json = nlohmann::ordered_json;

// network_document writes these two values and DocumentReader::layout demands them, so changing
// either one makes existing files unreadable.
constexpr const char* kFormat = "veltrane-network";
constexpr int64_t kVersion = 1;

// These names are also the "type" values that DocumentReader::layer accepts, so a new spelling
// here needs the same change there.
std::string kind_name(LayerKind kind) { return kind == LayerKind::Linear ? "Linear" : "ReLU"; }


// Parsing of one document; every complaint ends up as a ValueError naming the file.
class DocumentReader {
public:
    // Keeps a reference to the path, not a copy, so the string has to outlive the reader.
    explicit DocumentReader(const std::string& path) : path_(path) {}

    // Being noreturn, it lets the checks below carry on without an else branch: code after a
    // failed check is never reached.
    [[noreturn]] void fail(const std::string& reason) const {
        throw ValueError("'" + path_ + "' does not hold a network model: " + reason);
    }

    // `where` is put directly in front of the message, so it must end in a space, as in "layer 0
    // ".
    const json& member(const json& obj, const char* key, const std::string& where) const {
        auto it = obj.find(key);
        if (it == obj.end()) fail(where + "has no \"" + key + "\"");
        return *it;
    }

    int64_t size_member(const json& obj, const char* key, const std::string& where) const {
        const json& v = member(obj, key, where);
        if (!v.is_number_integer()) fail(where + "\"" + key + "\" is not an integer");
        // With each size at most 2^31, the product of two sizes is at most 2^62, which int64_t can
        // hold.
        constexpr int64_t limit = int64_t{1} << 31;
        // Unsigned values are compared as uint64_t, since a value of 2^63 or more would turn
        // negative as int64_t. That branch tests the upper end alone: an unsigned 0 gets through
        // and is refused later by check_network_layout.
        if (v.is_number_unsigned() ? v.get<uint64_t>() > static_cast<uint64_t>(limit)
                                   : v.get<int64_t>() < 1 || v.get<int64_t>() > limit)
            fail(where + "\"" + key + "\" is out of range");
        return v.get<int64_t>();
    }

    // Appends to `into` instead of replacing it, so that calling it row by row builds the
    // row-major weight. The exact count is checked first, which keeps every row the same length.
    void numbers(const json& arr, int64_t count, NetworkDType dtype, std::vector<double>& into,
                 const std::string& what) const {
        if (!arr.is_array() || static_cast<int64_t>(arr.size()) != count)
            fail(what + " is not a list of " + std::to_string(count) + " numbers");
        for (const json& v : arr) {
            if (!v.is_number()) fail(what + " holds a value that is not a number");
            double x = v.get<double>();
            // Going through float gives the value a float32 parameter would really hold: 0.1
            // becomes 0.10000000149011612.
            if (dtype == NetworkDType::Float32) x = static_cast<double>(static_cast<float>(x));
            into.push_back(x);
        }
    }

    NetworkLayer layer(const json& obj, size_t index, NetworkDType dtype) const {
        const std::string where = "layer " + std::to_string(index) + " ";
        if (!obj.is_object()) fail(where + "is not an object");
        const json& type = member(obj, "type", where);
        if (!type.is_string()) fail(where + "\"type\" is not a string");
        NetworkLayer layer;
        if (type == "ReLU") {
            layer.kind = LayerKind::ReLU;
            // A ReLU has no parameters: its sizes stay 0 and other members of the object are not
            // looked at.
            return layer;
        }
        if (type != "Linear") fail(where + "has the unknown type " + pyjson::dumps(type));
        layer.kind = LayerKind::Linear;
        layer.in_features = size_member(obj, "in_features", where);
        layer.out_features = size_member(obj, "out_features", where);
        const json& weight = member(obj, "weight", where);
        if (!weight.is_array() || static_cast<int64_t>(weight.size()) != layer.out_features)
            fail(where + "weight does not have " + std::to_string(layer.out_features) + " rows");
        // A layer's own dtype has to be known before its numbers are read, because it decides
        // whether they are rounded.
        if (auto own = obj.find("dtype"); own != obj.end()) {
            if (!own->is_string()) fail(where + "\"dtype\" is not a string");
            try {
                layer.dtype = dtype_from_name(own->get<std::string>());
            } catch (const ValueError& e) {
                // dtype_from_name knows neither the file nor the layer, so its message is raised
                // again with both in front.
                fail(where + e.message());
            }
        }
        const NetworkDType own_dtype = layer.dtype.value_or(dtype);
        layer.weight.reserve(static_cast<size_t>(layer.in_features * layer.out_features));
        // Each row is checked separately, so the message can name the faulty one, such as "layer 2
        // weight row 1".
        for (size_t r = 0; r < weight.size(); ++r)
            numbers(weight[r], layer.in_features, own_dtype, layer.weight,
                    where + "weight row " + std::to_string(r));
        const json& bias = member(obj, "bias", where);
        if (bias.is_number()) {
            // With one output, 0.5 and [0.5] store the same single value, but only the bare number
            // sets scalar_bias. With more outputs a bare number is refused, not repeated for each
            // output.
            if (layer.out_features != 1) fail(where + "has a scalar bias and more than one output");
            layer.scalar_bias = true;
            // Wrapped in a list of one so that it goes through the same rounding as any other
            // bias.
            numbers(json::array({bias}), 1, own_dtype, layer.bias, where + "bias");
        } else {
            numbers(bias, layer.out_features, own_dtype, layer.bias, where + "bias");
        }
        return layer;
    }

    NetworkLayout layout(const json& doc) const {
        if (!doc.is_object()) fail("the document is not an object");
        const json& format = member(doc, "format", "the document ");
        // Comparing JSON values directly also covers a "format" that is not a string: it compares
        // unequal and is refused.
        if (format != kFormat) fail("\"format\" is not \"" + std::string(kFormat) + "\"");
        const json& version = member(doc, "version", "the document ");
        // The type test comes first because get on a string would throw the JSON library's own
        // exception instead of a ValueError. It also refuses 1.0, which is not stored as an
        // integer.
        if (!version.is_number_integer() || version.get<int64_t>() != kVersion)
            fail("unsupported \"version\" " + pyjson::dumps(version));
        const json& dtype = member(doc, "dtype", "the document ");
        if (!dtype.is_string()) fail("\"dtype\" is not a string");
        NetworkLayout out;
        try {
            out.dtype = dtype_from_name(dtype.get<std::string>());
        } catch (const ValueError& e) {
            fail(e.message());
        }
        const json& layers = member(doc, "layers", "the document ");
        if (!layers.is_array()) fail("\"layers\" is not a list");
        // out.dtype is already set at this point, and it has to be: layers without their own dtype
        // round their numbers by it.
        for (size_t i = 0; i < layers.size(); ++i) out.layers.push_back(layer(layers[i], i, out.dtype));
        try {
            // Each layer has been read on its own so far; this checks how many there are, their
            // order and whether their widths fit together.
            check_network_layout(out);
        } catch (const ValueError& e) {
            fail(e.message());
        }
        return out;
    }

private:
    const std::string& path_;
};

}  // namespace

int64_t NetworkLayout::in_features() const { return layers.empty() ? 0 : layers.front().in_features; }

// Searches from the back for a Linear layer, because a ReLU keeps out_features at 0. Without any
// Linear layer the result is 0.
int64_t NetworkLayout::out_features() const {
    for (auto it = layers.rbegin(); it != layers.rend(); ++it)
        if (it->kind == LayerKind::Linear) return it->out_features;
    return 0;
}

std::string dtype_name(NetworkDType dtype) {
    return dtype == NetworkDType::Float32 ? "float32" : "float64";
}

NetworkDType dtype_from_name(std::string_view name) {
    if (name == "float32") return NetworkDType::Float32;
    if (name == "float64") return NetworkDType::Float64;
    throw ValueError("unsupported dtype \"" + std::string(name) + "\"");
}

// Also guards layouts built in memory, which never went through DocumentReader, so it assumes
// nothing about sizes or counts.
void check_network_layout(const NetworkLayout& layout) {
    const auto& layers = layout.layers;
    const bool single = layers.size() == 1;
    const bool three = layers.size() == 3;
    if (!single && !three)
        throw ValueError("the network has " + std::to_string(layers.size()) +
                         " layers; expected Linear, or Linear, ReLU, Linear");
    for (size_t i = 0; i < layers.size(); ++i) {
        // Index 1 exists only in the three-layer shape, so this one rule covers both: a single
        // layer must be Linear, and three must be Linear, ReLU, Linear.
        const LayerKind expected = i == 1 ? LayerKind::ReLU : LayerKind::Linear;
        if (layers[i].kind != expected)
            throw ValueError("layer " + std::to_string(i) + " is " + kind_name(layers[i].kind) +
                             ", expected " + kind_name(expected));
        if (expected != LayerKind::Linear) continue;
        const NetworkLayer& l = layers[i];
        const std::string where = "layer " + std::to_string(i) + " ";
        // Has to come before the weight test, which divides by out_features.
        if (l.in_features < 1 || l.out_features < 1)
            throw ValueError(where + "has in_features=" + std::to_string(l.in_features) +
                             ", out_features=" + std::to_string(l.out_features));
        const size_t out = static_cast<size_t>(l.out_features);
        const size_t in = static_cast<size_t>(l.in_features);
        // Divides rather than multiplying the two sizes, so huge sizes cannot overflow. For 2
        // outputs and 3 inputs, 6 values pass (remainder 0, quotient 3), 7 fail on the remainder
        // and 8 fail on the quotient 4.
        if (l.weight.size() % out != 0 || l.weight.size() / out != in)
            throw ValueError(where + "weight has " + std::to_string(l.weight.size()) +
                             " values, expected " + std::to_string(l.out_features) + " x " +
                             std::to_string(l.in_features));
        if (l.scalar_bias && l.out_features != 1)
            throw ValueError(where + "has a scalar bias and " + std::to_string(l.out_features) + " outputs");
        if (l.bias.size() != out)
            throw ValueError(where + "bias has " + std::to_string(l.bias.size()) + " values, expected " +
                             std::to_string(l.out_features));
    }
    // The ReLU between them keeps the width, so what layer 0 puts out is exactly what layer 2
    // takes in.
    if (three && layers[2].in_features != layers[0].out_features)
        throw ValueError("layer 2 has in_features=" + std::to_string(layers[2].in_features) +
                         " but layer 0 has out_features=" + std::to_string(layers[0].out_features));
}

NetworkLayout read_network_file(const std::string& path) {
    // Read outside the try block, so a file that cannot be opened keeps its own error type instead
    // of being reported as a bad model.
    const std::string text = read_file_contents(path);
    DocumentReader reader(path);
    json doc;
    try {
        doc = pyjson::loads(text);
    } catch (const ValueError& e) {  // JSONDecodeError, UnicodeDecodeError
        // The original type name goes into the message, since the exception itself becomes a plain
        // ValueError and would otherwise lose it.
        reader.fail(e.type_name() + ": " + e.message());
    }
    return reader.layout(doc);
}

NetworkLayout network_from_document(const json& doc, const std::string& where) {
    // The temporary reader refers to `where`, which lives until the call returns; the layout it
    // yields keeps no reference to either.
    return DocumentReader(where).layout(doc);
}

void write_network_file(const std::string& path, const NetworkLayout& layout) {
    // The document is built, and so checked, before the file is touched: an invalid layout throws
    // and leaves an existing file as it was.
    replace_file_contents(path, pyjson::dumps(network_document(layout)) + "\n");
}

json network_document(const NetworkLayout& layout) {
    // Must come first: the row slices and bias.front() below rely on the counts that this check
    // confirms.
    check_network_layout(layout);
    json layers = json::array();
    for (const NetworkLayer& l : layout.layers) {
        json obj = json::object();
        obj["type"] = kind_name(l.kind);
        if (l.kind == LayerKind::Linear) {
            obj["in_features"] = l.in_features;
            obj["out_features"] = l.out_features;
            json weight = json::array();
            const size_t in = static_cast<size_t>(l.in_features);
            // Row r covers the values from r * in up to, but not including, (r + 1) * in. With 3
            // inputs, row 1 holds the values at 3, 4 and 5.
            for (size_t r = 0; r < static_cast<size_t>(l.out_features); ++r)
                weight.push_back(json(std::vector<double>(l.weight.begin() + static_cast<ptrdiff_t>(r * in),
                                                          l.weight.begin() + static_cast<ptrdiff_t>((r + 1) * in))));
            obj["weight"] = std::move(weight);
            // A dtype equal to the network's is left out, so a file that spelled it out loses that
            // member when it is read and written again. The meaning stays the same, because a
            // missing dtype falls back to the network's.
            if (l.dtype && *l.dtype != layout.dtype) obj["dtype"] = dtype_name(*l.dtype);
            // Written as a bare number so that reading it back sets scalar_bias again; a list of
            // one would lose that.
            obj["bias"] = l.scalar_bias ? json(l.bias.front()) : json(l.bias);
        }
        layers.push_back(std::move(obj));
    }
    // The ordered JSON type keeps members in insertion order, so the order of these assignments is
    // the order in the file.
    json doc = json::object();
    doc["format"] = kFormat;
    doc["version"] = kVersion;
    doc["dtype"] = dtype_name(layout.dtype);
    doc["layers"] = std::move(layers);
    return doc;
}

// Does not check the layout, so it can also print one that check_network_layout would refuse.
// "bias=True" is fixed text, which fits because a valid Linear layer always has a bias.
std::string network_repr(const NetworkLayout& layout) {
    if (layout.layers.empty()) return "Sequential()";
    std::string text = "Sequential(\n";
    for (size_t i = 0; i < layout.layers.size(); ++i) {
        const NetworkLayer& l = layout.layers[i];
        text += "  (" + std::to_string(i) + "): ";
        if (l.kind == LayerKind::Linear)
            text += "Linear(in_features=" + std::to_string(l.in_features) +
                    ", out_features=" + std::to_string(l.out_features) + ", bias=True)\n";
        else
            text += "ReLU()\n";
    }
    return text + ")";
}


}  // namespace vgf
