// The report renderer. Its state is class-wide: the document every template
// renders and the verbosity that decides whether anything prints.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vgf {

class Reporting {
public:
    // Each argument given replaces the class-wide value; the document is held, not copied.
    explicit Reporting(nlohmann::ordered_json* data = nullptr,
                       std::optional<int> verbosity = std::nullopt);

    static void set_verbosity_level(int level);
    static int verbosity_level();
    static nlohmann::ordered_json* data();

    // Renders the message list and prints it when the verbosity is above 0;
    // returns the rendered text.
    std::string print_messages();

    // Report sections, each printed only when the verbosity is above 0.
    void print_header();          // the report header
    void print_basic();           // the basic report: the header alone
    void print_data_meter();      // the data meter section
    void print_attribute_rank();  // the attribute ranking section
    void print_bias_meter();      // the bias meter section
};

namespace reporting {
// Binds the log module's renderer handle to a Reporting over the report document.
void install();
}  // namespace reporting

}  // namespace vgf
