#include "backend/meter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "backend/local.h"
#include "frame/logme.h"
#include "frame/terminal_text.h"
#include "frame/virtualos.h"
#include "pycompat/logging.h"
#include "pycompat/pyjson.h"
#include "pycompat/pytext.h"
#include "pycompat/tempdir.h"

namespace vgf {

namespace {

MeterSession& handles() { return MeterSession::current(); }

logging::Logger& logger() { return logging::get_logger("syntaria.meter"); }

MeterBackend& backend() {
    auto& h = handles();
    if (!h.backend)
        throw RuntimeError("no backend is bound: the run needs dontconnect or connect first");
    return *h.backend;
}

OperationService& service() {
    auto& h = handles();
    if (!h.service)
        throw RuntimeError(
            "no operation service is bound: the run needs dontconnect or connect first");
    return *h.service;
}

std::string token() { return backend().getToken(); }

std::string port_text(std::optional<int64_t> port) {
    return port ? std::to_string(*port) : std::string("None");
}

// A file argument: an empty one names `fallback` in the user's folder and is
// not uploaded; a given one is uploaded. Its base name goes to the service.
std::string given(const Meter::OptPath& file, const char* fallback) {
    if (!file) return fallback;
    backend().upload(*file);
    return base_name(*file);
}

// A file argument uploaded by a flag, whether given or defaulted.
std::string flagged(const Meter::OptPath& file, const char* fallback, bool upload) {
    const std::string path = file.value_or(fallback);
    if (upload) backend().upload(path);
    return base_name(path);
}

// The pause between polls starts short and doubles up to the heartbeat, so a
// quick tool is not waited for a whole heartbeat; a service that sees the
// tool's end (the in-process one) ends the pause there.
void poll_until_idle(OperationService& s) {
    const double heartbeat = handles().heartbeat;
    double pause = std::min(0.02, heartbeat);
    for (bool busy = s.isBusy(); busy; pause = std::min(pause * 2, heartbeat))
        busy = s.waitIdle(pause);
}

// Raises ToolFailure when the last tool the service ran failed, or the failure
// that ends the run (LastRun::raise_run_failure).
void check_tool(OperationService& s, const std::string& tok) {
    const rpcserver::LastRun last = s.lastResult(tok);
    if (!last.failed()) return;
    last.raise_run_failure();
    std::string message = last.error_line;
    if (message.empty()) {
        message = "engine tool " + last.tool;
        if (!last.finished)
            message += " did not finish";
        else if (last.result.end == ToolResult::End::Exited)
            message += " ended with exit status " + std::to_string(last.result.status);
        else
            message += " ended with an error";
    }
    throw ToolFailure(last.tool, last.error_line, message);
}

// The common end of a build: wait for the service to be idle, judge the tool,
// fetch the model file when a destination is given.
void finish_build(OperationService& s, const std::string& tok, bool ok, const std::string& model,
                  const Meter::OptPath& targetfile) {
    if (!ok) return;
    poll_until_idle(s);
    check_tool(s, tok);
    if (targetfile) backend().download(model, *targetfile);
}

// Fields of the first row of a CSV file (comma-separated, double-quote quoting);
// a blank first row has none.
size_t first_row_field_count(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw_os_error(EISDIR, path);
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw_os_error(errno ? errno : ENOENT, path);
    size_t separators = 0;
    bool any = false, in_quotes = false, field_start = true, read_something = false;
    for (int c; (c = in.get()) != EOF;) {
        read_something = true;
        if (in_quotes) {
            if (c == '"') {
                if (in.peek() == '"')
                    in.get();
                else
                    in_quotes = false;
            }
            continue;
        }
        if (c == '\n' || c == '\r') break;
        any = true;
        if (c == ',') {
            ++separators;
            field_start = true;
            continue;
        }
        if (c == '"' && field_start) in_quotes = true;
        field_start = false;
    }
    if (in.bad()) throw_os_error(EIO, path);
    if (!read_something) throw ValueError("attribute rank: " + path + " has no header row");
    return any ? separators + 1 : 0;
}

const std::string& column_at(const std::vector<std::string>& header,
                             const nlohmann::ordered_json& position) {
    if (!position.is_number_integer())
        throw TypeError("list indices must be integers, not " +
                        std::string(position.type_name()));
    const int64_t i = position.get<int64_t>();
    if (i < 0 || i >= static_cast<int64_t>(header.size()))
        throw IndexError("list index out of range");
    return header[static_cast<size_t>(i)];
}

const nlohmann::ordered_json& member(const nlohmann::ordered_json& doc, const char* key) {
    if (!doc.is_object()) throw TypeError("the attribute rank document is not an object");
    const auto it = doc.find(key);
    if (it == doc.end()) throw KeyError(key);
    if (!it->is_array()) throw TypeError(std::string(key) + " is not a list");
    return *it;
}

}  // namespace

// ---- handles ----

void Meter::bind(std::shared_ptr<MeterBackend> backend, std::shared_ptr<AccountClient> account,
                 std::shared_ptr<OperationService> service) {
    auto& h = handles();
    h.backend = std::move(backend);
    h.account = std::move(account);
    h.service = std::move(service);
}

std::shared_ptr<MeterBackend> Meter::backend() { return handles().backend; }
std::shared_ptr<AccountClient> Meter::account() { return handles().account; }
std::shared_ptr<OperationService> Meter::service() { return handles().service; }

// ---- sessions ----

MeterSession::MeterSession() { installed_.emplace(this); }

MeterSession& MeterSession::current() {
    if (MeterSession* s = ScopedCurrent<MeterSession>::installed()) return *s;
    static MeterSession process_wide{ProcessWide{}};
    return process_wide;
}

void Meter::cleanup() { local::remove_working_folders(); }

// ---- probes ----

std::string Meter::about() { return vgf::service().about(); }
double Meter::version() { return vgf::service().version(); }

// ---- measurements ----

namespace {

// A measurement's output, unless its tool ran out of memory, met a limit of
// the machine or a write of it failed on a full or limited file system: its
// error line says so, or it printed nothing and its end says so.
std::string measured(std::string output) {
    const std::string error_line = virtualos::find_tool_error_line(output);
    if (logme::is_memory_error_line(error_line)) throw MemoryError("a measurement ran out of memory");
    logme::throw_ending_failure(error_line);
    if (output.find_first_not_of(" \t\r\n") == std::string::npos) {
        const rpcserver::LastRun last = vgf::service().lastResult(token());
        if (last.ran_out_of_memory()) throw MemoryError("a measurement ran out of memory");
        last.raise_run_failure();
    }
    return output;
}

}  // namespace

std::string Meter::datameter(const std::string& filename, bool upload, bool json) {
    const std::string file = flagged(filename, "", upload);
    return measured(vgf::service().call(ops::capacity, token(), file, json));
}

AttributeRankResult Meter::attributerank(const std::vector<std::string>& csvheader,
                                         const std::string& filename, bool, bool just_rank,
                                         int64_t topn, int64_t optimize_class,
                                         const std::optional<std::vector<int64_t>>& keep) {
    const std::vector<int64_t> keep_list = keep.value_or(std::vector<int64_t>{});
    const size_t n_cols_actual = first_row_field_count(filename);
    if (n_cols_actual != csvheader.size()) {
        std::cout << "The " << n_cols_actual
                  << " columns present in the data passed to attribute rank does not match the "
                  << csvheader.size() << " columns that were expected." << std::endl;
        throw SystemExit(as_int(Exit::RankFailed));
    }
    vgf::backend().upload(filename);
    AttributeRankResult result;
    result.text = vgf::service().call(ops::attributeRank, token(), base_name(filename), true, just_rank, topn,
                                               optimize_class, keep_list);
    const auto brace = result.text.find('{');
    result.text = brace == std::string::npos ? std::string() : result.text.substr(brace);
    const nlohmann::ordered_json doc = pyjson::loads(result.text);

    for (const auto& position : member(doc, "columns_ignored_idx"))
        result.ignore_columns.push_back(strip(column_at(csvheader, position)));
    for (int64_t i : keep_list) result.use_columns.push_back(column_at(csvheader, i));
    for (const char* key : {"columns_selected_idx", "columns_noncontributing_idx"})
        for (const auto& position : member(doc, key))
            result.use_columns.push_back(column_at(csvheader, position));
    return result;
}

std::string Meter::modelmeter(const OptPath& modelname, bool json) {
    const std::string model = given(modelname, "model.pt");
    return measured(vgf::service().call(ops::modelmeter, token(), model, json));
}

std::string Meter::systemmeter(const std::string& pythonpredictor, const OptPath& modelname,
                               const OptPath& cleandata, bool json, int64_t optimize_class,
                               bool upload, const std::string& model_as_str, bool regression) {
    const std::string predictor = flagged(pythonpredictor, "", model_as_str.empty());
    const std::string model = given(modelname, "model.pt");
    const std::string data = flagged(cleandata, "clean.csv", upload);
    return measured(vgf::service().call(ops::systemmeter, token(), predictor, model, data, json, optimize_class,
                                      model_as_str, regression));
}

std::string Meter::biasmeter(const std::string& pythonpredictor, const OptPath& modelname,
                             const OptPath& cleandata, bool json) {
    const std::string predictor = flagged(pythonpredictor, "", true);
    given(modelname, "model.pt");
    const std::string data = given(cleandata, "train.csv");
    return measured(vgf::service().call(ops::biasmeter, token(), predictor, data, json));
}

std::string Meter::estimateBuildTime(const OptPath& trainfile, const OptPath& valfile,
                                     int64_t rigor, bool json) {
    const std::string train = given(trainfile, "train.csv");
    const std::string val = given(valfile, "val.csv");
    return vgf::service().call(ops::estimateBuildTime, token(), train, val, rigor, json);
}

std::string Meter::estimateRigorTime(const OptPath& trainfile, const OptPath& valfile,
                                     int64_t rigor, bool json) {
    const std::string train = given(trainfile, "train.csv");
    const std::string val = given(valfile, "val.csv");
    return vgf::service().call(ops::estimateRigorTime, token(), train, val, rigor, json);
}

std::string Meter::measuredBalance(const OptPath& trainprobfile, const OptPath& valprobfile,
                                   const OptPath& trainfile, const OptPath& valfile) {
    const std::string trainprob = given(trainprobfile, "trainprob.csv");
    const std::string valprob = given(valprobfile, "valprob.csv");
    const std::string train = given(trainfile, "train.csv");
    const std::string val = given(valfile, "val.csv");
    return vgf::service().call(ops::measuredBalance, token(), trainprob, valprob, train, val);
}

std::string Meter::estimatePrimingTime(const OptPath& modelfile, const OptPath& trainfile,
                                       const OptPath& valfile, bool json) {
    const std::string model = given(modelfile, "model.pt");
    const std::string train = given(trainfile, "train.csv");
    const std::string val = given(valfile, "val.csv");
    return vgf::service().call(ops::estimatePrimingTime, token(), model, train, val, json);
}

// ---- split and builds ----

void Meter::splitTrainVal(const OptPath& filename, const std::string& trainfile,
                          const std::string& valfile, bool download, bool riskoverfit,
                          bool cleanfile, bool upload, int64_t forcesplit, bool regression) {
    const std::string file = flagged(filename, "clean.csv", upload);
    OperationService& s = vgf::service();
    const std::string tok = token();
    const bool ok = s.call(ops::splittrainval, tok, file, base_name(trainfile), base_name(valfile),
                                    riskoverfit, cleanfile, forcesplit, regression);
    if (!ok) return;
    check_tool(s, tok);
    if (!download) return;
    vgf::backend().download(base_name(trainfile), trainfile);
    vgf::backend().download(base_name(valfile), valfile);
}

void Meter::buildModel(const OptPath& modelfile, const OptPath& trainfile, const OptPath& valfile,
                       const OptPath& targetfile, int64_t rigor, bool balance) {
    const std::string train = given(trainfile, "train.csv");
    const std::string val = given(valfile, "val.csv");
    const std::string model = given(modelfile, "model.pt");
    OperationService& s = vgf::service();
    const std::string tok = token();
    const bool ok = s.call(ops::buildModel, tok, train, val, model, rigor, balance);
    finish_build(s, tok, ok, model, targetfile);
}

void Meter::buildMEModel(const OptPath& modelfile, const OptPath& trainfile,
                         const OptPath& valfile, const OptPath& targetfile, double target) {
    const std::string train = given(trainfile, "train.csv");
    const std::string val = given(valfile, "val.csv");
    const std::string model = given(modelfile, "model.pt");
    OperationService& s = vgf::service();
    const std::string tok = token();
    const bool ok = s.call(ops::buildMEModel, tok, train, val, model, target);
    finish_build(s, tok, ok, model, targetfile);
}

void Meter::buildXGBModel(const OptPath& modelfile, const OptPath& trainfile,
                          const OptPath& valfile) {
    const std::string train = given(trainfile, "train.csv");
    const std::string val = given(valfile, "val.csv");
    const std::string model = given(modelfile, "model.pt");
    OperationService& s = vgf::service();
    const std::string tok = token();
    const bool ok = s.call(ops::buildXGBModel, tok, train, val, model);
    finish_build(s, tok, ok, model, std::nullopt);
}

void Meter::buildSVM(const OptPath& modelfile, const OptPath& trainfile, const OptPath& valfile,
                     double C) {
    const std::string train = given(trainfile, "train.csv");
    const std::string val = given(valfile, "val.csv");
    const std::string model = given(modelfile, "model.pt");
    OperationService& s = vgf::service();
    const std::string tok = token();
    const bool ok = s.call(ops::buildSVM, tok, train, val, model, C);
    finish_build(s, tok, ok, model, std::nullopt);
}

void Meter::buildLRModel(const OptPath& modelfile, const OptPath& trainfile,
                         const OptPath& valfile, double alpha) {
    const std::string train = given(trainfile, "train.csv");
    const std::string val = given(valfile, "val.csv");
    const std::string model = given(modelfile, "model.pt");
    OperationService& s = vgf::service();
    const std::string tok = token();
    const bool ok = s.call(ops::buildLRModel, tok, train, val, model, alpha);
    finish_build(s, tok, ok, model, std::nullopt);
}

void Meter::rigorRun(const OptPath& modelfile, const OptPath& cleanfile,
                     const OptPath& targetfile, int64_t rigor, int64_t optimize_class,
                     bool balance, bool upload, int64_t forcesplit) {
    const std::string model = given(modelfile, "model.pt");
    const std::string clean = flagged(cleanfile, "clean.csv", upload);
    OperationService& s = vgf::service();
    const std::string tok = token();
    const bool ok =
        s.call(ops::rigorRun, tok, model, clean, std::to_string(rigor), optimize_class, balance, forcesplit);
    if (!ok) return;
    // Ctrl-C (the keyboard interrupt itself, not what a caller's handler
    // raises) stops the waiting only: the model file is fetched as it stands.
    bool interrupted = false;
    try {
        poll_until_idle(s);
    } catch (const KeyboardInterrupt&) {
        interrupted = true;
    }
    if (!interrupted) check_tool(s, tok);
    if (targetfile) vgf::backend().download(model, *targetfile);
}

void Meter::primeModel(const OptPath& modelfile, const OptPath& trainfile, const OptPath& valfile,
                       const OptPath& targetfile, double target, int64_t favor_class,
                       bool balance) {
    const std::string model = given(modelfile, "model.pt");
    const std::string train = given(trainfile, "train.csv");
    const std::string val = given(valfile, "val.csv");
    OperationService& s = vgf::service();
    const std::string tok = token();
    const bool ok = s.call(ops::primeModel, tok, train, val, model, target, favor_class, balance);
    finish_build(s, tok, ok, model, targetfile);
}

// ---- conversions ----

void Meter::printModel(const OptPath& modelfile) {
    const std::string model = given(modelfile, "model.pt");
    std::cout << terminal_text(vgf::service().call(ops::printModel, token(), model)) << std::endl;
}

void Meter::getONNXModel(const std::string& onnxfile, const OptPath& modelfile, bool visualize) {
    const std::string model = given(modelfile, "model.pt");
    const std::string onnx = base_name(onnxfile);
    OperationService& s = vgf::service();
    const std::string tok = token();
    const std::string visualization = s.call(ops::getONNXModel, tok, model, onnx);
    check_tool(s, tok);
    vgf::backend().download(onnx, onnxfile);
    if (visualize) std::cout << terminal_text(visualization) << std::endl;
}

void Meter::toPythonPredictor(const OptPath& stxfile, bool turbo) {
    const std::string stx = given(stxfile, "model.stx");
    vgf::service().call(ops::toPythonPredictor, token(), stx, turbo);
}

std::string Meter::get_model_info() { return vgf::service().call(ops::get_model_info, token(), "model.stx"); }

// ---- files and account ----

bool Meter::exists(const std::string& localfile) { return vgf::backend().exists(localfile); }
void Meter::upload(const std::string& filename) { vgf::backend().upload(filename); }
void Meter::download(const std::string& remotefilename, const std::string& localfilename) {
    vgf::backend().download(remotefilename, localfilename);
}
void Meter::prepareTemplates() { vgf::backend().prepareTemplates(); }
void Meter::finishTemplates() { vgf::backend().finishTemplates(); }

bool Meter::wipe() {
    logger().debug("wipe");
    try {
        return vgf::backend().wipe();
    } catch (const ControlException&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
}

bool Meter::terminate(const std::string& server, std::optional<int64_t> port) {
    logger().debug("terminate " + server + " " + port_text(port));
    auto& h = handles();
    if (!h.backend) h.backend = account::new_client(server, port);
    try {
        return h.backend->terminate();
    } catch (const ControlException&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
}

void Meter::chpasswd(const std::string& server, std::optional<int64_t> port) {
    logger().debug("chpasswd " + server + " " + port_text(port));
    auto& h = handles();
    if (!h.backend) h.backend = account::new_client(server, port);
    h.backend->change_passwd();
}

void Meter::logout() {
    logger().debug("logout()");
    account::logout();
}

// ---- set-up ----

void Meter::dontconnect(const std::string& server, std::optional<int64_t> port, bool quiet) {
    logger().debug("dontconnect( " + server + ", " + port_text(port) + ", " +
                   (quiet ? "True" : "False") + " )");
    auto& h = handles();
    auto client = account::new_client(server, port);
    h.backend = client;
    h.account = client;
    account::login_loop(*client, std::nullopt, std::nullopt, false, account::LoginVariant::Local);

    const std::string tempdir = gettempdir();
    auto backend = std::make_shared<LocalMeter>(tempdir, client->getToken());
    h.backend = backend;
    h.service = std::make_shared<local::InProcessService>();
    // The working folder is the local user's folder, and holds the tool log.
    rpcserver::init_local(backend->workingdir(), backend->workingdir());
}

void Meter::server_ping(const std::string& server, std::optional<int64_t> port,
                        const std::string& algorithm_type) {
    auto& h = handles();
    if (!h.account)
        throw RuntimeError("no account client is bound: the run needs dontconnect or connect first");
    h.account->server_ping(nlohmann::ordered_json::object(), server, port, algorithm_type);
}

}  // namespace vgf
