// The experiment state reader on any bytes: the state file loaded, its model
// information printed, its column mappings applied to a small table, and a
// loaded state saved and loaded again to the same fields.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame/errors.h"
#include "fuzz/fuzz_support.h"
#include "pycompat/pyrepr.h"
#include "state/stxstate.h"

using namespace vgf;
using fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::private_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::QuietLogs quiet;
    const std::string path = fuzz::input_path("model.stx");
    fuzz::write_input(path, fuzz::as_text(data, size));
    stxstate::STXModel model(path);
    try {
        model.load();
    } catch (const PyError&) {
        return 0;
    }
    try {
        repr(model.get_model_info());
        repr(model.getPCA());
    } catch (const PyError&) {
    }
    try {
        Table table(3, 3);
        table << 1, 2, 3, 4.5, -1, 0, 1e300, 2, 3;
        model.Normalize(table);
    } catch (const PyError&) {
    }
    try {
        model.save();
    } catch (const PyError&) {
        return 0;  // a value the state cannot store, such as a dict key the mappings added
    }
    stxstate::STXModel again(path);
    again.load();
    for (const auto& [name, value] : model.fields())
        if (name != "filename" && name != "mem") check(again[name] == value, name.c_str());
    return 0;
}
