// The parameter description table: the command-line parameters a recorded
// command may hold, whether the next word is their value, a one-line
// description and a documentation link; and the three filters around it.
#pragma once

#include <map>
#include <string>

#include "pycompat/pyrepr.h"
#include "reporting/filters.h"

namespace vgf::reporting {

struct ParameterRecord {
    std::string longname;   // without hyphens; empty when there is none
    std::string shortname;  // without hyphens; empty when there is none
    std::string is_simple;  // "yes": takes no value, "no": next word is its value, "maybe"
    std::string desc;
    std::string link;
    friend bool operator==(const ParameterRecord&, const ParameterRecord&) = default;
};

// The glossary page of the documentation, the link of every record.
std::string glossary_link();

// Every record under its long and its short name (45 names, 35 records).
const std::map<std::string, ParameterRecord>& parameters();

// The record as a template sees it: a dict of the five fields in order.
PyValue to_pyvalue(const ParameterRecord& record);

// The record of a command-line word that starts with "-" (all leading hyphens
// removed), else None; IndexError for an empty word.
PyValue get_parameter(const FilterArg& parameter1);
// False only for "-rank" followed by a word that starts with a decimal digit.
bool decode_maybe_param(const FilterArg& parameter1, const FilterArg& parameter2);
// The stored description (the map is empty, so always None).
PyValue describeParameter(const FilterArg& parameter);

}  // namespace vgf::reporting
