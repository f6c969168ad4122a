#include "lib/digest/encoding.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace d = lib::digest;

TEST(Hex, LowerCaseHighNibbleFirst) {
    EXPECT_EQ(d::hex(""), "");
    EXPECT_EQ(d::hex(std::string("\x00\x0f\xf0\xff\x5a", 5)), "000ff0ff5a");
    EXPECT_EQ(d::hex(std::array<std::uint8_t, 3>{0xab, 0x01, 0xcd}), "ab01cd");
}

TEST(Digest, Base64Padding) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="},
    };
    for (auto [in, out] : cases) EXPECT_EQ(d::base64(in), out) << in;
}

TEST(Base64url, EncodesWithoutPaddingAndRoundTrips) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},       {"f", "Zg"},         {"fo", "Zm8"},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "-_-_"},  // the two URL-safe characters
        {R"({"typ":"JWT","alg":"HS256"})", "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9"},
    };
    for (const auto& [raw, text] : cases) {
        EXPECT_EQ(d::base64url(raw), text);
        EXPECT_EQ(d::base64url_size(raw.size()), text.size());
        auto back = d::base64url_decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, raw);
    }
    std::mt19937 rng(7);
    for (int len = 0; len < 300; ++len) {
        std::string raw(static_cast<std::size_t>(len), '\0');
        for (auto& c : raw) c = static_cast<char>(rng());
        auto back = d::base64url_decode(d::base64url(raw));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, raw);
        // The same groups as standard base64 but for the alphabet's last two characters and the padding.
        std::string standard = d::base64(raw);
        while (!standard.empty() && standard.back() == '=') standard.pop_back();
        for (auto& c : standard) c = c == '+' ? '-' : c == '/' ? '_' : c;
        EXPECT_EQ(d::base64url(raw), standard);
    }
    // Appending keeps what the string held.
    std::string out = "x.";
    d::base64url_append(out, "foo");
    EXPECT_EQ(out, "x.Zm9v");
}

TEST(Base64url, DecodingIsStrict) {
    // Padding, the standard alphabet's "+" and "/", white space, a length of
    // 4k+1, and set bits below the last full byte are all refused.
    for (const char* bad : {"Zg==", "Zg=", "Zm9v+A", "Zm9v/A", "Zm 9v", "Z", "Zm9vY", "Zh", "Zm9", "Zm-", "\x80\x80"}) {
        EXPECT_FALSE(d::base64url_decode(bad)) << bad;
    }
    EXPECT_TRUE(d::base64url_decode("Zm8"));
}
