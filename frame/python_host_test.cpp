/*
 * The tests exercise the embedded interpreter both inside this process and in fresh child
 * processes. An interpreter starts once per process, so start-up under other settings is checked
 * by run_probe, which runs this same program again with a changed environment and selects the
 * disabled probe test. The probe starts the interpreter from several threads and prints lines
 * beginning with PROBE, which run_probe parses into a ProbeResult. Environment variables are the
 * channel into the child and its printed output is the channel back, so the prefixes on the two
 * sides must stay in step.
 */
#include "frame/python_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/errors.h"
#include "frame/machine_limits.h"
#include "frame/program_file.h"
#include "frame/python_embed.h"
#include "frame/test_support.h"
#include <pybind11/stl.h>

namespace py = pybind11;
namespace fs = std::filesystem;
using vgf::python_host::GilGuard;
using vgf::testing_support::EnvChanges;
using vgf::testing_support::ProgramRun;
using vgf::testing_support::run_program;

namespace {

// Takes the GIL itself, so a caller need not hold it. The cast copies the entries into C++
// strings, and the temporary Python objects die at the end of the return expression, before the
// guard releases the GIL.
std::vector<std::string> embedded_sys_path() {
    GilGuard gil;
    return py::module_::import("sys").attr("path").cast<std::vector<std::string>>();
}

std::string self_exe() { return vgf::program_file(); }

// Creates missing parent folders first, since ofstream does not. The stream is a temporary that
// closes at the end of its statement, so a script written here is complete before a child runs it.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

}  // namespace

TEST(PythonHost, StartsOnSystemPackagesWithJinja2AndNumpy) {
    vgf::python_host::ensure_started();
    EXPECT_TRUE(vgf::python_host::started());
    GilGuard gil;
    std::string numpy_file = py::str(py::module_::import("numpy").attr("__file__"));
    // Calling rfind with position 0 can match only at the very start, so this is a prefix test.
    // The same idiom is used throughout these tests.
    EXPECT_EQ(numpy_file.rfind("/usr/lib/python3/dist-packages/", 0), 0u) << numpy_file;
    std::string jinja_version = py::str(py::module_::import("jinja2").attr("__version__"));
    EXPECT_EQ(jinja_version.substr(0, 2), "3.");
}

TEST(PythonHost, AppendsSearchPathOfConfiguredPythonWithoutDuplicates) {
    std::string out = run_program({VGF_PYTHON, "-I", "-c", "import sys,json; print(json.dumps(sys.path))"}).out;
    // VGF_PYTHON is a string literal macro, which is why it can be joined to the neighbouring
    // literal here.
    if (out.empty()) GTEST_SKIP() << "no " VGF_PYTHON;
    std::vector<std::string> theirs;
    {
        GilGuard gil;
        theirs = py::module_::import("json").attr("loads")(out).cast<std::vector<std::string>>();
    }
    std::vector<std::string> ours = embedded_sys_path();
    // A count of 0 means an entry was lost and 2 means it was appended although already present,
    // hence exactly 1.
    for (const auto& entry : theirs)
        EXPECT_EQ(std::count(ours.begin(), ours.end(), entry), 1) << "'" << entry << "'";
}

TEST(PythonHost, GuardsWorkFromAnyThreadAndNest) {
    py::list* shared = nullptr;
    {
        GilGuard gil;
        // The list lives on the heap so that its creation and destruction both fall inside a
        // guard. Each changes Python reference counts, which is allowed only with the GIL held.
        shared = new py::list();
    }
    auto work = [shared] {
        for (int i = 0; i < 500; ++i) {
            GilGuard outer;
            GilGuard inner;
            shared->append(py::module_::import("numpy").attr("arange")(10).attr("sum")());
        }
    };
    // This thread must not hold the GIL while it joins: the workers need it to finish, and both
    // sides would wait forever. That is why the first guard ends with its block and the next one
    // is taken after the joins.
    std::thread a(work), b(work);
    a.join();
    b.join();
    GilGuard gil;
    ASSERT_EQ(shared->size(), 1000u);
    // Each worker appends 500 sums, 1000 in all, and each sum is 0+1+...+9 = 45.
    EXPECT_EQ((*shared)[999].cast<long>(), 45);
    delete shared;
}

TEST(PythonHost, RendersJinja2TemplateThroughCppFilter) {
    GilGuard gil;
    py::object env = py::module_::import("jinja2").attr("Environment")();
    env.attr("filters")["shout"] =
        py::cpp_function([](const std::string& s) {
            std::string up;
            // The cast to unsigned char matters because toupper is undefined for negative values
            // other than EOF, which a plain char can hold for non-ASCII bytes.
            for (char c : s) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return up + "!";
        });
    py::object tmpl = env.attr("from_string")("{{ x|shout }} {{ n|shout }}");
    EXPECT_EQ(tmpl.attr("render")(py::arg("x") = "hi", py::arg("n") = "ok").cast<std::string>(),
              "HI! OK!");
}

struct PyErrorCase {
    const char* code;
    const char* type;  // exception_type_name of the thrown vgf exception
    const char* text;  // its exception_text
};

TEST(PythonHost, ThrowsPythonErrorsAsVgfErrorsOfTheSameClass) {
    // A class with no counterpart becomes RuntimeError with its Python name put before the text,
    // so Odd('x') gives "Odd: x", and StopIteration without a text gives the name alone.
    // SystemExit carries the exit status as text: 3 gives "3", no argument gives an empty text,
    // and a string argument gives "1", the status Python itself exits with in that case.
    const PyErrorCase cases[] = {
        {"raise ValueError('bad value')", "ValueError", "bad value"},
        {"{}['k']", "KeyError", "'k'"},
        {"1/0", "ZeroDivisionError", "division by zero"},
        {"[][3]", "IndexError", "list index out of range"},
        {"open('/nonexistent-dir/x.txt')", "FileNotFoundError",
         "[Errno 2] No such file or directory: '/nonexistent-dir/x.txt'"},
        {"import json; json.loads('')", "JSONDecodeError", "Expecting value: line 1 column 1 (char 0)"},
        {"import no_such_module_here", "ModuleNotFoundError", "No module named 'no_such_module_here'"},
        {"raise Exception('plain')", "Exception", "plain"},
        {"raise OSError('no errno')", "OSError", "no errno"},
        {"class Odd(ValueError): pass\nraise Odd('x')", "RuntimeError", "Odd: x"},
        {"raise StopIteration", "RuntimeError", "StopIteration"},
        {"raise SystemExit(3)", "SystemExit", "3"},
        {"raise SystemExit", "SystemExit", ""},
        {"raise SystemExit('text')", "SystemExit", "1"},
        {"raise KeyboardInterrupt", "KeyboardInterrupt", ""},
    };
    // Held over the whole loop, because the caught error_already_set objects refer to Python
    // objects while they are converted.
    GilGuard gil;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        try {
            // Two levels are needed: an exception thrown from a handler is not offered to the
            // other handlers of the same try, so the converted one has to be caught by an
            // enclosing try.
            try {
                // A new dictionary as globals keeps names defined by one case out of the next.
                py::exec(c.code, py::dict());
                ADD_FAILURE() << "no exception";
            } catch (const py::error_already_set& e) {
                vgf::python_host::throw_as_vgf_error(e);
            }
        } catch (const std::exception& e) {
            EXPECT_EQ(vgf::exception_type_name(e), c.type);
            EXPECT_EQ(vgf::exception_text(e), c.text);
        }
    }
    // The thrown object is the class itself, with the fields of the Python error.
    bool converted = false;
    // The table above compares names only; here the catch clause itself proves the C++ type. The
    // catch-all swallows any other type, so that the flag stays false and the expectation below
    // reports it.
    try {
        py::exec("open('/nonexistent-dir/x.txt')", py::dict());
    } catch (const py::error_already_set& e) {
        try {
            vgf::python_host::throw_as_vgf_error(e);
        } catch (const vgf::FileNotFoundError& f) {
            converted = true;
            EXPECT_EQ(f.error_number(), ENOENT);
            EXPECT_EQ(f.filename(), "/nonexistent-dir/x.txt");
        } catch (...) {
        }
    }
    EXPECT_TRUE(converted);
}

TEST(PythonHost, FormatsPythonErrorAndTraceback) {
    GilGuard gil;
    try {
        // The error is raised inside a function so that the traceback has a frame named f to look
        // for.
        py::exec("def f():\n    raise ValueError('deep')\nf()", py::dict());
        FAIL() << "no exception";
    } catch (const py::error_already_set& e) {
        EXPECT_EQ(vgf::python_host::format_python_error(e), "ValueError: deep");
        std::string tb = vgf::python_host::format_python_traceback(e);
        EXPECT_EQ(tb.rfind("Traceback (most recent call last):\n", 0), 0u) << tb;
        EXPECT_NE(tb.find("in f\n"), std::string::npos) << tb;
        EXPECT_NE(tb.find("ValueError: deep\n"), std::string::npos) << tb;
    }
    try {
        py::exec("raise RuntimeError", py::dict());
    } catch (const py::error_already_set& e) {
        // With no message there is no colon either, just the class name.
        EXPECT_EQ(vgf::python_host::format_python_error(e), "RuntimeError");
    }
}

// ---- first start in a fresh process ----
//
// PythonHostProbe.DISABLED_Report runs only inside a child copy of this program
// (so it is disabled, and the parent asks for it by name): it starts
// the interpreter from several threads at once and prints the outcome. With
// VGF_TEST_PYHOST_FROM_ENV set, another host has started the interpreter
// before, reading the environment (PYTHONPATH) as a plain interpreter does.

namespace {

// Starts the interpreter with the ordinary Python configuration, which honours the environment, so
// that a test can place its own packages through PYTHONPATH. It has to run before the first
// GilGuard of the process.
void start_as_another_host() {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    PyConfig_SetBytesString(&config, &config.program_name, VGF_PYTHON);
    const PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) std::cout << "PROBE FAILURE host: " << status.err_msg << "\n";
    // Initialization leaves this thread holding the GIL. Without releasing it, the probe's threads
    // would block in their guards while this thread waits to join them.
    PyEval_SaveThread();
}

// Lowers the soft limit of open files so that `spare` descriptors are left below it.
void leave_descriptors(int spare) {
    // F_GETFD fails on a number that is not open, so the loop walks up from 0 until it has passed
    // `spare` free numbers. With 0, 1, 2 and 5 open and spare = 2, it counts 3 and 4 as free and
    // stops with limit = 5, leaving just those two to be opened.
    int limit = 0;
    for (int free = 0; free < spare; ++limit)
        if (::fcntl(limit, F_GETFD) < 0) ++free;
    // The current limits are read first so that the hard limit is passed back unchanged and the
    // soft one alone is lowered.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = static_cast<rlim_t>(limit);
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) std::cout << "PROBE FAILURE setrlimit: " << std::strerror(errno) << "\n";
}

}  // namespace

// Order matters here: the other host, if asked for, starts first, then the descriptors are cut,
// and only then do the threads race to start the interpreter. The environment check keeps the body
// from running when someone merely enables disabled tests in the parent.
TEST(PythonHostProbe, DISABLED_Report) {
    if (!std::getenv("VGF_TEST_PYHOST_PROBE")) GTEST_SKIP() << "runs in a child process";
    if (std::getenv("VGF_TEST_PYHOST_FROM_ENV")) start_as_another_host();
    if (const char* spare = std::getenv("VGF_TEST_PYHOST_SPARE_FILES")) leave_descriptors(std::atoi(spare));
    constexpr int kThreads = 4;
    // One slot per thread, so the threads write without a lock; an empty slot means that thread
    // got its guard.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&failures, i] {
            // Failures are caught inside the thread, since an exception leaving a thread function
            // would terminate the process before anything is reported.
            try {
                GilGuard gil;
                GilGuard nested;
                py::module_::import("sys");
            } catch (const vgf::RuntimeError& e) {
                failures[i] = e.message();
            } catch (const vgf::machine_limits::LimitError& e) {
                failures[i] = e.line();
            }
        });
    for (auto& t : threads) t.join();
    // Passing a null new action only reads the current disposition. It is read after the joins,
    // when the start has been attempted.
    struct sigaction sigint {};
    sigaction(SIGINT, nullptr, &sigint);
    std::cout << "PROBE SIGINT " << (sigint.sa_handler == SIG_DFL ? "default" : "taken") << "\n";
    // Printing waits until the threads are done, so the lines cannot interleave.
    for (const auto& f : failures)
        if (!f.empty()) std::cout << "PROBE FAILURE " << f << "\n";
    // Taking a guard again after a failed start would throw again, so the path is printed only
    // when the first thread succeeded.
    if (failures[0].empty()) {
        for (const auto& entry : embedded_sys_path()) std::cout << "PROBE PATH " << entry << "\n";
        GilGuard gil;
        std::cout << "PROBE OS " << py::str(py::module_::import("os").attr("__file__")) << "\n";
    }
    std::cout << std::flush;
}

namespace {

// What a child reported: one failure per thread that could not start, the search path in its
// original order, "default" or "taken" for SIGINT, and the file of the os module, which shows
// whose standard library was loaded.
struct ProbeResult {
    std::vector<std::string> failures;
    std::vector<std::string> path;
    std::string sigint;
    std::string os_file;
};

// Takes the changes by value so that it can add the variable that lets the probe test run instead
// of skipping itself.
ProbeResult run_probe(EnvChanges env) {
    env.emplace_back("VGF_TEST_PYHOST_PROBE", "1");
    // The filter alone would not run a test whose name starts with DISABLED_; the second flag is
    // needed as well.
    const ProgramRun run = run_program(
        {self_exe(), "--gtest_filter=PythonHostProbe.DISABLED_Report", "--gtest_also_run_disabled_tests"},
        "", "", env);
    const std::string out = run.out + run.err;
    ProbeResult r;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // The offsets are the lengths of the prefixes: 14 for "PROBE FAILURE ", 11 for "PROBE PATH
        // ", and so on. A changed prefix needs its number changed too. Other output, such as that
        // of gtest, matches none of them and is ignored.
        if (line.rfind("PROBE FAILURE ", 0) == 0) r.failures.push_back(line.substr(14));
        if (line.rfind("PROBE PATH ", 0) == 0) r.path.push_back(line.substr(11));
        if (line.rfind("PROBE SIGINT ", 0) == 0) r.sigint = line.substr(13);
        if (line.rfind("PROBE OS ", 0) == 0) r.os_file = line.substr(9);
    }
    // A child that reported neither a failure nor a path died early or never ran the probe; its
    // whole output is then shown.
    EXPECT_TRUE(!r.failures.empty() || !r.path.empty()) << out;
    return r;
}

// Gives each test its own scratch folder, as gtest builds a new fixture object per test, and
// helpers that turn a fake interpreter into an environment setting for run_probe.
class PythonHostStart : public ::testing::Test {
protected:

    // A `python3` that is a shell script running `script_body`; returns its path.
    fs::path fake_python(const std::string& script_body) {
        fs::path bin = dir_ / "bin";
        write_file(bin / "python3", "#!/bin/sh\n" + script_body + "\n");
        // A newly written file is not executable, and without that bit the script could not be run
        // as a program.
        fs::permissions(bin / "python3", fs::perms::owner_all);
        return bin / "python3";
    }
    // The interpreter setting naming it.
    static std::pair<std::string, std::string> configured(const fs::path& python) {
        return {"VGF_PYTHON", python.string()};
    }
    // A PATH setting on which it comes first.
    static std::pair<std::string, std::string> first_on_path(const fs::path& python) {
        // The system folders stay on PATH so that commands used by the script, such as touch, are
        // still found.
        return {"PATH", python.parent_path().string() + ":/usr/bin:/bin"};
    }

    // Must be declared before dir_, which is initialized from it; members are initialized in
    // declaration order.
    vgf::testing_support::ScratchDir scratch_;
    const fs::path& dir_ = scratch_.path();
};

}  // namespace

TEST_F(PythonHostStart, AppendsConfiguredPythonEntriesAtTheEndOnceWithoutLoginSecret) {
    std::string extra = (dir_ / "extra").string();
    const auto python = configured(fake_python("printf '[\"%s%s\", \"/usr/lib/python3/dist-packages\", \"%s\"]\\n' '" +
                                                   extra + "' \"${VGFLOGIN:+-leaked}\" '" + extra + "'"));
    ProbeResult r = run_probe({python, {"VGFLOGIN", "secret"}});
    // The streamed message is evaluated only when the assertion fails, so failures[0] is not read
    // from an empty vector.
    ASSERT_TRUE(r.failures.empty()) << r.failures[0];
    ASSERT_FALSE(r.path.empty());
    // The program owns SIGINT: the interpreter leaves its disposition alone.
    EXPECT_EQ(r.sigint, "default");
    // Entries of the configured interpreter go after the embedded one's own, so a new folder ends
    // up last.
    EXPECT_EQ(r.path.back(), extra);
    EXPECT_EQ(std::count(r.path.begin(), r.path.end(), extra), 1);
    EXPECT_EQ(std::count(r.path.begin(), r.path.end(), "/usr/lib/python3/dist-packages"), 1);
}

TEST_F(PythonHostStart, IgnoresUnusableOrMissingConfiguredPython) {
    // A script that exits with 1 and prints nothing contributes no entries, so this path is the
    // embedded interpreter's own.
    std::vector<std::string> baseline = run_probe({configured(fake_python("exit 1"))}).path;
    ASSERT_FALSE(baseline.empty());
    // Three answers that are not a list of strings: no JSON at all, a list with a number in it,
    // and an object. Equality with the baseline also shows that nothing is taken in part, such as
    // the "a" of the second answer.
    const std::string scripts[] = {
        "echo 'not json'",
        "echo '[\"a\", 3]'",
        "echo '{\"a\": \"b\"}'",
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script);
        ProbeResult r = run_probe({configured(fake_python(script))});
        EXPECT_TRUE(r.failures.empty());
        EXPECT_EQ(r.path, baseline);
    }
    // Here the program cannot be run at all, which must not stop the start either.
    ProbeResult none = run_probe({configured(dir_ / "absent" / "python3")});
    EXPECT_TRUE(none.failures.empty());
    EXPECT_EQ(none.path, baseline);
}

TEST_F(PythonHostStart, RefusesOldJinja2OrMissingNumpyInEveryThread) {
    struct Case {
        const char* package;
        const char* init;
        const char* failure_start;
    };
    const Case cases[] = {
        {"jinja2", "__version__ = '2.11.3'\n",
         "the embedded Python needs Jinja2 3.x (found 2.11.3)"},
        {"numpy", "raise ImportError('numpy is broken here')\n",
         "the embedded Python needs numpy: install python3-numpy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        fs::path site = dir_ / c.package;
        write_file(site / c.package / "__init__.py", c.init);
        // The interpreter's own start ignores PYTHONPATH, so the look-alike package can get in
        // only when the other host has started it from the environment.
        ProbeResult r = run_probe({{"PYTHONPATH", site.string()}, {"VGF_TEST_PYHOST_FROM_ENV", "1"}});
        // One failure for each of the probe's four threads: the outcome of the single start is
        // thrown to every caller, not just to the one that made the attempt.
        ASSERT_EQ(r.failures.size(), 4u);
        for (const auto& f : r.failures) EXPECT_EQ(f.rfind(c.failure_start, 0), 0u) << f;
        EXPECT_TRUE(r.path.empty());
    }
}

// A start that the limit of open files cut short ends as that limit does (it
// was told as a start that failed: "Failed to import the site module"); with
// a few more descriptors it starts.
TEST_F(PythonHostStart, AStartShortOfDescriptorsEndsAsTheirLimit) {
    const ProbeResult short_of_them = run_probe({{"VGF_TEST_PYHOST_SPARE_FILES", "2"}});
    ASSERT_EQ(short_of_them.failures.size(), 4u);
    // Only the start of the line is compared, because the limit's number that follows depends on
    // how many descriptors the child had open.
    for (const auto& f : short_of_them.failures)
        EXPECT_EQ(f.rfind("Error: The limit of open files was reached (ulimit -n ", 0), 0u) << f;
    const ProbeResult enough = run_probe({{"VGF_TEST_PYHOST_SPARE_FILES", "16"}});
    EXPECT_TRUE(enough.failures.empty()) << enough.failures[0];
}

// The user's PYTHON* variables and user site folder reach neither the
// interpreter nor the search path taken from the configured one: it starts
// as without them.
TEST_F(PythonHostStart, TheUsersPythonSettingsDoNotReachIt) {
    // Built from the Python headers' macros, for example "3.12", because the user site folder
    // carries the version in its path.
    const std::string version = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
    const fs::path site = dir_ / "site";
    const fs::path user_site = dir_ / "home" / ".local" / "lib" / ("python" + version) / "site-packages";
    // The look-alikes raise as soon as they are imported, so picking one up shows as a failed
    // start or a changed path rather than passing unnoticed.
    for (const fs::path& folder : {site, user_site})
        for (const char* package : {"json", "numpy", "jinja2"})
            write_file(folder / package / "__init__.py",
                       std::string("raise ImportError('look-alike ") + package + "')\n");
    const std::vector<std::string> baseline = run_probe({}).path;
    ASSERT_FALSE(baseline.empty());
    // The bogus values are ones that an interpreter reading its environment would refuse to start
    // with, while PYTHONPATH and HOME would lead it to the look-alikes. Each case sets one
    // variable, so a failure points to it.
    const EnvChanges cases[] = {
        {{"PYTHONHOME", "/nonexistent"}},
        {{"PYTHONIOENCODING", "bogus-enc"}},
        {{"PYTHONPATH", site.string()}},
        {{"PYTHONMALLOC", "bogus"}},
        {{"PYTHONUTF8", "bogus"}},
        {{"HOME", (dir_ / "home").string()}},
    };
    for (const auto& env : cases) {
        SCOPED_TRACE(env[0].first + "=" + env[0].second);
        const ProbeResult r = run_probe(env);
        EXPECT_TRUE(r.failures.empty()) << r.failures[0];
        EXPECT_EQ(r.path, baseline);
    }
}

TEST_F(PythonHostStart, KeepsOwnInstallationWhenAnotherSameVersionPythonIsOnPath) {
    // A look-alike installation: its python3 comes first on PATH and an os.py of
    // this version sits where a standard library would.
    const auto path = first_on_path(fake_python("echo '[]'"));
    std::string version = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
    // Python recognizes a standard library by its os.py, looked for in places relative to its
    // program; this one would be found from the fake bin folder and raises when it is loaded.
    write_file(dir_ / "lib" / ("python" + version) / "os.py", "raise ImportError('wrong os')\n");
    ProbeResult r = run_probe({path});
    ASSERT_TRUE(r.failures.empty()) << r.failures[0];
    EXPECT_EQ(r.os_file.rfind("/usr/lib/python" + version + "/", 0), 0u) << r.os_file;
    EXPECT_NE(std::find(r.path.begin(), r.path.end(), "/usr/lib/python3/dist-packages"), r.path.end());
    // A substring search, so that an entry anywhere below the scratch folder counts, not just the
    // folder itself.
    for (const auto& entry : r.path) EXPECT_EQ(entry.find(dir_.string()), std::string::npos) << entry;
}

TEST_F(PythonHostStart, NeverRunsThePython3FirstOnPath) {
    // A shim that leaves a mark and offers a folder of its own.
    const std::string marker = (dir_ / "shim-ran").string();
    const std::string own = (dir_ / "shim-site").string();
    const auto shim = fake_python("touch '" + marker + "'\necho '[\"" + own + "\"]'");
    // An empty VGF_PYTHON counts as not set. This also overrides a value inherited from the
    // parent, so the choice falls to the interpreter the build found.
    ProbeResult r = run_probe({first_on_path(shim), {"VGF_PYTHON", ""}});
    ASSERT_TRUE(r.failures.empty()) << r.failures[0];
    // The mark catches a shim that was run even if its answer was then thrown away; the next check
    // catches an answer that was used.
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(std::find(r.path.begin(), r.path.end(), own), r.path.end());
    // The build's interpreter answered instead.
    EXPECT_EQ(r.path, run_probe({configured(VGF_PYTHON)}).path);
}
