// The XML-RPC reader on any bytes, read as a call and as a response. What
// reads must write back and read again to the same values.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/xmlrpc.h"
#include "frame/errors.h"
#include "fuzz/fuzz_support.h"

using namespace vgf;
using fuzz::check;

namespace {

// Equal values; every NaN is one value (their sign and payload are not carried).
bool same(const xmlrpc::Value& a, const xmlrpc::Value& b) {
    // NaN is unequal to itself, so == would report a difference for a value that came back right.
    if (a.is_double() && b.is_double() && std::isnan(a.as_double()) && std::isnan(b.as_double()))
        return true;
    // Arrays and structs are walked by hand, since a NaN at some depth has to match there too.
    if (a.is_array() && b.is_array()) {
        const auto &x = a.as_array(), &y = b.as_array();
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!same(x[i], y[i])) return false;
        return true;
    }
    if (a.is_struct() && b.is_struct()) {
        const auto &x = a.as_struct(), &y = b.as_struct();
        if (x.size() != y.size()) return false;
        // Members are compared by position, so their order must survive the trip as well as their
        // names and values.
        for (size_t i = 0; i < x.size(); ++i)
            if (x[i].name != y[i].name || !same(x[i].value, y[i].value)) return false;
        return true;
    }
    // Reached by the remaining kinds and by two values of different kinds.
    return a == b;
}

bool same(const std::vector<xmlrpc::Value>& a, const std::vector<xmlrpc::Value>& b) {
    // Wrapped as arrays, so the length check and the NaN rule apply to parameter lists too.
    return same(xmlrpc::Value(xmlrpc::Array(a)), xmlrpc::Value(xmlrpc::Array(b)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view xml = fuzz::as_text(data, size);
    try {
        // Bytes that are no call throw here, and the response half below still runs on them.
        const xmlrpc::Call call = xmlrpc::read_call(xml);
        const xmlrpc::Call again = xmlrpc::read_call(xmlrpc::write_call(call.method, call.params));
        check(again.method == call.method, "method name");
        check(same(again.params, call.params), "call parameters");
    } catch (const PyError&) {
    }
    try {
        const xmlrpc::Value result = xmlrpc::read_response(xml);
        check(same(xmlrpc::read_response(xmlrpc::write_response(result)), result), "response value");
    } catch (const xmlrpc::Fault& fault) {
        // A fault arrives as an exception. Written and read again it must be thrown again with the
        // same code and text; a normal return means it was taken for a value and stops the run.
        try {
            xmlrpc::read_response(xmlrpc::write_fault(fault.code(), fault.text()));
            check(false, "fault read as a value");
        } catch (const xmlrpc::Fault& again) {
            check(again.code() == fault.code() && again.text() == fault.text(), "fault");
        }
    } catch (const PyError&) {
    }
    return 0;
}
