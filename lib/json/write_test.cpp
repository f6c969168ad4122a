#include "lib/json/write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lib::json {
namespace {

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
    std::string out;
    write_string(out, s);
    return out;
}

TEST(JsonWrite, ShortAndLongStringsEveryEscapePosition) {
    const char specials[] = {'"', '\\', '\n', '\x01', '\x1f'};
    for (std::size_t n = 0; n <= 40; ++n) {
        std::string plain(n, 'a');
        EXPECT_EQ(to_string(Value(plain)), slow_quote(plain)) << n;
        for (std::size_t k = 0; k < n; ++k) {
            for (char sp : specials) {
                std::string s = plain;
                s[k] = sp;
                EXPECT_EQ(to_string(Value(s)), slow_quote(s)) << n << " " << k;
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
