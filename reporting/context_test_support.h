// Test helpers over the current run's reporting state (a test makes its own
// ReportingContext first).
#pragma once

#include <memory>
#include <mutex>

#include "reporting/context.h"

namespace vgf::reporting {

// Forgets every compiled template: the development form again.
inline void forget_compiled_templates() {
    CompiledTemplates& t = ReportingContext::current().templates;
    std::lock_guard lock(t.mutex);
    t.compiled = false;
    t.order.clear();
    t.by_key.clear();
}

// A fresh renderer: no document, verbosity 1, the environments made again on
// the next render.
inline void fresh_renderer() { ReportingContext::current().renderer = std::make_unique<RendererState>(); }

}  // namespace vgf::reporting
