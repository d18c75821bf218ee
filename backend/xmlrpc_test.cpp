/*
 * Drives the XML-RPC codec from both ends: values go out through the write functions and come back
 * through the read functions, and hand-written documents go straight to the readers. The round
 * trips show that nothing is lost; the hand-written texts cover foreign spellings, broken markup
 * and floods of tiny values. Refusals are expected as ValueError, a received fault as the separate
 * Fault type. The tests share no state and can run in any order.
 */
#include "backend/xmlrpc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using namespace vgf::xmlrpc;

// A plain comparison of doubles would fail on the NaN entry, so this test relies on Value's own
// operator== taking a NaN read back as equal to the one written.
TEST(XmlRpcCodec, EveryValueKindRoundTrips) {
    const double tiny = std::numeric_limits<double>::denorm_min();
    // The string with a NUL is built with its length, 9 bytes for nul, the zero, bell and the
    // 0x07, because the const char* constructor would stop at the zero after three characters.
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
    // A fatal assertion, because the loop below indexes call.params up to values.size() and would
    // run past the end if parameters were lost.
    ASSERT_EQ(call.params.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(call.params[i], values[i]) << i;
}

TEST(XmlRpcCodec, DoublesAreExactToTheBit) {
    // Neighbours of awkward values, each its own shortest text.
    for (double d : {0.1, 0.3, 2.0 / 3.0, 123456789.123456789, 5e-324, 1.7976931348623157e308}) {
        // The neighbours reach the edges of the range: below 5e-324 lies 0.0, and above the
        // largest double lies infinity, since the literal 1e309 itself overflows to infinity.
        for (double x : {std::nextafter(d, 0.0), d, std::nextafter(d, 1e309)}) {
            const double back = read_response(write_response(Value(x))).as_double();
            // Compares the bytes because == would let 0.0 pass for -0.0 and hide a lost sign.
            EXPECT_EQ(std::memcmp(&back, &x, sizeof x), 0) << x;
        }
    }
}

TEST(XmlRpcCodec, ReadsWhatOtherWritersSend) {
    struct Case {
        const char* body;
        Value want;
    };
    // A value without a type element is a string, i4 and int both give an integer, and blanks
    // around a number are dropped. aGk= is base64 for the two bytes of hi, and the character
    // reference x41 is the letter A. Line breaks between data and value elements are layout, not
    // content.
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
    // Caught by hand rather than with EXPECT_THROW, so that the code and text inside the Fault can
    // be compared. The angle brackets and quotes in the text must survive escaping on the way.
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
    // Each round opens three elements, so with the three already open the nesting reaches 3 + 3 *
    // 64 = 195 levels, well past the 64 allowed.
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
    // A well-formed call is still no response, so it must give ValueError and not a Fault.
    EXPECT_THROW(read_response(write_call("about", {})), vgf::ValueError);
}

// What a malformed document is refused for: its first fault in document
// order, once it is well-formed XML.
TEST(XmlRpcCodec, MalformedDocumentsNameTheirFirstFault) {
    const std::string call = "<methodCall><methodName>m</methodName><params><param>";
    const std::string end = "</param></params></methodCall>";
    struct Case {
        std::string doc;
        std::string fault;
    };
    // The bad integer x is reported although a nil follows it, because it stands first. In the
    // last case a nil comes before the missing end tag, yet the missing end decides: a fault found
    // on the way can only be reported once the rest has proved well-formed.
    const Case cases[] = {
        {call + "<value><int>1</int><int>2</int></value>" + end,
         "malformed XML-RPC document: <value> must hold one typed element"},
        // The outer fault comes first though the inner one closes first.
        {call + "<value><array><data><value><foo/></value></data><data/></array></value>" + end,
         "malformed XML-RPC document: <array> must hold one <data>"},
        {call + "<value><array><data><value><int>x</int></value><value><nil/></value></data></array></value>" + end,
         "malformed XML-RPC document: bad integer x"},
        {call + "<value><struct><member><name>a</name></member></struct></value>" + end,
         "malformed XML-RPC document: a <member> holds a <name> and a <value>"},
        {call + "<value><struct><member><name>a</name><int>1</int></member></struct></value>" + end,
         "malformed XML-RPC document: <int> where a <value> is due"},
        {call + "<value><base64>a*</base64></value>" + end, "bad base64 text in XML-RPC value"},
        {call + "<value><string><b/></string></value>" + end,
         "malformed XML-RPC document: <string> holds elements"},
        {"<methodCall><params><param><value><nil/></value></param></params></methodCall>",
         "malformed XML-RPC document: absent values (nil) are not accepted"},
        {"<methodCall><methodName> </methodName></methodCall>",
         "malformed XML-RPC document: a call needs a <methodName>"},
        {call + "<value><int>1</int></value>" + "</param></params><extra/></methodCall>",
         "malformed XML-RPC document: unexpected <extra> in <methodCall>"},
        // Not well-formed XML comes before any fault of the call.
        {call + "<value><nil/></value></param></params>", "malformed XML-RPC document: no element found at line 1"},
    };
    for (const Case& c : cases) {
        try {
            read_call(c.doc);
            ADD_FAILURE() << c.doc;
        } catch (const vgf::ValueError& e) {
            EXPECT_EQ(e.message(), c.fault) << c.doc;
        }
    }
}

// The values read from a document take at most a few times its size: the
// cheapest text for the most values is refused as it is read.
TEST(XmlRpcCodec, ValuesTakeABoundedMultipleOfTheDocument) {
    std::string flood = "<methodCall><methodName>m</methodName><params><param><value><array><data>";
    // Each empty value costs 8 bytes of text and so earns 4 * 8 = 32 bytes of memory, while a
    // Value holds a variant whose string alternative alone can take that much, besides the marker
    // of its kind. Over 200000 values the flat 64 KiB allowance cannot make up the difference.
    for (int i = 0; i < 200000; ++i) flood += "<value/>";
    flood += "</data></array></value></param></params></methodCall>";
    try {
        read_call(flood);
        ADD_FAILURE() << "a flood of empty values was read";
    } catch (const vgf::ValueError& e) {
        EXPECT_NE(e.message().find("XML-RPC document refused: its values would take more than"),
                  std::string::npos)
            << e.message();
    }
    // What writers send is well within it, in bulk too.
    Struct members;
    for (int i = 0; i < 20000; ++i) members.push_back({"k" + std::to_string(i), Value(i % 2 == 0)});
    const std::vector<Value> params{Value(Array(100000, Value(1))), Value(Array(50000, Value(0.5))),
                                    Value(Array(50000, Value(""))), Value(std::move(members)),
                                    Value(std::string(1 << 20, 'x'))};
    const Call back = read_call(write_call("m", params));
    EXPECT_EQ(back.params, params);
    std::string many_untyped = "<methodResponse><params><param><value><array><data>";
    // An untyped value of two letters is 17 bytes of text, so its budget is 4 * 17 = 68 bytes,
    // about twice what an empty element gets.
    for (int i = 0; i < 100000; ++i) many_untyped += "<value>ab</value>";
    many_untyped += "</data></array></value></param></params></methodResponse>";
    EXPECT_EQ(read_response(many_untyped).as_array().size(), 100000u);
}

}  // namespace
