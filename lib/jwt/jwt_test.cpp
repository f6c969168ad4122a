#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lib/jwt/base64url.hpp"
#include "lib/jwt/jws.hpp"
#include "lib/jwt/sha256.hpp"

namespace lib::jwt {
namespace {

std::string bytes(const Digest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

std::string hex_of(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        static constexpr char k[] = "0123456789abcdef";
        out += k[c >> 4];
        out += k[c & 15];
    }
    return out;
}

TEST(Base64url, EncodesWithoutPaddingAndRoundTrips) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},       {"f", "Zg"},         {"fo", "Zm8"},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "-_-_"},  // the two URL-safe characters
        {R"({"typ":"JWT","alg":"HS256"})", "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9"},
    };
    for (const auto& [raw, text] : cases) {
        EXPECT_EQ(base64url_encode(raw), text);
        EXPECT_EQ(base64url_size(raw.size()), text.size());
        auto back = base64url_decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, raw);
    }
    std::mt19937 rng(7);
    for (int len = 0; len < 300; ++len) {
        std::string raw(static_cast<std::size_t>(len), '\0');
        for (auto& c : raw) c = static_cast<char>(rng());
        auto back = base64url_decode(base64url_encode(raw));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, raw);
    }
}

TEST(Base64url, DecodingIsStrict) {
    // Padding, the standard alphabet's "+" and "/", white space, a length of
    // 4k+1, and set bits below the last full byte are all refused.
    for (const char* bad : {"Zg==", "Zg=", "Zm9v+A", "Zm9v/A", "Zm 9v", "Z", "Zm9vY", "Zh", "Zm9", "Zm-", "\x80\x80"}) {
        EXPECT_FALSE(base64url_decode(bad)) << bad;
    }
    EXPECT_TRUE(base64url_decode("Zm8"));
}

TEST(Sha256, StandardVectors) {
    EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(to_hex(sha256("ab", "c")), to_hex(sha256("abc")));
    // Joined lengths on both sides of the block boundaries, against OpenSSL's one-shot digest.
    for (std::size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
        std::string s(n, 'x');
        for (std::size_t split : {std::size_t{0}, n / 2, n}) {
            unsigned char ref[32];
            SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), ref);
            EXPECT_EQ(bytes(sha256(std::string_view(s).substr(0, split), std::string_view(s).substr(split))),
                      std::string(reinterpret_cast<char*>(ref), 32))
                << n << " " << split;
        }
    }
}

TEST(HmacSha256, Rfc4231AndOpenSsl) {
    // RFC 4231 test cases 1, 2 and 6 (a key longer than the block).
    EXPECT_EQ(to_hex(HmacSha256Key(std::string(20, '\x0b')).mac("Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(to_hex(HmacSha256Key("Jefe").mac("what do ya want ", "for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(to_hex(HmacSha256Key(std::string(131, '\xaa')).mac("Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    std::mt19937 rng(11);
    for (std::size_t klen : {0u, 1u, 32u, 63u, 64u, 65u, 200u}) {
        std::string key(klen, '\0');
        for (auto& c : key) c = static_cast<char>(rng());
        HmacSha256Key k(key);
        for (std::size_t mlen : {0u, 1u, 55u, 64u, 150u}) {
            std::string msg(mlen, '\0');
            for (auto& c : msg) c = static_cast<char>(rng());
            unsigned char ref[32];
            unsigned int len = 0;
            HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
                 msg.size(), ref, &len);
            EXPECT_EQ(hex_of(bytes(k.mac(msg))), hex_of(std::string(reinterpret_cast<char*>(ref), len)));
        }
    }
}

TEST(ConstantTimeEqual, ComparesLengthAndBytes) {
    EXPECT_TRUE(equal_constant_time("", ""));
    EXPECT_TRUE(equal_constant_time("abc", "abc"));
    EXPECT_FALSE(equal_constant_time("abc", "abd"));
    EXPECT_FALSE(equal_constant_time("abc", "abcd"));
    EXPECT_FALSE(equal_constant_time("ABC", "abc"));
}

// The token of RFC 7519's well-known HS256 example key.
const char* const kExample =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
    "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";

TEST(Jws, SignsAndChecksHs256) {
    HmacSha256Key key("your-256-bit-secret");
    EXPECT_EQ(hs256_sign(key, R"({"alg":"HS256","typ":"JWT"})",
                         R"({"sub":"1234567890","name":"John Doe","iat":1516239022})"),
              kExample);
    auto parts = split(kExample);
    ASSERT_TRUE(parts);
    EXPECT_TRUE(hs256_valid(key, *parts));
    EXPECT_EQ(parts->signing_input, std::string_view(kExample).substr(0, parts->signing_input.size()));
    EXPECT_FALSE(hs256_valid(HmacSha256Key("another secret"), *parts));

    std::string t = kExample;
    const struct {
        const char* what;
        std::string token;
    } refused[] = {
        {"signature byte changed", t.substr(0, t.size() - 2) + "4c"},
        {"signature with a non-canonical last character", t.substr(0, t.size() - 1) + "d"},
        {"signature padded", t + "="},
        {"signature cut", t.substr(0, t.size() - 1)},
        {"payload changed", [&] { std::string x = t; x[40] = x[40] == 'a' ? 'b' : 'a'; return x; }()},
    };
    for (const auto& r : refused) {
        auto p = split(r.token);
        EXPECT_TRUE(!p || !hs256_valid(key, *p)) << r.what;
    }
}

TEST(Jws, SplitTakesExactlyThreeParts) {
    EXPECT_FALSE(split(""));
    EXPECT_FALSE(split("a.b"));
    EXPECT_FALSE(split("a.b.c.d"));
    EXPECT_FALSE(split("a..b.c"));
    auto p = split("..");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->header, "");
    EXPECT_EQ(p->signature, "");
    p = split("h.p.s");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->header, "h");
    EXPECT_EQ(p->payload, "p");
    EXPECT_EQ(p->signature, "s");
    EXPECT_EQ(p->signing_input, "h.p");
}

TEST(Jws, HeaderAlg) {
    EXPECT_EQ(header_alg(R"({"typ":"JWT","alg":"HS256"})"), "HS256");
    EXPECT_EQ(header_alg(R"( {"alg":"none","kid":[1,{}],"typ":null})"), "none");
    for (const char* bad : {R"({"typ":"JWT"})", R"({"alg":256})", R"({"alg":"HS256","typ":1})",
                            R"({"alg":"HS256","alg":"HS256"})", R"(["HS256"])", R"("HS256")", R"({"alg":"HS256"} x)",
                            ""}) {
        EXPECT_FALSE(header_alg(bad)) << bad;
    }
}

}  // namespace
}  // namespace lib::jwt
