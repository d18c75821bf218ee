// Template keys, the compiled template set, PrebuiltLoader and the compile step.
#include "reporting/template_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "frame/errors.h"
#include "frame/test_support.h"
#include "reporting/filters.h"
#include "reporting/report_test_support.h"

namespace vgf {
namespace {

namespace fs = std::filesystem;
using namespace report_testing;

// Pins exact keys, because registered tables carry keys computed earlier and a change in the
// hashing would leave their entries unfindable. The third name starts with a two-byte UTF-8
// character, which shows that bytes are hashed and not characters.
TEST(TemplateKey, DigestOfTheNameBytes) {
    struct Case {
        std::string name, key;
    };
    const Case cases[] = {
        {"macros.jinja", "tmpl_cbb8597ff72ad076aaf8e95fd652c26f69b9b363"},
        {"", "tmpl_da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"\xc3\xa9.jinja", "tmpl_84f146592af0887c3823d3d3c452980a2267c813"},
        {"header.txt.jinja", "tmpl_3b735a1f9226010774b841bff0ec2ef27cb406a7"},
    };
    for (const auto& c : cases) {
        const std::string key = reporting::template_key(c.name);
        EXPECT_EQ(key, c.key) << c.name;
        EXPECT_EQ(key.size(), 45u);
        // Lookups compare keys as exact strings, so an upper-case hex digit would already miss.
        EXPECT_TRUE(std::none_of(key.begin(), key.end(), [](char ch) { return std::isupper(ch); }));
    }
}

// Compares the registered set with the templates folder in both directions: a file without a
// compiled entry and an entry without a file each make the sorted lists differ.
TEST(CompiledTemplates, EveryFileOfTheTemplatesFolderUnderItsKey) {
    reporting::ReportingContext context;
    // The fresh context must start empty, otherwise the check after registration would prove
    // nothing.
    EXPECT_FALSE(reporting::has_compiled_templates());
    templates::register_compiled_templates();
    EXPECT_TRUE(reporting::has_compiled_templates());

    std::vector<std::string> files, compiled;
    // Names are paths relative to the folder, so a template in a subfolder is expected under its
    // subfolder path. The build file lives in the same tree but is not a template.
    for (const auto& entry : fs::recursive_directory_iterator(VGF_TEMPLATE_DIR))
        if (entry.is_regular_file() && entry.path().filename() != "CMakeLists.txt")
            files.push_back(fs::relative(entry.path(), VGF_TEMPLATE_DIR).string());
    for (const auto& t : reporting::compiled_templates()) {
        compiled.emplace_back(t.name);
        EXPECT_EQ(t.key, reporting::template_key(t.name));
        EXPECT_EQ(reporting::compiled_template_source(t.key), t.source);
        // Jinja's compile step writes a root function into every module, so this text tells
        // compiled source from raw template text.
        EXPECT_NE(t.source.find("def root(context"), std::string_view::npos) << t.name;
    }
    // Directory iteration has no guaranteed order and the registry keeps registration order, so
    // both lists are sorted before they are compared.
    std::sort(files.begin(), files.end());
    std::sort(compiled.begin(), compiled.end());
    EXPECT_EQ(compiled, files);
    // The name differs from header.txt.jinja in a single character, and its key must find nothing
    // rather than a near match.
    EXPECT_FALSE(reporting::compiled_template_source(reporting::template_key("header-txt.jinja")));
}

class LoaderTest : public ReportTest {
protected:
    // Builds a new environment on each call, with whatever loader make_loader chooses at that
    // time. The caller must hold the GIL.
    py::object environment() {
        return py::module_::import("jinja2").attr("Environment")(py::arg("loader") = reporting::make_loader());
    }
};

// Follows one successful and one failing load through the Python class, checking the result, the
// exception and the exact log lines of each.
TEST_F(LoaderTest, LoadsByKeyAndReportsAMissingTemplate) {
    python_host::GilGuard gil;
    py::object env = environment();
    py::object loader = env.attr("loader");
    EXPECT_EQ(py::str(loader.attr("__class__").attr("__name__")).cast<std::string>(), "PrebuiltLoader");
    EXPECT_EQ(loader.attr("get_template_key")("macros.jinja").cast<std::string>(),
              "tmpl_cbb8597ff72ad076aaf8e95fd652c26f69b9b363");
    // The template's visible output is just three line breaks, so this shows that the module
    // source really ran and rendered.
    EXPECT_EQ(env.attr("get_template")("macros.jinja").attr("render")().cast<std::string>(), "\n\n\n");
    // One debug line for the whole sequence: get_template loads the module, and render uses it
    // without loading again.
    EXPECT_EQ(lines(), (std::vector<LogLine>{
                           {logging::DEBUG, "Prebuilt loading template macros.jinja as "
                                            "tmpl_cbb8597ff72ad076aaf8e95fd652c26f69b9b363"}}));

    // Drops the lines of the first load, so the later comparison covers the failing load alone.
    clear_lines();
    // The same text is expected twice, as the value of the exception and as the error line in the
    // log.
    const std::string expected =
        "basic-report.txt.jinja as tmpl_134c7733c9e79f099d4cc52b723f1da74c01421b not found.";
    try {
        env.attr("get_template")("basic-report.txt.jinja");
        ADD_FAILURE() << "loaded a template that is not compiled";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(py::module_::import("jinja2").attr("TemplateNotFound")));
        EXPECT_EQ(py::str(e.value()).cast<std::string>(), expected);
    }
    EXPECT_EQ(lines(), (std::vector<LogLine>{
                           {logging::DEBUG, "Prebuilt loading template basic-report.txt.jinja as "
                                            "tmpl_134c7733c9e79f099d4cc52b723f1da74c01421b"},
                           {logging::ERROR, expected}}));
    // The KeyError travels in the separate details argument of the log call, which is why the
    // message compared above does not contain it.
    EXPECT_NE(capture_->details.back().find("KeyError"), std::string::npos);
}

// Compiling needs a loader that can list its templates. Jinja's base loader raises TypeError for
// that, and PrebuiltLoader does not override it, while FileSystemLoader can list its folder.
TEST_F(LoaderTest, CompileWorksOnlyInTheDevelopmentForm) {
    // With compiled templates the loader cannot list them.
    EXPECT_THROW(stdout_of([] { Reporting().compile_templates(); }), TypeError);

    testing_support::ScratchDir source, target;
    // The template folder setting outlives this test, so the old value is kept here and put back
    // at the end.
    const std::string old_dir = reporting::template_dir();
    reporting::set_template_dir(source.path().string());
    // The compiled set has to go before a new environment is made, because make_loader prefers it
    // over the folder. Renewing the renderer then keeps a loader chosen earlier from staying in
    // use.
    reporting::forget_compiled_templates();
    reporting::fresh_renderer();
    std::ofstream(source.path() / "good.txt.jinja") << "{{ data.x | percent }}\n";
    // A file without the jinja ending is compiled too, as the expected list below shows.
    std::ofstream(source.path() / "plain.csv") << "a,b\n1,2\n";
    // The content is not valid template syntax, so the compile step would stop on this file if it
    // did not skip it.
    std::ofstream(source.path() / "CMakeLists.txt") << "# {{ build file }}\n";
    {
        // The modules are written to the working directory, so the test moves into the empty
        // target folder, where the listing below finds nothing but the step's own output.
        InFolder in(target.path());
        const std::string progress = stdout_of([] { Reporting().compile_templates(); });
        EXPECT_NE(progress.find("Compiled \"good.txt.jinja\" as " + reporting::template_key("good.txt.jinja")),
                  std::string::npos)
            << progress;
    }
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(target.path()))
        written.push_back(entry.path().filename().string());
    std::sort(written.begin(), written.end());
    std::vector<std::string> expected{reporting::template_key("good.txt.jinja") + ".py",
                                      reporting::template_key("plain.csv") + ".py"};
    // File names are hashes, so their order does not follow the template names and the expected
    // list needs its own sort.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected);

    // A template that does not compile (an unknown filter) stops the step.
    std::ofstream(source.path() / "bad.txt.jinja") << "{{ data.x | nosuchfilter }}\n";
    {
        InFolder in(target.path());
        EXPECT_THROW(stdout_of([] { Reporting().compile_templates(); }), RuntimeError);
    }
    reporting::set_template_dir(old_dir);
}

}  // namespace
}  // namespace vgf
