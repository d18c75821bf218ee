// The CSV reader and the cleaner on any bytes. The first byte picks the
// options (header or not, regression, target, ignored labels and columns, a
// class mapping read from the next line); the rest is the table, written to a
// file in a private folder since the cleaner reads paths.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "cleaning/autodetection.h"
#include "cleaning/cleaning.h"
#include "cleaning/csv.h"
#include "cleaning/csvinfo.h"
#include "cleaning/utils.h"
#include "frame/errors.h"
#include "fuzz/fuzz_support.h"

using namespace vgf;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::private_dir();
    cleaning::logger();  // the module's log set-up, before the logs are silenced
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const fuzz::QuietLogs quiet;
    const uint8_t flags = data[0];
    std::string_view text = fuzz::as_text(data + 1, size - 1);
    const bool headerless = flags & 1;
    const bool regression = flags & 2;
    const bool first_column_target = flags & 4;
    const bool ignore_label = flags & 8;
    const bool mapping_line = flags & 16;
    const bool ignore_first_column = flags & 32;
    const bool subsample = flags & 64;

    std::optional<cleaning::ClassMapping> mapping;
    if (mapping_line) {
        const size_t eol = text.find('\n');
        const std::string mapping_text(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        try {
            mapping = cleaning::parse_class_mapping(mapping_text);
        } catch (const PyError&) {
        }
    }

    // The reader on its own, over a stream.
    {
        std::istringstream in{std::string(text)};
        csv::Reader reader(in);
        try {
            for (csv::Row row; reader.next(row);) {
            }
        } catch (const PyError&) {
        }
    }

    const std::string table = fuzz::input_path("table.csv");
    const std::string sample = fuzz::input_path("sample.csv");
    const std::string clean = fuzz::input_path("clean.csv");
    fuzz::write_input(table, text);

    std::string input = table;
    try {
        if (subsample) {
            utils::subsample(table, sample, 3, headerless);
            input = sample;
        }
        std::ifstream in(input, std::ios::binary);
        csvinfo::Params params;
        params.input_file = input;
        params.headerless = headerless;
        params.sample_data_rows = 2;
        params.vebosity = 1;
        csvinfo::CSVinfo info(in, params);
        info.class_report();
    } catch (const PyError&) {
    }

    try {
        auto [header, target_column] = cleaning::get_header_and_target_column(input, "", headerless);
        std::string target;
        if (first_column_target && !header.empty()) {
            target = header.front();
            target_column = 0;
        }
        try {
            is_dataset_regression(input, headerless, target_column);
        } catch (const PyError&) {
        }
        std::vector<std::string> ignorecolumns;
        if (ignore_first_column && header.size() > 1) ignorecolumns.push_back(header[1]);
        std::vector<std::string> ignorelabels;
        if (ignore_label) ignorelabels.push_back("a");
        cleaning::clean(input, clean, target, headerless, ignorecolumns, {}, ignorelabels, false,
                        false, regression, mapping);
    } catch (const PyError&) {
    }
    return 0;
}
