#include "reporting/generate_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "frame/test_support.h"
#include "reporting/report_test_support.h"

namespace vgf {
namespace {

using report_testing::InFolder;
using report_testing::ReportTest;

class ReportToolTest : public ReportTest {
protected:
    void SetUp() override {
        ReportTest::SetUp();
        ASSERT_TRUE(dir_.ok());
        std::ofstream(dir_.path() / "report.json")
            << R"J({"command": ["iris.csv"], "session": {"messages": ["Defaulted."], "exit_code": 0}})J";
    }
    int tool(const std::vector<std::string>& words) {
        out_.str("");
        err_.str("");
        return generate_report::main(words, out_, err_);
    }
    testing_support::ScratchDir dir_;
    InFolder in_{dir_.path()};
    std::ostringstream out_, err_;
};

TEST_F(ReportToolTest, MissingTemplatesAreNamedAsMissing) {
    substitute("test.txt.jinja", "{% include 'macros.jinja' %}{{ data.command[0] }}");
    ASSERT_EQ(tool({"-i", "report.json", "-t", "test"}), 0) << err_.str();
    EXPECT_EQ(out_.str(), "\n\n\niris.csv\n");

    struct Case {
        std::set<std::string> removed;
        std::string id;
    };
    const Case cases[] = {
        {{}, "nosuch"},                       // not in the renderer's table
        {{"test.txt.jinja"}, "test"},         // in the table, its template absent
        {{"macros.jinja"}, "test"},           // a template it includes absent
    };
    for (const auto& c : cases) {
        remove_templates(c.removed);
        if (!c.removed.count("test.txt.jinja"))
            substitute("test.txt.jinja", "{% include 'macros.jinja' %}{{ data.command[0] }}");
        EXPECT_EQ(tool({"-i", "report.json", "-t", c.id, "-o", "out.txt"}), 1) << c.id;
        EXPECT_EQ(err_.str(), "vgf-report: Template not found: " + c.id + "\n");
        EXPECT_EQ(out_.str(), "");
        EXPECT_FALSE(std::filesystem::exists("out.txt"));
    }

    // An output that cannot be written is still an output failure.
    remove_templates({});
    EXPECT_EQ(tool({"-i", "report.json", "-t", "messages", "-o", "no/out.txt"}), 1);
    EXPECT_EQ(err_.str().rfind("vgf-report: cannot write the output no/out.txt: FileNotFoundError", 0), 0u)
        << err_.str();
}

}  // namespace
}  // namespace vgf
