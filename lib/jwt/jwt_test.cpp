/*
 * Checks HS256 signing, splitting and verification against one known token and tables of malformed
 * input. The signed result must equal that token, which is then split and verified, and edited
 * copies of it must be refused by either the splitter or the signature check. Separate cases cover
 * the number of parts and the reading of the header's "alg", neither of which needs a key.
 */
#include "lib/jwt/jws.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lib::jwt {
namespace {

using lib::digest::HmacSha256Key;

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
    // The 43 signature characters carry 258 bits for a 256-bit MAC, so the last one has two spare
    // bits. "c" is 28 (binary 011100) with both clear; "d" is 29 and sets one, so a strict decoder
    // must refuse it.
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
    // Adjacent dots enclose an empty part, so this makes four.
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
    // "none" comes back like another name, since accepting it is the caller's decision.
    EXPECT_EQ(header_alg(R"( {"alg":"none","kid":[1,{}],"typ":null})"), "none");
    for (const char* bad : {R"({"typ":"JWT"})", R"({"alg":256})", R"({"alg":"HS256","typ":1})",
                            R"({"alg":"HS256","alg":"HS256"})", R"(["HS256"])", R"("HS256")", R"({"alg":"HS256"} x)",
                            ""}) {
        EXPECT_FALSE(header_alg(bad)) << bad;
    }
}

}  // namespace
}  // namespace lib::jwt
