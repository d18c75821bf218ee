/*
 * Turns a clean data file and a predictor script into one figure for how unevenly the predictions
 * fall on the classes. `run` seeds the generator, draws probe rows, hands them to `classify`,
 * counts the result with `measure` and words it as a document or a line. `classify` works through
 * a folder: script and raw probe bytes go in, a child interpreter runs the embedded code, and
 * `read_answer` takes a JSON line from its output and the class numbers from a file. The folder
 * must live until that file is read. Errors of the predictor travel back as class name and text
 * and are thrown again here.
 */
#include "engine/meters/bias_meter.h"

#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>

#include "engine/meters/run_limits.h"
#include "engine/split/clean_file.h"
#include "frame/child_output.h"
#include "frame/run_folders.h"
#include "frame/context.h"
#include "frame/process_group.h"
#include "frame/errors.h"
#include "frame/fileio.h"
#include "frame/logme.h"
#include "frame/python_host.h"
#include "pycompat/argparse.h"
#include "pycompat/logging.h"
#include "pycompat/pyformat.h"
#include "pycompat/pyjson.h"
#include "pycompat/pytext.h"
#include "pycompat/tempdir.h"

namespace vgf::bias_meter {

namespace {

namespace fs = std::filesystem;

// Loads bias_model.py of the folder in argv[1] by path, classifies the
// argv[2] x argv[3] float64 rows of probe.bin with its __classify, writes
// predictions.bin (int32) and answers one JSON line on its standard output
// (which takes no room in the folder; what the predictor prints goes to
// standard error). Failures of the predictor are answered as [class name,
// text], with the limit of a confined run they show (run_limits); anything
// else ends without an answer.
constexpr const char* kChildHead = R"PY(
import sys
sys.dont_write_bytecode = True
if sys.path and sys.path[0] == '':
    del sys.path[0]
import importlib.util, json, numbers, os
folder, rows, cols = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
_answers = os.fdopen(os.dup(1), 'w')
os.dup2(2, 1)
)PY";
// Comes after run_limits::kLimitOf in the joined script, since the except branch calls `_limit`.
// The `.copy()` gives the predictor a writable array, because np.frombuffer over bytes yields a
// read-only one. `flatten` and `astype` turn a 10000 x 1 column of floats into 10000 integers.
// predictions.bin is closed before the answer goes out, so an answer without 'error' means the
// file is complete.
constexpr const char* kChildBody = R"PY(
def answer(doc):
    _answers.write(json.dumps(doc) + '\n')
    _answers.flush()

def failure(e):
    return [type(e).__name__, str(e)]

def label(k, v):
    try:
        key = json.loads(json.dumps(k))
        has_json = True
    except (TypeError, ValueError):
        key, has_json = None, False
    value = None
    try:
        if isinstance(v, numbers.Real):
            value = float(v)
        elif isinstance(v, numbers.Complex) and v.imag == 0:
            value = float(v.real)
    except (OverflowError, ValueError):
        pass
    return [key, type(k).__name__, has_json, value]

try:
    import numpy as np
    with open(os.path.join(folder, 'probe.bin'), 'rb') as f:
        probe = np.frombuffer(f.read(), dtype=np.float64).reshape(rows, cols).copy()
    spec = importlib.util.spec_from_file_location('bias_model', os.path.join(folder, 'bias_model.py'))
    module = importlib.util.module_from_spec(spec)
    sys.modules['bias_model'] = module
    spec.loader.exec_module(module)
    classify = getattr(module, '__classify')
    mapping = getattr(module, 'mapping')
    predictions = np.asarray(classify(probe)).flatten().astype(np.int32)
    with open(os.path.join(folder, 'predictions.bin'), 'wb') as f:
        f.write(predictions.astype('=i4').tobytes())
except Exception as e:
    answer({'error': failure(e), 'limit': _limit(e)})
    sys.exit(0)
doc = {}
try:
    doc['mapping'] = [label(k, v) for k, v in mapping.items()]
except Exception as e:
    doc['mapping_error'] = failure(e)
answer(doc)
)PY";

const std::string& child_script() {
    static const std::string text = std::string(kChildHead) + run_limits::kLimitOf + kChildBody;
    return text;
}

// An error the predictor raised, under its own class name.
class PredictorError : public PyError {
public:
    PredictorError(std::string type, std::string message)
        : PyError(std::move(type), std::move(message), std::source_location::current()) {}
};

// A fresh private folder (mode 0700) under the system temporary folder,
// removed with the object.
class PrivateFolder {
public:
    PrivateFolder() {
        path_ = run_folders::make(gettempdir(), run_folders::kBiasPrefix);
    }
    // Uses the error_code form of remove_all because a destructor must not throw, least of all
    // while another error unwinds through `classify`.
    ~PrivateFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
        run_folders::release(path_.string());
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// np.min / np.max of a column: NaN when the column holds one.
std::pair<double, double> column_range(const Table& t, Eigen::Index col) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (Eigen::Index i = 0; i < t.rows(); ++i) {
        const double v = t(i, col);
        // std::min and std::max would pass over a NaN, since comparisons with it are false, so it
        // has to end the search here.
        if (std::isnan(v)) return {v, v};
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    return {lo, hi};
}

// Reads one list built by `label` in the child script, in its order: 'yes': 1 arrives as ["yes",
// "str", true, 1.0].
Label label_of(const Json& entry) {
    if (!entry.is_array() || entry.size() != 4) throw RuntimeError("the predictor run gave a bad mapping entry");
    Label l;
    l.key = entry[0];
    l.type = entry[1].get<std::string>();
    l.has_json = entry[2].get<bool>();
    if (entry[3].is_number()) l.value = entry[3].get<double>();
    return l;
}

[[noreturn]] void raise_answered(const Json& pair) {
    throw PredictorError(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
}

// The label of a class index for the document: its key, or null.
Json key_json(const Label* l) {
    if (!l) return nullptr;
    // Checked here and not when the mapping is read, so a key without JSON form matters only if
    // its class is the most or least picked.
    if (!l->has_json) throw TypeError("Object of type " + l->type + " is not JSON serializable");
    return l->key;
}

// The label of a class index joined to text.
const std::string& key_text(const Label* l) {
    const std::string type = l ? l->type : "NoneType";
    if (!l || !l->key.is_string())
        throw TypeError("can only concatenate str (not \"" + type + "\") to str");
    // The reference points into the Label, so it holds only as long as the mapping it came from.
    return l->key.get_ref<const std::string&>();
}

}  // namespace

// Ranges and class values are taken after the passage through float, where 0.1 becomes
// 0.10000000149011612. With the class column alone nothing is drawn, and the result has rows but
// no columns.
ProbeData make_random_data(const Table& clean, NpRandom& rng) {
    if (clean.rows() == 0 || clean.cols() == 0) throw ValueError("the clean data holds no rows");
    // The file is read as 32-bit floats.
    const Table arr = clean.cast<float>().cast<double>();
    const Eigen::Index last = arr.cols() - 1;
    std::set<double> classes;
    bool nan_class = false;
    for (Eigen::Index i = 0; i < arr.rows(); ++i) {
        // A NaN must stay out of the set: it compares false with everything, which breaks the
        // ordering std::set needs.
        if (std::isnan(arr(i, last)))
            nan_class = true;  // NaNs count as one value
        else
            classes.insert(arr(i, last));
    }
    ProbeData out;
    out.class_count = static_cast<int64_t>(classes.size()) + (nan_class ? 1 : 0);
    out.rows = Table::Zero(kProbeRows, last);
    // Columns must be the outer loop: the generator's sequence is used up column after column, and
    // another order would give different rows for the same seed.
    for (Eigen::Index col = 0; col < last; ++col) {
        const auto [lo, hi] = column_range(arr, col);
        const std::vector<double> draws = rng.uniform(lo, hi, static_cast<std::size_t>(kProbeRows));
        for (Eigen::Index i = 0; i < kProbeRows; ++i) out.rows(i, col) = draws[static_cast<std::size_t>(i)];
    }
    return out;
}

ProbeData make_random_data(const std::string& path_to_data, NpRandom& rng) {
    return make_random_data(split_trainval::read_table(path_to_data), rng);
}

Interpreter default_interpreter() { return python_host::python_command(); }

namespace {

// The child's answer: the line it printed, its predictions in its folder (of
// either kind, read by `read`). `ending` words how a run without an answer
// ended.
template <class Read>
Answer read_answer(const std::string& printed, const std::string& ending, const confine::Setting& confinement,
                   const Read& read) {
    if (printed.find_first_not_of(" \t\r\n") == std::string::npos)
        throw RuntimeError("the predictor run ended with " + ending + " and no answer");
    const Json doc = pyjson::loads(printed);
    if (doc.contains("error")) {
        // A limit is reported ahead of the error it caused: `raise_named` gets the first chance to
        // throw, and if it returns, the predictor's own error follows.
        if (doc.contains("limit")) run_limits::raise_named(confinement, doc["limit"]);
        raise_answered(doc["error"]);
    }

    Answer out;
    const std::string blob = read("predictions.bin");
    // Four bytes per prediction, so 40000 bytes make 10000 entries. The child wrote them in native
    // byte order, so memcpy can take them unchanged.
    out.predictions.resize(blob.size() / sizeof(int32_t));
    std::memcpy(out.predictions.data(), blob.data(), out.predictions.size() * sizeof(int32_t));
    if (doc.contains("mapping_error")) {
        const Json& e = doc["mapping_error"];
        out.mapping_error = {e.at(0).get<std::string>(), e.at(1).get<std::string>()};
    } else {
        for (const Json& entry : doc.at("mapping")) out.mapping.push_back(label_of(entry));
    }
    return out;
}

// With `-c`, Python sets sys.argv[0] to "-c" itself, so the folder arrives as argv[1] and the
// sizes as argv[2] and argv[3]. The interpreter's own options must stay in front.
std::vector<std::string> child_words(const Interpreter& python, const std::string& folder, const Table& rows) {
    std::vector<std::string> argv = python;
    argv.insert(argv.end(), {"-B", "-c", child_script(), folder, std::to_string(rows.rows()),
                             std::to_string(rows.cols())});
    return argv;
}

// A view of the table's own memory, valid only while `rows` lives. The child reshapes the bytes
// row by row, so Table has to store its rows one after the other.
std::string_view probe_bytes(const Table& rows) {
    return std::string_view(reinterpret_cast<const char*>(rows.data()),
                            static_cast<std::size_t>(rows.size()) * sizeof(double));
}

}  // namespace

// Both branches fill a folder, run the child and read the answer before the folder goes away. They
// differ in the folder's type and in the path the child is given: confine::kInside when confined,
// else the real one.
Answer classify(const std::string& predictor_path, const Table& rows, const Interpreter& python,
                const confine::Setting& confinement) {
    if (confinement.enabled) {
        const confine::RunFolder folder(confinement.limits);
        folder.write("bias_model.py", read_file_contents(predictor_path));
        folder.write("probe.bin", probe_bytes(rows));
        const ChildOutput child =
            confine::run(confinement, folder, child_words(python, confine::kInside, rows));
        // The sandbox passes on 128 and the signal that ended the code (a limit's, mostly).
        std::string ending = "status " + std::to_string(child.status);
        // Status 152 is 128 + 24, so describe_status gets -24. The bounds admit signals 1 to 64.
        if (child.status > 128 && child.status < 128 + 65)
            ending += ", by " + process_group::describe_status(128 - child.status) + ",";
        return read_answer(child.out, ending, confinement, [&](const std::string& name) { return folder.read(name); });
    }
    PrivateFolder folder;
    replace_file_contents(folder / "bias_model.py", read_file_contents(predictor_path), 0600);
    replace_file_contents(folder / "probe.bin", probe_bytes(rows), 0600);
    const ChildOutput child = run_for_output(child_words(python, folder.path().string(), rows));
    return read_answer(child.out, "status " + std::to_string(child.status), confinement,
                       [&](const std::string& name) { return read_file_contents(folder / name); });
}

// The first pass sizes the list and rejects negative values before the second pass uses each
// prediction as an index.
Measurement measure(const std::vector<int32_t>& predictions, int64_t class_count) {
    Measurement m;
    int64_t size = std::max<int64_t>(class_count, 0);
    for (int32_t p : predictions) {
        if (p < 0) throw ValueError("'list' argument must have no negative elements");
        size = std::max<int64_t>(size, int64_t{p} + 1);
    }
    if (size == 0) throw ValueError("attempt to get argmax of an empty sequence");
    m.counts.assign(static_cast<std::size_t>(size), 0);
    for (int32_t p : predictions) ++m.counts[static_cast<std::size_t>(p)];
    // Both indices start at 0 and move only on a strict difference, which keeps the lowest on
    // ties. Counts 3000, 0, 7000 end with most 2 and least 1.
    for (std::size_t i = 1; i < m.counts.size(); ++i) {
        if (m.counts[i] > m.counts[static_cast<std::size_t>(m.most)]) m.most = static_cast<int64_t>(i);
        if (m.counts[i] < m.counts[static_cast<std::size_t>(m.least)]) m.least = static_cast<int64_t>(i);
    }
    const int64_t spread = m.counts[static_cast<std::size_t>(m.most)] - m.counts[static_cast<std::size_t>(m.least)];
    // Of 10000 rows, dividing by 100 gives percent: 6080 against 3920 is 2160, or 21.6.
    m.model_bias = static_cast<double>(std::abs(spread)) / 100.0;
    return m;
}

const Label* get_key(const Mapping& mapping, int64_t index) {
    for (const Label& l : mapping)
        if (l.value && *l.value == static_cast<double>(index)) return &l;
    return nullptr;
}

Json bias_document(const Measurement& m, const Mapping& mapping) {
    Json doc = Json::object();
    doc["model_bias"] = m.model_bias;
    doc["towards_class"] = key_json(get_key(mapping, m.most));
    doc["away_from_class"] = key_json(get_key(mapping, m.least));
    return doc;
}

// With even counts most and least are the same index, and the line names one class twice.
std::string bias_line(const Measurement& m, const Mapping& mapping) {
    return "Model bias:" + std::string(25, ' ') + py_fixed(m.model_bias, 2) + "% higher chance to pick " +
           key_text(get_key(mapping, m.most)) + " over " + key_text(get_key(mapping, m.least));
}

void require_inputs(const std::string& predictor, const std::string& cleandata) {
    if (!path_exists(predictor)) throw VeltraneError(2, pure_path(predictor) + " does not exist.");
    if (!path_exists(cleandata)) throw VeltraneError(3, pure_path(cleandata) + " does not exist.");
}

void run(const std::vector<std::string>& args, ToolIO& io) {
    auto& log = logging::get_logger("bias_meter");
    try {
        // The fixed seed makes the probe rows repeat from run to run for the same clean file.
        np_random().seed(0);
        argparse::ArgumentParser parser({.prog = program_base_name(),
                                         .description = "Measure the bias of a system of data with its trained model"});
        parser.add_argument({.flags = {"PYTHONPREDICTOR"}, .help = "File path to the predictor.py"});
        parser.add_argument({.flags = {"CLEANDATA"}, .help = "Location of data, ex. /tmp/bank_clean.csv"});
        parser.add_argument(
            {.flags = {"-json"}, .action = argparse::Action::StoreTrue, .help = "report measurements as json"});
        const argparse::Namespace a = parser.parse_args(args, io.out, io.err);
        const std::string& predictor = a.get_str("PYTHONPREDICTOR");
        const std::string& cleandata = a.get_str("CLEANDATA");

        require_inputs(predictor, cleandata);
        log.info("Starting bias_meter on " + predictor + " using " + cleandata);

        const ProbeData probe = make_random_data(cleandata, np_random());
        const Answer answer = classify(predictor, probe.rows, default_interpreter(), FrameContext::current().confinement);
        const Measurement m = measure(answer.predictions, probe.class_count);
        // Thrown only after `measure`, so a negative class is reported ahead of an unreadable
        // mapping.
        if (answer.mapping_error) throw PredictorError(answer.mapping_error->first, answer.mapping_error->second);

        // The whole text is built before the first write, so a label that cannot be worded leaves
        // no partial output ahead of the error.
        const std::string printed = a.get_bool("json") ? pyjson::dumps(bias_document(m, answer.mapping))
                                                       : bias_line(m, answer.mapping);
        io.out << printed << '\n';
        io.out.flush();
        log.debug("Ending bias_meter run");
    } catch (const ControlException&) {
        // Caught ahead of the general handler so that it passes through without an error line or
        // log entry.
        throw;
    } catch (const std::exception& e) {
        logme::print_exception(e, io);
        log.error("bias_meter fail: " + exception_text(e));
        log.debug("Ending " + program_name());
        throw ToolExit(-1);
    }
}

}  // namespace vgf::bias_meter
