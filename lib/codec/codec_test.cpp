/*
 * Compares the error texts with complete literal strings, so a change in wording, quoting or
 * punctuation fails a test. Unexpected values run through invalid_type from a table, while the
 * other builders and Error::text are checked call by call.
 */
#include "lib/codec/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lib::codec {
namespace {

// The floats reach each layout of append_plain_float: 1e-7 needs zeros in front, 1.0 and 1e21 need
// ".0" at the end, 1.5 and 123.456 are split inside their digits, and -0.0, infinity and NaN
// return early.
TEST(CodecMessages, UnexpectedValues) {
    struct Case {
        Unexpected u;
        const char* text;
    };
    // The largest 64-bit unsigned value is here because it would show as a negative number if it
    // passed through a signed type.
    const Case cases[] = {
        {Unexpected::boolean(true), "invalid type: boolean `true`, expected x"},
        {Unexpected::unsigned_int(18446744073709551615ull),
         "invalid type: integer `18446744073709551615`, expected x"},
        {Unexpected::signed_int(-5), "invalid type: integer `-5`, expected x"},
        {Unexpected::floating(1.5), "invalid type: floating point `1.5`, expected x"},
        {Unexpected::floating(1.0), "invalid type: floating point `1.0`, expected x"},
        {Unexpected::floating(-0.0), "invalid type: floating point `-0.0`, expected x"},
        {Unexpected::floating(1e-7), "invalid type: floating point `0.0000001`, expected x"},
        {Unexpected::floating(1e21), "invalid type: floating point `1000000000000000000000.0`, expected x"},
        {Unexpected::floating(123.456), "invalid type: floating point `123.456`, expected x"},
        {Unexpected::floating(std::numeric_limits<double>::infinity()),
         "invalid type: floating point `inf`, expected x"},
        {Unexpected::floating(std::nan("")), "invalid type: floating point `NaN`, expected x"},
        {Unexpected::str("a\"b\n'"), "invalid type: string \"a\\\"b\\n'\", expected x"},
        {Unexpected::of(Unexpected::Kind::Bytes), "invalid type: byte array, expected x"},
        {Unexpected::of(Unexpected::Kind::Unit), "invalid type: unit value, expected x"},
        {Unexpected::of(Unexpected::Kind::Seq), "invalid type: sequence, expected x"},
        {Unexpected::of(Unexpected::Kind::Map), "invalid type: map, expected x"},
        {Unexpected::of(Unexpected::Kind::NewtypeStruct), "invalid type: newtype struct, expected x"},
        {Unexpected::of(Unexpected::Kind::UnitVariant), "invalid type: unit variant, expected x"},
    };
    // The expected part is the same "x" for each row, so rows differ only in what append_to
    // writes.
    for (const auto& c : cases) EXPECT_EQ(invalid_type(c.u, "x"), c.text);
    // An empty string still shows its pair of quotes.
    EXPECT_EQ(invalid_value(Unexpected::str(""), "username must not be empty"),
              "invalid value: string \"\", expected username must not be empty");
    EXPECT_EQ(invalid_length(1, "struct AuthPayload with 2 elements"),
              "invalid length 1, expected struct AuthPayload with 2 elements");
    EXPECT_EQ(missing_field("_id"), "missing field `_id`");
    EXPECT_EQ(duplicate_field("filter"), "duplicate field `filter`");
}

// List sizes 0 to 3 cover the four wordings; longer lists take the same path as three.
TEST(CodecMessages, UnknownVariant) {
    std::string_view one[] = {"A"};
    std::string_view two[] = {"A", "B"};
    std::string_view three[] = {"A", "B", "C"};
    EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");
    EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `A`");
    EXPECT_EQ(unknown_variant("x", two), "unknown variant `x`, expected `A` or `B`");
    EXPECT_EQ(unknown_variant("x", three), "unknown variant `x`, expected one of `A`, `B`, `C`");
}

TEST(CodecError, TextCarriesPosition) {
    // Column 0 is still printed, since the nonzero line makes the error positioned.
    EXPECT_EQ((Error{"trailing characters", 2, 0}).text(), "trailing characters at line 2 column 0");
    // Line and column are left at their default 0, so the message stands alone.
    EXPECT_EQ((Error{"depth limit exceeded"}).text(), "depth limit exceeded");
}

}  // namespace
}  // namespace lib::codec
