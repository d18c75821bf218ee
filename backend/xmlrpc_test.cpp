#include "backend/xmlrpc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using namespace vgf::xmlrpc;

TEST(XmlRpcCodec, EveryValueKindRoundTrips) {
    const double tiny = std::numeric_limits<double>::denorm_min();
    const std::vector<Value> values{
        Value(true), Value(false), Value(0), Value(int64_t{-2147483648}),
        Value(int64_t{1} << 40),  // beyond 32 bits
        Value(0.1), Value(1.0 / 3.0), Value(-0.0), Value(1e-05), Value(1e300), Value(tiny),
        Value(std::numeric_limits<double>::quiet_NaN()),
        Value(-std::numeric_limits<double>::infinity()),
        Value(""), Value("plain"), Value("a<b>&c \"q\" 'q'\r\n\ttab"),
        Value("caf\xc3\xa9 \xe2\x82\xac"),           // UTF-8
        Value(std::string("nul\0bell\x07", 9)),      // control characters
        Value("bad utf-8 \xff\xfe"),                 // not UTF-8 at all
        Value(Array{}), Value(Array{Value(3), Value(0), Value(12)}),
        Value(Struct{{"present", Value(true)},
                     {"tool", Value("capacity")},
                     {"nested", Value(Array{Value(Struct{}), Value(2.5)})}}),
    };
    for (const Value& v : values) {
        const std::string doc = write_response(v);
        EXPECT_EQ(read_response(doc), v) << doc;
    }
    // All of them as the parameters of one call.
    const Call call = read_call(write_call("systemmeter", values));
    EXPECT_EQ(call.method, "systemmeter");
    ASSERT_EQ(call.params.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(call.params[i], values[i]) << i;
}

TEST(XmlRpcCodec, DoublesAreExactToTheBit) {
    // Neighbours of awkward values, each its own shortest text.
    for (double d : {0.1, 0.3, 2.0 / 3.0, 123456789.123456789, 5e-324, 1.7976931348623157e308}) {
        for (double x : {std::nextafter(d, 0.0), d, std::nextafter(d, 1e309)}) {
            const double back = read_response(write_response(Value(x))).as_double();
            EXPECT_EQ(std::memcmp(&back, &x, sizeof x), 0) << x;
        }
    }
}

TEST(XmlRpcCodec, ReadsWhatOtherWritersSend) {
    struct Case {
        const char* body;
        Value want;
    };
    const Case cases[] = {
        {"<value>untyped text</value>", Value("untyped text")},
        {"<value><i4> 42 </i4></value>", Value(42)},
        {"<value><int>-7</int></value>", Value(-7)},
        {"<value><double>1E3</double></value>", Value(1000.0)},
        {"<value><boolean>1</boolean></value>", Value(true)},
        {"<value><base64>aGk=</base64></value>", Value("hi")},
        {"<value><string>&#x41;&amp;</string></value>", Value("A&")},
        {"<value><array><data>\n <value><int>1</int></value>\n</data></array></value>",
         Value(Array{Value(1)})},
    };
    for (const Case& c : cases) {
        const std::string doc = std::string("<?xml version=\"1.0\"?><methodResponse><params><param>") +
                                c.body + "</param></params></methodResponse>";
        EXPECT_EQ(read_response(doc), c.want) << c.body;
    }
}

TEST(XmlRpcCodec, FaultsTravelWithCodeAndText) {
    const std::string doc = write_fault(1, "<class 'UnAuthorizedUserException'>:");
    try {
        read_response(doc);
        FAIL() << "a fault must raise";
    } catch (const Fault& f) {
        EXPECT_EQ(f.code(), 1);
        EXPECT_EQ(f.text(), "<class 'UnAuthorizedUserException'>:");
    }
}

TEST(XmlRpcCodec, RefusesMalformedAndDangerousDocuments) {
    std::string deep = "<methodCall><methodName>m</methodName><params><param>";
    for (int i = 0; i < kMaxDepth; ++i) deep += "<value><array><data>";
    const char* const bad[] = {
        "",
        "not xml",
        "<methodCall><methodName>about</methodName>",  // unclosed
        "<methodCall><params/></methodCall>",            // no name
        "<methodResponse/>",
        "<methodCall><methodName>m</methodName><params><param><value><nil/></value></param>"
        "</params></methodCall>",
        "<methodCall><methodName>m</methodName><params><param><value><int>1x</int></value>"
        "</param></params></methodCall>",
        "<methodCall><methodName>m</methodName><params><param><value><boolean>2</boolean>"
        "</value></param></params></methodCall>",
        "<?xml version='1.0'?><!DOCTYPE m [<!ENTITY a \"aaaa\">]><methodCall><methodName>&a;"
        "</methodName></methodCall>",
        "<!DOCTYPE methodCall SYSTEM \"file:///etc/passwd\"><methodCall><methodName>m"
        "</methodName></methodCall>",
    };
    for (const char* doc : bad) EXPECT_THROW(read_call(doc), vgf::ValueError) << doc;
    EXPECT_THROW(read_call(deep), vgf::ValueError);
    EXPECT_THROW(read_response(write_call("about", {})), vgf::ValueError);
}

}  // namespace
