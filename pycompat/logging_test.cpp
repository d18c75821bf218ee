/*
 * Exercises the logger tree, its handlers and its set-up from an environment variable, then the
 * texts and class relations of the exception types. The logging tests share a fixture that gives
 * each test its own logger tree and sends the thread's error output into a string, so an assertion
 * compares exact text. Tests that set the variable leave its removal to the fixture's teardown.
 */
#include "pycompat/logging.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "frame/errors.h"

namespace vgf::logging {
namespace {

class LoggingTest : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so a value left behind would reach the next
    // test's set-up.
    void TearDown() override { unsetenv("VGFDEBUG"); }
    // Ends this test's logger tree and makes a fresh one.
    void renew_tree() {
        // The old tree must be destroyed before its successor is constructed; reset and emplace as
        // two steps make that order explicit.
        tree_.reset();
        tree_.emplace();
    }
    std::optional<LoggingContext> tree_{std::in_place};
    std::ostringstream err_;
    // Declared after err_ so that the stream exists when the redirection starts and is still alive
    // when it ends, since members are destroyed in reverse order.
    ThreadStderr redirect_{err_};
};

TEST_F(LoggingTest, EffectiveLevelComesFromTheNearestAncestorWithALevel) {
    get_logger("a").set_level(INFO);
    EXPECT_EQ(get_logger("a.b.c").effective_level(), INFO);
    get_logger("a.b").set_level(ERROR);
    EXPECT_EQ(get_logger("a.b.c").effective_level(), ERROR);
    // No logger on the path from x has a level set here, so the result is the root's default,
    // WARNING.
    EXPECT_EQ(get_logger("x").effective_level(), WARNING);
}

TEST_F(LoggingTest, LastResortWritesBareWarningsOnly) {
    get_logger("m").info("quiet");
    get_logger("m").warning("loud");
    get_logger("m").log(ERROR, "with trace", "Traceback (most recent call last):\nValueError: v");
    EXPECT_EQ(err_.str(), "loud\nwith trace\nTraceback (most recent call last):\nValueError: v\n");
}

// Lines on the process's own standard error pass through the program's
// setting, their exception information too; a thread's redirection and a
// fixed stream get them as they are.
TEST_F(LoggingTest, StandardErrorLinesPassThroughTheProgramsSetting) {
    set_stderr_shown([](std::string_view line) { return "[" + std::string(line) + "]"; });
    std::ostringstream on_cerr, fixed;
    // From here to the restore below, text sent to std::cerr lands in on_cerr.
    std::streambuf* old = std::cerr.rdbuf(on_cerr.rdbuf());
    {
        ThreadStderr to_cerr(std::cerr);
        get_logger("m").warning("last\x1b resort");
        get_logger("h").add_handler(std::make_shared<StderrHandler>());
        get_logger("h").log(ERROR, "handled", "Traceback (most recent call last):\nValueError: v");
        get_logger("f").add_handler(std::make_shared<StderrHandler>(&fixed));
        get_logger("f").error("fixed\x1b");
    }
    // The inner redirection ended with its block, so this line goes to the fixture's stream again,
    // without brackets.
    get_logger("m").warning("redirected\x1b");
    // The buffer goes back before on_cerr is destroyed; otherwise std::cerr would keep a dangling
    // pointer.
    std::cerr.rdbuf(old);
    EXPECT_EQ(on_cerr.str(),
              "[last\x1b resort]\n[ERROR:h:handled\nTraceback (most recent call last):\nValueError: v]\n");
    EXPECT_EQ(fixed.str(), "ERROR:f:fixed\x1b\n");
    EXPECT_EQ(err_.str(), "redirected\x1b\n");
}

TEST_F(LoggingTest, ToolSetupAttachesTheRootHandlerOnce) {
    setenv("VGFDEBUG", "info", 1);
    EXPECT_EQ(tool_logging_setup(), "INFO");
    get_logger("logme").info("seen");
    get_logger("logme").debug("not seen");
    EXPECT_EQ(err_.str(), "INFO:logme:seen\n");
    // A second set-up changes nothing, whatever the variable says now.
    setenv("VGFDEBUG", "debug", 1);
    tool_logging_setup();
    EXPECT_EQ(root().level(), INFO);
}

TEST_F(LoggingTest, ToolSetupLevelNames) {
    const std::pair<const char*, int> cases[] = {
        {"warning", WARNING}, {"Debug", DEBUG}, {"warn", WARNING}, {"nonsense", ERROR}, {"", ERROR}};
    for (auto [value, level] : cases) {
        // Set-up takes effect once per tree, so without a new tree each later case would still see
        // the first level.
        renew_tree();
        setenv("VGFDEBUG", value, 1);
        tool_logging_setup();
        EXPECT_EQ(root().level(), level) << value;
    }
    renew_tree();
    unsetenv("VGFDEBUG");
    EXPECT_EQ(tool_logging_setup(), "ERROR");
    EXPECT_EQ(root().level(), ERROR);
}

TEST_F(LoggingTest, ConfigDisablesOtherExistingLoggersAndResetsChildren) {
    get_logger("lib").set_level(DEBUG);
    get_logger("app.child").set_level(DEBUG);
    // app is named and gets INFO; app.child loses its own DEBUG and inherits that INFO; lib is
    // neither named nor below app, so it is disabled.
    apply_config({true, DEBUG, {{"app", INFO}}});
    EXPECT_TRUE(get_logger("lib").disabled());
    EXPECT_FALSE(get_logger("app.child").disabled());
    EXPECT_EQ(get_logger("app.child").effective_level(), INFO);
    EXPECT_FALSE(get_logger("made.later").disabled());
}

TEST(ErrorsTest, HostClassNamesAndTexts) {
    EXPECT_EQ(format_exception_only(ZeroDivisionError("float division by zero")),
              "ZeroDivisionError: float division by zero");
    EXPECT_EQ(KeyError("a").message(), "'a'");
    try {
        throw_os_error(ENOENT, "x.csv");
    } catch (const FileNotFoundError& e) {
        EXPECT_EQ(e.message(), "[Errno 2] No such file or directory: 'x.csv'");
    }
    EXPECT_THROW(throw_os_error(EACCES, "f"), PermissionError);
    EXPECT_THROW(throw_os_error(EISDIR, "f"), IsADirectoryError);
    VeltraneError e(99, "Exiting with code 99");
    EXPECT_EQ(e.exit_code, 99);
    EXPECT_STREQ(e.what(), "Exiting with code 99");
    // Control exceptions stay outside the ordinary hierarchy; the run's own do not.
    EXPECT_EQ(dynamic_cast<const PyError*>(static_cast<const std::exception*>(&e)), &e);
    SystemExit exit_request(2);
    EXPECT_EQ(dynamic_cast<const PyError*>(static_cast<const std::exception*>(&exit_request)),
              nullptr);
}

}  // namespace
}  // namespace vgf::logging
