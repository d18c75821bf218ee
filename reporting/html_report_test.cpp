// The printable HTML report: golden pages from fixture report documents, the
// page's rules for absent values, its pieces (stylesheet, explainers, the
// parameter table) and what a hostile document cannot do to it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frame/errors.h"
#include "frame/fileio.h"
#include "pycompat/pyjson.h"
#include "reporting/filters.h"
#include "reporting/parameters.h"
#include "reporting/report_test_support.h"
#include "reporting/reporting.h"
#include "reporting/template_loader.h"

namespace vgf {
namespace {

using namespace report_testing;
namespace fs = std::filesystem;

// parent_path() drops the last component of VGF_TEMPLATE_DIR, so the reporting directory has to
// stand beside the template directory. A trailing slash in the macro would be dropped instead and
// shift every fixture path down one level.
const fs::path kFixtures = fs::path(VGF_TEMPLATE_DIR).parent_path() / "reporting" / "testdata" / "html_report";
// 2026-12-24 10:30:00 UTC: the time of rendering in the golden pages.
constexpr double kNow = 1798108200.0;

// Binary mode keeps line ends as they are stored, which the byte for byte comparison needs. A file
// that cannot be opened yields an empty string and no error, so a caller that cares has to check
// for the file first.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Counts matches that do not overlap, since the search resumes behind the whole match: "aa" is
// found twice in "aaaa". The pattern must not be empty, because a step of zero would find the same
// place forever.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class HtmlReportTest : public ReportTest {
protected:
    void SetUp() override {
        ReportTest::SetUp();
        // Pins the time, so that a page with a date in it comes out the same on every run. It
        // follows the base SetUp so that nothing set there can replace it.
        context_.clock = [] { return kNow; };
    }

    std::string page(const Json& doc) { return Reporting().render_template("html_report", &doc); }

    // A fixture whose session is patched by `patch` (a JSON object merged key by key).
    static Json fixture(const std::string& name, const std::string& patch = "{}") {
        Json doc = pyjson::loads(read_text(kFixtures / (name + ".json")));
        Json p = pyjson::loads(patch);
        // The merge is one level deep: a patched key replaces the whole value. A patch of
        // {"system_meter": {"split_train": 0.9, "split_val": 1.0}} leaves a system_meter with just
        // these two entries, whatever else the fixture holds there.
        for (auto it = p.begin(); it != p.end(); ++it) doc["session"][it.key()] = it.value();
        return doc;
    }
};

// Each fixture renders byte for byte as its golden page. VGF_UPDATE_GOLDEN=1
// rewrites the golden pages instead.
TEST_F(HtmlReportTest, GoldenPages) {
    // Being set is enough: VGF_UPDATE_GOLDEN=0 or an empty value also switches to rewriting.
    const bool update = std::getenv("VGF_UPDATE_GOLDEN") != nullptr;
    for (const char* name : {"classifier_split", "classifier_nosplit", "regression_split", "empty_session",
                             "no_meters", "cloud_run", "hostile"}) {
        SCOPED_TRACE(name);
        const std::string got = page(fixture(name));
        const fs::path golden = kFixtures / (std::string(name) + ".html");
        if (update) {
            replace_file_contents(golden.string(), got);
            continue;
        }
        // Without this stop a missing golden page would read as an empty string and show up as one
        // huge difference. It ends the whole test, so fixtures later in the list are not tried.
        ASSERT_TRUE(fs::exists(golden));
        EXPECT_EQ(got, read_text(golden));
    }
}

// The pages present, in order, per document: the conditional pages follow
// their guards and the fixed pages are always there.
TEST_F(HtmlReportTest, PagesFollowTheirGuards) {
    const std::vector<std::string> all{"Pre-training Measurements", "Predictor", "Detailed Performance",
                                       "Training Accuracy by Class", "Validation Accuracy by Class",
                                       "Combined Accuracy by Class", "Measurements", "Attribute Ranking",
                                       "Overfit Risk", "Learnability", "Report File Details"};
    struct Case {
        const char* name;
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases{
        {"classifier_split", {}},
        {"classifier_nosplit", {"Training Accuracy by Class", "Validation Accuracy by Class", "Attribute Ranking"}},
        {"regression_split",
         {"Training Accuracy by Class", "Validation Accuracy by Class", "Combined Accuracy by Class",
          "Attribute Ranking"}},
        {"empty_session",
         {"Predictor", "Training Accuracy by Class", "Validation Accuracy by Class", "Combined Accuracy by Class",
          "Attribute Ranking"}},
        {"no_meters",
         {"Predictor", "Training Accuracy by Class", "Validation Accuracy by Class", "Combined Accuracy by Class",
          "Attribute Ranking"}},
    };
    // After the titles, the number of divisions is compared too, so a page whose title is not
    // listed fails as well: classifier_nosplit leaves out three of eleven titles and must have
    // eight divisions.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string html = page(fixture(c.name));
        size_t last = 0;
        for (const std::string& title : all) {
            const bool wanted = std::find(c.absent.begin(), c.absent.end(), title) == c.absent.end();
            const std::string page_open = "<div class=\"page\">\n";
            // A title may be set as h1 or h2, and the heading must follow the opening of its
            // division directly, so the same words in running text do not count as a page. When
            // neither form occurs, the second search leaves npos in found.
            const size_t found = html.find(page_open + "<h1>" + title + "</h1>") != std::string::npos
                                     ? html.find(page_open + "<h1>" + title + "</h1>")
                                     : html.find(page_open + "<h2>" + title + "</h2>");
            EXPECT_EQ(found != std::string::npos, wanted) << title;
            if (wanted && found != std::string::npos) {
                EXPECT_GT(found, last) << title << " out of order";
                last = found;
            }
        }
        // Every page is a division of its own, and the stylesheet stands once, in the head.
        EXPECT_EQ(count_of(html, "<div class=\"page\">"), all.size() - c.absent.size());
        EXPECT_EQ(count_of(html, "<style>"), 1u);
        EXPECT_LT(html.find("<style>"), html.find("</head>"));
        // The closing tag and its newline are eight characters, so this last match must end the
        // text, without even a second newline after it.
        EXPECT_EQ(html.rfind("</html>\n"), html.size() - 8);
    }
}

// Cells and rows that the page computes, on small changes of one fixture.
TEST_F(HtmlReportTest, ComputedCells) {
    struct Case {
        const char* what;
        std::string patch;
        // Matched as plain substrings, so padding counts: a share is eight characters wide, as in
        // "  30.00%", and eight blanks when the set has no rows.
        std::vector<std::string> present, absent;
    };
    // Ten rows in all, with three, one, none and six to a cell. Each share is the cell over
    // instance_count, 3/10 giving 30.00%, and the shade is that share in tenths, highlight-blue3.
    // The key "10" has no label, so its row gets an empty heading. Its null TP and FN print as
    // None and take away the rates that need them, while TN/(TN+FP) = 6/6 still gives 100.00%.
    const std::string sm_2x2 =
        R"J({"system_meter": {"confusion_matrix": [[3, 1], [0, 6]], "instance_count": 10,
              "confusion_matrix_labels": ["no", "yes"], "split_train": 1.0, "split_val": 1.0,
              "multiclass_stats": {"0": {"TP": 3, "FP": 1, "TN": 5, "FN": 1},
                                   "1": {"TP": 0, "FP": 0, "TN": 6, "FN": 4},
                                   "10": {"TP": null, "FP": 0, "TN": 6, "FN": null}}}})J";
    // Rates follow the four counts. For "no" with 3, 1, 5 and 1 they are TP/(TP+FN) = 3/4,
    // TN/(TN+FP) = 5/6, TP/(TP+FP) = 3/4, TN/(TN+FN) = 5/6, F1 = 6/8 and TP/(TP+FP+FN) = 3/5. For
    // "yes" the third would be 0/0 and shows N/A. The heading spans grow with the matrix: 3
    // columns and 4 rows for two classes, 2 and 3 for one. In the ranking, the second row's change
    // is 0.75 - 0.8123, shown as -6.23%, and the first row has none.
    const std::vector<Case> cases{
        {"a 2x2 matrix: shades and shares of the whole set",
         sm_2x2,
         {"colspan=\"3\"><h5>Predicted</h5>", "rowspan=\"4\"><h5>Actual</h5>",
          "<td class=\"highlight-blue3\"><div class=\"showval\">3</div><div class=\"showpercent\">  30.00%</div>",
          "<td class=\"highlight-blue1\"><div class=\"showval\">1</div><div class=\"showpercent\">  10.00%</div>",
          "<td class=\"highlight-blue0\"><div class=\"showval\">0</div><div class=\"showpercent\">   0.00%</div>",
          "<td class=\"highlight-blue6\"><div class=\"showval\">6</div><div class=\"showpercent\">  60.00%</div>",
          " Unable to split dataset. The predictor was trained and evaluated on the same data."},
         {"Training Confusion Matrix", "Validation Confusion Matrix"}},
        {"rates from the counts, N/A without a denominator, None for null counts",
         sm_2x2,
         {"<th>no</th><td>3</td><td>1</td><td>5</td><td>1</td><td>  75.00%</td><td>  83.33%</td><td>  75.00%</td>"
          "<td>  83.33%</td><td>  75.00%</td><td>  60.00%</td>",
          "<th>yes</th><td>0</td><td>0</td><td>6</td><td>4</td><td>   0.00%</td><td> 100.00%</td><td>     N/A</td>",
          "<th></th><td>None</td><td>0</td><td>6</td><td>None</td><td>     N/A</td><td> 100.00%</td>"},
         {}},
        {"no rows in a set: the count cells neither divide by zero nor fail",
         R"J({"system_meter": {"confusion_matrix": [[0, 0], [0, 0]], "instance_count": 0,
              "confusion_matrix_labels": ["no", "yes"]}})J",
         {"<td class=\"highlight-blue0\"><div class=\"showval\">0</div><div class=\"showpercent\">        </div>"},
         {}},
        {"a 1x1 matrix holding every row",
         R"J({"system_meter": {"confusion_matrix": [[7]], "instance_count": 7, "confusion_matrix_labels": ["a"]}})J",
         {"colspan=\"2\"><h5>Predicted</h5>", "rowspan=\"3\"><h5>Actual</h5>",
          "<td class=\"highlight-blue10\"><div class=\"showval\">7</div><div class=\"showpercent\"> 100.00%</div>"},
         {}},
        {"a set without a matrix draws no matrix",
         R"J({"system_meter": {"training_stats": {"instance_count": 3}, "instance_count": 3}})J",
         {"<h1>Detailed Performance</h1>"},
         {"Confusion Matrix", "<h5>Predicted</h5>", "<table class=\"table100centered\">"}},
        {"a null matrix draws no matrix",
         R"J({"system_meter": {"confusion_matrix": null, "instance_count": 3}})J",
         {"<h1>Detailed Performance</h1>"},
         {"Confusion Matrix", "<h5>Predicted</h5>", "<table class=\"table100centered\">"}},
        {"an empty matrix draws no matrix",
         R"J({"system_meter": {"validation_stats": {"confusion_matrix": [], "instance_count": 0},
              "confusion_matrix": [], "instance_count": 0, "confusion_matrix_labels": []}})J",
         {"<h1>Detailed Performance</h1>"},
         {"Confusion Matrix", "<h5>Predicted</h5>", "<table class=\"table100centered\">"}},
        {"a split of 0.9 and 1.0 is shown as two shares",
         R"J({"system_meter": {"split_train": 0.9, "split_val": 1.0}})J",
         {"<td>  90% :100%</td>"},
         {"Unable to split"}},
        {"twenty ignored columns show nineteen and a count",
         R"J({"ignore_columns": ["c1","c2","c3","c4","c5","c6","c7","c8","c9","c10","c11","c12","c13","c14",
              "c15","c16","c17","c18","c19","c20"]})J",
         {"c19 ,   and 1 more...</td>"},
         {"c20"}},
        {"the network estimate: a sum of seconds, blanks when the estimate is empty",
         R"J({"estimate_neural_net": {}})J",
         {"Estimated time to build:           </td>"},
         {}},
        {"a capacity progression error replaces the table; the explainer follows",
         R"J({"data_meter": {"capacity_progression": {"error": "Dataset too small"}, "classes": 2}})J",
         {"Dataset too small", "What is Capacity Progression?", "<td>-----  bits</td>", "<td>----- bits</td>"},
         {"Ideal Machine Learner", "Class balance:"}},
        {"the overfit risk of the ranking is a fraction",
         R"J({"attribute_rank": {"columns_selected_idx": [0, 2], "overfit_risk": 0.125,
              "test_accuracy_progression": [[0, 0.8123], [2, 0.75]]}})J",
         {"<td>    12.5% </td>", "<td>  81.23%</td><td></td>", "<td>  75.00%</td><td>  -6.23%</td>"},
         {}},
        {"an empty input list leaves the label alone",
         R"J({"input_files": [], "compiled_as": " (cloud)"})J",
         {"Data files: </td>", "<h3>Connected to:             cloud.veltrane.example  (cloud)</h3>"},
         {"Local key."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from a fresh copy of the fixture, so a patch does not reach the cases
        // after it.
        const std::string html = page(fixture("classifier_split", c.patch));
        for (const std::string& s : c.present) EXPECT_NE(html.find(s), std::string::npos) << s << "\n" << html;
        for (const std::string& s : c.absent) EXPECT_EQ(html.find(s), std::string::npos) << s;
    }
}

// Every value from the document is escaped; credentials of URLs are not shown.
TEST_F(HtmlReportTest, DocumentValuesAreTextOnly) {
    const std::string hostile = page(fixture("hostile"));
    // Looks for tags opened by a real angle bracket. Escaped text begins with &lt; and so cannot
    // match, even though the words themselves remain visible on the page.
    for (const char* raw : {"<script", "<img src=x", "<img id", "<iframe", "<marquee", "<svg id", "<b id"})
        EXPECT_EQ(hostile.find(raw), std::string::npos) << raw;
    EXPECT_NE(hostile.find("&lt;script&gt;document.title=&#34;pwned&#34;&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(hostile.find("<th>a&amp;b &#34;quoted&#34; &#39;x&#39;</th>"), std::string::npos);

    const std::string cloud = page(fixture("cloud_run"));
    EXPECT_EQ(cloud.find("s3cret"), std::string::npos);
    // These three letters may stand nowhere in the page, fixed text included: a sentence with
    // "cannot" would fail the check.
    EXPECT_EQ(cloud.find("ann"), std::string::npos);
    EXPECT_NE(cloud.find("https://data.veltrane.example/iris_train.csv<br/>https://data.veltrane.example/iris_val.csv"
                         " (headerless csv)"),
              std::string::npos);
}

// The closing line and the footer show the time of each rendering.
TEST_F(HtmlReportTest, TimeOfRendering) {
    const Json doc = fixture("no_meters");
    std::string first = page(doc);
    EXPECT_EQ(count_of(first, "12/24/2026 10:30"), 2u);
    EXPECT_NE(first.find("generated by Veltrane on 12/24/2026 10:30.</h4>"), std::string::npos);
    // The second rendering must ask the clock again: a time remembered from the first would still
    // show 10:30.
    context_.clock = [] { return kNow + 60; };
    EXPECT_EQ(count_of(page(doc), "12/24/2026 10:31"), 2u);
}

// The page reads past absent values; the text templates still fail on them.
TEST_F(HtmlReportTest, OnlyThePageIsLenient) {
    // Eleven expressions for the eleven fields of the expected line. Access and arithmetic on an
    // absent value print nothing, even the division by zero; comparisons are False, also between
    // two absent values; the length is 0 and the loop does not run.
    substitute("html_report.html.jinja",
               "{{ data.a.b.c }}|{{ data.a + 1 }}|{{ 2 * data.a }}|{{ data.a / 0 }}|{{ data.a < 1 }}|"
               "{{ data.a == data.b }}|{{ data.a | length }}|{% for x in data.a %}x{% endfor %}|"
               "{{ data.a is defined }}|{{ data.a.b is defined }}|{{ data.n is defined }}");
    // The null tells two cases apart: n is present without a value and counts as defined, while a
    // is not present at all.
    const Json doc = pyjson::loads(R"J({"n": null})J");
    EXPECT_EQ(page(doc), "||||False|False|0||False|False|True");

    substitute("test.txt.jinja", "{{ data.a.b }}");
    // The error names a, the first absent step, and not b. FAIL returns from the test and throws
    // nothing, so the handler sees just errors of the rendering.
    try {
        Reporting().render_template("test", &doc);
        FAIL() << "no error";
    } catch (const PyError& e) {
        EXPECT_NE(std::string(e.what()).find("'dict object' has no attribute 'a'"), std::string::npos) << e.what();
    }
}

// A filter that the engine lacks fails at its first application, naming it.
TEST_F(HtmlReportTest, MissingFilterFailsWhereApplied) {
    // The first document has no x, so the branch with the unknown filter is skipped and the
    // rendering succeeds; the second enters it. Compiling the template must therefore not fail on
    // the name.
    substitute("html_report.html.jinja", "{% if data.x %}{{ 1 | noSuchFilter }}{% endif %}ok");
    EXPECT_EQ(page(pyjson::loads("{}")), "ok");
    try {
        page(pyjson::loads(R"J({"x": 1})J"));
        FAIL() << "no error";
    } catch (const PyError& e) {
        EXPECT_NE(std::string(e.what()).find("No filter named 'noSuchFilter' found."), std::string::npos);
    }
}

// The static pieces: the same text with any context, the glossary on every
// heading, the forms the page relies on.
TEST_F(HtmlReportTest, StaticPiecesAreFixedTexts) {
    const std::vector<std::string> explainers{
        "learnability_explainer.html", "accuracy_by_class_explainer.html", "attribute_ranking_explainer.html",
        "overfit_risk_explainer.html", "capacity_progression_explainer.html", "data_meter_explainer.html",
        "accuracy_explainer.html"};
    // The start that every heading needs: an h4 that opens at once with a link to the glossary.
    // Since this text contains "<h4>", equal counts of the two mean that no heading lacks the
    // link.
    const std::string glossary =
        "<h4><a href=\"" + reporting::glossary_link() + "\" target=\"_blank\">What is ";
    const Json full = fixture("classifier_split");
    auto render = [&](const std::string& name, const Json& doc) {
        // The one-line template is replaced on each call, so a piece is seen alone, without the
        // page around it.
        substitute("test.txt.jinja", "{% include \"" + name + "\" %}");
        return Reporting().render_template("test", &doc);
    };
    const Json empty = pyjson::loads("{}");
    for (const std::string& name : explainers) {
        SCOPED_TRACE(name);
        const std::string text = render(name, empty);
        // Equal text for an empty and a full document shows that the piece does not depend on the
        // data.
        EXPECT_EQ(text, render(name, full));
        EXPECT_EQ(text.find("{{"), std::string::npos);
        EXPECT_EQ(count_of(text, "<hr class=\"explainer-divider\">"), 1u);
        EXPECT_EQ(count_of(text, "<h4>"), count_of(text, glossary));
        EXPECT_EQ(count_of(text, "<a "), count_of(text, "target=\"_blank\""));
    }
    const std::string by_class = render("accuracy_by_class_explainer.html", empty);
    EXPECT_EQ(count_of(by_class, "<h4>"), 8u);
    EXPECT_EQ(count_of(by_class, "<p>"), 10u);
    EXPECT_NE(by_class.find("TP/(TP+FP)"), std::string::npos);
    EXPECT_NE(by_class.find("F1=2 * TP / (2 * TP + FP + FN)"), std::string::npos);
    const std::string meter = render("data_meter_explainer.html", empty);
    // rfind with a start of 0 can match just at the beginning, which makes it a test for a prefix.
    EXPECT_EQ(meter.rfind("<!-- data meter explainer.html -->\n<hr", 0), 0u);
    EXPECT_EQ(meter.substr(meter.size() - 4), "</p>");

    const std::string css = render("html_report.css.jinja", empty);
    EXPECT_EQ(css, render("html_report.css.jinja", full));
    EXPECT_EQ(css.rfind("<style>", 0), 0u);
    EXPECT_EQ(css.substr(css.size() - 8), "</style>");
    // Eleven classes, one for each tenth from 0 to 100%. The blank and brace in the pattern keep
    // .highlight-blue1 from matching .highlight-blue10 as well.
    for (int shade = 0; shade <= 10; ++shade)
        EXPECT_EQ(count_of(css, ".highlight-blue" + std::to_string(shade) + " {"), 1u) << shade;

    EXPECT_EQ(render("veltrane_logo.svg", full), "");
    // Fixes the keys of two template names, so a change in how template_key derives them is
    // noticed.
    EXPECT_EQ(reporting::template_key("html_report.html.jinja"), "tmpl_6132ed0a256daac2c46b18d42d03cfacd3ec77f4");
    EXPECT_EQ(reporting::template_key("accuracy_explainer.html"), "tmpl_656992ff232cc1745b1d0220bd747a79327a6026");
}

// The parameter table: one row per parameter word, values taken from the
// next word as the parameter's kind says.
TEST_F(HtmlReportTest, ParameterTableRows) {
    substitute("test.txt.jinja", "{% include \"cli_parameters.html.jinja\" %}");
    struct Case {
        std::vector<std::string> words;
        std::vector<std::pair<std::string, std::string>> rows;  // word, value
    };
    // In the first command, spectrometer.csv has no hyphen and gets no row; --forcemodel and
    // -target take the next word; -rank takes one just when it starts with a digit, so -v becomes
    // a row of its own. An option that needs a value takes whatever follows, which is why -h after
    // -o is its value and gets no row. At the end of the command the value stays blank. A lone
    // hyphen and an unknown option give no row.
    const std::vector<Case> cases{
        {{}, {}},
        {{"spectrometer.csv", "--forcemodel", "NN", "-target", "ID-type", "-rank", "-v", "-json", "report.json",
          "--yes"},
         {{"--forcemodel", "NN"}, {"-target", "ID-type"}, {"-rank", ""}, {"-v", ""}, {"-json", "report.json"},
          {"--yes", ""}}},
        {{"bank.csv", "-headerless", "-ignorecolumns", "2", "--effort", "4"},
         {{"-headerless", ""}, {"-ignorecolumns", "2"}, {"--effort", "4"}}},
        {{"-rank", "2"}, {{"-rank", "2"}}},
        {{"-o", "-h"}, {{"-o", "-h"}}},
        {{"-o"}, {{"-o", ""}}},
        {{"-", "-nosuchoption", "data.csv"}, {}},
    };
    for (const Case& c : cases) {
        Json doc = Json::object();
        doc["command"] = c.words;
        const std::string html = Reporting().render_template("test", &doc);
        SCOPED_TRACE(html);
        EXPECT_EQ(html.rfind("<h2>VGF Parameters</h2>\n<table class=\"table100\">", 0), 0u);
        EXPECT_EQ(html.substr(html.size() - 8), "</table>");
        // Counting rows catches extra ones, which the search below would pass over.
        EXPECT_EQ(count_of(html, "<tr>"), c.rows.size());
        size_t at = 0;
        for (const auto& [word, value] : c.rows) {
            at = html.find("<tr><td><h3>" + word + "</h3></td><td>" + value + "</td>", at);
            ASSERT_NE(at, std::string::npos) << word;
            // Moves past this row, so rows must come in the order of the words and a repeated
            // option would need a row for each time.
            ++at;
        }
    }
}

}  // namespace
}  // namespace vgf
