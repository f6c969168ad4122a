/*
 * Pins the JSON writer to literal expected text for floats, strings and nested values, then
 * compares its paths with one another. The later tests run rewrite over texts and hold its bytes
 * against read_then_written, which builds a Value and writes it. So a rewrite test catches a
 * difference between the two routes, while the literal expectations of the first three tests fix
 * what the writer itself must produce. Texts that rewrite declines must leave the output string as
 * it was.
 */
#include "lib/json/write.hpp"
#include "lib/json/read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lib::json {
namespace {

// The pairs around the two layout limits matter most: 1e-5 is still written out as 0.00001 while
// 1e-6 takes an exponent, and 1e15 is written out while 1e16 is not. A float with a whole value
// keeps ".0", so it reads back as a float and not as an integer, and negative zero keeps its sign.
TEST(JsonWrite, FloatForms) {
    struct Case {
        double in;
        const char* out;
    };
    const Case cases[] = {
        {1.5, "1.5"},
        {1.0, "1.0"},
        {-1.5, "-1.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e100, "1e100"},
        {1e-7, "1e-7"},
        {1.5e-6, "1.5e-6"},
        {1e-6, "1e-6"},
        {1e-5, "0.00001"},
        {2.5e-5, "0.000025"},
        {0.001, "0.001"},
        {0.1, "0.1"},
        {0.3, "0.3"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {9007199254740992.0, "9007199254740992.0"},
        {1e16, "1e16"},
        {1.234e16, "1.234e16"},
        {12345678901234567.0, "1.2345678901234568e16"},
        {1e21, "1e21"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        write_float(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(JsonWrite, StringEscapes) {
    std::string all;
    for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
    std::string out;
    write_string(out, all);
    EXPECT_EQ(out,
              "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
              "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
              "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\"");
    out.clear();
    write_string(out, "a\"b\\c/d\x7f\xc3\xa9\xe2\x80\xa8");
    EXPECT_EQ(out, "\"a\\\"b\\\\c/d\x7f\xc3\xa9\xe2\x80\xa8\"");
}

TEST(JsonWrite, CompactValues) {
    // Key "b" is given before "a" to show that the output follows key order and not the order of
    // the initialiser. The two limits do not fit in one 64-bit type, so unsigned and signed
    // integers must each be written without passing through the other or through a double.
    Value v = Object{{"b", Array{1, -2, 2.5, nullptr, true, false}},
                     {"a", Object{}},
                     {"c", Array{}},
                     {"d", "x"},
                     {"e", std::numeric_limits<std::uint64_t>::max()},
                     {"f", std::numeric_limits<std::int64_t>::min()}};
    EXPECT_EQ(to_string(v),
              "{\"a\":{},\"b\":[1,-2,2.5,null,true,false],\"c\":[],\"d\":\"x\","
              "\"e\":18446744073709551615,\"f\":-9223372036854775808}");
}

}  // namespace
}  // namespace lib::json

namespace lib::json {
namespace {

// The writer's reference: every byte on its own.
std::string slow_quote(std::string_view s) {
    // Calls write_string directly, so the test below compares the route through a Value with the
    // direct call.
    std::string out;
    write_string(out, s);
    return out;
}

TEST(JsonWrite, ShortAndLongStringsEveryEscapePosition) {
    const char specials[] = {'"', '\\', '\n', '\x01', '\x1f'};
    // Each length from 0 to 40 is tried with each special byte at each position, so an escape
    // falls on both sides of any block boundary within that range, and at the first and last byte.
    for (std::size_t n = 0; n <= 40; ++n) {
        std::string plain(n, 'a');
        EXPECT_EQ(to_string(Value(plain)), slow_quote(plain)) << n;
        for (std::size_t k = 0; k < n; ++k) {
            for (char sp : specials) {
                std::string s = plain;
                s[k] = sp;
                EXPECT_EQ(to_string(Value(s)), slow_quote(s)) << n << " " << k;
                // Keys are quoted too, so the same string is tried as a member name.
                EXPECT_EQ(to_string(Value(Object{{s, 1}})), "{" + slow_quote(s) + ":1}") << n << " " << k;
            }
        }
    }
    // A string that once lived on the heap and was shortened.
    Value shrunk(std::string(100, 'x'));
    shrunk.as_string().resize(3);
    EXPECT_EQ(to_string(shrunk), "\"xxx\"");
}

}  // namespace
}  // namespace lib::json

namespace lib::json {
namespace {

// The reference of rewrite: the text read into a value and written.
std::string read_then_written(std::string_view text, std::uint32_t depth = Reader::kDefaultDepth) {
    Reader r(text, depth);
    Value v;
    // Both checks are needed: read_value alone would accept "{} {}" after its first value. The
    // marker starts with '<', which no JSON value does, so it can't equal the output of a
    // successful rewrite.
    if (!r.read_value(v) || !r.end()) return "<does not read>";
    return to_string(v);
}

TEST(JsonRewrite, SameBytesAsReadThenWrittenOrLeftToTheReader) {
    struct Case {
        std::string text;
        bool straight;  // false: rewrite leaves it to the reader
    };
    const Case cases[] = {
        // The stored form: spaces after ':' and ',', keys shortest first.
        {R"({"n": 711, "name": "item 4711", "tags": ["a", "b"], "score": 2355.5})", true},
        {R"({"b": {"zz": [], "a": {}}, "a": [[], {}, [{}]], "": null})", true},
        {R"({"ab": 1, "a": 2, "a\u0000": 3})", false},  // a key with an escape
        {R"({"a": 1, "b": 2, "a": 3})", false},          // equal keys, apart
        {R"({"a": 1, "a": 2})", false},                  // equal keys, adjacent
        {R"({"a\"b": 1})", false},
        {R"({"x": 1} )", true},
        {" \t\r\n[1 , 2]\n", true},
        {R"(["\"\\\b\f\n\r\t", "\u0001\u001f\u000b", "é/€😀", "\u007f"])", false},  // \u007f is not the writer's
        {R"(["\"\\\b\f\n\r\t", "\u0001\u001f\u000b", "é/€😀\u0000"])", true},
        {R"(["\/"])", false},
        {R"(["\u0041"])", false},
        {R"(["\u000A"])", false},  // upper case, and \n has a short form
        {R"(["\u000a"])", false},
        {R"(["\u00e9"])", false},
        {"[\"\xc3\"]", false},       // not UTF-8: does not read
        {"[\"\xed\xa0\x80\"]", false},
        {"[\"a\x01\"]", false},      // a raw control character
        {"[\"\xf0\x9f\x98\x80\xc3\xa9 long enough to pass eight bytes at once\"]", true},
        // Numbers: copied, or through the reader's number and the writer.
        {"[0, -0, 1, -1, 18446744073709551615, 18446744073709551616, -9223372036854775808, "
         "-9223372036854775809, 123456789012345678, 1234567890123456789]",
         true},
        {"[1.0, -1.0, 0.0, -0.0, 0.10, 2.50, 100.0, 100.00, 0.5, -0.5, 0.00001, 0.000001, 1e2, 1E-2, "
         "1.5e+300, 0e999999999999, 1e-400, 123456789012345.6, 1234567890123456.7, 0.1234567890123456789]",
         true},
        {"[1" + std::string(400, '0') + "]", false},  // out of range: does not read
        {"[1e400]", false},
        {"[01]", false}, {"[1.]", false}, {"[.5]", false}, {"[-]", false}, {"[+1]", false}, {"[1e]", false},
        {"[1,]", false}, {"{\"a\":1,}", false}, {"{,}", false}, {"{\"a\" 1}", false}, {"[1 2]", false},
        {"[nul]", false}, {"[truex]", false}, {"", false}, {"{} {}", false}, {"\"a", false}, {"{\"a\":1", false},
        {"null", true}, {"\"x\"", true}, {"-12.25", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The prefix shows both halves of the contract: success appends after it, and failure
        // takes back whatever was already appended.
        std::string out = "head";
        const bool done = rewrite(out, c.text, Reader::kDefaultDepth);
        EXPECT_EQ(done, c.straight);
        if (done) {
            EXPECT_EQ(out, "head" + read_then_written(c.text));
        } else {
            // A false result says only that rewrite stopped. Some of these texts are valid JSON
            // and others are not, and the table does not tell them apart.
            EXPECT_EQ(out, "head");
        }
    }
}

TEST(JsonRewrite, LargeObjectsInKeyOrder) {
    // Past the small-object sort: keys in reverse, and one repeated far apart.
    std::string reversed = "{";
    for (int k = 60; k > 0; --k) reversed += "\"k" + std::to_string(k) + "\": [" + std::to_string(k) + "], ";
    // Copied before the closing member is added below, so both texts share the same sixty members.
    // "k7" already stands seven entries earlier, so comparing only neighbours in the source would
    // miss the repeat.
    std::string repeated = reversed + "\"k7\": 0}";
    reversed += "\"\": {}}";
    std::string out;
    ASSERT_TRUE(rewrite(out, reversed, Reader::kDefaultDepth));
    EXPECT_EQ(out, read_then_written(reversed));
    out.clear();
    EXPECT_FALSE(rewrite(out, repeated, Reader::kDefaultDepth));
    EXPECT_EQ(out, "");
}

TEST(JsonRewrite, EveryKindOfByteAtEveryPlaceOfAString) {
    struct Special {
        const char* text;
        bool reads;
    };
    // The last three must fail: a raw control byte, a UTF-8 lead byte followed by 'b' or the
    // closing quotation mark instead of a continuation byte, and an escape JSON does not have.
    const Special specials[] = {{"\\\"", true}, {"\\n", true},  {"\\u0001", true}, {"\\u001f", true},
                                {"\xc3\xa9", true}, {"\x01", false}, {"\xc3", false},   {"\\x", false}};
    for (std::size_t n = 0; n <= 24; ++n) {
        for (std::size_t k = 0; k <= n; ++k) {
            for (const auto& sp : specials) {
                // With k equal to n the special is the last thing before the closing quotation
                // mark; with k at 0 it is the first thing after the opening one.
                const std::string s = std::string(k, 'a') + sp.text + std::string(n - k, 'b');
                // In the second text the key grows with n, which shifts where the value starts,
                // and from n = 1 on the member "a" has to move in front of it.
                const std::string texts[] = {"[\"" + s + "\"]",
                                             "{\"" + std::string(n, 'k') + "\": \"" + s + "\", \"a\": 1}"};
                for (const std::string& text : texts) {
                    SCOPED_TRACE(text);
                    std::string out;
                    ASSERT_EQ(rewrite(out, text, Reader::kDefaultDepth), sp.reads);
                    if (sp.reads) {
                        EXPECT_EQ(out, read_then_written(text));
                    }
                }
            }
        }
    }
}

// Crosses whole and fractional parts to reach both outcomes. 12.5 is already in the writer's form,
// while 0.50 must become 0.5, 0.000001 must become 1e-6 and 100000000000000000.0 must become 1e17.
// Long digit runs must be rounded to the shortest form that reads back the same.
TEST(JsonRewrite, NumbersWithAFractionEitherCopiedOrRewritten) {
    const char* ints[] = {"0", "1", "12", "100", "99999", "123456789012345", "1234567890123456", "100000000000000000"};
    const char* fracs[] = {"0", "5", "05", "50", "0001", "00001", "000001", "0000012", "10", "3",
                           "123456789012345", "12345678901234", "1234567890123456", "99999999999999", "0000000001"};
    for (const char* i : ints) {
        for (const char* f : fracs) {
            for (const char* sign : {"", "-"}) {
                const std::string text = std::string(sign) + i + "." + f;
                std::string out;
                ASSERT_TRUE(rewrite(out, text, Reader::kDefaultDepth)) << text;
                EXPECT_EQ(out, read_then_written(text)) << text;
            }
        }
    }
}

TEST(JsonRewrite, NestingBudgetAsTheReaders) {
    for (std::uint32_t levels : {1u, 9u, 10u, 11u}) {
        const std::string text = std::string(levels, '[') + std::string(levels, ']');
        std::string out;
        // With a budget of 11, ten nested containers pass and eleven fail, for rewrite as for the
        // reader.
        EXPECT_EQ(rewrite(out, text, 11), levels < 11) << levels;
        if (levels < 11) {
            EXPECT_EQ(out, read_then_written(text, 11));
        }
        // For two levels this gives {"k": {"k": 1, "a": 0}, "a": 0}. Each level has its keys out
        // of order, so an outer object moves a member whose own content has already been
        // reordered. The innermost 1 takes no level of its own, as ten levels still pass.
        const std::string objects = [&] {
            std::string s;
            for (std::uint32_t k = 0; k < levels; ++k) s += "{\"k\": ";
            s += "1";
            for (std::uint32_t k = 0; k < levels; ++k) s += ", \"a\": 0}";
            return s;
        }();
        out.clear();
        EXPECT_EQ(rewrite(out, objects, 11), levels < 11) << levels;
        if (levels < 11) {
            EXPECT_EQ(out, read_then_written(objects, 11));
        }
    }
}

}  // namespace
}  // namespace lib::json
