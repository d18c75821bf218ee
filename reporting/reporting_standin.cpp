// STAND-IN until the template engine lands: prints the session's message texts
// as plain lines instead of rendering the "messages" template, and one plain
// line for each report section.
#include <iostream>

#include "frame/log.h"
#include "reporting/reporting.h"

namespace vgf {

namespace {
// Shared by all Reporting objects and not owned: the bound document must outlive its use here.
// reporting.cpp defines the same class, so one program can link only one of the two.
nlohmann::ordered_json* g_data = nullptr;
int g_verbosity = 1;
}  // namespace

Reporting::Reporting(nlohmann::ordered_json* data, std::optional<int> verbosity) {
    if (data) g_data = data;
    if (verbosity) g_verbosity = *verbosity;
}

void Reporting::set_verbosity_level(int level) { g_verbosity = level; }
int Reporting::verbosity_level() { return g_verbosity; }
nlohmann::ordered_json* Reporting::data() { return g_data; }

// Joins the text messages with line breaks; entries of another kind are skipped. Messages "a" and
// "b" build "a\nb\n" and return "a\nb". The text is returned at any verbosity.
std::string Reporting::print_messages() {
    std::string text;
    if (g_data && g_data->contains("session")) {
        for (const auto& m : (*g_data)["session"]["messages"])
            if (m.is_string()) text += m.get<std::string>() + "\n";
    }
    // The check is needed because pop_back on an empty string is undefined.
    if (!text.empty()) text.pop_back();
    if (g_verbosity > 0) {
        // Without messages no blank line is printed; the flush still happens.
        if (!text.empty()) std::cout << text << '\n';
        std::cout.flush();
    } else {
        logging::get_logger("reporting.reporting")
            .debug("verbose level prevents output " + std::to_string(g_verbosity));
    }
    return text;
}

namespace {
void print_section(const char* title) {
    // std::endl flushes, so each section line appears at once.
    if (g_verbosity > 0) std::cout << "[" << title << "]" << std::endl;
}
}  // namespace

void Reporting::print_header() { print_section("header"); }
void Reporting::print_basic() { print_section("basic report"); }
void Reporting::print_data_meter() { print_section("data meter"); }
void Reporting::print_attribute_rank() { print_section("attribute rank"); }
void Reporting::print_bias_meter() { print_section("bias meter"); }

namespace reporting {

namespace {
class Handle : public log::ReportRenderer {
public:
    void set_verbosity_level(int level) override { Reporting::set_verbosity_level(level); }
    std::string print_messages() override { return Reporting().print_messages(); }
};
}  // namespace

void install() {
    // Static because the log module keeps this pointer; the local Reporting only stores the
    // document's address.
    static Handle handle;
    Reporting reporting(&log::get_report_output());
    log::set_renderer(&handle);
}

}  // namespace reporting

}  // namespace vgf
