// The network library: the LibTorch and ONNX side of the network model file, built
// as a shared library of its own and opened on first use, so that programs and
// runs that touch no network never load LibTorch, ONNX or protobuf. This header
// is all its callers see; it includes none of their headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state/network_file.h"

namespace vgf::network {

class NetworkLibrary {
public:
    virtual ~NetworkLibrary() = default;

    // The export tool's work: loads the network model file, moves the network to
    // the device in double precision, runs one row of zeros through it (as a trace
    // would), writes it to `onnx_file` as an ONNX graph and returns the readable
    // listing of that graph. Throws the errors of the file reads and writes.
    virtual std::string export_onnx(const std::string& model_file, const std::string& onnx_file) = 0;

    // Seeds LibTorch's process-wide generator.
    virtual void manual_seed(uint64_t seed) = 0;

    // A new float32 tensor of rows x cols filled by LibTorch's Xavier-uniform
    // initialiser at gain 1 (bound sqrt(6 / (rows + cols))) from its process-wide
    // generator, row-major.
    virtual std::vector<float> xavier_uniform(int64_t rows, int64_t cols) = 0;

    // Builds the network of `layout` as a Sequential of trainable parameters (each
    // layer in its own element type) and writes it to `path` as the network model
    // file, replacing it. Throws ValueError for a layout of another shape and the
    // errors of the write.
    virtual void save_network(const NetworkLayout& layout, const std::string& path) = 0;

    // Loads the network model file at `path` whole and reads its layout back.
    virtual NetworkLayout load_network(const std::string& path) = 0;
};

// The library file: libvgf_network.so in the lib folder beside the program's folder.
std::string library_path();

// Opens the library once and returns its implementation. Throws ImportError
// naming the file and the loader's reason when it cannot be opened.
NetworkLibrary& library();

}  // namespace vgf::network

// The one entry point the library exports; it returns an object that lives as long
// as the process.
extern "C" vgf::network::NetworkLibrary* vgf_network_library();
