// The network library: the LibTorch and ONNX side of the network model file, built
// as a shared library of its own and opened on first use, so that programs and
// runs that touch no network never load LibTorch, ONNX or protobuf. This header
// is all its callers see; it includes none of their headers.
#pragma once

#include <string>

namespace vgf::network {

class NetworkLibrary {
public:
    virtual ~NetworkLibrary() = default;

    // The export tool's work: loads the network model file, moves the network to
    // the device in double precision, runs one row of zeros through it (as a trace
    // would), writes it to `onnx_file` as an ONNX graph and returns the readable
    // listing of that graph. Throws the errors of the file reads and writes.
    virtual std::string export_onnx(const std::string& model_file, const std::string& onnx_file) = 0;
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
