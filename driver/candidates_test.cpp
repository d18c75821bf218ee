/*
 * Checks the class map text, the class-count demand and the model list, both in what is returned
 * and in what lands in the session log. The tests run tables of cases and renew the log state
 * before each one, so that no session key from an earlier case can satisfy a later check. The
 * forest library is simulated through the probe loaders, which makes the lists independent of what
 * the machine has installed.
 */
#include "driver/candidates.h"

#include <gtest/gtest.h>

#include "driver/probes.h"
#include "driver/run_context_test_support.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/test_support.h"

namespace vgf::driver {
namespace {

using Json = nlohmann::ordered_json;
using Codes = std::vector<std::string>;

class Candidates : public ::testing::Test {
protected:
    testing_support::LogScope log_scope_;  // this test's log state
    DriverContext driver_;  // this test's spinner, probes and temporary files
    void SetUp() override { log_scope_.renew(); }
    // Replaces the xgboost loader by one that does nothing when the library is to be present and
    // throws ImportError when it is not. calculate_algorithms sees the difference through
    // can_xgboost_test.
    static void forest_library(bool present) {
        ProbeLoaders loaders;
        loaders.xgboost = [present] {
            if (!present) throw ImportError("No module named 'xgboost'");
        };
        use_probe_loaders(std::move(loaders));
    }
};

TEST_F(Candidates, ClassMapTextAndSessionMapping) {
    const Json empty = Json::object();
    const Json remap = Json::parse(R"({"setosa": 0, "versicolor": 1, "virginica": 2})");
    const struct {
        std::string cm;
        Json remapping;
        std::string classmap;
        Json session;
    } cases[] = {
        {"{}", empty, "{}", empty},
        {"{}", remap, "{'setosa': 0, 'versicolor': 1, 'virginica': 2}", remap},
        {"{'T': 1, 'F': 0}", empty, "{'T': 1, 'F': 0}", Json::parse(R"({"T": 1, "F": 0})")},
        {"{\"T\":1}", empty, "{\"T\":1}", Json::parse(R"({"T": 1})")},
        {"{'T': 1, 'F': 0}", remap, "{'setosa': 0, 'versicolor': 1, 'virginica': 2}", remap},  // remapping wins
        {"{}", Json::parse(R"({"b": 1, "a": 0})"), "{'b': 1, 'a': 0}", Json::parse(R"({"b": 1, "a": 0})")},
    };
    // The returned text and the session value are compared separately because they differ in form:
    // the text keeps the quotes as typed, while the session holds decoded JSON.
    for (const auto& c : cases) {
        log_scope_.renew();
        EXPECT_EQ(process_classmap(c.cm, c.remapping), c.classmap) << c.cm;
        EXPECT_EQ(log::get_session_value("class_mapping"), c.session) << c.cm;
    }
}

TEST_F(Candidates, ClassMapTextReadsBackAsTheMapping) {
    // Readers replace ' by " and decode the text as JSON.
    const Json remap = Json::parse(R"({"1.5": 0, "two words": 1})");
    // The keys hold a dot and a blank but no quote character, since swapping the quotes would
    // break a key with an apostrophe.
    std::string text = process_classmap("{}", remap);
    std::replace(text.begin(), text.end(), '\'', '"');
    EXPECT_EQ(Json::parse(text), remap);
}

TEST_F(Candidates, ClassCountDemandedByNc) {
    // A demand of 0 switches the check off, so 3 classes pass; in the next line the demand is met
    // exactly.
    EXPECT_NO_THROW(check_args_nclasses(0, 3));
    EXPECT_NO_THROW(check_args_nclasses(3, 3));
    try {
        check_args_nclasses(2, 3);
        // Reached only when the call returns normally, which would otherwise let the test pass
        // without checking anything.
        ADD_FAILURE() << "no failure";
    } catch (const VeltraneError& e) {
        EXPECT_EQ(e.exit_code, 51);
        EXPECT_EQ(e.message(), "Error: Found 3 classes in input. Parameter --nclasses enforces 2.");
    }
}

TEST_F(Candidates, ModelListsInBuildOrder) {
    const struct {
        std::optional<std::string> force;
        std::string type;
        bool forest;
        Json recommended;  // the data meter's model, null for no data meter document
        Codes list;
    } cases[] = {
        {"NN", "CLASSIFICATION", false, nullptr, {"NN"}},
        {"LR", "REGRESSION", true, nullptr, {"LR"}},
        {std::nullopt, "REGRESSION", false, "DT", {"LR"}},
        {"", "REGRESSION", true, nullptr, {"LR"}},
        {std::nullopt, "CLASSIFICATION", true, nullptr, {"SVM", "DT", "RF", "NN"}},
        {std::nullopt, "CLASSIFICATION", false, nullptr, {"SVM", "DT", "NN"}},
        {std::nullopt, "CLASSIFICATION", true, "NN", {"NN", "SVM", "DT", "RF"}},
        {std::nullopt, "CLASSIFICATION", true, "DT", {"DT", "SVM", "RF", "NN"}},
        {std::nullopt, "CLASSIFICATION", false, "RF", {"SVM", "DT", "NN"}},
        {std::nullopt, "CLASSIFICATION", true, "XY", {"XY", "SVM", "DT", "RF", "NN"}},
    };
    for (const auto& c : cases) {
        log_scope_.renew();
        forest_library(c.forest);
        // With null the key stays unset, so the function falls back to its empty default.
        // Otherwise the model is nested the way the data meter document nests it.
        if (!c.recommended.is_null())
            log::session("data_meter", Json{{"recommended", {{"model", c.recommended}}}});
        const Codes got = calculate_algorithms(c.force, c.type);
        EXPECT_EQ(got, c.list) << c.force.value_or("-") << " " << c.type << " " << c.recommended;
        // The session holds a JSON array, so the expected codes are rebuilt as one. The comparison
        // covers their order as well.
        Json stored = Json::array();
        for (const auto& code : c.list) stored.push_back(code);
        EXPECT_EQ(log::get_session_value("algorithms"), stored);
    }
}

TEST_F(Candidates, DataMeterWithoutARecommendation) {
    forest_library(true);
    // The record exists but has no recommended key, which must give the same plain order as no
    // record at all.
    log::session("data_meter", Json{{"recommendations", {{"notes", Json::array()}}}});
    EXPECT_EQ(calculate_algorithms(std::nullopt, "CLASSIFICATION"), (Codes{"SVM", "DT", "RF", "NN"}));
}

}  // namespace
}  // namespace vgf::driver
