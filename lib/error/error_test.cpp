/*
 * Pins the exact report text for zero, one and several causes, and how an error moves between
 * Result types.
 */
#include "lib/error/error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Error, ReportWithoutCauses) { EXPECT_EQ(lib::Error("Invalid host").report(), "Invalid host"); }

TEST(Error, ReportWithOneCauseIsIndentedByFourSpaces) {
    lib::Error e("outer", lib::Error("inner\nsecond line"));
    EXPECT_EQ(e.report(), "outer\n\nCaused by:\n    inner\n    second line");
}

TEST(Error, ReportWithSeveralCausesIsIndexed) {
    lib::Error inner("c1");
    inner.caused_by("c2");
    lib::Error e("top", inner);
    // Wrapping puts inner's own message ahead of the causes it already had.
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(e.report(), "top\n\nCaused by:\n    0: c1\n    1: c2");
}

TEST(Result, CarriesValueOrError) {
    lib::Result<int> ok = 5;
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 5);
    lib::Result<std::string> bad = lib::fail("nope");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "nope");
    // A Failure holds just the Error, with no value type, so it can cross from Result<std::string>
    // to Result<void>.
    lib::Result<void> v = bad.failure();
    EXPECT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), "nope");
}

}  // namespace
