// The iris sample table as a run's clean file, for tests that run the model
// steps through the local backend. Tests only.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "frame/test_support.h"

namespace vgf::driver::iris_testing {

inline const std::vector<std::string> kFeatures = {"sepal_length_(cm)", "sepal_width_(cm)", "petal_length_(cm)",
                                                   "petal_width_(cm)"};
inline const char* const kClassMap = "{'setosa': 0, 'versicolor': 1, 'virginica': 2}";
inline const char* const kRemapping = R"({"setosa": 0, "versicolor": 1, "virginica": 2})";

// data/iris.csv with the species as class indexes, no header: the clean file.
inline void write_clean_file(const std::string& path) {
    std::ifstream raw(VGF_SOURCE_DIR "/data/iris.csv");
    std::string line, clean;
    std::getline(raw, line);
    const std::map<std::string, int> classes = {{"setosa", 0}, {"versicolor", 1}, {"virginica", 2}};
    while (std::getline(raw, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const size_t comma = line.rfind(',');
        clean += line.substr(0, comma) + "," + std::to_string(classes.at(line.substr(comma + 1))) + "\n";
    }
    testing_support::write_text(path, clean);
}

}  // namespace vgf::driver::iris_testing
