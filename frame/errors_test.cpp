#include "frame/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace vgf {
namespace {

// The line VGF_ASSERT stands on, for the place it must name.
int g_assert_line = 0;

void check_positive(int n) {
    g_assert_line = __LINE__ + 1;
    VGF_ASSERT(n > 0, "n is " + std::to_string(n));
}

TEST(InternalErrorTest, AssertThrowsNamingItsPlace) {
    EXPECT_NO_THROW(check_positive(1));
    try {
        check_positive(-2);
        FAIL() << "no InternalError";
    } catch (const PyError&) {
        FAIL() << "a handler of ordinary errors caught a broken invariant";
    } catch (const ControlException&) {
        FAIL() << "an InternalError is no request to end";
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.type_name(), "InternalError");
        EXPECT_EQ(e.message(), "n is -2");
        EXPECT_EQ(format_exception_only(e), "InternalError: n is -2");
        EXPECT_TRUE(std::string(e.where().file_name()).ends_with("frame/errors_test.cpp"));
        EXPECT_EQ(e.where().line(), static_cast<unsigned>(g_assert_line));
        EXPECT_NE(std::string(e.where().function_name()).find("check_positive"), std::string::npos);
    }
}

TEST(InternalErrorTest, MessageIsBuiltOnlyWhenTheCheckFails) {
    int built = 0;
    auto message = [&built] {
        ++built;
        return std::string("m");
    };
    VGF_ASSERT(true, message());
    EXPECT_EQ(built, 0);
    EXPECT_THROW(VGF_ASSERT(false, message()), InternalError);
    EXPECT_EQ(built, 1);
}

TEST(InternalErrorTest, TracebackNamesThePlaceOfAnInternalErrorOnly) {
    const InternalError internal("broken");
    const std::string where = internal_error_place(internal);
    EXPECT_TRUE(where.starts_with("  File \"")) << where;
    EXPECT_EQ(where.find("../"), std::string::npos) << where;  // no build-folder steps
    EXPECT_TRUE(where.ends_with("frame/errors_test.cpp\", line " + std::to_string(internal.where().line()) +
                                ", in " + internal.where().function_name()))
        << where;
    EXPECT_EQ(traceback_text(internal),
              "Traceback (most recent call last):\n" + where + "\nInternalError: broken");

    const ValueError input("bad value");
    EXPECT_EQ(internal_error_place(input), "");
    EXPECT_EQ(traceback_text(input), "Traceback (most recent call last):\nValueError: bad value");
}

}  // namespace
}  // namespace vgf
