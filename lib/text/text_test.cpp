/*
 * Pins down edge cases of the text library with literal inputs and expected outputs: UTF-8
 * checking, lossy conversion and decoding, percent-encoding in both directions, form parsing and
 * bounded decimal numbers. The table-driven tests loop over their rows and stream the input into
 * the message, so a failure names its row. Apart from the constant R the tests share nothing, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>

#include "lib/text/form.hpp"
#include "lib/text/number.hpp"
#include "lib/text/utf8.hpp"

namespace lib::text {
namespace {

// A std::string rather than a literal, so that "E" + R concatenates.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, Check) {
    struct Case {
        std::string in;
        bool ok;
        std::size_t up_to, len;
    };
    // up_to and len matter only in rows with ok false. A len of 0 marks input that ends inside a
    // sequence that could still be completed, as in "ab\xc3"; "\xe2\x82\x41" gives 2 because two
    // bytes were good before 0x41 broke the sequence.
    const Case cases[] = {
        {"", true, 0, 0},
        {"plain ascii text, long enough", true, 0, 0},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, 0, 0},
        {"ab\xff", false, 2, 1},
        {"ab\xc3", false, 2, 0},
        {"\xc3\x41", false, 0, 1},
        {"\xc0\x80", false, 0, 1},      // overlong
        {"\xe0\x80\x80", false, 0, 1},  // overlong
        {"\xed\xa0\x80", false, 0, 1},  // surrogate
        {"\xe2\x82\x41", false, 0, 2},
        {"\xf0\x9f\x98\x41", false, 0, 3},
        {"\xf4\x90\x80\x80", false, 0, 1},  // above U+10FFFF
        {"0123456789\xf0\x9f", false, 10, 0},
    };
    // The last row puts its error behind ten ASCII bytes, so the reported index has to count both
    // the eight-byte step and the single bytes after it.
    for (const auto& c : cases) {
        auto r = check_utf8(c.in);
        EXPECT_EQ(r.ok, c.ok) << c.in;
        EXPECT_EQ(is_utf8(c.in), c.ok) << c.in;
        if (!c.ok) {
            EXPECT_EQ(r.valid_up_to, c.up_to) << c.in;
            EXPECT_EQ(r.error_len, c.len) << c.in;
        }
    }
    EXPECT_EQ(check_utf8("ab\xff").describe(), "invalid utf-8 sequence of 1 bytes from index 2");
    EXPECT_EQ(check_utf8("ab\xc3").describe(), "incomplete utf-8 byte sequence from index 2");
}

TEST(Utf8, LossyAndDecode) {
    // Two kinds of error, one replacement each: 0xFF can start no sequence, and the final E2 82 is
    // cut off by the end of the input.
    EXPECT_EQ(utf8_lossy("E\xffq\xe2\x82"), "E" + R + "q" + R);
    // A truncated sequence is one replacement; each stray byte is one.
    EXPECT_EQ(utf8_lossy("\xE2\x82" "x"), R + "x");
    EXPECT_EQ(utf8_lossy("\x80\x80"), R + R);
    // ED does not allow A0 as its second byte, so the error is one byte long; A0 and 80 are then
    // stray bytes with an error each.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), R + R + R);  // surrogates are not UTF-8

    char32_t cp = 0;
    // Starts at index 1, in the middle of the string; the result 3 is the length of the sequence,
    // not the index after it.
    EXPECT_EQ(decode_utf8("a\xe2\x82\xac", 1, cp), 3u);
    EXPECT_EQ(cp, U'\u20AC');
    EXPECT_EQ(decode_utf8("\xf0\x9f\x98\x80", 0, cp), 4u);
    EXPECT_EQ(cp, U'\U0001F600');
    EXPECT_EQ(decode_utf8("\xe2\x82", 0, cp), 0u);
    EXPECT_EQ(decode_utf8("\xed\xa0\x80", 0, cp), 0u);
}

TEST(PercentDecode, Table) {
    struct Case {
        std::string in;
        bool plus;
        std::string out;
    };
    // "%2B" with plus set must give "+": the blank replaces a literal plus, not a decoded one. The
    // "%00" row builds its expected value by count, because a plain literal would end at the zero
    // byte.
    for (const auto& c : std::vector<Case>{{"a%20b", false, "a b"},
                                           {"a+b", false, "a+b"},
                                           {"a+b", true, "a b"},
                                           {"%2B", true, "+"},
                                           {"%2b%2F", false, "+/"},
                                           {"%zz", false, "%zz"},
                                           {"%", false, "%"},
                                           {"%4", false, "%4"},
                                           {"a%2Fb%2", false, "a/b%2"},
                                           {"100%", false, "100%"},
                                           {"%00", false, std::string(1, '\0')},
                                           {"%C3%A9", false, "\xC3\xA9"}}) {
        EXPECT_EQ(percent_decode(c.in, c.plus), c.out) << c.in;
    }
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
    // All 256 byte values, zero included, so the round trip below covers the whole input alphabet.
    const std::string all = [] {
        std::string s;
        for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
        return s;
    }();
    const std::string encoded = percent_encode(all);
    EXPECT_EQ(percent_decode(encoded), all);
    for (char c : encoded)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~%", c)) << c;
    // The "é" is two bytes in UTF-8 and gives two escapes; "/" stays because `keep` names it, and
    // "%" itself is escaped so that decoding can restore it.
    EXPECT_EQ(percent_encode("Q1 plan+final/é&<%~", "/"), "Q1%20plan%2Bfinal/%C3%A9%26%3C%25~");
    EXPECT_EQ(percent_encode("a/b"), "a%2Fb");
}

TEST(Form, Pairs) {
    using P = FormPairs;
    EXPECT_EQ(parse_form(""), P{});
    // The empty piece between the two "&" disappears, while "=x" stays with an empty name, and the
    // second "a" remains a pair of its own.
    EXPECT_EQ(parse_form("a=1&b=&c&&=x&a=2"), (P{{"a", "1"}, {"b", ""}, {"c", ""}, {"", "x"}, {"a", "2"}}));
    // A bare plus in "+3" becomes a blank; a real plus has to arrive as "%2B". Only the first "="
    // splits, so s holds "a=b".
    EXPECT_EQ(parse_form("exp=+3&k%2B=%2B3&s=a=b"), (P{{"exp", " 3"}, {"k+", "+3"}, {"s", "a=b"}}));
    EXPECT_EQ(parse_form("a=1=2&%zz=%4&b=%e2%82%ac+x"), (P{{"a", "1=2"}, {"%zz", "%4"}, {"b", "\xE2\x82\xAC x"}}));
    EXPECT_EQ(parse_form("x=%FF"), (P{{"x", R}}));
}

// The two form readers of the tree once disagreed here: a maximal ill-formed
// subsequence is one U+FFFD (the WHATWG decoder), not one per byte.
TEST(Form, IllFormedSequenceIsOneReplacement) {
    EXPECT_EQ(parse_form("a=%E2%82x"), (FormPairs{{"a", R + "x"}}));
}

TEST(Number, UnsignedDecimal) {
    struct Case {
        std::string text;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
        DecimalError why;
    };
    // The {} in the last column is a filler: the reason is not compared when a value is expected.
    // The limits are tried from both sides, with the largest 32-bit and 64-bit values accepted and
    // the next number refused.
    const Case cases[] = {
        {"0", 9, 0, {}},
        {"+17", 100, 17, {}},
        {"0004294967295", 4294967295u, 4294967295u, {}},
        {"4294967296", 4294967295u, std::nullopt, DecimalError::TooLarge},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX, {}},
        {"18446744073709551616", UINT64_MAX, std::nullopt, DecimalError::TooLarge},
        {"", 9, std::nullopt, DecimalError::Empty},
        {"+", 9, std::nullopt, DecimalError::InvalidDigit},
        {"++1", 9, std::nullopt, DecimalError::InvalidDigit},
        {"-1", 9, std::nullopt, DecimalError::InvalidDigit},
        {" 1", 9, std::nullopt, DecimalError::InvalidDigit},
        {"1.0", 9, std::nullopt, DecimalError::InvalidDigit},
        {"10", 9, std::nullopt, DecimalError::TooLarge},
    };
    for (const auto& c : cases) {
        // Set anew for each row, so a reason from an earlier row cannot carry over.
        DecimalError why = DecimalError::Empty;
        EXPECT_EQ(parse_unsigned(c.text, c.max, &why), c.value) << c.text;
        if (!c.value) {
            EXPECT_EQ(why, c.why) << c.text;
        }
    }
    EXPECT_EQ(describe(DecimalError::TooLarge), "number too large to fit in target type");
}

TEST(Form, MapKeepsTheLastValue) {
    // "a" occurs twice and ends as "3"; the plus from "%2B" survives, and "c" without "=" maps to
    // an empty value.
    EXPECT_EQ(parse_form_map("a=1&b=%2B&a=3&c"), (FormMap{{"a", "3"}, {"b", "+"}, {"c", ""}}));
}

}  // namespace
}  // namespace lib::text
