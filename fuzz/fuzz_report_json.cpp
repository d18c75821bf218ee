// The report loader of vgf-report (a stored JSON document read and classified)
// on any bytes. A document that loads must write and read back to the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame/errors.h"
#include "fuzz/fuzz_support.h"
#include "pycompat/pyjson.h"
#include "reporting/reporting.h"

using namespace vgf;
using fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::private_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::QuietLogs quiet;
    const std::string path = fuzz::input_path("report.json");
    fuzz::write_input(path, fuzz::as_text(data, size));
    std::optional<Reporting::Json> document;
    try {
        std::string failure;
        document = Reporting::load_data(path, &failure).second;
    } catch (const PyError&) {
    }
    if (!document) return 0;
    const std::string line = pyjson::dumps(*document);
    const std::string indented = pyjson::dumps(*document, 2);
    check(pyjson::dumps(pyjson::loads(line)) == line, "one-line form");
    check(pyjson::dumps(pyjson::loads(indented)) == line, "indented form");
    return 0;
}
