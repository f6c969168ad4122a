// Accounts and bearer tokens without the server: the password hash, the
// request records and their texts, the account record, the token form, the
// verification rules and the renewal query.
#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/json/read.hpp"
#include "lib/json/write.hpp"
#include "lib/digest/encoding.hpp"
#include "lib/jwt/jws.hpp"
#include "lib/text/form.hpp"
#include "src/config/env.hpp"
#include "src/db/doc.hpp"
#include "src/http/auth.hpp"
#include "src/http/auth/claims.hpp"
#include "src/http/auth/routes/refresh.hpp"
#include "src/http/auth/user.hpp"
#include "src/http/from_request.hpp"
#include "src/http/to_response.hpp"
#include "tests/support/alloc_count/alloc_count.hpp"

namespace {

namespace auth = quelvaron::http::auth;
namespace claims = quelvaron::http::auth::claims;
using claims::Claims;
using lib::http::Headers;

// Both the process settings and the default of sign() use this secret, so tokens made by hand in
// these cases verify under the keys of the process.
constexpr const char* kSecret = "unit-secret";

// The process-wide settings and keys, set once for every case of this binary.
class AuthEnv : public ::testing::Environment {
public:
    // The settings go in before init_keys(), because the keys are made from auth_secret. The
    // ASSERT checks stop the set-up at the first failure, since later cases dereference
    // auth::KEYS.get() without looking.
    void SetUp() override {
        quelvaron::config::Env env;
        env.auth_secret = kSecret;
        env.auth_default_password = "unit-admin";
        ASSERT_TRUE(quelvaron::config::ENV.set(env).ok());
        auth::init_keys();
        ASSERT_NE(auth::KEYS.get(), nullptr);
    }
};
// Registration happens while globals are initialised, so it is in place before the tests run.
// GoogleTest takes ownership of the environment and deletes it; nothing here may do so.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new AuthEnv);

// Milliseconds, the unit of the exp claim, made unsigned to match that field. Cases that go
// through from_headers() need it, because they pass no time of their own.
std::uint64_t now() { return static_cast<std::uint64_t>(quelvaron::db::doc::now_millis()); }

std::string b64(std::string_view s) { return lib::digest::base64url(s); }

// A token of any header and payload, signed with HMAC-SHA256 under `secret`.
std::string sign(std::string_view header, std::string_view payload, std::string_view secret = kSecret) {
    // Header and payload are signed as raw text, without parsing. That lets a case put broken JSON
    // or wrong types under a correct signature, so the refusal comes from the rule being tested
    // and not from a bad signature.
    return lib::jwt::hs256_sign(lib::digest::HmacSha256Key(secret), header, payload);
}
// `extra` is pasted in just before the closing brace, so it has to bring its own leading comma:
// payload(5, R"(,"iat":1)") gives {"sub":"alice","exp":5,"pua":-5,"per":["a","b"],"iat":1}.
std::string payload(std::uint64_t exp, std::string_view extra = "") {
    return R"({"sub":"alice","exp":)" + std::to_string(exp) + R"(,"pua":-5,"per":["a","b"])" + std::string(extra) + "}";
}

// Takes the whole header value, scheme included, so that cases can also misspell the scheme or its
// spacing.
Headers bearer(const std::string& value) {
    Headers h;
    h.add("authorization", value);
    return h;
}

TEST(PasswordHash, Sha256OfPasswordThenSecretInLowerHex) {
    // The well-known SHA-256 digests of the empty input and of "abc". They fix the algorithm and
    // the hexadecimal form independently of the code under test; the checks below mostly compare
    // one call with another.
    EXPECT_EQ(auth::hash_password("", ""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
    EXPECT_EQ(auth::hash_password("abc", ""), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
    // No separator: only the joined bytes count.
    EXPECT_EQ(auth::hash_password("ab", "c"), auth::hash_password("abc", ""));
    EXPECT_EQ(auth::hash_password("", "abc"), auth::hash_password("abc", ""));
    EXPECT_NE(auth::hash_password("pw", "s1"), auth::hash_password("pw", "s2"));
    // The process's secret.
    EXPECT_EQ(auth::hash_password(std::string("pw")), auth::hash_password("pw", kSecret));
    // The bytes of a UTF-8 password are hashed as they stand, and the one-argument form must agree
    // with the explicit secret here too.
    EXPECT_EQ(auth::hash_password(std::string("\xc3\xa9t\xc3\xa9")), auth::hash_password("\xc3\xa9t\xc3\xa9", kSecret));
    EXPECT_TRUE(auth::password_matches("pw", auth::hash_password("pw", kSecret)));
    EXPECT_FALSE(auth::password_matches("pw", auth::hash_password("pX", kSecret)));
    // Upper-case hexadecimal of the right digest never matches.
    std::string upper = auth::hash_password("pw", kSecret);
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, and plain char may be signed.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(auth::password_matches("pw", upper));
}

// The decoder's answer for a body of the record T.
template <class T>
std::pair<int, std::string> decode(std::string body, bool msgpack = false) {
    // Without a content-type header the body is read as JSON, so only the MessagePack cases add
    // one.
    Headers h;
    if (msgpack) h.add("content-type", "application/x-msgpack");
    // An accepted body is reported as 200 with an empty text, which lines up with the empty `text`
    // of an accepted case; the decoded record itself is dropped.
    auto r = quelvaron::http::from_request::from_request<T>(h, body);
    if (r) return {200, ""};
    return {std::move(r).response().status, std::move(r).response().body};
}

TEST(RequestRecords, ChecksAndTextsInBothFormats) {
    using auth::AuthPayload;
    using auth::ResetPayload;
    using namespace std::string_literals;
    const std::string kEmptyUser = "invalid value: string \"\", expected username must not be empty";
    const std::string kShort = "invalid value: string \"12345\", expected the length of password must be greater than or equal to 6";
    struct Case {
        std::string body;
        bool msgpack;
        std::string text;  // empty: accepted
    };
    // In the MessagePack bodies \x82 opens a map of two, \x92 an array of two, and \xa6 a string
    // of six bytes. The literals are split after an escape because "\xa6123456" would be read as
    // one long hexadecimal escape. The body holding \x00 needs the `s` suffix, since a plain
    // literal converted to std::string would end at that byte. A username of one space passes:
    // only emptiness is refused. When both members are bad, the username is the one reported.
    const std::vector<Case> auth_cases = {
        {R"({"username":" ","password":"123456"})", false, ""},
        {R"({"password":"123456","username":"u","nickname":1})", false, ""},
        {R"(["u","\u00e9\u00e9\u00e9"])", false, ""},  // three 2-byte characters: 6 bytes
        {R"({"username":"","password":"123456"})", false, kEmptyUser + " at line 1 column 14"},
        {R"({"username":"u","password":"12345"})", false, kShort + " at line 1 column 35"},
        {R"({"username":"","password":"1"})", false, kEmptyUser + " at line 1 column 14"},
        {R"({"username":"u"})", false, "missing field `password` at line 1 column 16"},
        {R"({"username":"u","username":"v","password":"123456"})", false, "duplicate field `username` at line 1 column 26"},
        {R"({"username":5,"password":"123456"})", false, "invalid type: integer `5`, expected a string at line 1 column 13"},
        {R"(["u"])", false, "invalid length 1, expected struct AuthPayload with 2 elements at line 1 column 5"},
        {R"("u")", false, "invalid type: string \"u\", expected struct AuthPayload at line 1 column 3"},
        {"", false, "EOF while parsing a value at line 1 column 0"},
        // MessagePack: a map by name or position, or an array of two.
        {"\x82\xa8username\xa1u\xa8password\xa6" "123456", true, ""},
        {"\x82\x00\xa1u\x01\xa6" "123456"s, true, ""},
        {"\x92\xa1u\xa6" "123456", true, ""},
        {"\x82\xa8username\xa0\xa8password\xa6" "123456", true, kEmptyUser},
        {"\x92\xa1u\xa5" "12345", true, kShort},
        {"\x91\xa1u", true, "invalid length 1, expected struct AuthPayload with 2 elements"},
        {"\x93\xa1u\xa6" "123456\xa0", true, "array had incorrect length, expected 2"},
        {"\x82\xff\xa1u\x01\xa6" "123456", true, "invalid type: integer `-1`, expected field identifier"},
    };
    for (const auto& c : auth_cases) {
        auto [status, text] = decode<AuthPayload>(c.body, c.msgpack);
        // Every refusal listed has the same status, 422, whether the body is empty, malformed, of
        // the wrong type or breaks a length rule; only the text tells them apart.
        EXPECT_EQ(status, c.text.empty() ? 200 : 422) << c.body;
        EXPECT_EQ(text, c.text) << c.body;
    }
    // The length rule holds for both members: one case has a short old_password, the last one a
    // short new_password. In array form the old password comes first.
    const std::vector<Case> reset_cases = {
        {R"({"old_password":"123456","new_password":"abcdef"})", false, ""},
        {R"({"old_password":"12345","new_password":"abcdef"})", false, kShort + " at line 1 column 23"},
        {R"({"old_password":"123456"})", false, "missing field `new_password` at line 1 column 25"},
        {R"([])", false, "invalid length 0, expected struct ResetPayload with 2 elements at line 1 column 2"},
        {R"(true)", false, "invalid type: boolean `true`, expected struct ResetPayload at line 1 column 4"},
        {"\x92\xa6" "123456\xa6" "abcdef", true, ""},
        {"\x92\xa6" "123456\xa5" "12345", true, kShort},
    };
    for (const auto& c : reset_cases) {
        auto [status, text] = decode<ResetPayload>(c.body, c.msgpack);
        EXPECT_EQ(status, c.text.empty() ? 200 : 422) << c.body;
        EXPECT_EQ(text, c.text) << c.body;
    }
}

TEST(AccountRecord, ReadsObjectsAndArraysWritesTheThreeMembers) {
    using quelvaron::http::auth::user::user_from_value;
    using quelvaron::http::auth::user::user_to_value;
    auto value = [](const char* json) { return lib::json::parse(json).value(); };
    // The unknown member x is skipped together with its nested value, and a permission listed
    // twice stays twice, in order.
    auto ok = user_from_value(value(R"({"nickname":"n","password":"p","permissions":["a","a"],"x":{"y":[]}})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->nickname, "n");
    EXPECT_EQ(ok->permissions, (std::vector<std::string>{"a", "a"}));
    // The array form is positional: nickname, password, permissions. An empty password and an
    // empty list are fine here; the minimum length belongs to the request records, not to the
    // stored account.
    auto arr = user_from_value(value(R"(["n","",[]])"));
    ASSERT_TRUE(arr);
    EXPECT_TRUE(arr->permissions.empty());
    // No member is optional and null does not stand in for a string. An array must have exactly
    // three elements, so both two and four are refused, and one non-string permission spoils the
    // whole record.
    for (const char* bad : {R"({"nickname":"n","password":"p"})", R"({"nickname":"n","password":"p","permissions":"root"})",
                            R"({"nickname":"n","password":"p","permissions":[1]})",
                            R"({"nickname":null,"password":"p","permissions":[]})", R"(["n","p"])", R"(["n","p",[],1])",
                            R"("admin")", "null", "5"}) {
        EXPECT_FALSE(user_from_value(value(bad))) << bad;
    }
    // The reading side takes arrays as well, but writing gives the object form with its members in
    // this fixed order.
    auto written = user_to_value({"admin", "h", {"root"}});
    ASSERT_TRUE(written);
    EXPECT_EQ(lib::json::to_string(*written), R"({"nickname":"admin","password":"h","permissions":["root"]})");
}

TEST(Tokens, FixedHeaderAndPayloadMembersInOrder) {
    // A negative pua and an exp in milliseconds make sure that the sign and all 13 digits survive
    // the way into the token and back.
    Claims c{"admin", 1700000000123, -7, {"root", "x"}};
    auto token = claims::issue_token(c);
    ASSERT_TRUE(token);
    auto parts = lib::jwt::split(*token);
    ASSERT_TRUE(parts);
    // The encoded header is compared as text, so even a change in member order or spacing, which
    // leaves the JSON equivalent, shows up here.
    EXPECT_EQ(parts->header, "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9");
    EXPECT_EQ(lib::digest::base64url_decode(parts->header), R"({"typ":"JWT","alg":"HS256"})");
    EXPECT_EQ(lib::digest::base64url_decode(parts->payload),
              R"({"sub":"admin","exp":1700000000123,"pua":-7,"per":["root","x"]})");
    EXPECT_EQ(token->find('='), std::string::npos);
    // The current time passed equals exp, so this also checks that the last valid millisecond is
    // included.
    EXPECT_EQ(claims::verify(auth::KEYS.get()->decoding, *token, 1700000000123), c);
    // The same as a generic HS256 signer makes it.
    EXPECT_EQ(*token, sign(R"({"typ":"JWT","alg":"HS256"})", R"({"sub":"admin","exp":1700000000123,"pua":-7,"per":["root","x"]})"));

    // The two formats differ in shape: JSON writes an object with the member's name, MessagePack
    // an array of one (\x91) holding a three-byte string (\xa3). The literal is split because a, b
    // and c are hexadecimal digits and would extend the escape.
    EXPECT_EQ(lib::record::to_json(claims::TokenResponse{"abc"}).value(), R"({"token":"abc"})");
    EXPECT_EQ(lib::record::to_msgpack(claims::TokenResponse{"abc"}).value(), "\x91\xa3" "abc");
}

// Builds a properly signed HS512 token under the same secret, directly with OpenSSL. Since key and
// signature are right, its refusal can only come from the algorithm.
std::string hs512(std::string_view header, std::string_view payload) {
    std::string input = b64(header) + "." + b64(payload);
    // SHA-512 gives 64 bytes, so the buffer fits exactly; `len` receives the length written and
    // bounds the view that is encoded.
    unsigned char mac[64];
    unsigned int len = 0;
    HMAC(EVP_sha512(), kSecret, static_cast<int>(std::string_view(kSecret).size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    return input + "." + b64(std::string_view(reinterpret_cast<const char*>(mac), len));
}

TEST(Tokens, VerificationRules) {
    const auto& key = auth::KEYS.get()->decoding;
    const std::string hs256 = R"({"typ":"JWT","alg":"HS256"})";
    // Used as exp by payload(t) and as the current time in the loop below, so the ordinary valid
    // cases sit right on the expiry limit.
    const std::uint64_t t = 1700000000000;
    struct Case {
        const char* what;
        std::string token;
        bool valid;
    };
    const std::string good = sign(hs256, payload(t));
    // Most refused tokens carry a correct signature over a single defect, so each case isolates
    // one rule. exp must be a non-negative integer literal: 17e11 and 1700000000000.0 fail
    // although their value is whole. Registered claims are treated unevenly: iat, nbf and iss are
    // ignored even with odd types, while the mere presence of aud refuses the token, null
    // included.
    const std::vector<Case> cases = {
        {"valid", good, true},
        {"another header order and no typ", sign(R"({"alg":"HS256"})", payload(t)), true},
        {"extra member ignored", sign(hs256, payload(t, R"(,"iat":1,"nbf":"x","iss":null)")), true},
        {"exp never expires", sign(hs256, payload(18446744073709551615ull)), true},
        {"other secret", sign(hs256, payload(t), "other-secret"), false},
        {"HS512", hs512(R"({"typ":"JWT","alg":"HS512"})", payload(t)), false},
        {"HS512 named, HS256 signed", sign(R"({"typ":"JWT","alg":"HS512"})", payload(t)), false},
        {"none", b64(R"({"alg":"none"})") + "." + b64(payload(t)) + ".", false},
        {"alg missing", sign(R"({"typ":"JWT"})", payload(t)), false},
        {"float exp", sign(hs256, R"({"sub":"alice","exp":1700000000000.0,"pua":-5,"per":[]})"), false},
        {"exponent exp", sign(hs256, R"({"sub":"alice","exp":17e11,"pua":-5,"per":[]})"), false},
        {"negative exp", sign(hs256, R"({"sub":"alice","exp":-1,"pua":-5,"per":[]})"), false},
        {"exp as text", sign(hs256, R"({"sub":"alice","exp":"1700000000000","pua":-5,"per":[]})"), false},
        {"float pua", sign(hs256, R"({"sub":"alice","exp":1700000000000,"pua":1.5,"per":[]})"), false},
        {"aud", sign(hs256, payload(t, R"(,"aud":"x")")), false},
        {"aud null", sign(hs256, payload(t, R"(,"aud":null)")), false},
        {"per twice", sign(hs256, payload(t, R"(,"per":[])")), false},
        {"sub missing", sign(hs256, R"({"exp":1700000000000,"pua":-5,"per":[]})"), false},
        {"array payload", sign(hs256, R"(["alice",1700000000000,-5,[]])"), false},
        {"per holds a number", sign(hs256, R"({"sub":"alice","exp":1700000000000,"pua":-5,"per":[1]})"), false},
        {"trailing text", sign(hs256, payload(t) + "x"), false},
        {"header not JSON", sign("{", payload(t)), false},
        {"two parts", b64(hs256) + "." + b64(payload(t)), false},
        {"four parts", good + ".x", false},
        {"trailing space", good + " ", false},
        {"padded payload", [&] {
             // Puts one "=" after the payload and keeps header and signature as they were, so the
             // padded spelling of the same bytes must not pass for the unpadded one.
             auto p = lib::jwt::split(good).value();
             return std::string(p.header) + "." + std::string(p.payload) + "=." + std::string(p.signature);
         }(), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(claims::verify(key, c.token, t).has_value(), c.valid) << c.what;
    // Expiry: valid up to and including the millisecond of exp.
    EXPECT_TRUE(claims::verify(key, good, t - 1));
    // One millisecond past exp is already too late: there is no leeway for clocks that differ.
    EXPECT_FALSE(claims::verify(key, good, t + 1));
    // The largest possible current time must still count as later than exp; sums or differences
    // that wrap around would break this check.
    EXPECT_FALSE(claims::verify(key, good, 18446744073709551615ull));
}

TEST(Tokens, FromHeadersReadsTheFirstBearerHeader) {
    // One minute ahead, because from_headers() compares with the real clock and the token has to
    // stay valid while the case runs.
    const std::string token = claims::issue_token(Claims{"alice", now() + 60'000, 1, {"p"}}).value();
    auto read = [](const Headers& h) { return claims::from_headers(h).has_value(); };
    EXPECT_TRUE(read(bearer("Bearer " + token)));
    Headers named;
    // Header names match in either case, unlike the scheme word in the value, which the list below
    // shows to be case-sensitive.
    named.add("Authorization", "Bearer " + token);
    EXPECT_TRUE(read(named));
    // The value must be "Bearer", exactly one space, then the token and nothing else. A second
    // space, a tab, a trailing space or a byte outside ASCII at either end is refused and not
    // trimmed. "\x80" stands apart from "Bearer" because B is a hexadecimal digit.
    for (const std::string& bad : {"bearer " + token, "Bearer  " + token, "Bearer " + token + " ", "Bearer\t" + token,
                                   std::string("Bearer"), std::string("Bearer "), std::string(""), token,
                                   "Bearer " + token + "\x80", "\x80" "Bearer " + token}) {
        EXPECT_FALSE(read(bearer(bad))) << bad;
    }
    EXPECT_FALSE(read(Headers{}));
    // Only the first header counts.
    Headers two;
    // The bad value goes in first: a reader that searched on for a usable token would accept this
    // request.
    two.add("authorization", "Bearer x");
    two.add("authorization", "Bearer " + token);
    EXPECT_FALSE(read(two));
    // An expired token: signed with an exp in the past.
    EXPECT_FALSE(read(bearer("Bearer " + claims::issue_token(Claims{"alice", now() - 1000, 1, {}}).value())));
}

TEST(Tokens, VerificationAllocatesOnlyTheClaims) {
    // Names long enough to live on the heap, so the claims own three blocks
    // (sub, the list, its element).
    const std::string token =
        claims::issue_token(Claims{"a-user-name-of-24-chars!", now() + 60'000, 1, {"permission-beyond-sso"}}).value();
    const Headers h = bearer("Bearer " + token);
    ASSERT_TRUE(claims::from_headers(h));  // the first call makes the reader's tables
    // The counter is read right before and after the call, so nothing else that allocates may be
    // put between these lines; the difference would include it.
    const long before = qvn_test::allocations();
    std::optional<Claims> c = claims::from_headers(h);
    const long during = qvn_test::allocations() - before;
    ASSERT_TRUE(c);
    const long copy_before = qvn_test::allocations();
    // Copying allocates once for each block the value owns, which measures the unavoidable cost
    // without assuming how the reader works.
    Claims copy = *c;
    const long claims_own = qvn_test::allocations() - copy_before;
    // Pins the assumption behind the long names. With a name short enough to be stored inside the
    // string object, the copy would need fewer blocks and the comparison below would say less.
    EXPECT_EQ(claims_own, 3);
    // Equality means that splitting, decoding, checking the signature and parsing added no counted
    // allocation of their own. A temporary string on that path makes this fail.
    EXPECT_EQ(during, claims_own);
}

TEST(RefreshQuery, ExpRules) {
    using quelvaron::http::auth::routes::refresh::RefreshQuery;
    // The query is form-decoded before the record sees it, so the rules apply to decoded names and
    // values: "e%78p=7" arrives as exp with the value 7.
    auto read = [](std::string_view q) { return RefreshQuery::from_query(lib::text::parse_form(q)); };
    struct Case {
        const char* query;
        std::optional<std::uint64_t> exp;
        const char* error;  // nullptr: accepted
    };
    // A plain "+" decodes to a space, so "exp=+5" is refused, while "%2B5" decodes to "+5" and one
    // leading plus sign is allowed. The limit is that of 64 bits: 18446744073709551615 fits and
    // the next number is too large. A second exp is an error even when both agree. The name is
    // case-sensitive, so EXP counts as an unknown member and is ignored.
    const Case cases[] = {
        {"", std::nullopt, nullptr},
        {"other=x&exp2=1", std::nullopt, nullptr},
        {"exp=5", 5, nullptr},
        {"exp=0005", 5, nullptr},
        {"exp=%2B5", 5, nullptr},
        {"exp=18446744073709551615", 18446744073709551615ull, nullptr},
        {"e%78p=7", 7, nullptr},
        {"exp=", std::nullopt, "cannot parse integer from empty string"},
        {"exp", std::nullopt, "cannot parse integer from empty string"},
        {"exp=abc", std::nullopt, "invalid digit found in string"},
        {"exp=-1", std::nullopt, "invalid digit found in string"},
        {"exp=+5", std::nullopt, "invalid digit found in string"},
        {"exp=%2B%2B5", std::nullopt, "invalid digit found in string"},
        {"exp=%2B", std::nullopt, "invalid digit found in string"},
        {"exp=5%20", std::nullopt, "invalid digit found in string"},
        {"exp=18446744073709551616", std::nullopt, "number too large to fit in target type"},
        {"exp=1&exp=1", std::nullopt, "duplicate field `exp`"},
        {"EXP=1", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        auto r = read(c.query);
        if (c.error) {
            ASSERT_FALSE(r) << c.query;
            EXPECT_EQ(r.error().message(), c.error) << c.query;
        } else {
            // The streamed message is evaluated only when the assertion fails, so r.error() is not
            // touched on a good result.
            ASSERT_TRUE(r) << c.query << ": " << r.error().message();
            // Compares optionals, so an absent exp must stay absent and may not turn into 0.
            EXPECT_EQ(r->exp, c.exp) << c.query;
        }
    }
}

}  // namespace
