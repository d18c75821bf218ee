// The network library: the LibTorch and ONNX side of the network model file, built
// as a shared library of its own and opened on first use, so that programs and
// runs that touch no network never load LibTorch, ONNX or protobuf. This header
// is all its callers see; it includes none of their headers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "state/network_file.h"

namespace vgf::network {

// How a priming attempt trains: Adam or SGD at `lr`, with a reduce-on-plateau
// schedule (mode min) of `plateau_factor` and `plateau_patience`.
struct TrainerSettings {
    bool sgd = false;
    double lr = 0.001;
    double plateau_factor = 0.1;
    int64_t plateau_patience = 10;
};

// A table of float32 rows for a trainer: attributes first, the class index last.
struct TrainerTable {
    std::vector<float> values;  // row-major
    int64_t rows = 0;
    int64_t cols = 0;
};

// One priming attempt's network on the compute device with its loss (logistic
// on one output, cross-entropy otherwise), optimiser and plateau schedule.
class NetworkTrainer {
public:
    virtual ~NetworkTrainer() = default;
    // One optimiser step on the training rows at `rows`; the batch's loss.
    virtual float train_step(const std::vector<int64_t>& rows) = 0;
    // How many rows of the last train_step's batch the network predicted right
    // before that step (prediction and label as whole numbers).
    virtual int64_t last_step_correct() const = 0;
    // The steps of train_step on each batch of `batch_rows` rows of `rows` in
    // turn (batch_rows > 0; rows a whole number of batches): each step's loss
    // and, with `count_correct`, each step's last_step_correct (else none). A
    // trainer may take the batches together.
    struct Steps {
        std::vector<float> losses;
        std::vector<int64_t> correct;
    };
    virtual Steps train_steps(const std::vector<int64_t>& rows, int64_t batch_rows, bool count_correct) {
        Steps out;
        for (auto from = rows.begin(); batch_rows > 0 && rows.end() - from >= batch_rows; from += batch_rows) {
            out.losses.push_back(train_step(std::vector<int64_t>(from, from + batch_rows)));
            if (count_correct) out.correct.push_back(last_step_correct());
        }
        return out;
    }
    // The predicted class of every row of the training or the validation table:
    // output >= 0 for one output, else the position of the largest output.
    virtual std::vector<int64_t> predict(bool validation) = 0;
    // The plateau schedule's step with the epoch's loss.
    virtual void scheduler_step(double metric) = 0;
    // The learning rate of the optimiser's first parameter group.
    virtual double lr() const = 0;
    // Copies every parameter and buffer aside; restore_best loads the copy back.
    virtual void keep_best() = 0;
    virtual void restore_best() = 0;
    // The network's parameters now.
    virtual NetworkLayout layout() const = 0;
};

// Parameter counts and their text forms, for the model meter.
struct ParameterReport {
    double count = 0;                  // trainable values; a real once a parameter has no dimension
    bool count_is_real = false;
    std::vector<std::string> shapes;   // one per trainable parameter
    std::vector<std::string> tensors;
};

class NetworkLibrary {
public:
    virtual ~NetworkLibrary() = default;

    // The export tool's work: loads the network model file, moves the network to
    // the device in double precision, runs one row of zeros through it (as a trace
    // would), writes it to `onnx_file` as an ONNX graph and returns the readable
    // listing of that graph. Throws the errors of the file reads and writes.
    virtual std::string export_onnx(const std::string& model_file, const std::string& onnx_file) = 0;
    // The same for the network of `layout` (a trained network kept in a state).
    virtual std::string export_onnx_network(const NetworkLayout& layout, const std::string& onnx_file) = 0;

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

    // A trainer over the network of `layout` (parameters cast to float32) and the
    // two tables. Throws ValueError for a layout of another shape and the plateau
    // schedule's ValueError for a factor of 1 or more.
    virtual std::unique_ptr<NetworkTrainer> trainer(const NetworkLayout& layout, const TrainerSettings& settings,
                                                    TrainerTable train, TrainerTable val) = 0;

    // The trainable parameters of the network of `layout`, in parameter order.
    virtual ParameterReport parameters(const NetworkLayout& layout) = 0;

    // Where the library sends its debug lines (the full text of a LibTorch
    // error, whose message alone the error it throws carries).
    virtual void set_debug_log(std::function<void(const std::string&)> log) = 0;
};

// The library file: libvgf_network.so in the lib folder beside the program's folder.
std::string library_path();

// Bytes of address space this process takes.
std::uint64_t address_space_used();

// Bytes of address space opening the library still takes in this process: its
// mappings and those of the libraries it needs not mapped yet (listed in the
// file beside it, library_path() + ".libs"), and what their constructors
// allocate. 0 when it is open or the list is missing.
std::uint64_t room_to_open();

// Opens the library once and returns its implementation. Throws ImportError
// naming the file and the loader's reason when it cannot be opened, and
// MemoryError when an address-space limit leaves less room than room_to_open().
NetworkLibrary& library();

// Starts opening the library on a thread of its own, so that a run that will
// need it does not wait for the load later; library() waits for that load. A
// failed load is left to library(), which tries again and throws as above.
// Under an address-space limit it opens the library at once, on this thread,
// so that the room it checks stays free while the library loads, and is
// still there: the threads the run starts later each take room of their own.
void preload_library();

// A load preload_library() started is still under way and nobody has asked for
// the library yet. The C library's exit waits for a load in flight (it takes
// the loader's lock): a program ending then ends without exit's clean-up.
bool unused_load_running();

}  // namespace vgf::network

// The one entry point the library exports; it returns an object that lives as long
// as the process.
extern "C" vgf::network::NetworkLibrary* vgf_network_library();
