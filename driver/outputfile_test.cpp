/*
 * Checks the output name rules inside a scratch folder that is made the current folder, so short
 * relative names such as "old.py" resolve there. A refusal arrives as a VeltraneError, and the
 * case tables compare its exit code and exact message; an accepted name is a case with no code.
 * The log state is renewed before each table case, because warnings are read back from the log's
 * report and would otherwise carry over. The permission cases run in forked children, since a
 * process that gives up root cannot take it back.
 */
#include "driver/outputfile.h"
#include "driver/startup.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "frame/errors.h"
#include "frame/log.h"
#include "frame/test_support.h"

namespace vgf::driver {
namespace {

// Runs in a scratch folder holding the file "old.py" and the folder "outdir".
class OutputFile : public ::testing::Test {
protected:
    testing_support::LogScope log_scope_;  // this test's log state
    void SetUp() override {
        log_scope_.renew();
        ASSERT_TRUE(dir_.ok());
        // Saved before the folder changes, because TearDown has to return to it.
        saved_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        std::ofstream("old.py") << "x";
        // The default name must exist on disk here: otherwise its silent case would pass merely
        // because there was nothing to overwrite.
        std::ofstream("a.py") << "x";
        std::filesystem::create_directory("outdir");
    }
    void TearDown() override {
        // TearDown runs before dir_ is destroyed, so the process has left the scratch folder by
        // then.
        std::filesystem::current_path(saved_);
    }

    // What one call led to. An empty code means the name was accepted, and text then holds
    // warnings instead of an error.
    struct Outcome {
        std::optional<int> code;
        std::string text;  // the error message, or the warnings joined
    };
    // Makes one call and folds both endings into an Outcome. On acceptance it also checks that the
    // name comes back unchanged.
    static Outcome run(const std::string& name, bool yes, bool onnx, const std::string& language) {
        try {
            EXPECT_EQ(calculate_outputfile(name, yes, onnx, language), name);
        } catch (const VeltraneError& e) {
            return {e.exit_code, e.message()};
        }
        // Warnings are joined without a separator, so an unexpected second one makes the text
        // differ from the expected one.
        std::string warnings;
        for (const auto& m : log::get_report_output()["messages"])
            if (m["mtype"] == "WARNING") warnings += m["blurb"].get<std::string>();
        return {std::nullopt, warnings};
    }

    testing_support::ScratchDir dir_;
    std::filesystem::path saved_;
};

// The form rules are judged before the file system is looked at: "out/.py" with "exe" gives 45 for
// its ending, although the folder "out" does not exist.
TEST_F(OutputFile, NamesFormsAndOverwriteWarning) {
    const std::string exe_msg = "Error: Executable file cannot end in .py or .csv";
    const std::string onnx_msg = "Error: The output filename for onnx must be .onnx";
    const std::string csv_msg =
        "Error: To prevent potential loss of data, veltrane will not create files ending with csv.";
    const std::string overwrite = "Warning: Overwriting existing output file ";
    const struct {
        std::string name;
        bool yes, onnx;
        std::string language;
        std::optional<int> code;
        std::string text;
    } cases[] = {
        {"a.py", false, false, "py", {}, ""},  // the default never warns, even when present
        {"new.py", false, false, "py", {}, ""},
        {"table.csv", false, false, "py", 46, csv_msg},
        {"table.CSV", false, false, "py", {}, ""},  // case matters
        {"table.csv", false, false, "exe", 45, exe_msg},
        {"tool.py", false, false, "exe", 45, exe_msg},
        {"out/.py", false, false, "exe", 45, exe_msg},
        {"a.out", false, false, "exe", {}, ""},
        {"net.onnx", false, true, "py", {}, ""},
        {"net.py", false, true, "py", 46, onnx_msg},
        {"net.csv", false, true, "py", 46, onnx_msg},
        {"net.onnx", false, true, "exe", {}, ""},  // with exe only the exe rule applies
        {"old.py", false, false, "py", {}, overwrite + "old.py"},
        {"old.py", true, false, "py", {}, ""},
        // Outputs that could never be written are refused before any work.
        {"outdir", false, false, "py", 46, "Error: output file outdir cannot be written, it is a folder."},
        {".", true, false, "py", 46, "Error: output file . cannot be written, it is a folder."},
        {"no/a.py", false, false, "py", 46,
         "Error: output file no/a.py cannot be written, its folder does not exist."},
        {"old.py/a.py", false, false, "py", 46,
         "Error: output file old.py/a.py cannot be written, its folder does not exist."},
        {"outdir/new.py", false, false, "py", {}, ""},
    };
    for (const auto& c : cases) {
        // Without this the warning for "old.py" would still be in the report when the next case,
        // the same name with yes set, expects none.
        log_scope_.renew();
        const Outcome got = run(c.name, c.yes, c.onnx, c.language);
        EXPECT_EQ(got.code, c.code) << c.name << " " << c.language;
        EXPECT_EQ(got.text, c.text) << c.name << " " << c.language;
    }
}

// Two names can be one file by path, symbolic link or hard link, and the table covers each way.
// The code tells which rule fired: 63 for -json over an input, which is judged first, and 46 for
// the others.
TEST_F(OutputFile, EveryOutputNameIsCheckedBeforeAnyWork) {
    std::ofstream("table.txt") << "a,b\n1,2\n";
    std::filesystem::create_symlink("table.txt", "link.txt");
    std::filesystem::create_hard_link("table.txt", "hard.txt");
    // A listening socket, a link to it and this process's descriptor of another.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The relative name keeps the text short enough for the small fixed sun_path array, however
    // long the scratch folder's own path is.
    std::strcpy(address.sun_path, "sock");
    // Binding is what creates the entry "sock" in the folder, so it must come before the checks
    // that look for it.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    std::filesystem::create_symlink("sock", "sock_link");
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // A socket from socketpair has no path of its own; its descriptor under /proc/self/fd is the
    // only name that leads to it.
    const std::string own_socket = "/proc/self/fd/" + std::to_string(pair[0]);
    const std::string socket_text = " cannot be written, it is a socket.";
    // One character more than the 255 that NAME_MAX allows on Linux. The case with 255 characters
    // shows that the limit itself is accepted.
    const std::string too_long(256, 'x');
    const std::string same = "Error: the outputs ";
    const std::string over = "Error: To prevent potential loss of data, veltrane will not write the output file ";
    // Some inputs, such as "table.py" and "t.txt.gz", are never created, so those cases can match
    // by path only. In the first of them "table.onnx" is refused through the "table.py" derived
    // from it.
    const struct {
        std::string output;
        std::optional<std::string> json;
        bool onnx;
        std::vector<std::string> input;
        std::optional<int> code;
        std::string text;
    } cases[] = {
        {"m.py", "r.json", false, {"table.txt"}, {}, ""},
        {"m.py", "m.py", false, {"table.txt"}, 46, same + "m.py (-o) and m.py (-json) are the same file."},
        {"old.py", "outdir/../old.py", false, {"table.txt"}, 46,
         same + "old.py (-o) and outdir/../old.py (-json) are the same file."},
        {"m.onnx", "m.py", true, {"table.txt"}, 46, same + "m.py (-o) and m.py (-json) are the same file."},
        {"table.txt", std::nullopt, false, {"table.txt"}, 46, over + "table.txt over the input file table.txt."},
        {"hard.txt", std::nullopt, false, {"table.txt"}, 46, over + "hard.txt over the input file table.txt."},
        {"table.txt", std::nullopt, false, {"link.txt"}, 46, over + "table.txt over the input file link.txt."},
        {"outdir/../table.txt", std::nullopt, false, {"table.txt"}, 46,
         over + "outdir/../table.txt over the input file table.txt."},
        {"table.onnx", std::nullopt, true, {"table.py"}, 46, over + "table.py over the input file table.py."},
        {"t.txt", std::nullopt, false, {"t.txt.gz"}, 46, over + "t.txt over the input file t.txt."},
        {"m.py", "table.txt", false, {"table.txt"}, 63,
         "Error: To prevent potential loss of data, veltrane will not write the json report over the input file "
         "table.txt."},
        {too_long, std::nullopt, false, {"table.txt"}, 46,
         "Error: output file " + too_long + " cannot be written, its name is too long."},
        {"outdir/" + too_long + "/m.py", std::nullopt, false, {"table.txt"}, 46,
         "Error: output file outdir/" + too_long + "/m.py cannot be written, its name is too long."},
        {"m.py", too_long, false, {"table.txt"}, 46,
         "Error: output file " + too_long + " cannot be written, its name is too long."},
        {std::string(255, 'y'), std::nullopt, false, {"table.txt"}, {}, ""},
        // Two streams, and names that are no files.
        {"/dev/stdout", "/dev/stderr", false, {"table.txt"}, {}, ""},
        {"/dev/null", "/dev/null", false, {"table.txt"}, {}, ""},
        {"m.py", "stdout", false, {"stdout"}, {}, ""},
        // A socket cannot be opened by name.
        {"sock", std::nullopt, false, {"table.txt"}, 46, "Error: output file sock" + socket_text},
        {"m.py", "sock_link", false, {"table.txt"}, 46, "Error: output file sock_link" + socket_text},
        {own_socket, std::nullopt, false, {"table.txt"}, 46, "Error: output file " + own_socket + socket_text},
    };
    for (const auto& c : cases) {
        log_scope_.renew();
        Args args;
        args.output = c.output;
        args.json = c.json;
        args.onnx = c.onnx;
        args.input = c.input;
        std::optional<int> code;
        std::string text;
        try {
            check_output_names(args);
        } catch (const VeltraneError& e) {
            code = e.exit_code;
            text = e.message();
        }
        // Some names are over 256 characters long, so only the start labels a failure.
        EXPECT_EQ(code, c.code) << c.output.substr(0, 20);
        EXPECT_EQ(text, c.text) << c.output.substr(0, 20);
    }
    // The input was named as an output in several cases, and its contents must have survived them
    // all.
    EXPECT_EQ(testing_support::read_file("table.txt"), "a,b\n1,2\n");
    ::close(listener);
    ::close(pair[0]);
    ::close(pair[1]);
}

// A clean-only run writes its clean and state files, never -o.
TEST_F(OutputFile, ACleanOnlyRunNamesItsOwnFiles) {
    // The state file's name is the clean file's with its last four characters replaced, as "x.csv"
    // would give "x.state".
    const std::string clean = cleanfile(), state = clean.substr(0, clean.size() - 4) + ".state";
    EXPECT_EQ(cleanonly_outputs(), (std::vector<std::string>{clean, state}));
    std::ofstream("table.txt") << "a,b\n1,2\n";
    Args args;
    args.cleanonly = true;
    args.input = {"table.txt"};
    // In an ordinary run this name would be refused as an output over its input. That it passes
    // below shows -o is left out of a clean-only run.
    args.output = "table.txt";
    // Captures args by reference, so each call judges the changes made since the last one. An
    // empty text means accepted.
    const auto refusal = [&]() -> std::string {
        try {
            check_output_names(args);
        } catch (const VeltraneError& e) {
            return std::to_string(e.exit_code) + " " + e.message();
        }
        return "";
    };
    EXPECT_EQ(refusal(), "");
    args.json = state;
    EXPECT_EQ(refusal(), "46 Error: the outputs " + state + " (-cleanonly) and " + state + " (-json) are the same file.");
    // Cleared so that the clash with the state file does not end the check before the input is
    // compared.
    args.json = std::nullopt;
    args.input = {clean};
    EXPECT_EQ(refusal(), "46 Error: To prevent potential loss of data, veltrane will not write the output file " + clean +
                             " over the input file " + clean + ".");
}

TEST_F(OutputFile, AnOutputItsUserCannotWriteIsRefused) {
    // The folders the checks run in; root writes anywhere, so they run as nobody.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    std::filesystem::create_directory("locked");
    std::filesystem::create_directory("open");
    std::filesystem::permissions("open", std::filesystem::perms::all);
    std::ofstream("open/kept.py") << "x";
    // The folder stays open to everybody, so the refusal can come only from the file's own
    // permission.
    std::filesystem::permissions("open/kept.py", std::filesystem::perms::owner_read);
    const struct {
        std::string name, text;
    } cases[] = {
        {"locked/a.py", "Error: output file locked/a.py cannot be written, its folder cannot be written."},
        {"open/kept.py", "Error: output file open/kept.py cannot be written, no permission."},
        {"open/a.py", ""},
        {"/dev/null", ""},  // a stream in a folder nobody may write
    };
    for (const auto& c : cases) {
        // Each case gets its own child, so the parent keeps its user and can still remove or
        // change the files.
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The group is changed first, because after setuid the process would no longer have
            // the right to change it. Exit status 3 means the user could not be changed.
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
            try {
                // Passing yes as true keeps the overwrite warning out of these cases. The child
                // then reports 0 for the expected ending, 1 for a wrong refusal and 2 for a
                // refusal that did not come.
                calculate_outputfile(c.name, true, false, "py");
            } catch (const VeltraneError& e) {
                ::_exit(e.exit_code == 46 && e.message() == c.text ? 0 : 1);
            }
            ::_exit(c.text.empty() ? 0 : 2);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // WIFEXITED is tested as well, so a child killed by a signal does not count as a pass.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << " " << status;
    }
}

TEST_F(OutputFile, OverwriteWarningEndsANoFunRun) {
    // With this setting the overwrite warning is thrown as a VeltraneError with code 99 instead of
    // only being recorded.
    log::configure_log(1, true);
    try {
        calculate_outputfile("old.py", false, false, "py");
        // Reached only when the warning let the call return.
        ADD_FAILURE() << "no failure";
    } catch (const VeltraneError& e) {
        EXPECT_EQ(e.exit_code, 99);
    }
}

}  // namespace
}  // namespace vgf::driver
