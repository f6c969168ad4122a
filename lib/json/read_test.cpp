/*
 * Checks the JSON reader from two sides: the JsonParse tests hand whole texts to `parse`, while
 * the JsonReader tests drive a `Reader` step by step with a typed read, a list body or a skip.
 * Tables pair an input with the exact error text, position included, or with the value it must
 * give, so a changed wording or a column off by one shows up as a failure. The limits of nesting,
 * integers and doubles are tried on both sides of the edge, and random doubles are written and
 * read back.
 */
#include "lib/json/read.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <random>

#include "lib/json/write.hpp"

namespace lib::json {
namespace {

// Turns an accepted text into `<ok>` rather than touching an error that isn't there, so an input
// that wrongly parses shows up as a plain text mismatch.
std::string err(std::string_view text) {
    auto r = parse(text);
    if (r) return "<ok>";
    return r.error().message();
}

TEST(JsonParse, SyntaxErrorsWithPositions) {
    struct Case {
        std::string in;
        const char* text;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"fals3", "expected ident at line 1 column 5"},
        {"x", "expected value at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"[\"ok\",\"\xc3\x28\"]", "invalid unicode code point at line 1 column 10"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1.5e309]", "number out of range at line 1 column 9"},
        {"1e99999999999", "number out of range at line 1 column 12"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"[\n1,\n2\n", "EOF while parsing a list at line 4 column 0"},
        {"[1,\n  x]", "expected value at line 2 column 3"},
        {"{\n\"a\": tru\n}", "expected ident at line 3 column 0"},
        // Only a line feed starts a line; a carriage return is a byte of its line.
        {"[1,\r\n x]", "expected value at line 2 column 2"},
        {"[1,\r x]", "expected value at line 1 column 6"},
        {"\n\n", "EOF while parsing a value at line 3 column 0"},
        {"[1]\n\n x", "trailing characters at line 3 column 2"},
        // Columns count bytes, not characters.
        {"[\"\xc3\xa9\",x]", "expected value at line 1 column 7"},
        {"\"\xf0\x9f\x98\x80\\q\"", "invalid escape at line 1 column 7"},
        {"1E400", "number out of range at line 1 column 5"},
        {"1.7976931348623159e308", "number out of range at line 1 column 22"},
        {"-1e2147483648", "number out of range at line 1 column 13"},
    };
    // EXPECT carries on after a mismatch, so one run shows each wrong row.
    for (const auto& c : cases) EXPECT_EQ(err(c.in), c.text) << c.in;
}

TEST(JsonParse, NestingLimit) {
    // Builds `levels` containers around a single 1. An object level needs a key to be valid, so
    // two of them give `{"a":{"a":1}}`.
    auto nested = [](int levels, char open, char close) {
        std::string s;
        for (int i = 0; i < levels; ++i) s += open == '{' ? std::string("{\"a\":") : std::string(1, open);
        s += "1";
        for (int i = 0; i < levels; ++i) s += close;
        return s;
    };
    // A budget of 128 drops to 1 after 127 entries; the next entry brings it to 0 and fails.
    EXPECT_TRUE(parse(nested(127, '[', ']')));
    EXPECT_EQ(err(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
    EXPECT_TRUE(parse(nested(127, '{', '}')));
    // Each object level opens with the five bytes `{"a":`, so 127 levels take 635 bytes and the
    // refused brace is byte 636.
    EXPECT_EQ(err(nested(128, '{', '}')), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonParse, NumbersKeepTheirKind) {
    struct Case {
        const char* in;
        Value expect;
    };
    // Integers stay integers up to the ends of u64 and i64 and turn into floats one step beyond; a
    // fraction or exponent makes a float even for a whole number, as in `1e2`. Rounding decides at
    // the edges: `1.7976931348623158e308` still rounds down to the largest double, while the same
    // text ending in 9 is out of range. `2e-324` lies below half of the smallest subnormal and
    // becomes 0, `3e-324` lies above and becomes that subnormal. A zero mantissa stays zero
    // however large the exponent.
    const Case cases[] = {
        {"0", Value(0)},
        {"-0", Value(0)},
        {"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
        {"18446744073709551616", Value(18446744073709551616.0)},
        {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
        {"-9223372036854775809", Value(-9223372036854775809.0)},
        {"1.0", Value(1.0)},
        {"1e2", Value(100.0)},
        {"1E+2", Value(100.0)},
        {"-0.0", Value(-0.0)},
        {"1e-400", Value(0.0)},
        {"-1e-400", Value(-0.0)},
        {"0e99999999999", Value(0.0)},
        {"0.1", Value(0.1)},
        {"2.2250738585072011e-308", Value(2.2250738585072011e-308)},
        {"5e-324", Value(5e-324)},
        {"1.7976931348623157e308", Value(1.7976931348623157e308)},
        {"123456789012345678901234567890", Value(123456789012345678901234567890.0)},
        {"100e-2", Value(1.0)},
        {"1.5E3", Value(1500.0)},
        {"-0e0", Value(-0.0)},
        {"18446744073709551615.0", Value(18446744073709551615.0)},
        {"1.7976931348623158e308", Value(1.7976931348623157e308)},
        {"2e-324", Value(0.0)},
        {"3e-324", Value(5e-324)},
        {"0.0e2147483648", Value(0.0)},
        {"1e-2147483649", Value(0.0)},
    };
    for (const auto& c : cases) {
        auto r = parse(c.in);
        // The lines below read through `r`, so a failed parse has to end the test here.
        ASSERT_TRUE(r) << c.in << ": " << r.error().message();
        EXPECT_EQ(r->kind(), c.expect.kind()) << c.in;
        EXPECT_EQ(*r, c.expect) << c.in;
        if (r->is_float()) {
            // Floating-point comparison holds 0.0 and -0.0 equal, so the sign is checked by
            // itself: `-0.0`, `-0e0` and `-1e-400` must keep it.
            EXPECT_EQ(std::signbit(r->as_float()), std::signbit(c.expect.as_float())) << c.in;
        }
    }
}

TEST(JsonParse, EveryFiniteDoubleRoundTrips) {
    // The fixed seed gives the same sequence on each run, so a failing number can be reproduced.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 200000; ++i) {
        // Random bits rather than random values spread the samples over all exponents, subnormals
        // included.
        double d = std::bit_cast<double>(rng());
        // JSON has no text for infinities or NaN.
        if (!std::isfinite(d)) continue;
        std::string text;
        write_float(text, d);
        auto r = parse(text);
        ASSERT_TRUE(r) << text;
        // The written text must keep a mark of being a float: a whole number written as bare
        // digits would come back as an integer.
        ASSERT_TRUE(r->is_float()) << text;
        // Comparing bits demands the identical double, including the last mantissa bit and the
        // sign of zero.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(r->as_float()), std::bit_cast<std::uint64_t>(d)) << text;
    }
}

TEST(JsonParse, StringsAndObjects) {
    auto r = parse(" {\"b\":[true,false,null],\"a\":\"x\\u00e9\\ud83d\\ude00\\n\\/\",\"b\":{}} \r\n\t");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, Value(Object{{"a", "x\xc3\xa9\xf0\x9f\x98\x80\n/"}, {"b", Object{}}}));
    // Output has `a` before `b` although the input starts with `b`, and the escaped slash comes
    // back as a plain one.
    EXPECT_EQ(to_string(*r), "{\"a\":\"x\xc3\xa9\xf0\x9f\x98\x80\\n/\",\"b\":{}}");
    auto z = parse("\"a\\u0000b\"");
    ASSERT_TRUE(z);
    // The explicit length 3 is needed because building from the bare literal would stop at the
    // zero byte.
    EXPECT_EQ(z->as_string(), std::string("a\0b", 3));
}

TEST(JsonReader, InvalidTypeErrorsNameTheValueFound) {
    struct Case {
        const char* in;
        const char* text;
    };
    // A scalar is read before it is named, so the text shows its value and not its spelling
    // (`1.50` becomes `1.5`) and the column lies after it. A list or map is not entered, which
    // leaves column 1, before its bracket. A broken scalar such as `nul` gives its own syntax
    // error instead.
    const Case cases[] = {
        {"[\"a\",1]", "invalid type: integer `1`, expected a string at line 1 column 6"},
        {"[-7]", "invalid type: integer `-7`, expected a string at line 1 column 3"},
        {"[1.50]", "invalid type: floating point `1.5`, expected a string at line 1 column 5"},
        {"[1e2]", "invalid type: floating point `100.0`, expected a string at line 1 column 4"},
        {"[null]", "invalid type: unit value, expected a string at line 1 column 5"},
        {"[true]", "invalid type: boolean `true`, expected a string at line 1 column 5"},
        {"[[1]]", "invalid type: sequence, expected a string at line 1 column 1"},
        {"[{}]", "invalid type: map, expected a string at line 1 column 1"},
        {"[nul]", "expected ident at line 1 column 5"},
        {"[}", "expected value at line 1 column 2"},
    };
    for (const auto& c : cases) {
        Reader r(c.in);
        std::vector<std::string> out;
        // When the body returns false, `read_seq` still tries to close the list but keeps the
        // body's error. That error already has a position, so `[1.50]` reports column 5 and not
        // the 6 of the closing bracket.
        bool ok = r.read_seq("a sequence", [&](SeqAccess& seq) {
            for (;;) {
                bool more;
                // `next` eats the separating comma, so it has to run before each element is read.
                if (!seq.next(more)) return false;
                if (!more) return true;
                out.emplace_back();
                if (!r.read_string(out.back())) return false;
            }
        });
        ASSERT_FALSE(ok) << c.in;
        EXPECT_EQ(r.error().text(), c.text) << c.in;
    }
    Reader r("\"x\"");
    // The input doesn't start with `[`, so the body is not called and its result plays no part.
    EXPECT_FALSE(r.read_seq("a sequence", [](SeqAccess&) { return true; }));
    EXPECT_EQ(r.error().text(), "invalid type: string \"x\", expected a sequence at line 1 column 3");
}

TEST(JsonReader, IntegerRanges) {
    struct Case {
        const char* in;
        int which;  // 0 u64, 1 i64, 2 u32
        const char* text;
    };
    // An integer outside the target's range is an invalid value, while another kind is an invalid
    // type. 18446744073709551616 is one past u64, so it has already become a float and is reported
    // as a type error with the float's shortest digits.
    const Case cases[] = {
        {"-1", 0, "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {"1.0", 0, "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
        {"9223372036854775808", 1, "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {"4294967296", 2, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {"\"5\"", 2, "invalid type: string \"5\", expected u32 at line 1 column 3"},
        {"18446744073709551616", 0,
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
    };
    for (const auto& c : cases) {
        Reader r(c.in);
        std::uint64_t u;
        std::int64_t i;
        std::uint32_t u32;
        // The row's `which` picks the read; as each row must fail, the three outputs are not
        // looked at.
        bool ok = c.which == 0 ? r.read_u64(u) : c.which == 1 ? r.read_i64(i) : r.read_u32(u32);
        ASSERT_FALSE(ok) << c.in;
        EXPECT_EQ(r.error().text(), c.text) << c.in;
    }
    Reader r(" -9223372036854775808 ");
    std::int64_t i = 0;
    ASSERT_TRUE(r.read_i64(i));
    EXPECT_EQ(i, std::numeric_limits<std::int64_t>::min());
    // `read_i64` skips the space in front of the number; the one behind it is left for `end`.
    EXPECT_TRUE(r.end());
}

TEST(JsonReader, IgnoreValueChecksSyntax) {
    struct Case {
        const char* in;
        const char* text;  // nullptr: accepted
    };
    // Skipping differs from `parse` in two rows: a lone surrogate passes, and `{"a":1,}` complains
    // about the key where `parse` reports a trailing comma.
    const Case cases[] = {
        {"[1,{\"a\":[true,null,\"x\\n\"],\"b\":-1.5e3},[]] ", nullptr},
        {"\"\\ud800\"", nullptr},  // not decoded when dropped
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 2}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1,}", "key must be a string at line 1 column 8"},
        {"\"\\q\"", "invalid escape at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
    };
    for (const auto& c : cases) {
        Reader r(c.in);
        // `ignore_value` stops after one value, so `end` is needed to check the rest. The short
        // circuit keeps `end` from running after a failure, so the text compared below is the
        // first error.
        bool ok = r.ignore_value() && r.end();
        if (c.text == nullptr) {
            EXPECT_TRUE(ok) << c.in << ": " << r.error().text();
        } else {
            ASSERT_FALSE(ok) << c.in;
            EXPECT_EQ(r.error().text(), c.text) << c.in;
        }
    }
    // Skipped containers use up the same nesting budget: 127 open lists pass, and the 128th
    // bracket is refused at its own column.
    std::string deep(127, '[');
    deep += std::string(127, ']');
    Reader ok(deep);
    EXPECT_TRUE(ok.ignore_value());
    std::string deeper(128, '[');
    deeper += std::string(128, ']');
    Reader bad(deeper);
    EXPECT_FALSE(bad.ignore_value());
    EXPECT_EQ(bad.error().text(), "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace lib::json
