/*
 * Builds JSON descriptions of a CSV table read from a stream. Both public methods load the
 * non-empty records through read_all, then let fingerprint resolve the target column and describe
 * the first record. class_report goes on to count labels, using the column position that
 * fingerprint hands back through its reference parameter. The stream is rewound for each call, so
 * the methods can be called repeatedly and in either order, but the stream has to be seekable. The
 * file size is taken from the path in the parameters, so path and stream must belong to the same
 * table.
 */
#include "cleaning/csvinfo.h"

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "cleaning/csv.h"
#include "frame/errors.h"
#include "frame/out_of_memory.h"

namespace vgf::csvinfo {
namespace {

std::string sha256_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr) != 1)
        out_of_memory::throw_library_failure("sha256 failed");
    std::string hex;
    // Two hex digits and the NUL that snprintf appends; a byte of 10 gives "0a", so the width per
    // byte is fixed.
    char two[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

std::string join(const std::vector<std::string>& fields) {
    std::string text;
    for (std::size_t i = 0; i < fields.size(); ++i) text += (i ? "," : "") + fields[i];
    return text;
}

}  // namespace

std::vector<std::vector<std::string>> CSVinfo::read_all() {
    // Each method covers the whole table, whatever was read before.
    in_.clear();
    // The flags must be cleared first: a read to the end can leave failbit set, and seekg does not
    // move a stream in that state.
    in_.seekg(0);
    std::vector<std::vector<std::string>> records;
    csv::Reader reader(in_);
    csv::Row row;
    while (reader.next(row))
        if (!row.empty()) records.push_back(row);
    // Callers rely on this check when they take front() of the records, and on the skipped empty
    // rows when they take the last column.
    if (records.empty()) throw ValueError("empty table: " + p_.input_file);
    if (!p_.headerless) csv::strip_bom(records.front());
    return records;
}

nlohmann::ordered_json CSVinfo::fingerprint(const std::vector<std::vector<std::string>>& records,
                                            std::size_t& target_index) {
    const std::vector<std::string>& first = records.front();
    std::vector<std::string> names;
    // Without a header the columns are named by position, "0", "1" and so on, so a target given as
    // the text "2" finds the third column.
    if (p_.headerless)
        for (std::size_t i = 0; i < first.size(); ++i) names.push_back(std::to_string(i));
    else
        names = first;

    nlohmann::ordered_json target;
    // The target is reported in the form it was asked for: in a headerless table of five columns,
    // no target gives the text "4", while index 4 gives the number 4.
    if (std::holds_alternative<std::monostate>(p_.target_field_name)) {
        target_index = names.size() - 1;
        target = names.back();
    } else if (const auto* index = std::get_if<int64_t>(&p_.target_field_name)) {
        if (*index < 0 || *index >= static_cast<int64_t>(names.size()))
            throw ValueError("target column " + std::to_string(*index) + " is past the last column");
        target_index = static_cast<std::size_t>(*index);
        target = *index;
    } else {
        const std::string& name = std::get<std::string>(p_.target_field_name);
        std::size_t i = 0;
        while (i < names.size() && names[i] != name) ++i;
        if (i == names.size()) throw ValueError("no column named '" + name + "'");
        target_index = i;
        target = name;
    }

    nlohmann::ordered_json fp;
    fp["success"] = true;
    fp["input_file"] = p_.input_file;
    fp["file_size_bytes"] = static_cast<int64_t>(std::filesystem::file_size(p_.input_file));
    fp["fields_length"] = static_cast<int64_t>(names.size());
    // The set drops repeats: a, b, a leaves two names out of three, which reports true.
    fp["has_duplicate_column_headers"] = std::set<std::string>(names.begin(), names.end()).size() != names.size();
    fp["header_hash"] = sha256_hex(join(first));
    fp["target_field"] = target;
    if (p_.headerless) fp["headerless"] = true;
    if (p_.vebosity >= 1) fp["header"] = names;
    return fp;
}

nlohmann::ordered_json CSVinfo::fingerprint_file() {
    std::size_t target_index = 0;
    return fingerprint(read_all(), target_index);
}

nlohmann::ordered_json CSVinfo::class_report() {
    const auto records = read_all();
    std::size_t target_index = 0;
    nlohmann::ordered_json report = fingerprint(records, target_index);
    const std::size_t width = records.front().size();
    int64_t rows = 0;
    int64_t inconsistent = 0;
    std::vector<std::string> classes;
    std::vector<int64_t> populations;
    for (std::size_t r = p_.headerless ? 0 : 1; r < records.size(); ++r) {
        ++rows;
        // Besides counting ragged rows, this keeps the access below in range, since target_index
        // is less than width.
        if (records[r].size() != width) {
            ++inconsistent;
            continue;
        }
        const std::string& label = records[r][target_index];
        // A linear search keeps the classes in order of first appearance, with populations
        // parallel to it: van, saab, van gives {van, saab} and {2, 1}.
        std::size_t c = 0;
        while (c < classes.size() && classes[c] != label) ++c;
        if (c == classes.size()) {
            classes.push_back(label);
            populations.push_back(0);
        }
        ++populations[c];
    }
    report["row_count"] = rows;
    report["inconsistent_row_count"] = inconsistent;
    report["class_names"] = classes;
    report["class_populations"] = populations;
    if (p_.sample_data_rows > 0) {
        nlohmann::ordered_json sample = nlohmann::ordered_json::array();
        for (std::size_t r = 0; r < records.size() && static_cast<int64_t>(r) < p_.sample_data_rows; ++r)
            sample.push_back(records[r]);
        report["csv_sample"] = sample;
    }
    return report;
}

}  // namespace vgf::csvinfo
