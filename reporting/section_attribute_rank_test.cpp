// The attribute ranking section: golden renders from small session documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/errors.h"
#include "pycompat/pyjson.h"
#include "reporting/report_test_support.h"
#include "reporting/reporting.h"

namespace vgf {
namespace {

using namespace report_testing;

const Json kFiveColumns = Json::array({"age", "income", "city", "score", "label"});

// A report document whose session holds `header` and, unless `rank` is
// absent, `attribute_rank` (a JSON text).
Json session_doc(const Json& header, const char* rank) {
    Json doc = pyjson::loads(R"J({"command": [], "limits": {}, "session": {}, "messages": []})J");
    if (!header.is_null()) doc["session"]["header"] = header;
    if (rank) doc["session"]["attribute_rank"] = pyjson::loads(rank);
    return doc;
}

const std::string kHeading = "\n" + B + "Attribute Ranking:" + E + "\n    Columns selected:           ";

// Everything from the heading to the end of the risk line.
std::string top(const std::string& names, const std::string& risk = "   12.5%") {
    return kHeading + names + "\n    Risk of coincidental column correlation:" + risk + "\n";
}

// The progression block: the heading line, then one entry line per text.
std::string progression(const std::vector<std::string>& entries) {
    std::string out = "    Test Accuracy Progression:\n         ";
    for (const auto& e : entries) out += e + "\n         ";
    return out;
}

std::string pad(const std::string& name, std::size_t width = 36) {
    return std::string(width > name.size() ? width - name.size() : 0, ' ') + name;
}

class AttributeRankSection : public ReportTest {
protected:
    std::string render(const Json& doc, int verbosity) {
        Reporting::set_verbosity_level(verbosity);
        return Reporting().render_template("attribute_rank", &doc);
    }
};

TEST_F(AttributeRankSection, WorkedExamples) {
    // Selected, non-contributing and risk; no ignored list, no progression.
    const Json first = session_doc(kFiveColumns, R"J({"columns_selected_idx": [3, 1],
        "columns_noncontributing_idx": [0], "overfit_risk": 0.125})J");
    const std::string first_text = "\n" + B + "Attribute Ranking:" + E +
                                   "\n    Columns selected:           score, income, age"
                                   "\n    Risk of coincidental column correlation:   12.5%\n    \n";
    // Ignored columns and the progression.
    const Json second = session_doc(kFiveColumns, R"J({"columns_selected_idx": [1, 3],
        "columns_ignored_idx": [0, 2], "columns_noncontributing_idx": [], "overfit_risk": 0.125,
        "test_accuracy_progression": [[1, 0.75], [3, 0.80]]})J");
    const std::string second_tail =
        "\n    Test Accuracy Progression:\n"
        "                                       income :   75.00%\n"
        "                                        score :   80.00% change   +5.00%\n"
        "         ";
    const std::string second_top = "\n" + B + "Attribute Ranking:" + E +
                                   "\n    Columns selected:           income, score"
                                   "\n    Risk of coincidental column correlation:   12.5%\n";
    // The ignored list shows from verbosity 2 on; below that the line is four spaces.
    for (int v : {-1, 0, 1}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(render(first, v), first_text);
        EXPECT_EQ(render(second, v), second_top + "    " + second_tail);
    }
    for (int v : {2, 3}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(render(first, v), first_text);
        EXPECT_EQ(render(second, v), second_top + "    Ignoring columns:           age, city" + second_tail);
    }
}

TEST_F(AttributeRankSection, GoldenRenders) {
    struct Case {
        const char* what;
        Json doc;
        int verbosity;
        std::string expected;
    };
    const std::string four = "    \n";
    const Case cases[] = {
        {"no ranking: nothing at all", session_doc(kFiveColumns, nullptr), 2, ""},
        {"no session member: nothing at all", pyjson::loads(R"J({"command": []})J"), 2, ""},
        {"a null ranking still prints the frame", session_doc(kFiveColumns, "null"), 2,
         top("", "        ") + four},
        {"an empty record prints the same frame", session_doc(kFiveColumns, "{}"), 2,
         top("", "        ") + four},
        {"one selected column, no comma",
         session_doc(kFiveColumns, R"J({"columns_selected_idx": [2], "overfit_risk": 0.125})J"), 1,
         top("city") + four},
        {"three selected columns",
         session_doc(kFiveColumns, R"J({"columns_selected_idx": [4, 0, 2], "overfit_risk": 0.125})J"), 1,
         top("label, age, city") + four},
        {"two selected then two non-contributing",
         session_doc(kFiveColumns, R"J({"columns_selected_idx": [3, 1],
             "columns_noncontributing_idx": [2, 0], "overfit_risk": 0.125})J"),
         1, top("score, income, city, age") + four},
        {"no selected column: the separator still precedes the non-contributing one",
         session_doc(kFiveColumns, R"J({"columns_selected_idx": [],
             "columns_noncontributing_idx": [4], "overfit_risk": 0.125})J"),
         1, top(", label") + four},
        {"headerless input: the positions are the names",
         session_doc(Json::array({0, 1, 2, 3}), R"J({"columns_selected_idx": [2, 0],
             "columns_ignored_idx": [1], "overfit_risk": 0.125})J"),
         2, top("2, 0") + "    Ignoring columns:           1\n"},
        {"positions outside the header: placeholders, the rendering goes on",
         session_doc(kFiveColumns, R"J({"columns_selected_idx": [5, -1], "overfit_risk": 0.125})J"), 1,
         top("-------, *******") + four},
        {"the risk is a fraction printed as a percentage",
         session_doc(kFiveColumns, R"J({"columns_selected_idx": [0], "overfit_risk": 0.95})J"), 1,
         top("age", "   95.0%") + four},
        {"no risk: eight spaces",
         session_doc(kFiveColumns, R"J({"columns_selected_idx": [0]})J"), 1, top("age", "        ") + four},
        {"an empty ignored list at verbosity 2: the label and its 11 spaces",
         session_doc(kFiveColumns, R"J({"columns_selected_idx": [0], "columns_ignored_idx": [],
             "overfit_risk": 0.125})J"),
         2, top("age") + "    Ignoring columns:           \n"},
        {"an empty progression: its heading and 9 spaces",
         session_doc(kFiveColumns, R"J({"columns_selected_idx": [0], "overfit_risk": 0.125,
             "test_accuracy_progression": []})J"),
         1, top("age") + four + progression({})},
        {"one entry: no change part",
         session_doc(kFiveColumns, R"J({"columns_selected_idx": [3], "overfit_risk": 0.125,
             "test_accuracy_progression": [[3, 0.5]]})J"),
         1, top("score") + four + progression({pad("score") + " :   50.00%"})},
        {"a rise to 1, no change, a fall; whole-number and fractional positions",
         session_doc(kFiveColumns, R"J({"columns_selected_idx": [0, 1, 2, 3], "overfit_risk": 0.125,
             "test_accuracy_progression": [[0, 0.9], [1, 1], [2.9, 1.0], [3, 0.875]]})J"),
         1,
         top("age, income, city, score") + four +
             progression({pad("age") + " :   90.00%", pad("income") + " :  100.00% change  +10.00%",
                          pad("city") + " :  100.00% change   +0.00%",
                          pad("score") + " :   87.50% change  -12.50%"})},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.doc, c.verbosity), c.expected) << c.what;
}

TEST_F(AttributeRankSection, IgnoredColumnsStopAtNineteenNames) {
    Json header = Json::array();
    for (int i = 0; i < 101; ++i) header.push_back('c' + std::to_string(i));
    auto names = [](int n) {
        std::string out;
        for (int i = 1; i <= n; ++i) {
            if (i > 1) out += ", ";
            out += 'c';
            out += std::to_string(i);
        }
        return out;
    };
    struct Case {
        int count;
        std::string listed;
    };
    const Case cases[] = {
        {1, "c1"},
        {19, names(19)},
        {20, names(19) + ",  and 1 more."},
        {21, names(19) + ",  and 2 more."},
        {25, names(19) + ",  and 6 more."},
        {100, names(19) + ",  and 81 more."},
    };
    for (const auto& c : cases) {
        Json doc = session_doc(header, R"J({"columns_selected_idx": [0], "overfit_risk": 0.125})J");
        Json& ignored = doc["session"]["attribute_rank"]["columns_ignored_idx"] = Json::array();
        for (int i = 1; i <= c.count; ++i) ignored.push_back(i);
        EXPECT_EQ(render(doc, 2), top("c0") + "    Ignoring columns:           " + c.listed + "\n")
            << c.count;
        EXPECT_EQ(render(doc, 1), top("c0") + "    \n") << c.count;
    }
}

TEST_F(AttributeRankSection, LongNamesInTheProgression) {
    const std::string n36(36, 'a'), n37(37, 'b'), n41(41, 'c');
    const std::string n42 = std::string(20, 'd') + ' ' + std::string(21, 'e');
    const Json header = Json::array({n36, n37, n41, n42});
    Json doc = session_doc(header, R"J({"columns_selected_idx": [3], "overfit_risk": 0.125,
        "test_accuracy_progression": [[0, 0.5], [1, 0.5], [2, 0.5], [3, 0.5]]})J");
    const std::string same = " change   +0.00%";
    // Up to 41 characters print whole; from 42 on, 33 characters and "...",
    // cut inside a word.
    // The selected-columns line never cuts a name.
    EXPECT_EQ(render(doc, 1), top(n42) + "    \n" +
                                  progression({n36 + " :   50.00%", n37 + " :   50.00%" + same,
                                               n41 + " :   50.00%" + same,
                                               n42.substr(0, 33) + "... :   50.00%" + same}));
}

TEST_F(AttributeRankSection, BrokenDocuments) {
    // Positions are read through int: a fraction is cut, a non-number names column 0.
    Json doc = session_doc(kFiveColumns, R"J({"columns_selected_idx": [1], "overfit_risk": 0.125,
        "columns_ignored_idx": [2.7, "x"], "test_accuracy_progression": [[3]]})J");
    EXPECT_EQ(render(doc, 2), top("income") + "    Ignoring columns:           city, age\n" +
                                  progression({pad("score") + " :         "}));

    // An entry without its accuracy cannot give a change.
    doc["session"]["attribute_rank"]["test_accuracy_progression"] = pyjson::loads("[[3], [1, 0.5]]");
    EXPECT_THROW(render(doc, 1), PyError);

    // A field that cannot be iterated is a type failure of the template.
    doc["session"]["attribute_rank"] = pyjson::loads(R"J({"columns_selected_idx": 3})J");
    EXPECT_EQ(render(doc, 1), "error in template attribute_rank.txt.jinja");
}

}  // namespace
}  // namespace vgf
