// The renderer and the frame templates: golden texts, verbosity, files, failures.
#include "reporting/reporting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include "frame/errors.h"
#include "pycompat/pyjson.h"
#include "frame/test_support.h"
#include "reporting/report_test_support.h"

namespace vgf {
namespace {

using namespace report_testing;
using testing_support::read_file;
using testing_support::ScratchDir;

// 1615817100.9: 15 March 2021, 14:05:00.9 UTC.
// A run's document at its start: local, no end time yet.
Json start_doc() {
    // The word local in compiled_as makes the header print its local line instead of the server.
    // The end_time key is left out on purpose: a key with a null value already counts as defined
    // and adds a duration line.
    return pyjson::loads(R"J({"command": ["iris.csv", "-target", "species"], "limits": {},
        "session": {"warnings": 0, "errors": 0, "notes": 0, "messages": [],
                    "server": "service.example.org", "port": null, "vgf_version": "1.4.2",
                    "compiled_as": " (local execution)", "start_time": 1615817100.9},
        "messages": []})J");
}

// A stored report of a cloud run that ended with an exit code.
Json full_doc() {
    // The stamps lie 92.3 seconds apart, yet the texts below say 1m 33s: each stamp is cut to
    // whole seconds first, and 1615817193 - 1615817100 = 93.
    return pyjson::loads(R"J({"command": ["LOGIN", "me@example.org", "********"], "limits": {},
        "session": {"warnings": 0, "errors": 1, "notes": 1,
                    "messages": ["Defaulted to classification problem.", "Error: Effort must be > 0."],
                    "server": "service.example.org", "port": 443, "vgf_version": "1.4.2",
                    "compiled_as": " (cloud)", "start_time": 1615817100.9,
                    "end_time": 1615817193.2, "exit_code": 22},
        "messages": [{"mtype": "NOTE", "blurb": "x", "level": 0, "err": "None"}]})J");
}

// The document as the log module makes it at process start.
Json minimal_doc() {
    // Lacks version, server and times, so it shows what the templates print for values that are
    // not there.
    return pyjson::loads(R"J({"command": [], "limits": {},
        "session": {"warnings": 0, "errors": 0, "notes": 0, "messages": []}, "messages": []})J");
}

// Ends with a line break, because no duration line follows the start time in a run that has not
// ended.
const std::string kStartHeader = B + "Veltrane Grid Forge 1.4.2" + E +
                                 "\nLocal key. Not connecting to the cloud.\n\n" + B + "Command:" + E +
                                 "\n    veltrane iris.csv -target species\n\n"
                                 "Start Time:                 03/15/2021, 14:05 UTC\n";
// Ends with a blank and no line break after the duration; tests that join sections supply the
// break themselves.
const std::string kFullHeader = B + "Veltrane Grid Forge 1.4.2" + E +
                                "\nConnected to:                service.example.org  (cloud)\n\n" + B +
                                "Command:" + E +
                                "\n    veltrane LOGIN me@example.org ********\n\n"
                                "Start Time:                 03/15/2021, 14:05 UTC\n"
                                "Runtime duration:           1m 33s ";
// Has no final line break, since the exit code is the last thing printed.
const std::string kFullMessages = B + "Messages:" + E +
                                  "\n    Defaulted to classification problem.\n    Error: Effort must be > 0.\n\n"
                                  "End Time:           03/15/2021, 14:06 UTC\n"
                                  "Runtime Duration:   1m 33s\n"
                                  "Exit code:            22";

class HeaderTest : public ReportTest {};

TEST_F(HeaderTest, GoldenTexts) {
    struct Case {
        const char* what;
        Json doc;
        std::string expected;
    };
    // Takes the document by value, so each case changes its own copy and the fixtures stay as they
    // are for the next one.
    auto with = [](Json doc, const std::function<void(Json&)>& change) {
        change(doc);
        return doc;
    };
    const std::string banner = B + "Veltrane Grid Forge 1.4.2" + E + "\n";
    const std::string rest = "\n\n" + B + "Command:" + E +
                             "\n    veltrane iris.csv -target species\n\n"
                             "Start Time:                 03/15/2021, 14:05 UTC\n";
    const Case cases[] = {
        {"start of a run: seven lines", start_doc(), kStartHeader},
        {"minimal document", minimal_doc(),
         B + "Veltrane Grid Forge " + E + "\n\n\n" + B + "Command:" + E + "\n    veltrane \n\nStart Time:" +
             std::string(27, ' ') + "\n"},
        {"stored report: duration line without line end", full_doc(), kFullHeader},
        {"null end time counts as defined",
         with(start_doc(), [](Json& d) { d["session"]["end_time"] = nullptr; }),
         kStartHeader + "Runtime duration:           -------- "},
        {"the local test is case-sensitive; no server: empty line 2",
         with(start_doc(),
              [](Json& d) {
                  d["session"]["compiled_as"] = " (LOCAL execution)";
                  d["session"].erase("server");
              }),
         banner + rest},
        {"local wins over the server",
         with(full_doc(), [](Json& d) { d["session"]["compiled_as"] = " (local execution)"; }),
         B + "Veltrane Grid Forge 1.4.2" + E + "\nLocal key. Not connecting to the cloud.\n\n" + B +
             "Command:" + E + "\n    veltrane LOGIN me@example.org ********\n\n"
             "Start Time:                 03/15/2021, 14:05 UTC\nRuntime duration:           1m 33s "},
        {"server without compiled_as ends in one blank",
         with(start_doc(), [](Json& d) { d["session"].erase("compiled_as"); }),
         banner + "Connected to:                service.example.org " + rest},
        {"empty command",
         with(start_doc(), [](Json& d) { d["command"] = Json::array(); }),
         banner + "Local key. Not connecting to the cloud.\n\n" + B + "Command:" + E +
             "\n    veltrane \n\nStart Time:                 03/15/2021, 14:05 UTC\n"},
        {"no version, no start time",
         with(start_doc(),
              [](Json& d) {
                  d["session"].erase("vgf_version");
                  // A missing start time leaves ten blanks after the label and its padding of 17.
                  // That makes the 27 blanks of the minimal document above.
                  d["session"].erase("start_time");
              }),
         B + "Veltrane Grid Forge " + E + "\nLocal key. Not connecting to the cloud.\n\n" + B +
             "Command:" + E + "\n    veltrane iris.csv -target species\n\nStart Time:                 " +
             std::string(10, ' ') + "\n"},
    };
    // Made without arguments: the documents are passed to each call, so the shared one is not
    // needed.
    Reporting reporting;
    for (const auto& c : cases) {
        EXPECT_EQ(reporting.render_template("header", &c.doc), c.expected) << c.what;
        // The basic report is the header alone.
        EXPECT_EQ(reporting.render_template("basic_report", &c.doc), c.expected) << c.what;
    }
}

TEST_F(HeaderTest, LocalTimeWithItsZoneAbbreviation) {
    // The zone is UTC-5 with summer time from the second Sunday in March, which was 14 March in
    // 2021. The start, 15 March at 14:05 UTC, is one day past the change and shows as 10:05 EDT,
    // not 09:05 EST.
    set_time_zone("EST5EDT,M3.2.0,M11.1.0");
    const Json doc = start_doc();
    const std::string text = Reporting().render_template("header", &doc);
    EXPECT_NE(text.find("Start Time:                 03/15/2021, 10:05 EDT\n"), std::string::npos)
        << text;
}

class MessagesTest : public ReportTest {
protected:
    // The verbosity goes into the shared state, where it remains after the call. Tests that need a
    // certain level therefore set it on every render.
    std::string render(const Json& doc, int verbosity) {
        Reporting::set_verbosity_level(verbosity);
        return Reporting().render_template("messages", &doc);
    }
};

TEST_F(MessagesTest, ExitCodeMatrix) {
    // The stamps in this test lie two seconds apart, too short for a time block, so the list is
    // followed directly by the place of the exit code.
    const std::string listed = B + "Messages:" + E + "\n    Error: Effort must be > 0.\n\n\n";
    const std::string line = "Exit code:            ";
    struct Case {
        std::optional<int> code;
        std::string at1, at2;
    };
    // At verbosity 1 the codes 0 and -3 stay hidden while 22 and 99 show. At verbosity 2 any code
    // in the table shows, 0 included. Without an exit_code key there is no line at either level.
    const Case cases[] = {
        {std::nullopt, listed, listed},
        {0, listed, listed + line + "0"},
        {-3, listed, listed + line + "-3"},
        {22, listed + line + "22", listed + line + "22"},
        {99, listed + line + "99", listed + line + "99"},
    };
    for (const auto& c : cases) {
        Json doc = pyjson::loads(R"J({"session": {"messages": ["Error: Effort must be > 0."],
                                     "start_time": 1000.0, "end_time": 1002.0}})J");
        if (c.code) doc["session"]["exit_code"] = *c.code;
        // 1000 only labels the case without a code in a failure message; it is not rendered.
        EXPECT_EQ(render(doc, 1), c.at1) << (c.code ? *c.code : 1000);
        EXPECT_EQ(render(doc, 2), c.at2) << (c.code ? *c.code : 1000);
    }
}

TEST_F(MessagesTest, WorkedExampleAndEdges) {
    // Cut to whole seconds, the stamps are 60 seconds apart, which prints as "1m" with no "0s"
    // behind it.
    Json worked = pyjson::loads(R"J({"session": {"messages": ["first", "second"],
        "start_time": 1615817100.9, "end_time": 1615817160.9, "exit_code": 99}})J");
    EXPECT_EQ(render(worked, 1), B + "Messages:" + E +
                                     "\n    first\n    second\n\n"
                                     "End Time:           03/15/2021, 14:06 UTC\n"
                                     "Runtime Duration:   1m\n"
                                     "Exit code:            99");
    EXPECT_EQ(render(full_doc(), 1), kFullMessages);
    // Even at verbosity 2 an empty session gives just three line breaks, the same as at verbosity
    // 1 in the cases below.
    EXPECT_EQ(render(minimal_doc(), 2), "\n\n\n");

    struct Case {
        const char* what;
        const char* session;
        std::string expected;
    };
    // The time block appears only above 3 seconds: 100.0 to 103.0 has none, 100.5 to 104.0 has
    // one. Its duration reads 4s, not 3.5 rounded, because 100.5 is cut to 100 and 104 - 100 = 4.
    // A message with a line break is indented on its first line only, and repeated texts are all
    // kept.
    const Case cases[] = {
        {"nothing to show: three line breaks", R"J({"messages": [], "start_time": 100.0, "end_time": 102.5})J",
         "\n\n\n"},
        {"no messages key, no times", R"J({})J", "\n\n\n"},
        {"exactly 3 seconds: no time block", R"J({"start_time": 100.0, "end_time": 103.0})J", "\n\n\n"},
        {"3.5 seconds: the block, each stamp truncated",
         R"J({"start_time": 100.5, "end_time": 104.0})J",
         "\n\nEnd Time:           01/01/1970, 00:01 UTC\nRuntime Duration:   4s\n"},
        {"a message with a line break; repeated texts",
         R"J({"messages": ["a\nb", "same", "same"]})J",
         B + "Messages:" + E + "\n    a\nb\n    same\n    same\n\n\n"},
    };
    for (const auto& c : cases) {
        // Built around the session alone, to show that the messages template needs no other key of
        // the document.
        Json doc = Json::object();
        doc["session"] = pyjson::loads(c.session);
        EXPECT_EQ(render(doc, 1), c.expected) << c.what;
    }
}

TEST_F(MessagesTest, FailuresOfTheRender) {
    // No session map: the end-time test fails the whole render.
    const Json no_session = pyjson::loads(R"J({"command": []})J");
    // A value missing inside a missing map is an undefined error in Jinja2, not a TypeError, so it
    // reaches the caller as an exception instead of the error text.
    EXPECT_THROW(render(no_session, 1), PyError);

    // An exit code that is not a number fails its comparison: a type failure.
    Json doc = pyjson::loads(R"J({"session": {"exit_code": "x"}})J");
    // The whole output is the error text; the line breaks that precede the exit code are lost with
    // the failed render.
    EXPECT_EQ(render(doc, 1), "error in template messages.txt.jinja");
    EXPECT_EQ(lines(logging::ERROR),
              (std::vector<LogLine>{{logging::ERROR, "Error in template messages.txt.jinja"}}));
    // The same document renders at verbosity 2, so the failing comparison is not evaluated there
    // and the text x is printed as it stands.
    EXPECT_EQ(render(doc, 2), "\n\n\nExit code:            x");
}

class StandardReportTest : public ReportTest {};

TEST_F(StandardReportTest, AssemblesTheSections) {
    const Json doc = full_doc();
    Reporting reporting;
    // The expected text is put together from separate renders of the same sections, so the test
    // fixes their order and the line breaks between them without repeating what each section says.
    const std::string text = reporting.render_template("standard_report", &doc);
    auto section = [&](const char* id) { return reporting.render_template(id, &doc); };
    EXPECT_EQ(text, "\n" + kFullHeader + "\n" + section("attribute_rank") + "\n" + section("data_meter") +
                        "\n\n" + section("bias_meter") + "\n" + section("system_meter") + "\n\n" +
                        section("classify_summary") + "\n\n" + kFullMessages);
}

TEST_F(StandardReportTest, EmptySectionsLeaveNineLineFeeds) {
    // With these five sections empty only the separators remain. Counted from the assembly above,
    // after the header they are 1 + 1 + 2 + 1 + 2 + 2 = 9 line breaks; the one before the header
    // stands apart.
    for (const char* name : {"attribute_rank.txt.jinja", "data_meter.txt.jinja", "bias_meter.txt.jinja",
                             "system_meter.txt.jinja", "classify_summary.txt.jinja"})
        substitute(name, "");
    const Json doc = full_doc();
    EXPECT_EQ(Reporting().render_template("standard_report", &doc),
              "\n" + kFullHeader + std::string(9, '\n') + kFullMessages);
}

TEST_F(StandardReportTest, SectionsSeeTheWholeContext) {
    // The section prints whether the name macros is known to it. Inside the standard report it is,
    // as the including template's names reach an included one; rendered alone it is not, hence
    // True first and False later.
    substitute("attribute_rank.txt.jinja",
               "[{{ macros is defined }} {{ verbosity_level }} {{ datetime.__name__ }} "
               "{{ data.session.vgf_version }}]");
    Json doc = full_doc();
    // The temporary is gone at the end of this line, but the document and verbosity 3 remain in
    // the shared state, where the next Reporting finds them.
    Reporting(&doc, 3);
    Reporting reporting;
    EXPECT_NE(reporting.render_template("standard_report").find("\n[True 3 datetime 1.4.2]\n"),
              std::string::npos);
    EXPECT_EQ(reporting.render_template("attribute_rank"), "[False 3 datetime 1.4.2]");
}

TEST_F(StandardReportTest, MissingMacrosFailBeforeAnyText) {
    remove_templates({"macros.jinja"});
    const Json doc = full_doc();
    Reporting reporting;
    EXPECT_THROW(reporting.render_template("standard_report", &doc), FileNotFoundError);
    auto errors = lines(logging::ERROR);
    // The second line is the one render_template logs. It names standard_report.txt.jinja,
    // although the file taken away is macros.jinja.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1].message, "Template FILE standard_report.txt.jinja NOT FOUND");

    clear_lines();
    std::optional<std::string> printed;
    // print_template catches the same failure: nothing reaches stdout, the result has no value,
    // and its own log line says None because no destination was given.
    EXPECT_EQ(stdout_of([&] { printed = reporting.print_template("standard_report", &doc); }), "");
    EXPECT_FALSE(printed);
    EXPECT_EQ(lines(logging::ERROR).back(), (LogLine{logging::ERROR, "error writing to file None"}));
}

class MacrosTest : public ReportTest {};

TEST_F(MacrosTest, PercentFormatsAndBold) {
    // Each inner list is unpacked into the macro's arguments: the number, then optionally the
    // digits after the point and the field width, both as texts.
    substitute("test.txt.jinja",
               "{% import 'macros.jinja' as m %}{% for c in data.percent %}[{{ m.percent(*c) }}]{% endfor %}\n"
               "{% for c in data.percent100 %}[{{ m.percent100(*c) }}]{% endfor %}\n"
               "[{% call m.bold() %}{% endcall %}][{% call m.bold() %}x{{ 1 }}{% endcall %}]");
    Json doc = Json::object();
    // percent multiplies by 100 and fills a field of 8 characters, the sign included: 0.5 gives
    // two blanks and 50.00%. 123.456 needs 9 characters and simply runs over. With "1" and "6",
    // 0.123456 gives 12.3% in 6 characters; with "0" the point disappears too. NaN and true are
    // formatted as numbers, not refused.
    doc["percent"] = pyjson::loads(R"J([[0.5], [1], [0], [-0.05], [123.456], [0.00125],
                                       [0.123456, "1", "6"], [0.5, "0"], [NaN], [true]])J");
    // percent100 takes numbers that are percentages already, so 87.5 stays 87.50%.
    doc["percent100"] = pyjson::loads(R"J([[87.5], [100], [0.425]])J");
    EXPECT_EQ(Reporting().render_template("test", &doc),
              "[  50.00%][ 100.00%][   0.00%][  -5.00%][12345.60%][   0.12%][ 12.3%][     50%]"
              "[    nan%][ 100.00%]\n"
              "[  87.50%][ 100.00%][   0.43%]\n"
              "[" + B + E + "][" + B + "x1" + E + "]");
}

TEST_F(MacrosTest, RenderedAloneGivesThreeLineFeeds) {
    // An include prints what the macro file leaves between its definitions, here three line
    // breaks; the bar marks where that ends.
    substitute("test.txt.jinja", "{% include 'macros.jinja' %}|");
    const Json doc = Json::object();
    EXPECT_EQ(Reporting().render_template("test", &doc), "\n\n\n|");
}

TEST_F(MacrosTest, FailedCallsFailTheRender) {
    struct Case {
        const char* call;
        bool type_failure;  // else the failure passes to the caller
    };
    // Digits and width must be texts: a number such as 2 or 8 there is a type failure, as are
    // None, a missing data value and an argument too many. A call without its number differs
    // between the macros: percent() is a type failure, percent100() is not.
    const Case cases[] = {
        {"m.percent()", true},          {"m.percent100()", false},      {"m.percent(0.5, 2)", true},
        {"m.percent100(0.5, '2', 8)", true}, {"m.percent(None)", true}, {"m.percent('x')", false},
        {"m.percent(data.missing)", true}, {"m.percent(1, '2', '8', 4)", true}, {"m.bold()", false},
        {"m.bold(1)", true},
    };
    const Json doc = Json::object();
    for (const auto& c : cases) {
        // The word before stands in front of the failing call to show that text already produced
        // is dropped: the result is the error text alone.
        substitute("test.txt.jinja", std::string("{% import 'macros.jinja' as m %}before {{ ") + c.call + " }}");
        Reporting reporting;
        if (c.type_failure)
            EXPECT_EQ(reporting.render_template("test", &doc), "error in template test.txt.jinja") << c.call;
        else
            EXPECT_THROW(reporting.render_template("test", &doc), PyError) << c.call;
    }
}

TEST_F(MacrosTest, MissingNumberNamesTheParameter) {
    substitute("test.txt.jinja", "{% import 'macros.jinja' as m %}{{ m.percent100() }}");
    const Json doc = Json::object();
    try {
        Reporting().render_template("test", &doc);
        // Reached only when the render succeeds, which would otherwise let the test pass without
        // checking the message.
        ADD_FAILURE() << "no failure";
    } catch (const PyError& e) {
        // The parameter's spelling is part of the message, so renaming it in the macro file breaks
        // this check.
        EXPECT_NE(std::string(e.what()).find("parameter 'numbr' was not provided"), std::string::npos)
            << e.what();
    }
}

class RendererTest : public ReportTest {};

TEST_F(RendererTest, VerbosityGatesPrintingOnly) {
    Json doc = start_doc();
    // Verbosity 0 holds back the printing and nothing else: the returned header below is complete.
    Reporting reporting(&doc, 0);
    std::optional<std::string> result;
    EXPECT_EQ(stdout_of([&] { result = reporting.print_header(); }), "");
    EXPECT_EQ(result, kStartHeader);
    EXPECT_EQ(lines().back(), (LogLine{logging::DEBUG, "verbose level prevents output header"}));

    // An instance made later without arguments changes nothing.
    Reporting other;
    EXPECT_EQ(Reporting::verbosity_level(), 0);
    EXPECT_EQ(Reporting::data(), &doc);
    EXPECT_EQ(stdout_of([&] { other.print_basic(); }), "");

    Reporting::set_verbosity_level(1);
    // Printing adds one line break to the text, which the returned value does not contain.
    EXPECT_EQ(stdout_of([&] { result = other.print_header(); }), kStartHeader + "\n");
    // Without messages the template itself gives three line breaks, and printing adds the fourth.
    EXPECT_EQ(stdout_of([&] { other.print_messages(); }), "\n\n\n\n");
    EXPECT_EQ(lines(logging::INFO), std::vector<LogLine>{});
}

TEST_F(RendererTest, RendersTheLiveDocument) {
    Json doc = start_doc();
    Reporting reporting(&doc);
    EXPECT_EQ(reporting.render_template("header"), kStartHeader);
    // The document is changed after it was bound and already rendered once. The next render shows
    // the new argument and a duration, because the shared state holds a pointer and the values are
    // converted each time.
    doc["command"].push_back("-e");
    // Cut to whole seconds the run lasted 1615817110 - 1615817100 = 10 seconds, although the plain
    // difference is 9.1.
    doc["session"]["end_time"] = 1615817110.0;
    EXPECT_EQ(reporting.render_template("header"),
              B + "Veltrane Grid Forge 1.4.2" + E + "\nLocal key. Not connecting to the cloud.\n\n" + B +
                  "Command:" + E +
                  "\n    veltrane iris.csv -target species -e\n\n"
                  "Start Time:                 03/15/2021, 14:05 UTC\nRuntime duration:           10s ");
    // An empty map is a document too.
    substitute("test.txt.jinja", "[{{ data }}]");
    // The check for a document asks whether it is a map, not whether it has content, so this
    // renders instead of logging an error.
    Json empty = Json::object();
    Reporting with_empty(&empty);
    EXPECT_EQ(Reporting().render_template("test"), "[{}]");
}

TEST_F(RendererTest, DocumentValuesKeepTheirKinds) {
    substitute("test.txt.jinja",
               "{% for k, v in data.items() %}{{ k }}:{{ v.__class__.__name__ }}={{ v }};{% endfor %}");
    // The keys are out of alphabetical order to show that their order is kept. 1.0 must stay a
    // float beside the integer 1, and the last number is the largest unsigned 64-bit value, which
    // would not survive a signed conversion.
    Json doc = pyjson::loads(R"J({"z": 1, "a": 1.0, "n": NaN, "i": -Infinity, "b": true, "none": null,
        "s": "caf\u00e9", "l": [1, 2.5], "d": {"y": 1, "x": 2}, "big": 18446744073709551615})J");
    EXPECT_EQ(Reporting().render_template("test", &doc),
              "z:int=1;a:float=1.0;n:float=nan;i:float=-inf;b:bool=True;none:NoneType=None;"
              "s:str=caf\xc3\xa9;l:list=[1, 2.5];d:dict={'y': 1, 'x': 2};big:int=18446744073709551615;");
}

TEST_F(RendererTest, NoDocument) {
    Reporting reporting;
    // No document has been bound in this test, so the render logs an error and gives an empty text
    // rather than throwing.
    EXPECT_EQ(reporting.render_template("header"), "");
    EXPECT_EQ(lines(logging::ERROR),
              (std::vector<LogLine>{{logging::ERROR, "Data not set, cannot render template"}}));
    // An empty text is still a successful render: print_header returns it and prints its line
    // break.
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(reporting.print_header(), ""); }), "\n");

    // Only the class-wide fall-back must be a map; a passed document is used as it is.
    Json list = Json::array({1, 2});
    // A list is bound without complaint; it is the render that turns it down, with the same empty
    // result as no document.
    Reporting with_list(&list);
    EXPECT_EQ(with_list.render_template("header"), "");
    substitute("test.txt.jinja", "[{{ data }}]");
    const Json text = "abc";
    EXPECT_EQ(Reporting().render_template("test", &text), "[abc]");
}

TEST_F(RendererTest, FailureCategories) {
    Json doc = pyjson::loads(R"J({"session": {"n": null}})J");
    Reporting reporting;

    EXPECT_THROW(reporting.render_template("nosuch", &doc), KeyError);
    // print_template handles input and output failures only, so an unknown id passes through it
    // unchanged.
    EXPECT_THROW(reporting.print_template("nosuch", &doc), KeyError);
    // Not even a debug line is logged, because the id is looked up before the first log call.
    EXPECT_EQ(lines(), std::vector<LogLine>{});

    substitute("test.txt.jinja", "{{ data.session.n + 1 }}");
    // The error text of a type failure is printed like a report, with the usual line break.
    EXPECT_EQ(stdout_of([&] { reporting.print_template("test", &doc); }),
              "error in template test.txt.jinja\n");
    EXPECT_EQ(lines(logging::ERROR),
              (std::vector<LogLine>{{logging::ERROR, "Error in template test.txt.jinja"}}));
    // The Python error goes into the details of the log entry, while the message stays short.
    EXPECT_NE(capture_->details.back().find("TypeError"), std::string::npos);

    substitute("test.txt.jinja", "{{ data.nope.deeper }}");
    // The first missing name alone would print as empty; reading a further name from it is what
    // fails.
    EXPECT_THROW(reporting.render_template("test", &doc), RuntimeError);

    remove_templates({"messages.txt.jinja"});
    clear_lines();
    EXPECT_THROW(reporting.render_template("messages", &doc), FileNotFoundError);
    std::optional<std::string> printed = "unset";
    EXPECT_EQ(stdout_of([&] { printed = reporting.print_messages(&doc); }), "");
    EXPECT_FALSE(printed);
    const auto errors = lines(logging::ERROR);
    // The direct render logs two error lines. The print logs the same two and then its own, so
    // index 1 belongs to the first call and index 4 is the end of the second.
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_EQ(errors[1], (LogLine{logging::ERROR, "Template FILE messages.txt.jinja NOT FOUND"}));
    EXPECT_EQ(errors[4], (LogLine{logging::ERROR, "error writing to file None"}));
}

TEST_F(RendererTest, ReportFiles) {
    substitute("html_report.html.jinja", "<p>{{ data.session.vgf_version }} {{ '<&>' }}</p>");
    substitute("probe.HTML", "{{ '<&>' }}");
    substitute("probe.xml", "{{ '<&>' }}");
    substitute("test.txt.jinja", "{{ '<&>' }}");
    // This template's own name asks for no escaping; the two it includes are judged by their own
    // names, one of them in capitals.
    substitute("escapes.txt.jinja", "{% include 'probe.HTML' %}|{% include 'probe.xml' %}");
    ScratchDir dir;
    // The default names report.txt and report.html are relative, so the test moves into the
    // scratch folder before it writes them.
    InFolder in(dir.path());
    Json doc = full_doc();
    // A verbosity below 0 shows that files are written whatever the level is.
    Reporting reporting(&doc, -1);

    std::optional<std::string> text;
    EXPECT_EQ(stdout_of([&] { text = reporting.print_standard_report(); }), "");
    ASSERT_TRUE(text);
    EXPECT_EQ(read_file("report.txt"), *text + "\n");
    EXPECT_EQ(text->rfind("\n" + kFullHeader, 0), 0u);

    // The HTML report's name ends in .jinja: nothing is escaped. Only names
    // ending in .html or .xml, in any case, escape their values.
    EXPECT_EQ(reporting.print_html_report(nullptr, ""), "<p>1.4.2 <&></p>");
    EXPECT_EQ(read_file("report.html"), "<p>1.4.2 <&></p>\n");
    EXPECT_EQ(reporting.render_template("test"), "<&>");
    {
        // The lines below call Python directly, without a Reporting method that would take the
        // lock.
        python_host::GilGuard gil;
        // render_template accepts only ids of its table, so the probe templates need an
        // environment made here, with the same loader and the same escaping rule.
        py::object env = py::module_::import("jinja2").attr("Environment")(
            py::arg("loader") = reporting::make_loader(),
            py::arg("autoescape") = py::module_::import("jinja2").attr("select_autoescape")(
                py::make_tuple("html", "xml")));
        EXPECT_EQ(env.attr("get_template")("escapes.txt.jinja").attr("render")().cast<std::string>(),
                  "&lt;&amp;&gt;|&lt;&amp;&gt;");
    }

    // A named destination is emptied first; a folder that does not exist fails.
    std::ofstream("named.txt") << std::string(5000, 'x');
    EXPECT_EQ(reporting.print_template("test", nullptr, "named.txt"), "<&>");
    EXPECT_EQ(read_file("named.txt"), "<&>\n");
    clear_lines();
    EXPECT_EQ(reporting.print_template("standard_report", nullptr, ""), std::nullopt);
    EXPECT_EQ(reporting.print_template("test", nullptr, "no/such.txt"), std::nullopt);
    const auto errors = lines(logging::ERROR);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].message, "error writing to file ");
    // The folder "no" does not exist and is not created; the failure is logged and the result has
    // no value.
    EXPECT_EQ(errors[1].message, "error writing to file no/such.txt");
    EXPECT_NE(capture_->details.back().find("FileNotFoundError"), std::string::npos);
}

// Texts of the document (a server's, in cloud mode) show their control
// characters escaped when printed; files and plain renders keep them; the
// template's own bold codes stay raw.
TEST_F(RendererTest, DocumentTextsShowTheirControlCharactersOnlyOnTheTerminal) {
    substitute("test.txt.jinja",
               "{% from 'macros.jinja' import bold %}{% call bold() %}T{% endcall %} "
               "{% for k, v in data.session.items() %}{{ k }}={{ v }};{% endfor %}");
    // Covers a key as well as a value, an escape sequence, a bell, a carriage return and U+009B, a
    // control character beyond ASCII.
    Json doc = pyjson::loads(R"J({"session": {"k\u001b[2J": "a\u001b]0;X\u0007\r\u009bb\nc"}})J");
    Reporting reporting(&doc, 1);
    // U+009B is the two bytes c2 9b in UTF-8. The literal is split after it because a hex escape
    // takes in all hex digits that follow, and the letter b is one.
    const std::string raw = B + "T" + E + " k\x1b[2J=a\x1b]0;X\x07\r\xc2\x9b" "b\nc;";
    // The line break between b and c stays a real one, while the carriage return becomes \x0d. The
    // bold codes come from the template, not the document, and are not escaped.
    const std::string shown = B + "T" + E + " k\\x1b[2J=a\\x1b]0;X\\x07\\x0d\\x9bb\nc;";
    std::optional<std::string> printed;
    EXPECT_EQ(stdout_of([&] { printed = reporting.print_template("test"); }), shown + "\n");
    // The returned text is the escaped one too, since print_template returns what it printed.
    EXPECT_EQ(printed, shown);
    EXPECT_EQ(reporting.render_template("test"), raw);
    EXPECT_EQ(reporting.render_template("test", nullptr, nullptr, Reporting::Shown::OnTerminal), shown);
    ScratchDir dir;
    InFolder in(dir.path());
    // A destination switches the same call to the raw text, even though the verbosity of 1 would
    // allow printing.
    EXPECT_EQ(reporting.print_template("test", nullptr, "t.txt"), raw);
    EXPECT_EQ(read_file("t.txt"), raw + "\n");
}

TEST_F(RendererTest, PredictorSources) {
    // Each source reports which names it was given. print_predictor passes data alone, so both
    // checks say False; the same files rendered through render_template see all three names and
    // say True.
    substitute("predictor.jinja", "P {{ data.x }} {{ datetime is defined }} {{ verbosity_level is defined }}");
    substitute("predictor_regression.jinja",
               "R {{ data.x }} {{ datetime is defined }} {{ verbosity_level is defined }}");
    const Json vars = pyjson::loads(R"J({"x": 7})J");
    Reporting reporting(nullptr, 1);
    std::string classifier, regressor;
    // Nothing is printed although the verbosity is 1: despite their names these methods only
    // return the source.
    EXPECT_EQ(stdout_of([&] {
                  classifier = reporting.print_predictor(&vars);
                  regressor = reporting.print_predictor(&vars, true);
              }),
              "");
    EXPECT_EQ(classifier, "P 7 False False");
    EXPECT_EQ(regressor, "R 7 False False");
    EXPECT_EQ(reporting.print_predictor_template(vars, true), "R 7 False False");
    EXPECT_EQ(reporting.render_template("predictor-regression", &vars), "R 7 True True");
    EXPECT_EQ(reporting.render_template("predictor", &vars), "P 7 True True");

    remove_templates({"predictor.jinja"});
    // A missing predictor template is not turned into a FileNotFoundError as render_template would
    // do; it arrives as the general Python error.
    EXPECT_THROW(reporting.print_predictor(&vars), PyError);
}

TEST_F(RendererTest, DevelopmentFormReadsTheTemplatesFolder) {
    reporting::forget_compiled_templates();
    // An environment keeps the loader it was made with, so the renderer must be new for the
    // changed choice of loader to take effect.
    reporting::fresh_renderer();
    const Json start = start_doc(), full = full_doc();
    Reporting reporting;
    EXPECT_EQ(reporting.render_template("header", &start), kStartHeader);
    EXPECT_EQ(reporting.render_template("messages", &full), kFullMessages);
    // No log line may start with the words that mark the compiled-in loader, so the two texts
    // above came from the folder.
    for (const auto& l : lines())
        EXPECT_EQ(l.message.rfind("Prebuilt loading", 0), std::string::npos) << l.message;
}

}  // namespace
}  // namespace vgf
