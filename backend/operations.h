// The operation table: every operation of the operation service declared once,
// with its registered name, its implementation in backend/rpcserver.h (whose
// signature gives the argument and result kinds, in order) and the values its
// trailing optional arguments take when a caller leaves them out.
//
// Everything else is generated from the table: the in-process service runs the
// implementation, the client proxy sends the arguments given as one XML-RPC
// call, and the server registers every served entry in table order and decodes
// its parameters by kind. A caller writes service.call(ops::capacity, token,
// file, json).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend/rpcserver.h"
#include "backend/xmlrpc.h"
#include "frame/errors.h"

namespace vgf::ops {

template <typename Sig, typename Tail>
struct Operation;

// R(A...) is the implementation's signature; Tail holds the values of the last
// tuple_size<Tail> arguments when they are left out.
template <typename R, typename... A, typename... D>
struct Operation<R(A...), std::tuple<D...>> {
    using Result = R;
    using Values = std::tuple<std::decay_t<A>...>;
    template <size_t I>
    using At = std::tuple_element_t<I, Values>;
    static constexpr size_t arity = sizeof...(A);
    static constexpr size_t required = arity - sizeof...(D);

    const char* name;
    R (*run)(A...);
    std::tuple<D...> tail;
    bool served = true;  // offered by the XML-RPC server
    bool starts_tool = true;  // false: answered at once

    // Argument I when the caller gives none.
    template <size_t I>
    At<I> fallback() const {
        static_assert(I >= required);
        return At<I>(std::get<I - required>(tail));
    }
};

template <typename R, typename... A, typename... D>
Operation<R(A...), std::tuple<D...>> operation(const char* name, R (*run)(A...), D... tail) {
    static_assert(sizeof...(D) <= sizeof...(A));
    return {name, run, std::tuple<D...>(std::move(tail)...)};
}

// An entry the in-process service runs but the server does not offer.
template <typename Op>
Op not_served(Op op) {
    op.served = false;
    return op;
}

// An entry that starts no tool: the service answers it at once.
template <typename Op>
Op no_tool(Op op) {
    op.starts_tool = false;
    return op;
}

namespace rs = rpcserver;

// ---- the table ----

inline const auto about = no_tool(operation("about", rs::about));
inline const auto version = no_tool(operation("version", rs::version));
inline const auto isBusy = no_tool(operation("isBusy", rs::isBusy));
inline const auto lastResult = no_tool(operation("lastResult", rs::lastResult));

inline const auto capacity = operation("capacity", rs::capacity, false);
inline const auto printModel = operation("printModel", rs::printModel);
inline const auto modelmeter = operation("modelmeter", rs::modelmeter, false);
inline const auto systemmeter = operation("systemmeter", rs::systemmeter, false, int64_t{-1},
                                          std::string(), false);
inline const auto biasmeter = operation("biasmeter", rs::biasmeter, false);
inline const auto attributeRank =
    operation("attributeRank", rs::attributeRank, false, false, int64_t{0}, int64_t{-1},
              std::optional<std::vector<int64_t>>());
inline const auto estimateBuildTime =
    operation("estimateBuildTime", rs::estimateBuildTime, int64_t{1}, false);
inline const auto estimateRigorTime =
    operation("estimateRigorTime", rs::estimateRigorTime, int64_t{10}, false);
inline const auto estimatePrimingTime =
    operation("estimatePrimingTime", rs::estimatePrimingTime, false);
inline const auto measuredBalance = not_served(operation("measuredBalance", rs::measuredBalance));

inline const auto splittrainval = operation("splittrainval", rs::splittrainval, false, false,
                                            int64_t{-1}, false);
inline const auto buildModel = operation("buildModel", rs::buildModel, int64_t{1}, false);
inline const auto buildMEModel = operation("buildMEModel", rs::buildMEModel, 1.0, false, false);
inline const auto primeModel = operation("primeModel", rs::primeModel, int64_t{-1}, false);
inline const auto buildXGBModel = operation("buildXGBModel", rs::buildXGBModel);
inline const auto buildSVM = operation("buildSVM", rs::buildSVM, 0.001);
inline const auto buildLRModel = operation("buildLRModel", rs::buildLRModel, 0.0);
inline const auto rigorRun = operation("rigorRun", rs::rigorRun, rs::NumberWord(10), int64_t{-1},
                                       false, int64_t{-1});

inline const auto toPythonPredictor = operation("toPythonPredictor", rs::toPythonPredictor, false);
inline const auto getONNXModel = operation("getONNXModel", rs::getONNXModel);
inline const auto get_model_info = operation("get_model_info", rs::get_model_info);

// Every entry, in the order the server registers them.
template <typename F>
void for_each(F&& f) {
    f(about);
    f(version);
    f(capacity);
    f(printModel);
    f(modelmeter);
    f(systemmeter);
    f(estimateBuildTime);
    f(estimatePrimingTime);
    f(splittrainval);
    f(buildModel);
    f(buildMEModel);
    f(primeModel);
    f(toPythonPredictor);
    f(getONNXModel);
    f(estimateRigorTime);
    f(rigorRun);
    f(biasmeter);
    f(attributeRank);
    f(isBusy);
    f(buildXGBModel);
    f(get_model_info);
    f(buildSVM);
    f(buildLRModel);
    f(lastResult);
    f(measuredBalance);
}

// ---- values on the wire, by kind ----

namespace wire {

using xmlrpc::Value;

template <typename T>
struct Kind {};

inline void put(std::vector<Value>& out, const std::string& v) { out.emplace_back(v); }
inline void put(std::vector<Value>& out, bool v) { out.emplace_back(v); }
inline void put(std::vector<Value>& out, int64_t v) { out.emplace_back(v); }
inline void put(std::vector<Value>& out, double v) { out.emplace_back(v); }
// Travels as its word.
inline void put(std::vector<Value>& out, const rs::NumberWord& v) { out.emplace_back(v.word()); }
// Left out when absent.
inline void put(std::vector<Value>& out, const std::optional<std::vector<int64_t>>& v) {
    if (!v) return;
    xmlrpc::Array list;
    for (int64_t i : *v) list.emplace_back(i);
    out.emplace_back(std::move(list));
}

// An argument read by the server; TypeError naming `what` for another kind.
inline std::string get(const Value& v, const std::string& what, Kind<std::string>) {
    return v.as_string(what);
}
inline bool get(const Value& v, const std::string& what, Kind<bool>) { return v.as_bool(what); }
inline int64_t get(const Value& v, const std::string& what, Kind<int64_t>) {
    return v.as_int(what);
}
inline double get(const Value& v, const std::string& what, Kind<double>) {
    return v.as_double(what);
}
// A whole number, a real or a text; the TypeError names it "rigor", the one
// argument of this kind.
inline rs::NumberWord get(const Value& v, const std::string&, Kind<rs::NumberWord>) {
    if (v.is_int()) return rs::NumberWord(v.as_int());
    if (v.is_double()) return rs::NumberWord(v.as_double());
    return rs::NumberWord(v.as_string("rigor"));
}
inline std::optional<std::vector<int64_t>> get(const Value& v, const std::string& what,
                                               Kind<std::optional<std::vector<int64_t>>>) {
    std::vector<int64_t> list;
    for (const Value& item : v.as_array(what)) list.push_back(item.as_int(what));
    return list;
}

// Results: the server writes them, the client reads them back.
inline Value result(const std::string& v) { return Value(v); }
inline Value result(bool v) { return Value(v); }
inline Value result(double v) { return Value(v); }
Value result(const rs::LastRun& r);

inline std::string read(const Value& v, Kind<std::string>) { return v.as_string(); }
inline bool read(const Value& v, Kind<bool>) { return v.as_bool(); }
inline double read(const Value& v, Kind<double>) { return v.as_double(); }
rs::LastRun read(const Value& v, Kind<rs::LastRun>);

// "NAME() takes N positional arguments but M were given" (N as "K to L" when some are optional).
[[noreturn]] void wrong_count(const std::string& method, size_t required, size_t most,
                              size_t given);

// The server side of one entry: the parameters decoded by kind (left-out ones
// take their table values), the implementation run, its result encoded.
template <typename Op>
Value serve(const Op& op, const std::vector<Value>& params) {
    const std::string method = op.name;
    if (params.size() < Op::required || params.size() > Op::arity)
        wrong_count(method, Op::required, Op::arity, params.size());
    auto arg = [&]<size_t I>(std::integral_constant<size_t, I>) {
        using T = typename Op::template At<I>;
        if constexpr (I >= Op::required)
            if (I >= params.size()) return op.template fallback<I>();
        return get(params[I], method + " argument " + std::to_string(I + 1), Kind<T>{});
    };
    // Read from the last argument to the first, as the hand-written dispatch did.
    return [&]<size_t... I>(std::index_sequence<I...>) {
        auto decoded = std::tuple<std::optional<typename Op::template At<I>>...>{};
        (..., (std::get<Op::arity - 1 - I>(decoded) =
                   arg(std::integral_constant<size_t, Op::arity - 1 - I>{})));
        return result(op.run(*std::get<I>(decoded)...));
    }(std::make_index_sequence<Op::arity>{});
}

}  // namespace wire

// ---- one call, as a service sees it ----

// A typed call: the in-process service runs it here, the client proxy sends
// its arguments and reads the reply.
class PendingCall {
public:
    virtual ~PendingCall() = default;
    virtual const char* name() const = 0;
    virtual bool starts_tool() const = 0;
    virtual void run_here() = 0;
    // The arguments the caller gave, in order (left-out ones are not sent).
    virtual std::vector<xmlrpc::Value> params() const = 0;
    virtual void take(const xmlrpc::Value& reply) = 0;
};

// T initialised from a G without a narrowing conversion.
template <typename T, typename G>
concept Fits = requires(G&& g) { T{std::forward<G>(g)}; };

template <typename Op, size_t N>
class TypedCall final : public PendingCall {
public:
    using R = typename Op::Result;
    template <typename... G>
    TypedCall(const Op& op, G&&... given) : op_(op), given_(std::forward<G>(given)...) {
        [&]<size_t... I>(std::index_sequence<I...>) {
            static_assert((Fits<typename Op::template At<I>, G> && ...),
                          "an argument does not fit its kind without narrowing");
        }(std::index_sequence_for<G...>{});
    }

    const char* name() const override { return op_.name; }
    bool starts_tool() const override { return op_.starts_tool; }
    void run_here() override {
        result_ = [&]<size_t... I>(std::index_sequence<I...>) {
            return op_.run(value<I>()...);
        }(std::make_index_sequence<Op::arity>{});
    }
    std::vector<xmlrpc::Value> params() const override {
        std::vector<xmlrpc::Value> out;
        std::apply([&](const auto&... v) { (wire::put(out, v), ...); }, given_);
        return out;
    }
    void take(const xmlrpc::Value& reply) override { result_ = wire::read(reply, wire::Kind<R>{}); }
    R result() { return std::move(*result_); }

private:
    template <size_t I>
    typename Op::template At<I> value() const {
        if constexpr (I < N)
            return std::get<I>(given_);
        else
            return op_.template fallback<I>();
    }

    template <size_t... I>
    static auto given_type(std::index_sequence<I...>)
        -> std::tuple<typename Op::template At<I>...>;

    const Op& op_;
    decltype(given_type(std::make_index_sequence<N>{})) given_;
    std::optional<R> result_;
};

// The operation service as the facade sees it: one generic call for every
// entry of the table, and the wait for a running tool.
class OperationService {
public:
    virtual ~OperationService() = default;

    // The operation with the first arguments given (at least those without a
    // table value); each converts to its kind without narrowing.
    template <typename Op, typename... G>
    typename Op::Result call(const Op& op, G&&... given) {
        static_assert(sizeof...(G) >= Op::required, "an argument without a default is missing");
        static_assert(sizeof...(G) <= Op::arity, "too many arguments");
        TypedCall<Op, sizeof...(G)> pending(op, std::forward<G>(given)...);
        invoke(pending);
        return pending.result();
    }

    std::string about() { return call(ops::about); }
    double version() { return call(ops::version); }
    rpcserver::LastRun lastResult(const std::string& token) { return call(ops::lastResult, token); }
    virtual bool isBusy() { return call(ops::isBusy); }
    // Waits at most `max_seconds` (or until the running tool ends, where the
    // service can tell), then answers as isBusy. Ctrl-C ends the wait.
    virtual bool waitIdle(double max_seconds) = 0;

protected:
    virtual void invoke(PendingCall& call) = 0;
};

}  // namespace vgf::ops
