/*
 * Builds a JSON Schema from small helper functions and checks report files against it. The schema
 * parts are assembled together on first request, and the accessors hand out references into that
 * one set. A file goes through line-break folding, parsing, conversion to the form the validator
 * reads, and validation. On a breach the validator's errors are reduced to one, which is traced
 * through the parsed document and the schema to give the path, the broken rule and the value.
 * Errors of reading a file leave the check as exceptions and end the run in main.
 */
#include "frame/report_schema.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <utility>

// GCC 12 warns wrongly (-Wrestrict) about a string replace inlined from the validator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>
#pragma GCC diagnostic pop

#include "frame/fileio.h"
#include "pycompat/argparse.h"
#include "pycompat/pyerrors.h"
#include "pycompat/pyjson.h"

namespace vgf {

namespace {

using Json = nlohmann::ordered_json;

Json type(const char* name) { return {{"type", name}}; }

// A value passes when at least one branch accepts it: any_of({"integer", "null"}) gives {"anyOf":
// [{"type": "integer"}, {"type": "null"}]}. Error lines show the branches in this order.
Json any_of(std::initializer_list<const char*> names) {
    Json branches = Json::array();
    for (const char* name : names) branches.push_back(type(name));
    return {{"anyOf", std::move(branches)}};
}

Json array_of(Json items) { return {{"type", "array"}, {"items", std::move(items)}}; }

// Requires no member and forbids none: an object may lack a declared member or carry an undeclared
// one, but a declared member that is present must match its schema.
Json object_with(Json properties) { return {{"type", "object"}, {"properties", std::move(properties)}}; }

// Each place that holds a model estimate or a stats object has its own copy.
Json model_estimate() {
    return object_with({
        {"overfit_risk", type("number")},
        {"parameters_count", type("integer")},
        {"expected_generalization", type("number")},
        {"expected_train_accuracy", type("number")},
        {"expected_val_accuracy", type("number")},
    });
}

// Accuracy is a plain number here, whereas in the system meter itself it is an object of three
// numbers.
Json stats(const Json& confusion_matrix) {
    return object_with({
        {"accuracy", type("number")},
        {"instance_count", type("integer")},
        {"number_correct", type("integer")},
        {"confusion_matrix", confusion_matrix},
        {"multiclass_stats", type("object")},
    });
}

// Members are held by value, so a part used inside another is a copy and a later change to one
// does not reach the other.
struct Parts {
    Json limits, messages, data_meter, confusion_matrix_schema, system_meter, bias_meter, session,
        report_output;
};

// The order of the assignments matters. The confusion matrix has to be set before the system
// meter, the three meters before the session, and report_output comes last. A part used too early
// would be copied in as null, the value of a default-made Json.
Parts build_parts() {
    Parts p;
    p.limits = type("object");
    p.messages = array_of(object_with({
        {"blurb", type("string")},
        {"err", type("string")},
        {"level", type("number")},
        {"mtype", type("string")},
    }));
    p.data_meter = object_with({
        {"recommendations",
         object_with({{"notes", array_of(type("string"))}, {"warnings", array_of(type("string"))}})},
        {"decision_tree", model_estimate()},
        {"neural_network", model_estimate()},
        {"random_forest", model_estimate()},
        {"data_sufficiency", type("string")},
        {"instances", type("integer")},
        {"best_guess", type("number")},
        {"start_time", type("number")},
        {"end_time", type("number")},
        {"classes", type("integer")},
        {"class_balance", array_of(type("number"))},
        {"attributes", type("integer")},
        {"recommended", object_with({{"model", type("string")}, {"rank_attributes", type("boolean")}})},
        {"capacity_progression",
         object_with({{"value", array_of(type("number"))}, {"error", type("string")}})},
    });
    p.confusion_matrix_schema = array_of(array_of(type("integer")));
    // Serves seven session members, system_meter and its six suffixed forms, so a change here
    // alters the check of all of them.
    p.system_meter = object_with({
        {"instance_count", type("integer")},
        {"classifier_type", type("string")},
        {"classes", type("integer")},
        {"number_correct", type("integer")},
        {"accuracy", object_with({{"best_guess", type("number")},
                                  {"improvement", type("number")},
                                  {"model_accuracy", type("number")}})},
        {"model_capacity", type("integer")},
        {"generalization_ratio", type("number")},
        {"model_efficiency", type("number")},
        {"shannon_entropy_of_labels", type("number")},
        {"class_balance", array_of(type("number"))},
        {"training_stats", stats(p.confusion_matrix_schema)},
        {"validation_stats", stats(p.confusion_matrix_schema)},
        {"split_train", type("number")},
        {"split_val", type("number")},
        {"resilience_to_noise", type("number")},
        {"overfitting", type("boolean")},
        {"percent_data_memorized", type("number")},
        {"attribute_ranking", type("object")},
        {"below_best_guess", type("boolean")},
        {"confusion_matrix_labels", array_of(type("string"))},
        {"system_type", type("string")},
        {"start_time", type("number")},
        {"end_time", type("number")},
    });
    // A class may be given by label or by number: "a" and 3 pass, while 1.5 fits neither branch.
    p.bias_meter = object_with({
        {"model_bias", type("number")},
        {"towards_class", any_of({"string", "integer"})},
        {"away_from_class", any_of({"string", "integer"})},
        {"algorithm", type("string")},
    });
    const Json clean_report = object_with({
        {"class_mapping", type("object")},
        {"target", type("string")},
        {"ignore_labels", array_of(type("string"))},
        {"ignore_columns", array_of(type("string"))},
        {"num_attributes", type("integer")},
        {"num_classes", type("integer")},
    });
    const Json attribute_rank = object_with({
        {"columns_selected_idx", array_of(type("integer"))},
        {"columns_ignored_idx", array_of(type("integer"))},
        {"columns_noncontributing_idx", array_of(type("integer"))},
        {"overfit_risk", type("number")},
        {"test_accuracy_progression", array_of(array_of(type("number")))},
    });
    // The session keeps message texts; the intake records the file size and
    // the two counts as text; the model choice records its scores as an object.
    p.session = object_with({
        {"warnings", type("integer")},
        {"errors", type("integer")},
        {"notes", type("integer")},
        {"messages", array_of(type("string"))},
        {"start_time", type("number")},
        {"server", type("string")},
        {"vgf_version", type("string")},
        {"compiled_as", type("string")},
        {"output_filename", type("string")},
        {"input_files", array_of(type("string"))},
        {"header", type("array")},
        {"processed_header", array_of(type("string"))},
        {"column_index_map", array_of(type("integer"))},
        {"class_mapping", type("object")},
        {"target", type("string")},
        {"filesize_in_mb", type("string")},
        {"instances", type("string")},
        {"attributes", type("string")},
        {"clean_report", clean_report},
        {"algorithm", type("string")},
        {"algorithms", array_of(type("string"))},
        {"auto_ml_scores", type("object")},
        {"attribute_rank", attribute_rank},
        {"ignore_columns", array_of(type("string"))},
        {"data_meter", p.data_meter},
        {"estimate_neural_net", type("object")},
        {"estimate_decision_tree", object_with({{"prime_time_estimate", type("string")},
                                                {"train_time_estimate", type("string")}})},
        {"port", any_of({"integer", "null"})},
        {"system_meter", p.system_meter},
        {"system_meter_DT", p.system_meter},
        {"system_meter_NN", p.system_meter},
        {"system_meter_RF", p.system_meter},
        {"system_meter_SVM", p.system_meter},
        {"system_meter_LR", p.system_meter},
        {"system_meter_PR", p.system_meter},
        {"bias_meter", p.bias_meter},
        {"bias_meter_RF", p.bias_meter},
        {"bias_meter_SVM", p.bias_meter},
        {"bias_meter_DT", p.bias_meter},
        {"bias_meter_NN", p.bias_meter},
        {"exit_code", type("integer")},
        {"end_time", type("number")},
        {"durations", type("object")},
    });
    // Members are required at this level alone: a report without one of the four is refused, while
    // an empty session object passes.
    p.report_output = {
        {"$schema", "http://json-schema.org/draft-07/schema#"},
        {"$id", "root"},
        {"type", "object"},
        {"properties",
         {
             {"command", array_of(type("string"))},
             {"limits", p.limits},
             {"session", p.session},
             {"messages", p.messages},
         }},
        {"required", Json::array({"command", "limits", "session", "messages"})},
    };
    return p;
}

const Parts& parts() {
    // Built during the first call; the language makes concurrent first calls wait for that one
    // build. The object then stays in place until the program shuts down, so references to its
    // parts remain valid.
    static const Parts built = build_parts();
    return built;
}

// The document as the validator sees it. Draft-07 counts a number without a
// fraction (3.0) as an integer; the validator's integer test looks only at
// how the number was written, so such floats become integers here.
nlohmann::json validation_form(const Json& v) {
    switch (v.type()) {
        case Json::value_t::object: {
            // An explicit empty object matters for empty input: a default-made value is null, so
            // {} would turn into null and fail an object rule. The same holds for the array below.
            nlohmann::json out = nlohmann::json::object();
            for (const auto& [key, item] : v.items()) out[key] = validation_form(item);
            return out;
        }
        case Json::value_t::array: {
            nlohmann::json out = nlohmann::json::array();
            for (const Json& item : v) out.push_back(validation_form(item));
            return out;
        }
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            // The bounds are -2^63 and 2^63. The upper one is excluded because 2^63 does not fit
            // an int64_t, and converting it would be undefined behaviour. So 3.0 becomes 3, which
            // still satisfies a number rule, and 0.5 stays as it is. NaN and the infinities stay
            // floating, so they pass as number but not as integer.
            if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
                d < 9223372036854775808.0)
                return static_cast<int64_t>(d);
            return d;
        }
        case Json::value_t::number_integer: return v.get<int64_t>();
        case Json::value_t::number_unsigned: return v.get<uint64_t>();
        case Json::value_t::string: return v.get<std::string>();
        case Json::value_t::boolean: return v.get<bool>();
        default: return nullptr;
    }
}

// One-line JSON of a value, cut after a few hundred characters.
std::string short_form(const Json& v) {
    constexpr size_t kMax = 200;
    std::string text = pyjson::dumps(v);
    // The limit counts bytes without the dots: 200 are kept whole, 201 become 200 plus "...". A
    // missing top-level member reports the entire document as its value, so without the cut that
    // line could grow with the file.
    if (text.size() > kMax) text = text.substr(0, kMax) + "...";
    return text;
}

// The validator names a place by its steps "[key]" or "[index]" below "<root>".
std::vector<std::string> steps_of(const std::vector<std::string>& context) {
    std::vector<std::string> steps;
    // Skips "<root>", so {"<root>", "[messages]", "[0]"} becomes {"messages", "0"}, and no steps
    // means the document itself. Keys and indexes look alike afterwards; locate tells them apart
    // by the value it stands on.
    for (size_t i = 1; i < context.size(); ++i) {
        const std::string& c = context[i];
        // The size test comes first because front() and back() need a non-empty string.
        steps.push_back(c.size() >= 2 && c.front() == '[' && c.back() == ']' ? c.substr(1, c.size() - 2)
                                                                             : c);
    }
    return steps;
}

// Equal lists count as a prefix too. The size test must come first, or std::equal could read past
// the end of a shorter b.
bool is_prefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The instance and the schema that applies to it at `steps`; the path as
// $["key"][index].
struct Place {
    // Both pointers look into the documents given to locate and are valid as long as those live.
    // Either is null once a step has no counterpart on its side.
    const Json* value = nullptr;
    const Json* schema = nullptr;
    std::string path = "$";
};

// Walks value and schema side by side: an index goes through items, a key through properties.
// Steps {"messages", "0", "level"} end at the schema {"type": "number"} and the path
// $["messages"][0]["level"]. The walk does not enter anyOf branches; it stays at the schema that
// holds the anyOf.
Place locate(const Json& doc, const Json& schema, const std::vector<std::string>& steps) {
    Place place{&doc, &schema, "$"};
    for (const std::string& step : steps) {
        const Json* value = place.value;
        const Json* sub = place.schema;
        if (value && value->is_array()) {
            size_t index = 0;
            try {
                index = std::stoul(step);
            } catch (const std::exception&) {
                // A step that cannot be read as a number gets the index just past the end, which
                // the bounds test below turns into null.
                index = value->size();
            }
            value = index < value->size() ? &(*value)[index] : nullptr;
            sub = sub && sub->is_object() && sub->contains("items") ? &sub->at("items") : nullptr;
            place.path.append("[").append(step).append("]");
        } else {
            // Scalars and lost values come here too: once value is null it stays null, while the
            // path still grows by each remaining step.
            value = value && value->is_object() && value->contains(step) ? &value->at(step) : nullptr;
            const Json* props = sub && sub->is_object() && sub->contains("properties") ? &sub->at("properties")
                                                                                       : nullptr;
            sub = props && props->contains(step) ? &props->at(step) : nullptr;
            // dumps adds the quotes and escapes the key, so a line break inside a key does not
            // split the error line.
            place.path.append("[").append(pyjson::dumps(Json(step))).append("]");
        }
        place.value = value;
        place.schema = sub;
    }
    return place;
}

// The rule that failed, from the validator's description of it.
std::optional<std::string> rule_of(const std::string& description) {
    // These tests depend on the validation library's wording, so a library upgrade that rephrases
    // its messages must be followed here. Any other wording gives nullopt, and describe then
    // prints it as it is. The results also serve as keys that describe looks up in the schema, so
    // they must be spelled as schema keywords.
    if (description.rfind("Missing required property", 0) == 0) return "required";
    if (description.find("'type' constraint") != std::string::npos) return "type";
    if (description.find("anyOf constraint") != std::string::npos) return "anyOf";
    return std::nullopt;
}

// One line: the message, the rule with its value in the schema, where, and the value.
std::string describe(const valijson::ValidationResults& results, const Json& doc, const Json& schema) {
    std::vector<valijson::ValidationResults::Error> errors(results.begin(), results.end());
    if (errors.empty()) return "the document breaks the schema";
    // The first error is the innermost one; when it came from a branch of an
    // anyOf, that anyOf is the breach.
    valijson::ValidationResults::Error chosen = errors.front();
    const std::vector<std::string> first_steps = steps_of(chosen.context);
    for (const auto& e : errors) {
        // A prefix is enough because an error inside a branch may lie deeper than its anyOf. A
        // branch's own type error at that place would print "?" for the type, as the schema
        // located there holds anyOf and no type. For a port of "80" the line therefore quotes both
        // branches.
        if (rule_of(e.description) == "anyOf" && is_prefix(steps_of(e.context), first_steps)) {
            chosen = e;
            break;
        }
    }
    const Place place = locate(doc, schema, steps_of(chosen.context));
    const std::string value = place.value ? short_form(*place.value) : "?";
    const std::optional<std::string> rule = rule_of(chosen.description);
    if (!rule) return chosen.description + "; at " + place.path + "; value: " + value;

    std::string message;
    if (*rule == "required") {
        // Taking the first and the last quote keeps an apostrophe inside the name. With no quotes
        // both positions are npos, and with one they are equal, so open < close fails and the name
        // stays empty.
        const size_t open = chosen.description.find('\'');
        const size_t close = chosen.description.rfind('\'');
        const std::string name = open < close ? chosen.description.substr(open + 1, close - open - 1) : "";
        message = "'" + name + "' is a required property";
    } else if (*rule == "type") {
        message = "not of type " + (place.schema && place.schema->contains("type")
                                        ? pyjson::dumps(place.schema->at("type"))
                                        : std::string("?"));
    } else {
        message = "not valid under any of the given schemas";
    }
    const std::string rule_value =
        place.schema && place.schema->contains(*rule) ? pyjson::dumps(place.schema->at(*rule)) : "?";
    return message + "; rule '" + *rule + "': " + rule_value + "; at " + place.path + "; value: " + value;
}

}  // namespace

// Any accessor may be called first, since each one goes through parts(). session() equals the
// session inside report_output() but is a separate copy.
const Json& SyntariaReportSchema::limits() { return parts().limits; }
const Json& SyntariaReportSchema::messages() { return parts().messages; }
const Json& SyntariaReportSchema::data_meter() { return parts().data_meter; }
const Json& SyntariaReportSchema::confusion_matrix_schema() { return parts().confusion_matrix_schema; }
const Json& SyntariaReportSchema::system_meter() { return parts().system_meter; }
const Json& SyntariaReportSchema::bias_meter() { return parts().bias_meter; }
const Json& SyntariaReportSchema::session() { return parts().session; }
const Json& SyntariaReportSchema::report_output() { return parts().report_output; }

namespace report_schema {

namespace {

// Text-mode reading turns \r\n and a lone \r into \n.
std::string with_newlines(const std::string& bytes) {
    // Runs before parsing so that positions in a decode error count "\r\n" as one character.
    // "a\r\nb\rc" becomes "a\nb\nc", and "\r\r\n" gives two breaks.
    std::string text;
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\r') {
            text += bytes[i];
            continue;
        }
        text += '\n';
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    }
    return text;
}

}  // namespace

bool validate_file(const std::string& filename, const Json& schema, std::ostream& out) {
    if (!path_exists(filename)) return false;
    const std::string text = with_newlines(read_file_contents(filename));
    Json doc;
    try {
        doc = pyjson::loads(text);
    } catch (const JSONDecodeError& e) {
        out << "CORRUPT JSON " << filename << "  " << e.message() << '\n';
        return false;
    }

    // Schema and document get the same conversion because the adapter wraps one JSON type. The
    // adapters refer to these values without copying them, so both are locals that outlive the
    // calls. The schema is converted and compiled again for each file that parses.
    const nlohmann::json schema_doc = validation_form(schema);
    valijson::Schema compiled;
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    parser.populateSchema(valijson::adapters::NlohmannJsonAdapter(schema_doc), compiled);
    const nlohmann::json target = validation_form(doc);
    valijson::Validator validator;
    valijson::ValidationResults results;
    if (!validator.validate(compiled, valijson::adapters::NlohmannJsonAdapter(target), &results)) {
        // describe gets the parsed document, not the converted one, so the value is printed with
        // its original number type and member order.
        out << "ValidationError " << describe(results, doc, schema) << '\n';
        return false;
    }
    out << "PASS " << filename << '\n';
    return true;
}

int main(const std::string& prog, const std::vector<std::string>& args, std::ostream& out,
         std::ostream& err) {
    namespace ap = argparse;
    ap::ArgumentParser parser({.prog = prog, .description = "Validate Report Output Schema"});
    // At least one file is demanded, so an empty command line is refused before this function asks
    // for the schema.
    parser.add_argument({.flags = {"json_file"}, .nargs = '+', .help = "JSON file"});
    try {
        const ap::Namespace ns = parser.parse_args(args, out, err);
        const Json& schema = SyntariaReportSchema::report_output();
        bool success = true;
        // A failed file clears success without ending the loop, and nothing sets it back, so one
        // bad file among many gives status 1.
        for (const std::string& filename : ns.get_list("json_file"))
            if (!validate_file(filename, schema, out)) success = false;
        return success ? 0 : 1;
    } catch (const SystemExit& e) {
        // The parser ends a refused command line by throwing, and the code it carries becomes the
        // result; without a code the result is 0.
        return e.code.value_or(0);
    } catch (const std::exception& e) {
        // Flushed first so that the lines of files already checked come out ahead of the traceback
        // when both streams lead to the same place.
        out.flush();
        err << "Traceback (most recent call last):\n" << format_exception_only(e) << '\n';
        return 1;
    }
}

}  // namespace report_schema
}  // namespace vgf
