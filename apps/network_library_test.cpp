// The network library (LibTorch, ONNX, protobuf) is loaded only by what uses a network.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pycompat/pyjson.h"
#include "frame/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = vgf::testing_support;

// A network model file of one Linear layer, 2 inputs to 1 output.
void write_model(const fs::path& path) {
    // The two raw strings are adjacent literals, so they join into one JSON text. The weight has
    // one row per output and one column per input: inputs 2 and 1 give 0.5*2 - 1.0*1 + 0.25 =
    // 0.25.
    std::ofstream(path) << R"({"format": "veltrane-network", "version": 1, "dtype": "float32", "layers": [)"
                           R"({"type": "Linear", "in_features": 2, "out_features": 1, "weight": [[0.5, -1.0]], "bias": [0.25]}]})";
}

// Runs the program in `dir` with the loader listing every file it opens on standard error.
ts::ProgramRun run_traced(const std::vector<std::string>& argv, const fs::path& dir) {
    // LD_DEBUG=files makes the glibc loader write its trace to standard error, so r.err mixes the
    // trace with the program's own errors; callers search it for library names and print r.out on
    // failure.
    ts::ProgramRun r = ts::run_program(argv, dir.string(), "", {{"LD_DEBUG", "files"}});
    // Guards the callers' checks that a library is absent: with an empty trace they would pass
    // without proving anything. Every dynamically linked program here opens libc, so its name
    // shows that tracing worked.
    EXPECT_NE(r.err.find("file=libc.so.6"), std::string::npos) << argv[0] << ": the loader listed no files";
    return r;
}

TEST(NetworkLibrary, LoadedByTheExportToolAloneAndOnlyWhenItRuns) {
    ts::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir.path() / "iris.csv");
    // The second data row holds inf in a numeric column; the run on this table is expected to stop
    // with status 107.
    std::ofstream(dir.path() / "inf.csv") << "a,b,c\n1,2,x\ninf,3,y\n1,4,x\n";
    // Runs that end at their checks, before any model, load nothing either.
    const struct {
        std::vector<std::string> argv;
        int status;
    } without_network[] = {
        {{VELTRANE_BIN, "-h"}, 0},
        {{VELTRANE_BIN, "iris.csv", "-target", "species", "-measureonly", "-q"}, 0},
        {{VELTRANE_BIN, "iris.csv", "-target", "species", "-cleanonly", "-y", "-q"}, 0},
        {{VELTRANE_BIN, "iris.csv", "-target", "species", "-nc", "5", "-q"}, 51},
        {{VELTRANE_BIN, "inf.csv", "-target", "c", "-q"}, 107},
        {{VGF_TOOL_BIN, "capacity", "-h"}, 0},
        {{VGF_REPORT_BIN, "-h"}, 0},
    };
    for (const auto& [argv, status] : without_network) {
        std::string words;
        for (const std::string& word : argv) words += word + " ";
        SCOPED_TRACE(words);
        const ts::ProgramRun r = run_traced(argv, dir.path());
        EXPECT_EQ(r.status, status) << r.out;
        // These are name prefixes without ".so", so one entry covers several files: "libtorch"
        // also matches libtorch_cpu.so, and "libonnx" matches libonnx_proto.so.
        for (const char* library : {"libvgf_network", "libtorch", "libonnx", "libprotobuf"})
            EXPECT_EQ(r.err.find(library), std::string::npos) << library;
    }

    // The counterpart of the loop above: an export that does need the network must show the
    // libraries in the same kind of trace, which proves that the names searched for would be seen
    // if they were loaded.
    write_model(dir.path() / "model.pt");
    const ts::ProgramRun exported = run_traced({VGF_TOOL_BIN, "export", "model.pt", "model.onnx"}, dir.path());
    EXPECT_EQ(exported.status, 0) << exported.out;
    EXPECT_TRUE(fs::exists(dir.path() / "model.onnx"));
    for (const char* library : {"libvgf_network.so", "libtorch_cpu.so", "libonnx_proto.so"})
        EXPECT_NE(exported.err.find(library), std::string::npos) << library;
}

TEST(NetworkLibrary, ExportWithoutTheLibraryEndsInOneClearErrorLine) {
    ts::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    fs::create_directory(dir.path() / "bin");
    const fs::path tool = dir.path() / "bin" / "vgf-tool";
    // Only the executable is copied, so the scratch folder has no lib folder beside bin. That is
    // the place the expected error message names, and the load must fail there.
    fs::copy_file(VGF_TOOL_BIN, tool);
    write_model(dir.path() / "model.pt");
    const ts::ProgramRun r = ts::run_program({tool.string(), "export", "model.pt", "model.onnx"}, dir.path().string());
    EXPECT_NE(r.status, 0);
    const auto lines = ts::split_lines(r.out);
    // Fatal, because lines[0] is read next and would not exist if the output were empty.
    ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
    const auto line = vgf::pyjson::loads(lines[0]);
    EXPECT_EQ(line["error_type"], "ImportError");
    const std::string message = line["error_msg"].get<std::string>();
    // rfind with position 0 can match only at the start, so this tests a prefix; the loader's own
    // reason may follow it.
    EXPECT_EQ(message.rfind("cannot load the network library: ", 0), 0u) << message;
    EXPECT_NE(message.find((dir.path() / "lib" / "libvgf_network.so").string()), std::string::npos) << message;
    // A failed export must not leave an output file that could pass for a finished one.
    EXPECT_FALSE(fs::exists(dir.path() / "model.onnx"));
}

// The run loads the library in the background for its network; when that
// fails, the network candidate is skipped with the loader's reason as before.
TEST(NetworkLibrary, ARunWithoutTheLibrarySkipsTheNetworkWithTheLoadersReason) {
    ts::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    fs::create_directory(dir.path() / "bin");
    const fs::path program = dir.path() / "bin" / "veltrane";
    fs::copy_file(VELTRANE_BIN, program);
    fs::copy_file(VGF_SOURCE_DIR "/data/iris.csv", dir.path() / "iris.csv");
    const ts::ProgramRun r =
        ts::run_program({program.string(), "iris.csv", "-target", "species", "-f", "NN", "-y"},
                        dir.path().string());
    EXPECT_NE(r.status, 0);
    // The text is checked through to the loader's reason, so a skip for some other cause, or a
    // library sought in another folder, does not pass. The status above only has to be non-zero.
    const std::string skipped = "The NN model could not be built and is skipped: ImportError: "
                                "cannot load the network library: " +
                                (dir.path() / "lib" / "libvgf_network.so").string() + ": cannot open shared object file";
    EXPECT_NE(r.out.find(skipped), std::string::npos) << r.out << r.err;
}

// Started as `LOADER PROGRAM`, a program still finds the library beside its
// own folder (not beside the loader's).
TEST(NetworkLibrary, FoundBesideTheProgramWhenStartedThroughTheLoader) {
    ts::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string loader = ts::own_loader();
    // The loader's path becomes argv[0] of the run below, so an empty one has to stop the test
    // here.
    ASSERT_FALSE(loader.empty());
    write_model(dir.path() / "model.pt");
    // Started this way, the kernel executes the loader and /proc/self/exe names it instead of the
    // tool, so a library folder derived from that link would be the wrong one. A written
    // model.onnx shows that the library was found.
    const ts::ProgramRun r =
        ts::run_program({loader, VGF_TOOL_BIN, "export", "model.pt", "model.onnx"}, dir.path().string());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(dir.path() / "model.onnx")) << r.out;
}

}  // namespace
