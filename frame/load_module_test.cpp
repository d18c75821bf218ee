/*
 * Loads small Python files written to a scratch directory and checks what comes back: the module's
 * name, the injected global, the independence of two loads, and the vgf exception a Python failure
 * turns into. Tests that keep a module hold a GilGuard declared before their Python objects, so
 * the GIL is released last. The failure test holds none, since load_module takes the GIL itself
 * and hands out no Python object there.
 */
#include "frame/load_module.h"
#include "frame/test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "frame/errors.h"

namespace py = pybind11;
namespace fs = std::filesystem;
using vgf::load_module;
using vgf::python_host::GilGuard;

namespace {

class LoadModule : public ::testing::Test {
protected:

    std::string write(const std::string& relative, const std::string& source) {
        fs::path p = dir_ / relative;
        fs::create_directories(p.parent_path());
        // Replaces a file of the same name. The temporary stream closes at the end of the
        // statement, so the source is written out before Python opens it.
        std::ofstream(p) << source;
        return p.string();
    }

    vgf::testing_support::ScratchDir scratch_;
    // Initialised from scratch_, which must therefore stay declared above it.
    const fs::path& dir_ = scratch_.path();
};

// Converts as Python's str() does, so the attribute need not be a string. The caller holds the
// GIL.
std::string attr_str(const py::object& module, const char* name) {
    return py::str(module.attr(name));
}

}  // namespace

TEST_F(LoadModule, NamesModuleAfterFileOrGivenName) {
    struct Case {
        const char* file;
        const char* name;
        const char* expected;
    };
    // Only the last extension is dropped, so a.b.txt gives a.b, and a name whose only dot comes
    // first is kept whole.
    const Case cases[] = {
        {"dir/pred.txt", "", "pred"},
        {"a.b.txt", "", "a.b"},
        {"plain", "", "plain"},
        {".hidden", "", ".hidden"},
        {"dir/pred.txt", "chosen", "chosen"},
    };
    GilGuard gil;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The file records the name while it runs, which shows that __name__ was set before the
        // top-level code and not just afterwards.
        std::string path = write(c.file, "seen_name = __name__\n");
        py::object m = load_module(path, c.name);
        EXPECT_EQ(attr_str(m, "__name__"), c.expected);
        EXPECT_EQ(attr_str(m, "seen_name"), c.expected);
        EXPECT_EQ(attr_str(m, "__file__"), path);
    }
}

TEST_F(LoadModule, InjectsGlobalBeforeTopLevelCodeRuns) {
    // The second line lists the globals without the double-underscore names and without seen,
    // which the first line has just made. A global injected without being asked for would appear
    // there.
    std::string path = write("inj.py",
                             "seen = repr(INJECTED) if 'INJECTED' in globals() else 'absent'\n"
                             "own = sorted(k for k in globals() if k[:2] != '__' and k != 'seen')\n");
    GilGuard gil;
    py::list payload;
    payload.append(7);
    struct Case {
        const char* var;
        std::optional<py::object> value;
        const char* seen;
        const char* own;
    };
    const Case cases[] = {
        {"INJECTED", payload, "[7]", "['INJECTED']"},
        {"INJECTED", std::nullopt, "None", "['INJECTED']"},
        {"", payload, "absent", "[]"},
        {"", std::nullopt, "absent", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.var) + (c.value ? " with value" : " without value"));
        py::object m = load_module(path, "", c.var, c.value);
        EXPECT_EQ(attr_str(m, "seen"), c.seen);
        EXPECT_EQ(py::repr(m.attr("own")).cast<std::string>(), c.own);
    }
    // The module holds the very object given, not a copy.
    py::object m = load_module(path, "", "INJECTED", payload);
    EXPECT_TRUE(py::object(m.attr("INJECTED")).is(payload));
}

TEST_F(LoadModule, EachLoadIsIndependentAndNotImportable) {
    std::string path = write("vgf_pred_probe.txt", "items = []\nimport numpy\ntotal = int(numpy.arange(4).sum())\n");
    GilGuard gil;
    py::object first = load_module(path);
    py::object second = load_module(path);
    EXPECT_FALSE(first.is(second));
    first.attr("items").attr("append")(1);
    EXPECT_EQ(py::len(first.attr("items")), 1u);
    // Had the second load reused the first module, the appended 1 would be in this list too.
    EXPECT_EQ(py::len(second.attr("items")), 0u);
    // 0 + 1 + 2 + 3, computed by a package that the loaded file imported.
    EXPECT_EQ(second.attr("total").cast<int>(), 6);

    py::module_ sys = py::module_::import("sys");
    EXPECT_FALSE(sys.attr("modules").contains("vgf_pred_probe"));
    py::list path_list = sys.attr("path");
    path_list.insert(0, dir_.string());
    // Even with the directory on the path the import fails: Python looks there for a .py file, not
    // .txt. It would succeed if a load had entered the module into sys.modules.
    EXPECT_THROW(py::module_::import("vgf_pred_probe"), py::error_already_set);
    // The interpreter is shared by the tests of this process, so the path is put back.
    path_list.attr("remove")(dir_.string());
}

TEST_F(LoadModule, PythonFailuresReachCallerAsVgfErrors) {
    std::string syntax = write("bad.py", "x = 1\ndef broken(:\n");
    try {
        load_module(syntax);
        FAIL() << "no exception";
    } catch (const vgf::SyntaxError& e) {
        // The broken parameter list is on the second line of the source, and the message has to
        // name that line and the file.
        EXPECT_NE(e.message().find("bad.py, line 2"), std::string::npos) << e.message();
    }

    std::string missing = (dir_ / "missing.py").string();
    try {
        load_module(missing);
        FAIL() << "no exception";
    } catch (const vgf::FileNotFoundError& e) {
        EXPECT_EQ(e.error_number(), ENOENT);
        EXPECT_EQ(e.filename(), missing);
        EXPECT_EQ(e.message(), "[Errno 2] No such file or directory: '" + missing + "'");
    }

    struct Case {
        const char* source;
        const char* type;
        const char* text;
    };
    // The text of a KeyError is the repr of its key, hence the inner quotes. sys.exit raises
    // SystemExit, which reaches the caller as an exception like the others and does not end the
    // test program.
    const Case cases[] = {
        {"raise ValueError('top level')\n", "ValueError", "top level"},
        {"import vgf_no_such_module\n", "ModuleNotFoundError", "No module named 'vgf_no_such_module'"},
        {"d = {}\nd['gone']\n", "KeyError", "'gone'"},
        {"import sys\nsys.exit(4)\n", "SystemExit", "4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        std::string path = write("top.py", c.source);
        try {
            load_module(path);
            // Unlike FAIL, this does not return from the test, so the remaining cases still run.
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_EQ(vgf::exception_type_name(e), c.type);
            EXPECT_EQ(vgf::exception_text(e), c.text);
        }
    }
}
