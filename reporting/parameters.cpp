/*
 * Answers three template filters about the words of a recorded command line. A call to
 * get_parameter strips the hyphens of a word and looks the rest up in parameters(), which on first
 * use turns the rows of kRows into a map with one entry per name; to_pyvalue then shapes the
 * record as a dict. For "-rank", whose value is optional, decode_maybe_param looks at the next
 * word to settle whether it is the value. Bad arguments raise errors named after Python's own or
 * Jinja's.
 */
#include "reporting/parameters.h"

#include <vector>

#include "frame/errors.h"
#include "pycompat/logging.h"
#include "pycompat/pytext.h"
#include "frame/settings.h"

namespace vgf::reporting {

std::string glossary_link() { return std::string(settings::DOCUMENTATION_LINK) + "/glossary"; }

namespace {

// Plain literals, turned into strings by build_table. A missing name or description is "", not a
// null pointer, because std::string cannot be made from null.
struct Row {
    const char* longname;
    const char* shortname;
    const char* is_simple;
    const char* desc;
};

// A name may occur once across both name columns, as the map keeps the first record and drops a
// later one silently. Case matters: "o" is output and "O" is optimize.
const Row kRows[] = {
    {"help", "h", "yes", "show this help message and exit"},
    {"output", "o", "no", "Output predictor filename."},
    {"", "headerless", "yes", "Headerless csv inputfile."},
    {"classmapping", "cm", "no",
     R"(Manually map class labels to contiguous numeric range. Json format. Example: {\"F\":0,\"T\":1})"},
    {"nclasses", "nc", "no", "Specify number of classes. Stop if not matched by input."},
    {"language", "l", "no", "Predictor language - py, exe"},
    {"", "target", "no", "Specify target attribute (name or number)."},
    {"", "nsamples", "no",
     "Work on n random samples (0 full dataset, default: 1000000). Balancing is not performed."},
    {"", "ignorecolumns", "no", "Comma-separated list of attributes to ignore (names or numbers)."},
    {"", "ignorelabels", "no", "Comma-separated list of rows of classes to ignore."},
    {"attributerank", "rank", "maybe",
     "Rank columns by significance, only process contributing attributes. If optional parameter n "
     "is given, force the use top n attributes."},
    {"vv", "v", "yes", "output level, repeat vv"},
    {"quiet", "q", "yes", "Quiet operation."},
    {"", "biasmeter", "yes", "Measure bias (only NN)."},
    {"", "measureonly", "yes", "Only output measurements, no compilation."},
    {"", "json", "no", "Output all measurement data in JSON format to filename."},
    {"", "Wall", "yes", "Display all warnings"},
    {"", "pedantic", "yes", "Display all notes and warnings"},
    {"", "nofun", "yes", "Stop compilation if there are warnings."},
    {"forcemodel", "f", "no", "Force model type: DT, NN, RF"},
    {"effort", "e", "no", "1=<effort<100. More careful model creation. Default: 1"},
    {"optimize", "O", "no", "Optimize"},
    {"yes", "y", "yes", "No interaction. Default to yes for all questions."},
    {"", "stopat", "no", "Stop when percentage goal has been reached. Default: 100"},
    {"", "modelonly", "yes", "Output model only in ONNX file format. No predictor."},
    {"", "riskoverfit", "yes",
     "Prioritize validation accuracy over generalization. Default: Prioritize generalization over "
     "accuracy."},
    {"", "nopriming", "yes", "Do not prime the model."},
    {"", "novalidation", "yes", "Do not measure validation scores for created predictor."},
    {"", "balance", "yes", "Treat classes as if they were balanced."},
    {"", "important_columns", "yes", "specify important columns"},
    {"runlocalonly", "", "no", "Keep all data local and do not use cloud service."},
    {"", "server", "no", ""},
    {"", "port", "no", ""},
    {"", "magic", "yes", ""},
    {"", "cleanonly", "yes", ""},
    // Options of the command line that recorded commands hold as well.
    {"", "nosplit", "yes", "Use all of the data for training."},
    {"", "split", "no", "Percentage of the data used for training (50 to 90)."},
    {"", "ignoreclasses", "no", "Comma-separated list of classes to ignore."},
    {"", "usecolumns", "no", "Comma-separated list of columns by name or number used to build the predictor."},
    {"", "regress", "yes", "Force regression model types"},
    {"", "classify", "yes", "Force classification model types"},
    {"", "onnx", "yes", ""},
    {"", "C", "no", ""},
    {"", "alpha", "no", ""},
};

std::map<std::string, ParameterRecord> build_table() {
    std::map<std::string, ParameterRecord> table;
    const std::string link = glossary_link();
    for (const Row& row : kRows) {
        const ParameterRecord record{row.longname, row.shortname, row.is_simple, row.desc, link};
        // An empty name is left out, so "" is no key and a word made of hyphens alone finds
        // nothing. An option with two names is stored twice, as equal copies.
        if (!record.longname.empty()) table.emplace(record.longname, record);
        if (!record.shortname.empty()) table.emplace(record.shortname, record);
    }
    return table;
}

// The host's hash(): lists and dicts (also inside tuples) have none.
void require_hashable(const FilterArg& a) {
    if (!a.is_value()) return;
    // A work list in place of recursion, so deeply nested tuples do not use up the call stack. A
    // tuple is hashable just when its items are, hence (1, [2]) fails on the inner list.
    std::vector<const PyValue*> todo{&a.value()};
    while (!todo.empty()) {
        const PyValue* v = todo.back();
        todo.pop_back();
        if (v->is_list() || v->is_dict()) throw TypeError(std::string("unhashable type: '") + v->type_name() + "'");
        if (v->is_tuple())
            for (const PyValue& item : v->items()) todo.push_back(&item);
    }
}

}  // namespace

const std::map<std::string, ParameterRecord>& parameters() {
    // Built on the first call, once even with several threads, and kept to the end of the program,
    // so references into it stay valid.
    static const std::map<std::string, ParameterRecord> table = build_table();
    return table;
}

PyValue to_pyvalue(const ParameterRecord& r) {
    return PyValue::dict({{"longname", r.longname},
                          {"shortname", r.shortname},
                          {"is_simple", r.is_simple},
                          {"desc", r.desc},
                          {"link", r.link}});
}

PyValue get_parameter(const FilterArg& parameter1) {
    // The number is the position of the undefined argument, counted from 0; decode_maybe_param
    // passes 1 for its second one.
    if (parameter1.is_undefined()) throw UndefinedError(0);
    if (!parameter1.is_str())
        throw TypeError("'" + parameter1.type_name() + "' object is not subscriptable");
    const std::string& word = parameter1.value().as_str();
    if (word.empty()) throw IndexError("string index out of range");
    if (word[0] == '-') {
        // All leading hyphens go, so "---v" finds "v". For "-" the search gives npos, which substr
        // would reject with an exception, so the empty name is looked up instead and misses.
        const size_t start = word.find_first_not_of('-');
        const auto found = parameters().find(start == std::string::npos ? "" : word.substr(start));
        if (found == parameters().end()) return PyValue();
        return to_pyvalue(found->second);
    }
    logging::get_logger("reporting.reporting").debug(word + " is not a parameter");
    return PyValue();
}

bool decode_maybe_param(const FilterArg& parameter1, const FilterArg& parameter2) {
    // Anything but exactly "-rank" returns before the second argument is examined, so that one may
    // be undefined. "--rank" and "-attributerank" go this way too.
    if (!(parameter1.is_str() && parameter1.value().as_str() == "-rank")) return true;
    if (parameter2.is_undefined()) throw UndefinedError(1);
    if (!parameter2.is_str())
        throw TypeError("'" + parameter2.type_name() + "' object is not subscriptable");
    // Decoded so that the first character is a whole code point and not a single byte of one;
    // invalid UTF-8 is replaced and does not raise.
    const std::u32string word = utf8_decode(parameter2.value().as_str(), Utf8Errors::replace, true);
    if (word.empty()) throw IndexError("string index out of range");
    // py_decimal is negative for a character that is no decimal digit: "5" gives false, "-v" and
    // "data.csv" give true.
    return py_decimal(word[0]) < 0;
}

PyValue describeParameter(const FilterArg& parameter) {
    // The result does not depend on the argument, but this check does: a list still raises
    // TypeError.
    require_hashable(parameter);
    return PyValue();
}

}  // namespace vgf::reporting
