#include "backend/rpcremote.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "backend/accountd.h"
#include "frame/errors.h"
#include "frame/interrupt.h"

namespace vgf::rpcremote {

namespace {

using xmlrpc::Array;
using xmlrpc::Member;
using xmlrpc::Struct;
using xmlrpc::Value;

// The positional arguments of one call, with the operation's defaults.
class Args {
public:
    Args(const std::string& method, const std::vector<Value>& params, size_t required, size_t most)
        : method_(method), params_(params) {
        if (params.size() < required || params.size() > most)
            throw TypeError(method + "() takes " + std::to_string(required) +
                            (most > required ? " to " + std::to_string(most) : std::string()) +
                            " positional arguments but " + std::to_string(params.size()) +
                            " were given");
    }
    const std::string& text(size_t i, const std::string& fallback = "") const {
        return i < params_.size() ? params_[i].as_string(name(i)) : fallback;
    }
    bool flag(size_t i, bool fallback = false) const {
        return i < params_.size() ? params_[i].as_bool(name(i)) : fallback;
    }
    int64_t integer(size_t i, int64_t fallback = 0) const {
        return i < params_.size() ? params_[i].as_int(name(i)) : fallback;
    }
    double real(size_t i, double fallback = 0) const {
        return i < params_.size() ? params_[i].as_double(name(i)) : fallback;
    }
    bool has(size_t i) const { return i < params_.size(); }
    const Value& at(size_t i) const { return params_[i]; }
    std::string name(size_t i) const { return method_ + " argument " + std::to_string(i + 1); }

private:
    const std::string& method_;
    const std::vector<Value>& params_;
};

using Handler = std::function<Value(const Args&)>;
struct Method {
    size_t required, most;
    Handler run;
};

namespace rs = rpcserver;

Value rank(const Args& a) {
    std::optional<std::vector<int64_t>> keep;
    if (a.has(6)) {
        keep.emplace();
        for (const Value& v : a.at(6).as_array(a.name(6))) keep->push_back(v.as_int(a.name(6)));
    }
    return rs::attributeRank(a.text(0), a.text(1), a.flag(2), a.flag(3), a.integer(4, 0),
                             a.integer(5, -1), keep);
}

rs::NumberWord number_word(const Value& v) {
    if (v.is_int()) return rs::NumberWord(v.as_int());
    if (v.is_double()) return rs::NumberWord(v.as_double());
    return rs::NumberWord(v.as_string("rigor"));
}

const char* end_name(ToolResult::End e) {
    switch (e) {
        case ToolResult::End::Returned: return "returned";
        case ToolResult::End::Exited: return "exited";
        default: return "failed";
    }
}

Value last_run(const Args& a) {
    const rs::LastRun r = rs::lastResult(a.text(0));
    return Value(Struct{{"present", Value(r.present)},
                        {"tool", Value(r.tool)},
                        {"finished", Value(r.finished)},
                        {"end", Value(end_name(r.result.end))},
                        {"status", Value(int64_t{r.result.status})},
                        {"error", Value(r.result.error)},
                        {"output", Value(r.output)},
                        {"error_line", Value(r.error_line)}});
}

// Registered in this order.
const std::vector<std::pair<std::string, Method>>& methods() {
    static const std::vector<std::pair<std::string, Method>> table{
        {"about", {0, 0, [](const Args&) { return Value(rs::about()); }}},
        {"version", {0, 0, [](const Args&) { return Value(rs::version()); }}},
        {"capacity", {2, 3, [](const Args& a) {
             return Value(rs::capacity(a.text(0), a.text(1), a.flag(2)));
         }}},
        {"printModel", {2, 2, [](const Args& a) { return Value(rs::printModel(a.text(0), a.text(1))); }}},
        {"modelmeter", {2, 3, [](const Args& a) {
             return Value(rs::modelmeter(a.text(0), a.text(1), a.flag(2)));
         }}},
        {"systemmeter", {4, 8, [](const Args& a) {
             return Value(rs::systemmeter(a.text(0), a.text(1), a.text(2), a.text(3), a.flag(4),
                                          a.integer(5, -1), a.text(6), a.flag(7)));
         }}},
        {"estimateBuildTime", {3, 5, [](const Args& a) {
             return Value(rs::estimateBuildTime(a.text(0), a.text(1), a.text(2), a.integer(3, 1),
                                                a.flag(4)));
         }}},
        {"estimatePrimingTime", {4, 5, [](const Args& a) {
             return Value(rs::estimatePrimingTime(a.text(0), a.text(1), a.text(2), a.text(3),
                                                  a.flag(4)));
         }}},
        {"splittrainval", {4, 8, [](const Args& a) {
             return Value(rs::splittrainval(a.text(0), a.text(1), a.text(2), a.text(3), a.flag(4),
                                            a.flag(5), a.integer(6, -1), a.flag(7)));
         }}},
        {"buildModel", {4, 6, [](const Args& a) {
             return Value(rs::buildModel(a.text(0), a.text(1), a.text(2), a.text(3),
                                         a.integer(4, 1), a.flag(5)));
         }}},
        {"buildMEModel", {4, 7, [](const Args& a) {
             return Value(rs::buildMEModel(a.text(0), a.text(1), a.text(2), a.text(3),
                                           a.real(4, 1.0), a.flag(5), a.flag(6)));
         }}},
        {"primeModel", {5, 7, [](const Args& a) {
             return Value(rs::primeModel(a.text(0), a.text(1), a.text(2), a.text(3), a.real(4),
                                         a.integer(5, -1), a.flag(6)));
         }}},
        {"toPythonPredictor", {2, 3, [](const Args& a) {
             return Value(rs::toPythonPredictor(a.text(0), a.text(1), a.flag(2)));
         }}},
        {"getONNXModel", {3, 3, [](const Args& a) {
             return Value(rs::getONNXModel(a.text(0), a.text(1), a.text(2)));
         }}},
        {"estimateRigorTime", {3, 5, [](const Args& a) {
             return Value(rs::estimateRigorTime(a.text(0), a.text(1), a.text(2), a.integer(3, 10),
                                                a.flag(4)));
         }}},
        {"rigorRun", {3, 7, [](const Args& a) {
             const rs::NumberWord rigor = a.has(3) ? number_word(a.at(3)) : rs::NumberWord(10);
             return Value(rs::rigorRun(a.text(0), a.text(1), a.text(2), rigor, a.integer(4, -1),
                                       a.flag(5), a.integer(6, -1)));
         }}},
        {"biasmeter", {3, 4, [](const Args& a) {
             return Value(rs::biasmeter(a.text(0), a.text(1), a.text(2), a.flag(3)));
         }}},
        {"attributeRank", {2, 7, rank}},
        {"isBusy", {0, 0, [](const Args&) { return Value(rs::isBusy()); }}},
        {"buildXGBModel", {4, 4, [](const Args& a) {
             return Value(rs::buildXGBModel(a.text(0), a.text(1), a.text(2), a.text(3)));
         }}},
        {"get_model_info", {2, 2, [](const Args& a) {
             return Value(rs::get_model_info(a.text(0), a.text(1)));
         }}},
        {"buildSVM", {4, 5, [](const Args& a) {
             return Value(rs::buildSVM(a.text(0), a.text(1), a.text(2), a.text(3), a.real(4, 0.001)));
         }}},
        {"buildLRModel", {4, 5, [](const Args& a) {
             return Value(rs::buildLRModel(a.text(0), a.text(1), a.text(2), a.text(3), a.real(4, 0.0)));
         }}},
        {"lastResult", {1, 1, last_run}},
    };
    return table;
}

std::string fault_text(const std::string& type, const std::string& message) {
    return "<class '" + type + "'>:" + message;
}

std::string sha256_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr) != 1)
        throw RuntimeError("SHA-256 is not available");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Compares without stopping at the first difference.
bool same_secret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::vector<std::string> split_csv_line(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ',')) fields.push_back(field);
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    return fields;
}

}  // namespace

const char* const USERS_FILE_HEADER = "token,userid,userdir,email,key";

const std::vector<std::string>& method_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& [name, m] : methods()) out.push_back(name);
        return out;
    }();
    return names;
}

std::string dispatch(const std::string& body) {
    try {
        const xmlrpc::Call call = xmlrpc::read_call(body);
        for (const auto& [name, m] : methods()) {
            if (name != call.method) continue;
            const Args args(call.method, call.params, m.required, m.most);
            return xmlrpc::write_response(m.run(args));
        }
        return xmlrpc::write_fault(
            1, fault_text("Exception", "method \"" + call.method + "\" is not supported"));
    } catch (const PyError& e) {
        return xmlrpc::write_fault(1, fault_text(e.type_name(), e.message()));
    } catch (const ControlException&) {
        throw;
    } catch (const std::exception& e) {
        return xmlrpc::write_fault(1, fault_text("Exception", e.what()));
    }
}

// ---- users file ----

CsvUserDb::CsvUserDb(std::string dbfname, std::string usersdir)
    : dbfname_(std::move(dbfname)), usersdir_(std::move(usersdir)) {}

rpcserver::UserRecord CsvUserDb::authenticate_token(const std::string& token) {
    rpcserver::UserRecord none;
    none.token = token;
    if (token.empty()) return none;
    errno = 0;
    std::ifstream in(dbfname_);
    if (!in) throw_os_error(errno ? errno : ENOENT, dbfname_);
    const std::string digest = "sha256:" + sha256_hex(token);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line == USERS_FILE_HEADER) continue;
        const std::vector<std::string> f = split_csv_line(line);
        if (f.size() < 3 || f[0].empty()) continue;
        // A digest column is matched by digest only: its text is no token.
        const bool match = f[0].starts_with("sha256:") ? same_secret(f[0], digest)
                                                       : same_secret(f[0], token);
        if (!match) continue;
        const std::string& userid = f[1];
        const std::string& userdir = f[2];
        if (!accountd::safe_base_name(userid) || !accountd::safe_base_name(userdir)) return none;
        rpcserver::UserRecord record;
        record.valid = true;
        record.token = token;
        record.userid = userid;
        record.userdir = usersdir_ + "/" + userdir;
        record.email = f.size() > 3 ? f[3] : "";
        record.key = f.size() > 4 ? f[4] : "";
        ::mkdir(usersdir_.c_str(), 0700);
        if (::mkdir(record.userdir.c_str(), 0700) != 0 && errno != EEXIST)
            throw_os_error(errno, record.userdir);
        return record;
    }
    return none;
}

std::string users_file_line(const std::string& token, const std::string& userid,
                            const std::string& userdir, const std::string& email) {
    return "sha256:" + sha256_hex(token) + "," + userid + "," + userdir + "," + email + ",";
}

// ---- client ----

namespace {

class HttpsTransport : public Transport {
public:
    explicit HttpsTransport(std::string endpoint) : url_(std::move(endpoint) + RPC_PATH) {}
    std::string post(const std::string& document) override {
        http::Request request;
        request.method = "POST";
        request.url = url_;
        request.headers = {{"Content-Type", "text/xml"}};
        request.body = document;
        const http::Response reply = http::CurlTransport().send(request);
        if (reply.status != 200)
            throw OSError("ProtocolError for " + url_ + ": " + std::to_string(reply.status), 
                          std::source_location::current(), "ProtocolError");
        return reply.body;
    }

private:
    std::string url_;
};

}  // namespace

std::shared_ptr<Transport> https_transport(const std::string& endpoint) {
    return std::make_shared<HttpsTransport>(endpoint);
}

RemoteService::RemoteService(std::shared_ptr<Transport> transport)
    : transport_(std::move(transport)) {}

Value RemoteService::call(const std::string& method, const std::vector<Value>& params) {
    const std::string reply = transport_->post(xmlrpc::write_call(method, params));
    try {
        return xmlrpc::read_response(reply);
    } catch (const xmlrpc::Fault& f) {
        // A tool the server lacks is told apart as it is in local mode.
        static const std::string missing = fault_text("ModuleNotFoundError", "");
        if (f.text().starts_with(missing))
            throw ModuleNotFoundError(f.text().substr(missing.size()));
        throw;
    }
}

std::string RemoteService::about() { return call("about", {}).as_string(); }
double RemoteService::version() { return call("version", {}).as_double(); }
bool RemoteService::isBusy() { return call("isBusy", {}).as_bool(); }
// The server cannot signal a tool's end: sleep, then ask.
bool RemoteService::waitIdle(double max_seconds) {
    interrupt::sleep_for(max_seconds);
    return isBusy();
}

rpcserver::LastRun RemoteService::lastResult(const std::string& token) {
    const Value v = call("lastResult", {token});
    rpcserver::LastRun r;
    r.present = v.at("present").as_bool();
    r.tool = v.at("tool").as_string();
    r.finished = v.at("finished").as_bool();
    const std::string& end = v.at("end").as_string();
    r.result.end = end == "returned" ? ToolResult::End::Returned
                   : end == "exited" ? ToolResult::End::Exited
                                     : ToolResult::End::Failed;
    r.result.status = static_cast<int>(v.at("status").as_int());
    r.result.error = v.at("error").as_string();
    r.output = v.at("output").as_string();
    r.error_line = v.at("error_line").as_string();
    return r;
}

std::string RemoteService::capacity(const std::string& token, const std::string& filename,
                                    bool json) {
    return call("capacity", {token, filename, json}).as_string();
}
std::string RemoteService::modelmeter(const std::string& token, const std::string& filename,
                                      bool json) {
    return call("modelmeter", {token, filename, json}).as_string();
}
std::string RemoteService::systemmeter(const std::string& token,
                                       const std::string& pythonpredictor,
                                       const std::string& ptmodel, const std::string& datafile,
                                       bool json, int64_t optimize_class,
                                       const std::string& model_as_str, bool regression) {
    return call("systemmeter", {token, pythonpredictor, ptmodel, datafile, json, optimize_class,
                                model_as_str, regression})
        .as_string();
}
std::string RemoteService::biasmeter(const std::string& token, const std::string& pythonpredictor,
                                     const std::string& datafile, bool json) {
    return call("biasmeter", {token, pythonpredictor, datafile, json}).as_string();
}
std::string RemoteService::printModel(const std::string& token, const std::string& filename) {
    return call("printModel", {token, filename}).as_string();
}
std::string RemoteService::attributeRank(const std::string& token, const std::string& filename,
                                         bool json, bool just_rank, int64_t k,
                                         int64_t optimize_class,
                                         const std::optional<std::vector<int64_t>>& keep) {
    std::vector<Value> params{token, filename, json, just_rank, k, optimize_class};
    if (keep) {
        Array list;
        for (int64_t i : *keep) list.emplace_back(i);
        params.emplace_back(std::move(list));
    }
    return call("attributeRank", params).as_string();
}
std::string RemoteService::estimateRigorTime(const std::string& token, const std::string& trainfile,
                                             const std::string& valfile, int64_t rigor, bool json) {
    return call("estimateRigorTime", {token, trainfile, valfile, rigor, json}).as_string();
}
std::string RemoteService::estimateBuildTime(const std::string& token, const std::string& trainfile,
                                             const std::string& valfile, int64_t rigor, bool json) {
    return call("estimateBuildTime", {token, trainfile, valfile, rigor, json}).as_string();
}
std::string RemoteService::measuredBalance(const std::string& token,
                                           const std::string& trainprobfile,
                                           const std::string& valprobfile,
                                           const std::string& trainfile,
                                           const std::string& valfile) {
    return call("measuredBalance", {token, trainprobfile, valprobfile, trainfile, valfile})
        .as_string();
}
bool RemoteService::buildModel(const std::string& token, const std::string& trainfile,
                               const std::string& valfile, const std::string& modelfile,
                               int64_t rigor, bool balance) {
    return call("buildModel", {token, trainfile, valfile, modelfile, rigor, balance}).as_bool();
}
bool RemoteService::primeModel(const std::string& token, const std::string& trainfile,
                               const std::string& valfile, const std::string& modelfile,
                               double target, int64_t favor_class, bool balance) {
    return call("primeModel", {token, trainfile, valfile, modelfile, target, favor_class, balance})
        .as_bool();
}
bool RemoteService::buildMEModel(const std::string& token, const std::string& trainfile,
                                 const std::string& valfile, const std::string& modelfile,
                                 double target) {
    return call("buildMEModel", {token, trainfile, valfile, modelfile, target}).as_bool();
}
bool RemoteService::buildXGBModel(const std::string& token, const std::string& trainfile,
                                  const std::string& valfile, const std::string& modelfile) {
    return call("buildXGBModel", {token, trainfile, valfile, modelfile}).as_bool();
}
bool RemoteService::buildSVM(const std::string& token, const std::string& trainfile,
                             const std::string& valfile, const std::string& modelfile, double C) {
    return call("buildSVM", {token, trainfile, valfile, modelfile, C}).as_bool();
}
bool RemoteService::buildLRModel(const std::string& token, const std::string& trainfile,
                                 const std::string& valfile, const std::string& modelfile,
                                 double alpha) {
    return call("buildLRModel", {token, trainfile, valfile, modelfile, alpha}).as_bool();
}
bool RemoteService::rigorRun(const std::string& token, const std::string& modelfile,
                             const std::string& cleanfile, const std::string& rigor,
                             int64_t optimize_class, bool balance, int64_t forcesplit) {
    return call("rigorRun", {token, modelfile, cleanfile, rigor, optimize_class, balance, forcesplit})
        .as_bool();
}
bool RemoteService::splittrainval(const std::string& token, const std::string& filename,
                                  const std::string& trainfile, const std::string& valfile,
                                  bool riskoverfit, bool cleanfile, int64_t forcesplit,
                                  bool regression) {
    return call("splittrainval", {token, filename, trainfile, valfile, riskoverfit, cleanfile,
                                  forcesplit, regression})
        .as_bool();
}
std::string RemoteService::estimatePrimingTime(const std::string& token,
                                               const std::string& modelfile,
                                               const std::string& trainfile,
                                               const std::string& valfile, bool json) {
    return call("estimatePrimingTime", {token, modelfile, trainfile, valfile, json}).as_string();
}
std::string RemoteService::get_model_info(const std::string& token, const std::string& stxfile) {
    return call("get_model_info", {token, stxfile}).as_string();
}
std::string RemoteService::getONNXModel(const std::string& token, const std::string& modelfile,
                                        const std::string& onnxfile) {
    return call("getONNXModel", {token, modelfile, onnxfile}).as_string();
}
std::string RemoteService::toPythonPredictor(const std::string& token, const std::string& stxfile,
                                             bool turbo) {
    return call("toPythonPredictor", {token, stxfile, turbo}).as_string();
}

}  // namespace vgf::rpcremote
