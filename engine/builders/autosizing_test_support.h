// Stand-ins for the network builder's tests: a seeded Xavier source without
// LibTorch, scripted capacity results and a log capture. Tests only.
#pragma once

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/builders/autosizing_network.h"
#include "frame/test_support.h"
#include "pycompat/logging.h"
#include "pycompat/nprandom.h"

namespace vgf::testing_support {

// Uniform on [-a, a] from a generator of its own, rounded to float32.
inline autosizing::XavierFn fake_xavier(uint32_t seed = 7) {
    auto rng = std::make_shared<NpRandom>(seed);
    return [rng](int64_t rows, int64_t cols) {
        const double a = std::sqrt(6.0 / static_cast<double>(rows + cols));
        std::vector<float> w(static_cast<size_t>(rows * cols));
        for (float& v : w) v = static_cast<float>(rng->uniform(-a, a));
        return w;
    };
}

// Fixed weights for every unit, whatever its shape (repeated as needed).
inline autosizing::XavierFn fixed_xavier(std::vector<float> values) {
    return [values](int64_t rows, int64_t cols) {
        std::vector<float> w(static_cast<size_t>(rows * cols));
        for (size_t i = 0; i < w.size(); ++i) w[i] = values[i % values.size()];
        return w;
    };
}

// A capacity result holding what the builder reads: class balance (2), network
// capacity (6), best guess (8) and network overfit risk (12).
inline capacity::CapacityResult capacity_result(int64_t capacity, double risk = 50.0,
                                                std::vector<double> balance = {0.5, 0.5},
                                                double bestguess = 50.0) {
    capacity::CapacityResult r;
    PyValue shares = PyValue::list();
    for (double b : balance) shares.append(b);
    r[capacity::pos::classbalance] = std::move(shares);
    r[capacity::pos::capacity] = capacity;
    r[capacity::pos::bestguess] = bestguess;
    r[capacity::pos::risk_NN] = risk;
    return r;
}

// Answers the scripted results in turn (the last one again when they run
// out) and records the shape of every table measured.
struct ScriptedCapacity {
    std::vector<capacity::CapacityResult> script;
    std::shared_ptr<std::vector<std::pair<Eigen::Index, Eigen::Index>>> calls =
        std::make_shared<std::vector<std::pair<Eigen::Index, Eigen::Index>>>();

    autosizing::CapacityFn fn() const {
        auto s = script;
        auto c = calls;
        return [s, c](Table& arr, int64_t) {
            const size_t i = std::min(c->size(), s.size() - 1);
            c->emplace_back(arr.rows(), arr.cols());
            return s[i];
        };
    }
};

// The root logger at INFO into a string while the object lives.
struct RootLogCapture {
    testing_support::LoggerScope logger_scope_;  // this test's loggers
    std::ostringstream text;
    RootLogCapture() {
        logger_scope_.renew();
        logging::root().add_handler(std::make_shared<logging::StderrHandler>(&text));
        logging::root().set_level(logging::INFO);
    }
    // The messages of the INFO records, in order.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : split_lines(text.str()))
            if (line.starts_with("INFO:root:")) out.push_back(line.substr(10));
        return out;
    }
    int count_starting(const std::string& prefix) const {
        int n = 0;
        for (const auto& m : messages()) n += m.starts_with(prefix);
        return n;
    }
};

inline Table table_of(const std::vector<std::vector<double>>& rows) {
    Table t(static_cast<Eigen::Index>(rows.size()), rows.empty() ? 0 : static_cast<Eigen::Index>(rows[0].size()));
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t c = 0; c < rows[r].size(); ++c) t(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = rows[r][c];
    return t;
}

}  // namespace vgf::testing_support
