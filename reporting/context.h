// The report renderer's state of one run: the compiled templates the program
// registered, the document and verbosity of the renderer with its template
// environments, and the clock of the time filters.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/context.h"
#include "reporting/filters.h"
#include "reporting/template_loader.h"

namespace pybind11 {
class object;
}

namespace vgf::reporting {

struct CompiledTemplates {
    std::mutex mutex;
    bool compiled = false;
    std::vector<CompiledTemplate> order;
    std::map<std::string, CompiledTemplate, std::less<>> by_key;
};

// The class-wide state of Reporting. Its environments are made on the first
// render and released (under the GIL) with the state.
struct RendererState {
    RendererState() = default;
    ~RendererState();
    RendererState(const RendererState&) = delete;
    RendererState& operator=(const RendererState&) = delete;

    nlohmann::ordered_json* data = nullptr;
    int verbosity = 1;
    pybind11::object* env = nullptr;
    // The HTML report's environment: the same loader and filters, a lenient
    // undefined value and the report's link settings.
    pybind11::object* html_env = nullptr;
};

class ReportingContext {
public:
    ReportingContext() = default;
    ReportingContext(const ReportingContext&) = delete;
    ReportingContext& operator=(const ReportingContext&) = delete;

    static ReportingContext& current() { return ScopedCurrent<ReportingContext>::current(); }

    CompiledTemplates templates;
    // Replaced whole for a fresh renderer (the environments are made again on
    // the next render).
    std::unique_ptr<RendererState> renderer = std::make_unique<RendererState>();
    // The templates folder of the development form.
    std::string template_dir = default_template_dir();
    // The clock behind formatTimeNow, in seconds since the epoch; empty means
    // the system clock.
    std::function<double()> clock;

private:
    ScopedCurrent<ReportingContext> installed_{this};
};

}  // namespace vgf::reporting
