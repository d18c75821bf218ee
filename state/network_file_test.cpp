/*
 * Pins down the JSON form of the network model file from both sides: the exact bytes
 * write_network_file() produces, and the layout read_network_file() gives back. Each test works in
 * a ScratchDir of its own. The format tests write a layout, compare the raw text and then read a
 * file back. The refusal tests run the shared bad files and bad layouts through the same two
 * functions and check the error raised, and for writing also that the folder is left as it was.
 */
#include "state/network_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "frame/errors.h"
#include "frame/test_support.h"
#include "state/network_test_cases.h"

namespace vgf {
namespace {

using testing_support::BadNetworkFile;
using testing_support::bad_network_files;
using testing_support::bad_network_layouts;
using testing_support::read_file;
using testing_support::ScratchDir;

using testing_support::folder_entries;
using testing_support::write_text;

TEST(NetworkFile, DocumentFormat) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    NetworkLayout layout;
    layout.dtype = NetworkDType::Float32;
    // The float nearest 0.1, widened to double, is 0.10000000149011612, and the expected text must
    // show those digits.
    layout.layers = {{LayerKind::Linear, 2, 1, {0.5, static_cast<double>(0.1f)}, {-2.0}}};
    const std::string path = (dir.path() / "model.pt").string();
    write_network_file(path, layout);
    EXPECT_EQ(read_file(path),
              R"({"format": "veltrane-network", "version": 1, "dtype": "float32", "layers": [)"
              R"({"type": "Linear", "in_features": 2, "out_features": 1, "weight": [[0.5, 0.10000000149011612]], "bias": [-2.0]}]})"
              "\n");

    // Written by hand: float32 values are taken as the network holds them.
    write_text(path,
               R"({"format": "veltrane-network", "version": 1, "dtype": "float32", "layers": [)"
               R"({"type": "Linear", "in_features": 2, "out_features": 2, "weight": [[0.1, 1], [2, 3]], "bias": [0.2, 0]},)"
               R"( {"type": "ReLU"}, {"type": "Linear", "in_features": 2, "out_features": 1, "weight": [[1, 1]], "bias": [0]}]})");
    // The file gives plain 0.1 and 0.2 and whole numbers such as 1. The checks below compare
    // doubles exactly, so the reader has to round to float32 and lay the weight rows end to end:
    // [[0.1, 1], [2, 3]] becomes four values in a row.
    const NetworkLayout read = read_network_file(path);
    ASSERT_EQ(read.layers.size(), 3u);
    EXPECT_EQ(read.layers[0].weight, (std::vector<double>{static_cast<double>(0.1f), 1, 2, 3}));
    EXPECT_EQ(read.layers[0].bias, (std::vector<double>{static_cast<double>(0.2f), 0}));
    EXPECT_EQ(network_repr(read),
              "Sequential(\n"
              "  (0): Linear(in_features=2, out_features=2, bias=True)\n"
              "  (1): ReLU()\n"
              "  (2): Linear(in_features=2, out_features=1, bias=True)\n"
              ")");
}

TEST(NetworkFile, LayerTypeAndScalarBiasInTheDocument) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    NetworkLayout layout;
    layout.dtype = NetworkDType::Float64;
    NetworkLayer out{LayerKind::Linear, 2, 1, {0.5, static_cast<double>(0.1f)}, {-2.0}};
    // This layer's type differs from the layout's, so it alone carries a "dtype" key in the
    // expected text.
    out.dtype = NetworkDType::Float32;
    // Changes only the file form: the bias is written as -2.0 instead of [-2.0], while in memory
    // it stays a vector of one value.
    out.scalar_bias = true;
    NetworkLayer relu;
    relu.kind = LayerKind::ReLU;
    layout.layers = {{LayerKind::Linear, 1, 2, {0.1, 3}, {0.2, 0}}, relu, out};
    const std::string path = (dir.path() / "model.pt").string();
    write_network_file(path, layout);
    EXPECT_EQ(read_file(path),
              R"({"format": "veltrane-network", "version": 1, "dtype": "float64", "layers": [)"
              R"({"type": "Linear", "in_features": 1, "out_features": 2, "weight": [[0.1], [3.0]], "bias": [0.2, 0.0]}, )"
              R"({"type": "ReLU"}, )"
              R"({"type": "Linear", "in_features": 2, "out_features": 1, "weight": [[0.5, 0.10000000149011612]], "dtype": "float32", "bias": -2.0}]})"
              "\n");
    const NetworkLayout back = read_network_file(path);
    // Layer 0 has no "dtype" key of its own, so its type comes from the document.
    EXPECT_EQ(back.dtype_of(0), NetworkDType::Float64);
    EXPECT_EQ(back.dtype_of(2), NetworkDType::Float32);
    EXPECT_TRUE(back.layers[2].scalar_bias);
    EXPECT_EQ(back.layers[2].bias, std::vector<double>{-2.0});
    EXPECT_EQ(back.layers[0].weight, (std::vector<double>{0.1, 3}));

    // A scalar bias only on a layer of one output.
    layout.layers[0].scalar_bias = true;
    EXPECT_THROW(write_network_file(path, layout), ValueError);
    write_text(path, R"({"format": "veltrane-network", "version": 1, "dtype": "float64", "layers": [)"
                     R"({"type": "Linear", "in_features": 1, "out_features": 2, "weight": [[1], [2]], "bias": 0.5}]})");
    // The reader keeps the same rule as the writer: one number cannot serve as the bias of two
    // outputs.
    EXPECT_THROW(read_network_file(path), ValueError);
}

TEST(NetworkFile, RefusesFilesThatHoldNoSuchNetwork) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    for (const BadNetworkFile& c : bad_network_files()) {
        SCOPED_TRACE(c.what);
        const std::string path = (dir.path() / "model.pt").string();
        // The cases share one path, so the previous file must go first; otherwise a case with
        // empty content, which stands for no file, would read the leftovers of another.
        std::filesystem::remove(path);
        if (!c.content.empty()) write_text(path, c.content);
        // A try block instead of EXPECT_THROW, because both the Python type name and the message
        // are checked. ADD_FAILURE does not stop the test, so the remaining cases still run.
        try {
            read_network_file(path);
            ADD_FAILURE() << "no error";
        } catch (const PyError& e) {
            EXPECT_EQ(e.type_name(), c.error_type) << e.message();
            EXPECT_NE(e.message().find(path), std::string::npos) << e.message();
        }
    }
    try {
        read_network_file((dir.path() / "absent.pt").string());
        ADD_FAILURE() << "no error";
    } catch (const FileNotFoundError& e) {
        EXPECT_EQ(e.message(), "[Errno 2] No such file or directory: '" + (dir.path() / "absent.pt").string() + "'");
    }
    // A folder given as the file has its own error type, apart from a missing file.
    EXPECT_THROW(read_network_file(dir.path().string()), IsADirectoryError);
}

TEST(NetworkFile, WritingRefusesBadLayoutsAndBadFolders) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = (dir.path() / "model.pt").string();
    NetworkLayout good;
    good.layers = {{LayerKind::Linear, 2, 1, {1, 2}, {3}}};
    write_network_file(path, good);
    const std::string before = read_file(path);

    // The target already holds a good file, so this also shows that a refused layout leaves it
    // untouched.
    for (const NetworkLayout& bad : bad_network_layouts())
        EXPECT_THROW(write_network_file(path, bad), ValueError);
    EXPECT_EQ(read_file(path), before);  // the old file stays whole
    EXPECT_THROW(write_network_file((dir.path() / "no" / "model.pt").string(), good), FileNotFoundError);
    // One entry means that the failed writes left neither a partial file nor a new folder "no"
    // behind.
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"model.pt"});
}

}  // namespace
}  // namespace vgf
