/*
 * Drives the four probes with loaders that count their calls or throw, and checks the answers, the
 * number of loads and what is reported. Two outputs are told apart: lines sent to the logger,
 * caught by a handler, and messages in the session's report, read through blurbs. The fixture
 * gives each test its own log state and DriverContext, so no cached answer carries over.
 */
#include "driver/probes.h"
#include "driver/run_context_test_support.h"

#include <gtest/gtest.h>

#include "frame/errors.h"
#include "frame/log.h"
#include "pycompat/logging.h"
#include "frame/test_support.h"

namespace vgf::driver {
namespace {

struct LogCapture : logging::Handler {
    std::vector<logging::Record> records;
    void emit(const logging::Record& r) override { records.push_back(r); }
    // Needs an exact match of level and text, and only counts records of the "veltrane" logger,
    // since the handler sits on the root and may receive others.
    bool has(int level, const std::string& message) const {
        for (const auto& r : records)
            if (r.name == "veltrane" && r.level == level && r.message == message) return true;
        return false;
    }
};

// Loaders that succeed and count how often they were asked.
struct Counts {
    int local = 0, libraries = 0, https = 0, packer = 0, xgboost = 0;
};

class ProbesTest : public ::testing::Test {
protected:
    testing_support::LogScope log_scope_;  // this test's log state
    DriverContext driver_;  // this test's spinner, probes and temporary files
    void SetUp() override {
        log_scope_.renew();
        // Several of the lines looked for are debug messages, which a higher root level would hold
        // back.
        logging::root().set_level(logging::DEBUG);
        logging::root().add_handler(capture);
    }
    // The loaders point into the fixture, so the counts and the missing list are read when a probe
    // runs. A test may take this set and replace a single loader.
    ProbeLoaders counting() {
        ProbeLoaders l;
        l.local_backend = [this] { ++counts.local; };
        l.check_libraries = [this] {
            ++counts.libraries;
            return missing;
        };
        l.https_client = [this] { ++counts.https; };
        l.packer = [this] { ++counts.packer; };
        l.xgboost = [this] { ++counts.xgboost; };
        return l;
    }
    std::vector<std::string> blurbs() const {
        std::vector<std::string> out;
        for (const auto& m : log::get_report_output()["messages"])
            out.push_back(m["blurb"].get<std::string>());
        return out;
    }

    std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
    Counts counts;
    std::vector<std::string> missing;
};

// Installs no loaders, so the real defaults run, and the result depends on the machine: VGF_CLOUD
// must be unset, empty or "0", and a python3 must be found.
TEST_F(ProbesTest, CompiledInComponentsAreUsable) {
    EXPECT_TRUE(can_xgboost_test());
    EXPECT_TRUE(can_remote());
    EXPECT_TRUE(can_exe());  // the packer needs a python3, which the build has
    EXPECT_TRUE(can_local());
    EXPECT_TRUE(capture->has(logging::DEBUG, "requests imported"));
    EXPECT_TRUE(capture->has(logging::DEBUG, "PyInstaller.__main__ imported"));
}

TEST_F(ProbesTest, EverythingPresentLoadsOnceAndSaysNothing) {
    use_probe_loaders(counting());
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(can_local());
        EXPECT_TRUE(can_xgboost_test());
        EXPECT_TRUE(can_remote());
        EXPECT_TRUE(can_exe());
    }
    EXPECT_EQ(counts.local, 1);
    EXPECT_EQ(counts.libraries, 1);
    // The forest probe is reached four times, twice directly and up to twice through can_local,
    // yet it loads once because its answer is kept.
    EXPECT_EQ(counts.xgboost, 1);
    EXPECT_EQ(counts.https, 1);
    EXPECT_EQ(counts.packer, 1);
    EXPECT_TRUE(blurbs().empty());
}

TEST_F(ProbesTest, MissingLibrariesWarnOnceAndKeepLocalMode) {
    missing = {"numpy", "torch"};
    use_probe_loaders(counting());
    EXPECT_TRUE(can_local());
    EXPECT_TRUE(can_local());
    ASSERT_EQ(blurbs(), std::vector<std::string>{
                            "The following libraries are missing:\nnumpy torch\n"
                            "Please install them using your favorite Python3 package manager.\n"
                            "We recommend pip: https://pip.pypa.io/en/stable/installation/"});
    EXPECT_EQ(log::get_session_value("warnings"), 1);
}

TEST_F(ProbesTest, MissingXgboostWarnsFirstAndOnlyOnce) {
    missing = {"xgboost"};
    ProbeLoaders l = counting();
    l.xgboost = [this] {
        ++counts.xgboost;
        throw ModuleNotFoundError("No module named 'xgboost'");
    };
    use_probe_loaders(l);
    EXPECT_TRUE(can_local());
    // can_local has already run this probe, so both direct calls get the stored no, and the
    // loader's count stays at 1.
    EXPECT_FALSE(can_xgboost_test());
    EXPECT_FALSE(can_xgboost_test());
    EXPECT_EQ(counts.xgboost, 1);
    const auto& messages = log::get_report_output()["messages"];
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["mtype"], "WARNING");
    EXPECT_EQ(messages[0]["blurb"], XGBOOST_WARNING);
    EXPECT_EQ(messages[0]["err"], "No module named 'xgboost'");
    // rfind with position 0 can match only at the start, so this is a prefix test. The order of
    // the two messages is part of what is checked: forest first, libraries second.
    EXPECT_EQ(messages[1]["blurb"].get<std::string>().rfind("The following libraries", 0), 0u);
}

TEST_F(ProbesTest, WithoutTheBackendLocalIsFalseSilentlyAndSkipsTheForestProbe) {
    ProbeLoaders l = counting();
    l.local_backend = [] { throw ImportError("no local backend"); };
    use_probe_loaders(l);
    EXPECT_FALSE(can_local());
    EXPECT_FALSE(can_local());
    // The loader's exception leaves can_local before its follow-up checks, so neither of them may
    // have run.
    EXPECT_EQ(counts.xgboost, 0);
    EXPECT_EQ(counts.libraries, 0);
    EXPECT_TRUE(blurbs().empty());
}

TEST_F(ProbesTest, OtherFailuresPassAndLeaveTheProbeUnanswered) {
    // One counter serves both loaders. Call 1 fails the backend and call 2 succeeds; call 3 fails
    // the packer and call 4 succeeds. Each second try reaches its loader only because a failure
    // that passes through stores no answer.
    int calls = 0;
    ProbeLoaders l = counting();
    l.local_backend = [&] {
        if (++calls == 1) throw RuntimeError("disk on fire");
    };
    l.packer = [&] {
        if (++calls == 3) throw ImportError("broken packer");
    };
    use_probe_loaders(l);
    EXPECT_THROW(can_local(), RuntimeError);
    EXPECT_TRUE(can_local());  // tried again
    EXPECT_THROW(can_exe(), ImportError);
    EXPECT_TRUE(can_exe());
}

TEST_F(ProbesTest, MissingHttpsClientLogsOnly) {
    ProbeLoaders l = counting();
    l.https_client = [] { throw ModuleNotFoundError("No module named 'requests'"); };
    use_probe_loaders(l);
    // A missing client is a warning in the log only; the report, and so the user's messages, stay
    // empty.
    EXPECT_FALSE(can_remote());
    EXPECT_TRUE(capture->has(logging::WARNING, "requests failed import"));
    EXPECT_TRUE(blurbs().empty());
}

TEST_F(ProbesTest, MissingPackerCases) {
    struct Case {
        std::function<void()> packer;
        std::string debug_line;
    };
    const std::vector<Case> cases{
        {[] { throw ModuleNotFoundError("No module named 'PyInstaller'"); },
         "No module named 'PyInstaller'"},
        {[] { throw PackageNotFoundError("No package metadata was found for pyinstaller"); },
         "PyInstaller.__main__ failed import"},
    };
    for (const Case& c : cases) {
        ProbeLoaders l = counting();
        l.packer = c.packer;
        // Installing loaders has to clear the earlier answer too: with the first case's no still
        // stored, the second packer would not be called and its line would not appear.
        use_probe_loaders(l);
        // Drops the previous case's lines, so that a match can only come from this one.
        capture->records.clear();
        EXPECT_FALSE(can_exe());
        EXPECT_TRUE(capture->has(logging::DEBUG, c.debug_line)) << c.debug_line;
        EXPECT_FALSE(capture->has(logging::DEBUG, "PyInstaller.__main__ imported"));
    }
    EXPECT_TRUE(blurbs().empty());
}

}  // namespace
}  // namespace vgf::driver
