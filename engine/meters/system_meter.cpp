/*
 * Runs a predictor over the clean file and, when the state records a split, over the two split
 * files, then combines the JSON documents it prints into one. The entry point parses the words,
 * opens the state, has the runs and the arithmetic done, prints the result and saves it in the
 * state. Both ways of running are put behind one callable, so the steps after that choice hardly
 * depend on it. The in-memory runs share one namespace, so their order is visible to the code that
 * runs. Failures are thrown as the host's named exceptions and turned into a status at the entry
 * point.
 */
#include "engine/meters/system_meter.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>

#include "engine/meters/run_predictor.h"
#include "engine/tool_state.h"
#include "frame/child_output.h"
#include "frame/context.h"
#include "frame/errors.h"
#include "frame/fileio.h"
#include "frame/json_room.h"
#include "frame/logme.h"
#include "frame/python_host.h"
#include "pycompat/argparse.h"
#include "pycompat/logging.h"
#include "pycompat/pyjson.h"
#include "pycompat/pyrepr.h"
#include "pycompat/pytext.h"

namespace vgf::system_meter {

namespace {

namespace fs = std::filesystem;

// The words after the data file's path in every validation run.
const std::vector<std::string> kValidationFlags = {"-validate", "-headerless", "-json"};

// Acts as a subscript does in the host language, so a malformed document fails with the same
// exception types there and here. The reference points into doc and is good only until doc gains a
// member or goes away.
const Json& member(const Json& doc, const std::string& key) {
    if (!doc.is_object())
        throw TypeError(std::string(doc.is_array() ? "list" : doc.type_name()) +
                        " indices must be integers or slices, not str");
    const auto it = doc.find(key);
    if (it == doc.end()) throw KeyError(key);
    return *it;
}

// A JSON null or boolean does not count as a number and gives TypeError.
double number(const Json& v) {
    if (!v.is_number()) throw TypeError(std::string("a number is required, not ") + v.type_name());
    return v.get<double>();
}

// Plain C++ would carry on with an infinity or a NaN; the exception stops the measurement instead.
// A b of -0.0 is refused as well.
double divide(double a, double b) {
    if (b == 0.0) throw ZeroDivisionError("float division by zero");
    return a / b;
}

// math.log: no logarithm of zero or below.
double ln(double x) {
    // A NaN passes this test, as every comparison with it is false, and comes back as NaN.
    if (x <= 0.0) throw ValueError("math domain error");
    return std::log(x);
}

// The share of class `index` among the validated rows, from its per-class
// counts (0 for a class without rows), so an absent lower class does not shift
// the favoured class onto its neighbour's share.
double class_share(const Json& C, int64_t index, double n) {
    const Json& stats = member(C, "multiclass_stats");
    const auto entry = stats.find(std::to_string(index));
    // Keys are class numbers written as text, so class 2 is looked up as "2". A class beyond the
    // last one is simply not found and ends here.
    if (index < 0 || entry == stats.end()) throw IndexError("list index out of range");
    const Json& tp = member(*entry, "TP");
    const Json& fn = member(*entry, "FN");
    // Must come before number(), which would throw on null.
    if (tp.is_null() || fn.is_null()) return 0.0;
    // TP + FN is the count of rows that truly belong to the class: 300 and 0 of 1000 rows give
    // 0.3.
    return divide(number(tp) + number(fn), n);
}

// int(x) of a float.
int64_t truncate(double x) {
    // Both tests precede the cast, because converting a NaN or an infinity to an integer is
    // undefined in C++.
    if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(x)) throw OverflowError("cannot convert float infinity to integer");
    return static_cast<int64_t>(std::trunc(x));
}

// Text read as the host's text mode reads it: "\r\n" and a lone "\r" become "\n".
std::string universal_newlines(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // Skips the second half of a pair, so that "a\r\nb\rc" becomes "a\nb\nc" without an
            // empty line.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The clean file's folder: all before the last '/'; "." when there is none.
fs::path data_folder(const std::string& cleandata) {
    const auto slash = cleandata.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/clean.csv" the part before the slash is empty, so the root is named outright.
    return slash == 0 ? fs::path("/") : fs::path(cleandata.substr(0, slash));
}

// Reads the stub file and deletes it. The file must lie inside the clean
// file's folder (a relative name is taken from there, links resolved); a file
// elsewhere is refused and left alone, and so is one that cannot be read.
std::string take_stub(const std::string& name, const std::string& cleandata) {
    const fs::path folder = data_folder(cleandata);
    const fs::path path = fs::path(name).is_absolute() ? fs::path(name) : folder / name;
    // Both paths are resolved before they are compared, so a link inside the folder counts by its
    // target. The weak form accepts a path that does not exist; a missing file therefore fails
    // later, on reading, with its own error.
    const fs::path real_folder = fs::weakly_canonical(fs::absolute(folder));
    const fs::path real = fs::weakly_canonical(fs::absolute(path));
    // With the folder /a/b, /a/b/sub/s.py gives sub/s.py and /a/c/s.py gives ../c/s.py.
    const fs::path inside = real.lexically_relative(real_folder);
    // The test for an empty path has to stand before the look at its first part, which an empty
    // path does not have. "." would be the folder itself.
    if (name.empty() || inside.empty() || inside == "." || *inside.begin() == "..")
        throw ValueError("refused -model_as_str file " + str_repr(name) + ": not a file of the working folder " +
                         str_repr(real_folder.string()));
    std::string text = read_file_contents(real.string());
    if (!utf8_valid(text)) utf8_decode(text);  // throws the host's UnicodeDecodeError
    // Deleted only after the text has been read and found to be UTF-8, so a refused file stays.
    // The name as given is unlinked, not the resolved one.
    if (::unlink(path.c_str()) != 0) throw_os_error(errno, path.string());
    return universal_newlines(text);
}

// One validation run as a child program; its exit status is not looked at.
// Confined, its standard error is dropped rather than mixed into this process's.
std::string child_run(const std::string& predictor, const std::string& datafile,
                      const confine::Setting& confinement, const confine::RunFolder* folder) {
    // Each call starts a fresh program, so unlike the in-memory form nothing carries over from one
    // data file to the next.
    std::vector<std::string> argv = python_host::python_command();
    argv.insert(argv.end(), {predictor, datafile});
    argv.insert(argv.end(), kValidationFlags.begin(), kValidationFlags.end());
    if (folder) return universal_newlines(confine::run(confinement, *folder, argv).out);
    return universal_newlines(run_for_output(argv, OtherStreams::inherited).out);
}

// A rule of 100 '#' with the title in its middle, as str.center places it.
std::string centred(const std::string& title) {
    const std::size_t width = 100;
    // The title may be at most 100 characters long, or this unsigned difference wraps round.
    const std::size_t margin = width - title.size();
    // With an even width the last term is 0, so an odd margin puts its spare '#' on the right: a
    // title of 21 leaves 79, split into 39 and 40.
    const std::size_t left = margin / 2 + (margin & width & 1);
    return std::string(left, '#') + title + std::string(margin - left, '#');
}

}  // namespace

// With n = 1000, q = 0.3, c = 250 and m = 10 the sum is 0.42, the bound about 2.381, rows 126 and
// share 0.126. The generalization is then 25, and the memorised share 0.126 / 25 = 0.00504.
FavouredFigures favoured_figures(double n, double q, double c, double m) {
    FavouredFigures f;
    // The two-class case of the sum in measure(), for shares q and 1 - q. Simplifying 1 - (1 - q)
    // to q could change the last digit, and the tests compare exactly.
    const double sum = (1.0 - q) * q + (1.0 - (1.0 - q)) * (1.0 - q);
    // A class with no rows or with all of them makes the sum 0, and so ends here with
    // ZeroDivisionError.
    f.bound = divide(1.0, sum);
    f.rows = truncate(n / f.bound * q);
    f.share = divide(static_cast<double>(f.rows), n);
    f.generalization = c / (1.0 > m ? 1.0 : m);
    // At 0 the reciprocal below would divide by zero, so the defaults, false and 0.0, stand.
    if (f.generalization != 0.0) {
        f.overfitting = f.generalization <= f.share;
        const double memorized = 1.0 / divide(f.generalization, f.share);
        // Capped at 1: a generalization of 0.1 with a share of 0.126 would give 1.26.
        f.memorized = 1.0 < memorized ? 1.0 : memorized;
    }
    return f;
}

bool records_split(const stxstate::STXModel& stx) { return truncate(stx["test_perc"].to_double()) != 1; }

// The document keeps its members in the order they were added, and that is the order printed.
// Moving an assignment in here therefore changes the output line.
Json measure(Json C, std::optional<Json> T, std::optional<Json> V,
             const stxstate::STXModel& stx, int64_t favoured, bool regression) {
    if (!C.is_object()) member(C, "instance_count");  // throws the host's TypeError
    reserve_members(C, 16);  // the members added below copy none held

    // Split statistics.
    Json G;
    if (T && V) {
        const auto stats = [&](Json& D) {
            const auto take = [&](const char* key) {
                // Called for its KeyError alone: the subscript on the next line would quietly add
                // a null for an absent key.
                member(D, key);
                return std::move(D[key]);
            };
            Json s = Json::object();
            if (regression) {
                for (const char* key : {"root_mean_squared_error", "instance_count", "mean_absolute_error",
                                        "r_squared", "relative_squared_error", "relative_absolute_error"})
                    s[key] = take(key);
            } else {
                // Only the one figure is kept, so "accuracy" is a plain number here but an object
                // in C.
                s["accuracy"] = member(member(D, "accuracy"), "model_accuracy");
                for (const char* key : {"instance_count", "number_correct", "confusion_matrix", "multiclass_stats"})
                    s[key] = take(key);
            }
            return s;
        };
        C["training_stats"] = stats(*T);
        C["validation_stats"] = stats(*V);
        // Still present in T after the moves above, since it is not one of the keys taken. The
        // training ratio replaces the clean run's, in its old position if C had one.
        G = member(*T, "generalization_ratio");
        C["generalization_ratio"] = G;
    } else {
        G = member(C, "generalization_ratio");
    }
    C["split_train"] = to_json(stx["train_perc"]);
    C["split_val"] = to_json(stx["test_perc"]);

    const double n = number(member(C, "instance_count"));
    const auto type_it = C.find("classifier_type");
    // Regression documents carry no such member; the null then equals neither "DT" nor "RF".
    const Json classifier_type = type_it == C.end() ? Json() : *type_it;
    const double g = number(G);

    if (regression) {
        // std::log10 is called directly, so a ratio of 0 gives minus infinity and not an
        // exception; 0.5 gives about -6.02.
        C["resilience_to_noise"] = 20.0 * std::log10(g);
    } else {
        // Keeps a ratio of 0 from ending in a division by zero: with an entropy of 1 it yields
        // log10(1 / 0.0001) = 4.
        const double g_floor = g > 0.0001 ? g : 0.0001;
        // Copies: adding members moves C's values.
        const Json p = member(C, "class_balance");
        const Json accuracy = member(C, "accuracy");
        const double best_guess = number(member(accuracy, "best_guess"));
        const double model_accuracy = number(member(accuracy, "model_accuracy"));
        if (!p.is_array()) throw TypeError(std::string("'") + p.type_name() + "' object is not iterable");

        const double H = number(member(C, "shannon_entropy_of_labels"));
        // An entropy of 0, as with a single class, ends here with ValueError.
        C["resilience_to_noise"] = ln(divide(H, g_floor)) / std::log(10.0);

        if (favoured == -1) {
            // Shares of 0.5 and 0.5 sum to 0.5, so the bound is 2. A ratio of 1.5 is then
            // overfitting, with a memorised share of 1 / 0.75 = 1.33; this branch has no cap at 1.
            double sum = 0.0;
            for (const Json& share : p) sum += (1.0 - number(share)) * number(share);
            const double bound = divide(1.0, sum);
            const double ratio = divide(g_floor, H);
            C["overfitting"] = ratio <= bound;
            C["percent_data_memorized"] = divide(1.0, divide(ratio, bound));
        } else if (favoured >= 0 && classifier_type == "DT") {
            const auto o = static_cast<std::size_t>(favoured);
            // The share comes from the clean run, while the counts taken from the capacity result
            // belong to the training part.
            const double q = class_share(C, favoured, n);
            const PyValue& capacity = stx["train_capacity_result"];
            const FavouredFigures f = favoured_figures(n, q, capacity[20][o].to_double(),
                                                       capacity[22][o].to_double());
            C["overfitting"] = f.overfitting;
            C["percent_data_memorized"] = f.memorized;
        }
        // Strict, so an accuracy equal to the best guess is not below it.
        C["below_best_guess"] = model_accuracy < best_guess;
    }
    if (classifier_type == "RF") C["attribute_ranking"] = to_json(stx["RF_importance_ranking"]);
    return C;
}

Json meter(const Options& options, const stxstate::STXModel& stx, logging::Logger& log) {
    // A confined predictor sees only copies of its files, in a folder of its own.
    std::optional<confine::RunFolder> folder;
    if (options.confinement.enabled) folder.emplace(options.confinement.limits);
    const auto seen = [&](const std::string& path) { return folder ? folder->place(path) : path; };
    const confine::RunFolder* confined = folder ? &*folder : nullptr;

    // Declared after the folder and so destroyed before it, because the child runs in that folder
    // and the object holds a pointer to it.
    std::unique_ptr<InMemoryPredictor> memory;
    std::function<std::string(const std::string&)> run_on;
    if (options.model_as_str.empty()) {
        run_on = [&](const std::string& datafile) {
            return child_run(seen(options.predictor), seen(datafile), options.confinement, confined);
        };
    } else {
        // The stub is gone from here on, whether or not a later run fails.
        const std::string code = patch_predictor(take_stub(options.model_as_str, options.cleandata));
        memory = std::make_unique<InMemoryPredictor>(code, log, options.confinement, confined);
        run_on = [&](const std::string& datafile) {
            std::vector<std::string> argv = {"a_script.py", seen(datafile)};
            argv.insert(argv.end(), kValidationFlags.begin(), kValidationFlags.end());
            return memory->run(argv);
        };
    }

    // The whole output has to be one JSON value; an extra printed line fails as a decode error.
    Json C = pyjson::loads(run_on(options.cleandata));
    log.info("model type: " + str(stx["modeltype"]));

    std::optional<Json> T, V;
    if (records_split(stx)) {
        const bool network = py_equal(stx["modeltype"], PyValue(stxstate::PTMODEL));
        const std::string train_file =
            stxstate::state_file_for(options.cleandata, network ? "train_unchanged.csv" : "train.csv");
        const std::string val_file =
            stxstate::state_file_for(options.cleandata, network ? "val_unchanged.csv" : "val.csv");

        const std::string train_text = run_on(train_file);
        if (log.is_enabled_for(logging::INFO)) log.info("traintext: " + train_text);
        T = pyjson::loads(train_text);
        // Checks the training document before the validation run is started.
        member(*T, "instance_count");

        const std::string val_text = run_on(val_file);
        if (memory && log.is_enabled_for(logging::INFO)) log.info("valtext: " + val_text);
        V = pyjson::loads(val_text);
    }
    return measure(std::move(C), std::move(T), std::move(V), stx, options.favoured, options.regression);
}

void run(const std::vector<std::string>& args, ToolIO& io) {
    auto& log = logging::get_logger("system_meter");
    log.info(centred(" Starting System Meter "));
    // Logs the closing line on every way out, including the parser's own exits. Nothing may leave
    // the destructor, since an exception thrown during unwinding would terminate the program.
    struct EndBanner {
        logging::Logger& log;
        ~EndBanner() {
            try {
                log.info(centred(" Ending System Meter "));
            } catch (...) {
            }
        }
    } end_banner{log};

    argparse::ArgumentParser parser(
        {.prog = program_base_name(), .description = "Measure a system of data with its trained model"});
    parser.add_argument({.flags = {"PYTHONPREDICTOR"}, .help = "Name of the predictor"});
    parser.add_argument({.flags = {"PYTORCHMODEL"}, .help = "Name of the model"});
    parser.add_argument({.flags = {"CLEANDATA"}, .help = "Location of data, ex. /tmp/bank_clean.csv"});
    parser.add_argument({.flags = {"-json"},
                         .action = argparse::Action::StoreTrue,
                         .default_value = true,
                         .help = "report measurements as json"});
    parser.add_argument({.flags = {"-O"},
                         .default_value = -1,
                         .type = argparse::Type::Int,
                         .help = "consider that a single class was favored"});
    parser.add_argument({.flags = {"-model_as_str"},
                         .default_value = "",
                         .help = "file name of the predictor, run in memory"});
    parser.add_argument({.flags = {"-regression"},
                         .action = argparse::Action::StoreTrue,
                         .help = "if the task is regression"});
    const argparse::Namespace a = parser.parse_args(args, io.out, io.err);

    try {
        Options options;
        options.predictor = a.get_str("PYTHONPREDICTOR");
        options.cleandata = a.get_str("CLEANDATA");
        options.favoured = a.get_int("O");
        options.model_as_str = a.get_str("model_as_str");
        options.confinement = FrameContext::current().confinement;
        stxstate::STXModel stx = engine::open_state(stxstate::state_file_for(options.cleandata));
        options.regression = a.get_bool("regression");
        log.info("Starting " + program_name() + " on " + options.predictor);

        {
            // The document goes before the state is saved: with many classes its
            // matrices are the run's largest values.
            const Json document = meter(options, stx, log);
            pyjson::dump(document, [&](std::string_view piece) { io.out << piece; });
            io.out << '\n';
            io.out.flush();
            stx.set("system_meter_dict", from_json(document));
        }
        // The document has been printed by now, so a failed save still leaves the line on the
        // output.
        stx.save();
    } catch (const ControlException&) {
        // Passed on untouched, so a predictor's exit status of 3 in memory does not become -1.
        throw;
    } catch (const std::exception& e) {
        log.log_exception(logging::ERROR, "ERROR Processing ended due to: ", e);
        logme::print_exception(e, io);
        throw ToolExit(-1);
    }
}

}  // namespace vgf::system_meter
