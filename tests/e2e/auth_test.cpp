// Accounts and bearer tokens through the built binary against the test
// PostgreSQL: the initial account, sign-in, forged tokens, renewal, password
// change (with its row lock), PUT /encrypt-passwords, the method table of
// /auth and the start-up failures of the account step.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/compress/compress.hpp"
#include "lib/json/read.hpp"
#include "lib/json/write.hpp"
#include "lib/digest/encoding.hpp"
#include "lib/jwt/jws.hpp"
#include "lib/msgpack/msgpack.hpp"
#include "tests/support/accounts.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/service.hpp"
#include "tests/support/token_first.hpp"

namespace {

using namespace std::chrono_literals;
using qvn_test::HttpOptions;
using qvn_test::HttpResponse;
using qvn_test::Service;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The secrets of qvn_test::base_env().
const std::string& kSecret = qvn_test::kAuthSecret;
using qvn_test::kAdminPassword;
// The first part of a token as the service writes it, compared as text. The order of the header's
// members counts as well, since another order would encode to other characters.
const std::string kHeaderB64 = "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9";
// One hour in milliseconds. The exp of these tokens counts milliseconds since the epoch, not the
// seconds usual in JWT, so it can be compared with now_ms() directly.
constexpr std::uint64_t kLifetime = 3'600'000;

// Wall-clock time, because the results are compared with times that another process wrote into
// rows and tokens; a steady clock has no epoch to share with it.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The stored form of a password, computed here with OpenSSL alone.
std::string hash(const std::string& password, const std::string& secret = kSecret) {
    return qvn_test::stored_password(password, secret);
}

std::string db_uri(const Service& svc) { return svc.env().at("QVN_DB_URI"); }

std::string sql1(const std::string& uri, const std::string& sql) {
    auto rows = qvn_test::pg_query(uri, sql);
    if (rows.empty() || rows[0].empty() || !rows[0][0]) return "<none>";
    return *rows[0][0];
}

// The headers are a list and not a map, so one name can be sent twice in a chosen order, as the
// forged-token test does. A body of nullopt and an empty body are different arguments: the first
// gives the request none.
HttpResponse call(const Service& svc, const std::string& method, const std::string& target, Fields headers = {},
                  std::optional<std::string> body = std::nullopt) {
    return svc.request(target, HttpOptions{.method = method, .headers = std::move(headers), .body = std::move(body)});
}

// Goes through the JSON writer so that user names with a backslash, such as the "o'brien\\;" of
// the sign-in test, arrive escaped. Bodies elsewhere that are joined by hand have to keep to
// characters that need no escape.
std::string credentials(const std::string& user, const std::string& password) {
    return lib::json::to_string(lib::json::Object{{"username", user}, {"password", password}});
}

HttpResponse sign_in(const Service& svc, const std::string& user, const std::string& password, Fields headers = {}) {
    return call(svc, "POST", "/auth", std::move(headers), credentials(user, password));
}

// Strict on purpose: the body has to be an object with "token" as its single member and a string
// as its value. Anything else, an extra member included, gives "", which then fails the checks
// made on the token.
std::string token_of(const HttpResponse& r) {
    auto v = lib::json::parse(r.body);
    if (!v || !v->is_object() || v->as_object().size() != 1) return "";
    const auto* t = v->as_object().find("token");
    return t && t->is_string() ? t->as_string() : "";
}

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that returns a string. After a failed sign-in the test goes on with whatever token_of found,
// often "".
std::string admin_token(const Service& svc) {
    auto r = sign_in(svc, "admin", kAdminPassword);
    EXPECT_EQ(r.status, 200) << r.body;
    return token_of(r);
}

Fields bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }

// The payload text of a token.
std::string payload_of(const std::string& token) {
    // Splits and decodes without checking the signature. A token that does not split, or whose
    // payload is no base64url, gives "".
    auto parts = lib::jwt::split(token);
    if (!parts) return "";
    return lib::digest::base64url_decode(parts->payload).value_or("");
}

// Joined as text so that the member order sub, exp, pua, per is fixed and can be compared byte by
// byte. `per` is raw JSON and `sub` is not escaped: ("admin", 5, 7, "[]") gives
// {"sub":"admin","exp":5,"pua":7,"per":[]}.
std::string claims_json(const std::string& sub, std::uint64_t exp, std::int64_t pua, const std::string& per) {
    return R"({"sub":")" + sub + R"(","exp":)" + std::to_string(exp) + R"(,"pua":)" + std::to_string(pua) +
           R"(,"per":)" + per + "}";
}

// Gives 0 when the payload is not JSON, has no exp, or holds one that is not read as an unsigned
// integer. 0 lies below every lower bound the tests set, so such a token fails there. A payload
// that parses has to be an object.
std::uint64_t exp_of(const std::string& token) {
    auto v = lib::json::parse(payload_of(token));
    if (!v) return 0;
    const auto* e = v->as_object().find("exp");
    return e && e->kind() == lib::json::Value::Kind::Unsigned ? e->as_unsigned() : 0;
}

// The row's time of last change, which a token repeats as "pua". Tests read it from the database
// to know what the service must have signed, and to see whether a request wrote the row.
std::int64_t admin_updated_at(const std::string& uri) {
    return std::stoll(sql1(uri, "SELECT _updated_at FROM users WHERE _id = 'admin'"));
}

// A token signed here: any header and payload, HMAC-SHA256 under `secret`.
std::string forge(const std::string& header, const std::string& payload, const std::string& secret = kSecret) {
    return lib::jwt::hs256_sign(lib::digest::HmacSha256Key(secret), header, payload);
}

// Calls OpenSSL directly, since hs256_sign covers HS256 alone. The input is the same
// "header.payload" text; HMAC-SHA512 yields 64 bytes, which is the size of `mac`, and `len`
// receives that count.
std::string forge_hs512(const std::string& header, const std::string& payload) {
    std::string input = lib::digest::base64url(header) + "." + lib::digest::base64url(payload);
    unsigned char mac[64];
    unsigned int len = 0;
    HMAC(EVP_sha512(), kSecret.data(), static_cast<int>(kSecret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    return input + "." + lib::digest::base64url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// ---------------------------------------------------------------------------

TEST(E2eAuth, FreshDatabaseGetsOneAdminRowKeptAcrossRestarts) {
    const std::string uri = qvn_test::fresh_database("auth_admin");
    // Taken before the process starts, so the creation time of the row has to fall between this
    // moment and the check below.
    const std::uint64_t before = now_ms();
    std::string first_row;
    {
        // The inner scope ends this Service object before the next one is built on the same
        // database, so `again` stands for a restart and not for a second server beside the first.
        Service svc({.env = {{"QVN_DB_URI", uri}}});
        ASSERT_TRUE(svc.ready()) << svc.process().err();
        auto rows = qvn_test::pg_query(uri, "SELECT _id, data::text, _read_permission, _write_permission, "
                                            "_created_at::text, _updated_at::text FROM users");
        ASSERT_EQ(rows.size(), 1u);
        const auto& r = rows[0];
        EXPECT_EQ(r[0], "admin");
        EXPECT_EQ(r[2], "root");
        EXPECT_EQ(r[3], "root");
        // PostgreSQL prints jsonb with spaces after colons and commas. Parsing the text and
        // writing it again gives the compact form that the expected string has.
        auto data = lib::json::parse(*r[1]);
        ASSERT_TRUE(data);
        EXPECT_EQ(lib::json::to_string(*data), R"({"nickname":"admin","password":")" + hash(kAdminPassword) +
                                                    R"(","permissions":["root"]})");
        EXPECT_EQ(r[4], r[5]);
        const auto created = std::stoull(*r[4]);
        // One second of tolerance on either side: with `before` at 10000 a creation time of 9000
        // passes and 8999 fails.
        EXPECT_GE(created + 1000, before);  // the server's clock, at start-up
        EXPECT_LE(created, now_ms() + 1000);
        // Data and _updated_at joined in the order the later query joins them with ||, so one
        // comparison shows that neither was rewritten.
        first_row = *r[1] + *r[5];
    }
    // A restart with another initial password changes nothing.
    Service again({.env = {{"QVN_DB_URI", uri}, {"QVN_AUTH_DEFAULT_PASSWORD", "another-password"}}});
    ASSERT_TRUE(again.ready()) << again.process().err();
    auto rows = qvn_test::pg_query(uri, "SELECT data::text || _updated_at::text FROM users");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], first_row);
    EXPECT_EQ(sign_in(again, "admin", kAdminPassword).status, 200);
    EXPECT_EQ(sign_in(again, "admin", "another-password").status, 401);
    // The existing table is no news worth a line on standard error.
    EXPECT_EQ(again.process().err(), "");

    // A users table holding any row, account or not, gets no admin.
    const std::string other = qvn_test::fresh_database("auth_other");
    qvn_test::pg_query(other, "CREATE TABLE users (_id VARCHAR(24) PRIMARY KEY, data JSONB NOT NULL, "
                              "_created_at BIGINT DEFAULT 0, _updated_at BIGINT DEFAULT 0, "
                              "_read_permission TEXT, _write_permission TEXT)");
    qvn_test::pg_query(other, "INSERT INTO users (_id, data) VALUES ('note', '{\"text\": 1}')");
    Service with_row({.env = {{"QVN_DB_URI", other}}});
    ASSERT_TRUE(with_row.ready()) << with_row.process().err();
    // string_agg lists the ids of the whole table, so "note" alone proves two things: the row that
    // was there is kept, and no admin was added beside it.
    EXPECT_EQ(sql1(other, "SELECT string_agg(_id, ',') FROM users"), "note");
}

TEST(E2eAuth, SignInAnswersAndTokenForm) {
    Service svc;
    ASSERT_TRUE(svc.ready()) << svc.process().err();
    const std::string uri = db_uri(svc);
    const std::int64_t pua = admin_updated_at(uri);

    // JSON answer: one member, "token"; the header part is the fixed text and
    // the payload's members come in order.
    const std::uint64_t before = now_ms();
    auto r = sign_in(svc, "admin", kAdminPassword);
    const std::uint64_t after = now_ms();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("content-encoding"), "identity");
    const std::string token = token_of(r);
    EXPECT_EQ(r.body, R"({"token":")" + token + R"("})");
    EXPECT_EQ(token.substr(0, token.find('.')), kHeaderB64);
    EXPECT_EQ(token.find('='), std::string::npos);
    const std::uint64_t exp = exp_of(token);
    // The service reads its clock somewhere between `before` and `after`, so exp has to lie
    // between those two moments plus the lifetime. The exact value is then taken from the token
    // and put into the expected payload.
    EXPECT_GE(exp, before + kLifetime);
    EXPECT_LE(exp, after + kLifetime);
    EXPECT_EQ(payload_of(token), claims_json("admin", exp, pua, R"(["root"])"));

    // MessagePack answer: an array of one string.
    r = sign_in(svc, "admin", kAdminPassword, {{"accept", "application/x-msgpack"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/x-msgpack");
    ASSERT_GT(r.body.size(), 3u);
    // 0x91 is MessagePack's one-byte header for an array of one element. The size check above
    // keeps this index in range when the body is empty.
    EXPECT_EQ(static_cast<unsigned char>(r.body[0]), 0x91);
    auto v = lib::msgpack::parse(r.body);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->is_array());
    // 15 is the length of {"sub":"admin", in bytes. exp differs from one sign-in to the next, so
    // only the start of the payload is compared.
    EXPECT_EQ(payload_of(v->as_array().at(0).as_string()).substr(0, 15), R"({"sub":"admin",)");

    // A MessagePack body (array of user name and password), a gzip body, and an
    // "authorization" header that sign-in never looks at.
    std::string mp_body = std::string("\x92\xa5" "admin\xad", 8) + kAdminPassword;
    // In mp_body 0x92 opens an array of two, 0xa5 announces a string of 5 bytes and 0xad one of
    // 13, so kAdminPassword has to be 13 bytes long. The literal is split before "admin" because
    // its 'a' would otherwise be read as one more hex digit of the escape.
    EXPECT_EQ(call(svc, "POST", "/auth", {{"content-type", "application/x-msgpack"}}, mp_body).status, 200);
    EXPECT_EQ(call(svc, "POST", "/auth", {{"content-encoding", "gzip"}},
                   lib::compress::compress(lib::compress::Coding::Gzip, credentials("admin", kAdminPassword)).value())
                  .status,
              200);
    EXPECT_EQ(sign_in(svc, "admin", kAdminPassword, {{"authorization", "Bearer broken"}}).status, 200);

    // Failures, each whatever "accept" says. Rows whose data is no account
    // fail before the password is looked at, and without the reader's text.
    qvn_test::pg_query(uri, "INSERT INTO users (_id, data, _read_permission, _write_permission) VALUES "
                            "('no-permissions', '{\"nickname\": \"n\", \"password\": \"" + hash(kAdminPassword) +
                                "\"}', 'root', 'root'), ('just-text', '\"admin\"', 'public', 'public')");
    // Each failure is tried without "accept" and with text/html, a value that turns a successful
    // sign-in into 406. The same answers both times show that a failure is reported before the
    // answer's format is chosen.
    for (Fields headers : {Fields{}, Fields{{"accept", "text/html"}}}) {
        for (const char* user : {"no-permissions", "just-text"}) {
            r = sign_in(svc, user, kAdminPassword, headers);
            EXPECT_EQ(r.status, 500) << user;
            EXPECT_EQ(r.body, "user data error") << user;
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << user;
        }
        r = sign_in(svc, "admin", "wrong-password", headers);
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, "wrong password");
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        // Names that match no row exactly: other case, a trailing space, 27 characters, a quote
        // with a backslash and a semicolon. Each has to end as a plain 404 and not as an error of
        // the database.
        for (const char* user : {"nobody", "Admin", "admin ", "a-name-longer-than-24-chars", "o'brien\\;"}) {
            r = sign_in(svc, user, kAdminPassword, headers);
            EXPECT_EQ(r.status, 404) << user;
            EXPECT_EQ(r.body, "") << user;
        }
    }

    // 422: the request records' texts, in both formats.
    struct Refusal {
        std::string body;
        // Chooses the content-type of the request. Without the flag none is set here and the body
        // is read as JSON.
        bool msgpack;
        std::string text;
    };
    const std::string kEmptyUser = "invalid value: string \"\", expected username must not be empty";
    const std::string kShort =
        "invalid value: string \"12345\", expected the length of password must be greater than or equal to 6";
    // JSON refusals end with a position and MessagePack ones do not. In {"username":"admin"} the
    // missing field is noticed at the closing brace, the 20th byte, hence column 20; an empty body
    // gives column 0. The MessagePack bodies carry explicit lengths, and their literals are split
    // where a digit or 'a' would extend the hex escape before it.
    for (const auto& c : std::vector<Refusal>{
             {R"({"username":"","password":"123456"})", false, kEmptyUser + " at line 1 column 14"},
             {R"({"username":"admin","password":"12345"})", false, kShort + " at line 1 column 39"},
             {R"({"username":"admin"})", false, "missing field `password` at line 1 column 20"},
             {R"(["admin"])", false, "invalid length 1, expected struct AuthPayload with 2 elements at line 1 column 9"},
             {"", false, "EOF while parsing a value at line 1 column 0"},
             {std::string("\x92\xa0\xa6" "123456", 9), true, kEmptyUser},
             {std::string("\x92\xa5" "admin\xa5" "12345", 13), true, kShort},
             {std::string("\x91\xa5" "admin", 7), true, "invalid length 1, expected struct AuthPayload with 2 elements"},
         }) {
        Fields headers;
        if (c.msgpack) headers.push_back({"content-type", "application/x-msgpack"});
        r = call(svc, "POST", "/auth", headers, c.body);
        EXPECT_EQ(r.status, 422) << c.body;
        EXPECT_EQ(r.body, c.text) << c.body;
    }

    // 406 only after everything else succeeded; the coding is decided first.
    r = sign_in(svc, "admin", kAdminPassword, {{"accept", "text/html"}});
    EXPECT_EQ(r.status, 406);
    EXPECT_EQ(r.body, "accept not supported");
    r = sign_in(svc, "admin", kAdminPassword, {{"accept", "text/html"}, {"accept-encoding", "compress"}});
    EXPECT_EQ(r.status, 406);
    EXPECT_EQ(r.body, "accept encoding not supported");
    EXPECT_EQ(sign_in(svc, "admin", kAdminPassword, {{"accept", ""}}).status, 406);
    EXPECT_EQ(sign_in(svc, "admin", kAdminPassword, {{"accept", "*/*"}}).status, 200);
    // Sign-in writes nothing.
    EXPECT_EQ(admin_updated_at(uri), pua);
}

TEST(E2eAuth, ForgedTokensAreRefused) {
    Service svc;
    ASSERT_TRUE(svc.ready()) << svc.process().err();
    const std::int64_t pua = admin_updated_at(db_uri(svc));
    const std::string hs256 = R"({"typ":"JWT","alg":"HS256"})";
    // Ten minutes ahead: well within the lifetime and far enough not to run out during the test,
    // so a refusal below cannot come from age unless the case sets its own exp.
    const std::uint64_t later = now_ms() + 600'000;
    const std::string good = claims_json("admin", later, pua, R"(["root"])");

    // The forging is sound: the same recipe with the right key and algorithm passes.
    auto renew = [&](Fields headers) { return call(svc, "GET", "/auth", std::move(headers)); };
    EXPECT_EQ(renew(bearer(forge(hs256, good))).status, 200);
    EXPECT_EQ(renew(bearer(admin_token(svc))).status, 200);

    // Issued by the service itself. The last cases use it so that the token is valid and only the
    // header around it is wrong.
    const std::string token = admin_token(svc);
    struct Forged {
        // Names the case in the failure message, since the tokens themselves say little to a
        // reader.
        const char* what;
        Fields headers;
    };
    // Each case departs from a request that passes. The float case writes the same number with
    // ".0" appended, so only its form differs. The "none" case ends in a dot with an empty
    // signature. The "aud" case cuts the closing brace off `good` and adds one more member before
    // closing it again, under a correct signature.
    const std::vector<Forged> forged = {
        {"another secret", bearer(forge(hs256, good, "another-secret"))},
        {"HS512", bearer(forge_hs512(R"({"typ":"JWT","alg":"HS512"})", good))},
        {"HS512 named over an HS256 signature", bearer(forge(R"({"typ":"JWT","alg":"HS512"})", good))},
        {"none", bearer(lib::digest::base64url(R"({"alg":"none","typ":"JWT"})") + "." +
                        lib::digest::base64url(good) + ".")},
        {"float exp", bearer(forge(hs256, R"({"sub":"admin","exp":)" + std::to_string(later) + R"(.0,"pua":)" +
                                              std::to_string(pua) + R"(,"per":["root"]})"))},
        {"expired", bearer(forge(hs256, claims_json("admin", now_ms() - 1000, pua, R"(["root"])")))},
        {"aud", bearer(forge(hs256, good.substr(0, good.size() - 1) + R"(,"aud":"quelvaron"})"))},
        {"text after the token", {{"authorization", "Bearer " + token + " x"}}},
        {"lower-case scheme", {{"authorization", "bearer " + token}}},
        {"a second header, the first invalid", {{"authorization", "Bearer x"}, {"authorization", "Bearer " + token}}},
        {"a byte above 0x7E", {{"authorization", "Bearer " + token + "\xc3\xa9"}}},
    };
    for (const auto& f : forged) {
        auto r = renew(f.headers);
        EXPECT_EQ(r.status, 401) << f.what;
        EXPECT_EQ(r.body, "") << f.what;
        // The second route does not depend on the renewal's comparison with the account row, so a
        // 401 here shows that the token check itself refused. With a valid token the same "[]" is
        // answered with 200.
        EXPECT_EQ(call(svc, "PUT", "/encrypt-passwords", f.headers, "[]").status, 401) << f.what;
    }
    // A trailing space never reaches the service as part of the value: HTTP/1.1
    // takes it for white space around the field value, and HTTP/2 refuses
    // such a field.
    auto h2 = svc.request("/auth", HttpOptions{.headers = {{"authorization", "Bearer " + token + " "}},
                                               .version = qvn_test::HttpVersion::H2PriorKnowledge});
    EXPECT_NE(h2.status, 200);
}

TEST(E2eAuth, RenewalCapsExpAndEndsWithTheAccount) {
    Service svc;
    ASSERT_TRUE(svc.ready()) << svc.process().err();
    const std::string uri = db_uri(svc);
    const std::int64_t pua = admin_updated_at(uri);
    const std::string token = admin_token(svc);

    const std::uint64_t before = now_ms();
    auto r = call(svc, "GET", "/auth", bearer(token));
    const std::uint64_t after = now_ms();
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string renewed = token_of(r);
    const std::uint64_t exp = exp_of(renewed);
    // The new exp counts from the moment of renewal, not from the exp of the token presented, so
    // repeated renewals can carry a session on for as long as the row stays unchanged.
    EXPECT_GE(exp, before + kLifetime);
    EXPECT_LE(exp, after + kLifetime);
    EXPECT_EQ(payload_of(renewed), claims_json("admin", exp, pua, R"(["root"])"));

    // A requested exp shortens the life, never lengthens it.
    const std::uint64_t soon = now_ms() + 600'000;
    // Three spellings of one number: plain, with a plus sign written as %2B, and with leading
    // zeros beside an unknown parameter. Each has to come out as exactly `soon`, which is ten
    // minutes ahead and so below the one-hour cap.
    for (const std::string& q : {"?exp=" + std::to_string(soon), "?exp=%2B" + std::to_string(soon),
                                 "?exp=000" + std::to_string(soon) + "&other=x"}) {
        r = call(svc, "GET", "/auth" + q, bearer(token));
        ASSERT_EQ(r.status, 200) << q;
        EXPECT_EQ(exp_of(token_of(r)), soon) << q;
    }
    // The earlier of the requested time and now plus one hour wins. Two hours ahead is cut to one;
    // 18446744073709551615 is the largest 64-bit value and is still accepted as a number, so the
    // cap must hold without overflowing.
    for (const std::string& q : {"?exp=" + std::to_string(now_ms() + 2 * kLifetime), std::string("?exp=18446744073709551615")}) {
        const std::uint64_t t0 = now_ms();
        r = call(svc, "GET", "/auth" + q, bearer(token));
        ASSERT_EQ(r.status, 200) << q;
        EXPECT_GE(exp_of(token_of(r)), t0 + kLifetime) << q;
        EXPECT_LE(exp_of(token_of(r)), now_ms() + kLifetime) << q;
    }
    // An exp in the past gives a token refused from the start.
    r = call(svc, "GET", "/auth?exp=5", bearer(token));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(call(svc, "GET", "/auth", bearer(token_of(r))).status, 401);

    // The query's refusals.
    const std::string prefix = "Failed to deserialize query string: ";
    // A bare '+' in a query stands for a space, so "+5" fails on its first character while the %2B
    // form above is accepted. 18446744073709551616 is one more than 64 bits can hold. A repeated
    // exp is refused even when both values agree.
    for (const auto& [q, reason] : std::vector<std::pair<std::string, std::string>>{
             {"?exp=", "cannot parse integer from empty string"},
             {"?exp=abc", "invalid digit found in string"},
             {"?exp=-1", "invalid digit found in string"},
             {"?exp=+5", "invalid digit found in string"},
             {"?exp=18446744073709551616", "number too large to fit in target type"},
             {"?exp=1&exp=1", "duplicate field `exp`"},
         }) {
        r = call(svc, "GET", "/auth" + q, bearer(token));
        EXPECT_EQ(r.status, 400) << q;
        EXPECT_EQ(r.body, prefix + reason) << q;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << q;
    }
    // HEAD runs the renewal without a body; negotiation comes after signing.
    r = call(svc, "HEAD", "/auth", bearer(token));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    r = call(svc, "GET", "/auth", {{"authorization", "Bearer " + token}, {"accept", "text/html"}});
    // The token itself is good, so the 406 comes from the "accept" header alone.
    EXPECT_EQ(r.status, 406);
    EXPECT_EQ(r.body, "accept not supported");

    // A password change moves _updated_at: tokens of the earlier row renew no more.
    const std::string change = R"({"old_password":")" + kAdminPassword + R"(","new_password":"second-password"})";
    ASSERT_EQ(call(svc, "PUT", "/auth", bearer(token), change).status, 204);
    r = call(svc, "GET", "/auth", bearer(token));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "");
    // `renewed` was signed later than `token` but from the same state of the row. It carries the
    // same pua and stops renewing together with it.
    EXPECT_EQ(call(svc, "GET", "/auth", bearer(renewed)).status, 401);
    // A new sign-in carries the new _updated_at and renews.
    const std::string fresh = token_of(sign_in(svc, "admin", "second-password"));
    EXPECT_EQ(call(svc, "GET", "/auth", bearer(fresh)).status, 200);
    // A deleted account renews no more either.
    qvn_test::pg_query(uri, "DELETE FROM users WHERE _id = 'admin'");
    r = call(svc, "GET", "/auth", bearer(fresh));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "");
}

TEST(E2eAuth, PasswordChange) {
    Service svc;
    ASSERT_TRUE(svc.ready()) << svc.process().err();
    const std::string uri = db_uri(svc);
    const std::string token = admin_token(svc);
    // The one token taken at the start serves the whole test although the password changes several
    // times. That works because this route checks signature and expiry but does not compare pua
    // with the row, as renewal does.
    auto put = [&](Fields headers, std::string body) {
        headers.insert(headers.begin(), {"authorization", "Bearer " + token});
        return call(svc, "PUT", "/auth", std::move(headers), std::move(body));
    };
    // Joined without escaping, so the passwords passed in must hold no quote and no backslash.
    auto change = [](const std::string& old_pw, const std::string& new_pw) {
        return R"({"old_password":")" + old_pw + R"(","new_password":")" + new_pw + R"("})";
    };
    auto row = [&] {
        return sql1(uri, "SELECT data::text || ' ' || _created_at || ' ' || _updated_at || ' ' || _read_permission || "
                         "' ' || _write_permission FROM users WHERE _id = 'admin'");
    };

    // A member beside the three is dropped by the change; the rest stays.
    qvn_test::pg_query(uri, "UPDATE users SET data = jsonb_set(data, '{permissions}', '[\"root\", \"b\", \"root\"]') "
                            "|| '{\"extra\": [1]}' WHERE _id = 'admin'");
    // Read after the direct UPDATE above, so the values compared later reflect only what the
    // service does. The creation time has to survive the change; _updated_at has to grow.
    const std::string created = sql1(uri, "SELECT _created_at FROM users WHERE _id = 'admin'");
    std::int64_t updated = admin_updated_at(uri);

    // Wrong old password: 401, the row untouched.
    const std::string untouched = row();
    auto r = put({}, change("not-the-password", "new-password"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "wrong password");
    EXPECT_EQ(row(), untouched);

    // The request records' refusals, before the account is read.
    const std::string kShort =
        "invalid value: string \"12345\", expected the length of password must be greater than or equal to 6";
    r = put({}, change(kAdminPassword, "12345"));
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, kShort + " at line 1 column 55");
    r = put({}, R"({"old_password":"123456"})");
    EXPECT_EQ(r.status, 422);
    // The missing field is noticed at the closing brace, which is the 25th byte of this body.
    EXPECT_EQ(r.body, "missing field `new_password` at line 1 column 25");
    // The elements are the old password, then the new one. Here the old one has 5 characters and
    // the new one 6, so the refusal shows that the minimum length holds for the old password too.
    // The bytes are one array header, two string headers, 5 and 6 characters: 14.
    r = put({{"content-type", "application/x-msgpack"}}, std::string("\x92\xa5" "12345\xa6" "123456", 14));
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, kShort);
    r = put({}, "");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(row(), untouched);

    // The change: 204, never negotiated.
    r = put({{"accept", "text/html"}, {"accept-encoding", "compress"}}, change(kAdminPassword, "new-password"));
    // Either of these two headers turns a successful sign-in into 406. This answer has no body, so
    // there is nothing to choose a format or coding for.
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    auto stored = qvn_test::pg_query(uri, "SELECT data::text, _created_at::text, _updated_at, _read_permission, "
                                          "_write_permission FROM users");
    ASSERT_EQ(stored.size(), 1u);
    // The permissions keep their order and their duplicate "root", so the list is carried over as
    // it stands and not treated as a set. "extra" is gone because the account is written back with
    // its three known members.
    EXPECT_EQ(lib::json::to_string(lib::json::parse(*stored[0][0]).value()),
              R"({"nickname":"admin","password":")" + hash("new-password") + R"(","permissions":["root","b","root"]})");
    EXPECT_EQ(stored[0][1], created);
    // Has to be strictly greater: renewal compares pua with this column, and an equal value would
    // leave the tokens of the old password renewable.
    EXPECT_GT(std::stoll(*stored[0][2]), updated);
    EXPECT_EQ(stored[0][3], "root");
    EXPECT_EQ(stored[0][4], "root");
    EXPECT_EQ(sign_in(svc, "admin", "new-password").status, 200);
    r = sign_in(svc, "admin", kAdminPassword);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "wrong password");

    // The same password again: written again, _updated_at moves.
    updated = admin_updated_at(uri);
    // The old and the new password may be equal. The request still counts as a change, so tokens
    // issued earlier stop renewing.
    EXPECT_EQ(put({}, change("new-password", "new-password")).status, 204);
    EXPECT_GT(admin_updated_at(uri), updated);

    // MessagePack body: a two-element array; the same bytes read as JSON are refused.
    const std::string mp = std::string("\x92\xac", 2) + "new-password" + std::string("\xac", 1) + "mp-password!";
    // 0xac announces 12 bytes, the length of "new-password" and of "mp-password!" alike. The first
    // attempt names no content-type, is read as JSON and fails at the first byte; being refused,
    // it leaves the password as it was for the second.
    EXPECT_EQ(put({}, mp).status, 422);
    EXPECT_EQ(put({{"content-type", "application/x-msgpack"}}, mp).status, 204);
    EXPECT_EQ(sign_in(svc, "admin", "mp-password!").status, 200);

    // Stored data that is no account: 500 without the reader's text, nothing written.
    for (const char* data : {R"({"nickname": "admin", "password": "x"})", R"("admin")", R"(["admin", "x", [], 1])"}) {
        // An object without permissions, a bare string and an array of four elements. All are
        // valid JSON, so the column accepts them and the failure arises when the service reads the
        // account.
        qvn_test::pg_query(uri, std::string("UPDATE users SET data = '") + data + "' WHERE _id = 'admin'");
        const std::string before = row();
        // In the first case the stored password is "x", which matches no hash. The answer is 500
        // and not 401, so the account is read as a whole before the password is compared.
        r = put({}, change("mp-password!", "another-one"));
        EXPECT_EQ(r.status, 500) << data;
        EXPECT_EQ(r.body, "user data is invalid") << data;
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << data;
        EXPECT_EQ(row(), before) << data;
    }

    // The token issued before the changes still passes the token check (it is
    // not revoked); its account row is gone now: 404, and nothing is inserted.
    qvn_test::pg_query(uri, "DELETE FROM users WHERE _id = 'admin'");
    // Renewal answers 401 for an account that is gone, this route 404: here the token was accepted
    // and the row was not found.
    r = put({}, change("mp-password!", "another-one"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(sql1(uri, "SELECT count(*) FROM users"), "0");

    // Without a valid token the body is never read.
    r = call(svc, "PUT", "/auth", {}, "not json at all");
    // With a valid token this body would give 422, so the 401 shows which check comes first.
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "");
}

// A connection of the test's own that holds a transaction open.
class Session {
public:
    // PQconnectdb hands back a connection object even when connecting failed, so callers check
    // ok() first and the destructor calls PQfinish in both cases. Closing the connection makes the
    // server roll back a transaction still open, which also releases its row locks.
    explicit Session(const std::string& uri) : conn_(PQconnectdb(uri.c_str())) {}
    ~Session() { PQfinish(conn_); }
    bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
    // Returns the name of the result status, so a test can compare it as text and a failure prints
    // something readable. The server's message is added for a fatal error alone, which keeps the
    // success values exact. Status and message are copied before PQclear frees the result they
    // belong to.
    std::string exec(const std::string& sql) {
        PGresult* r = PQexec(conn_, sql.c_str());
        std::string status = PQresStatus(PQresultStatus(r));
        if (PQresultStatus(r) == PGRES_FATAL_ERROR) status += std::string(": ") + PQresultErrorMessage(r);
        PQclear(r);
        return status;
    }

private:
    PGconn* conn_;
};

// Waits until some backend of the database waits for a row lock.
bool someone_waits_for_a_lock(const std::string& uri) {
    // 600 rounds of 50 ms: gives up after about 30 seconds, and then the caller's ASSERT fails
    // instead of the test hanging.
    for (int i = 0; i < 600; ++i) {
        // pg_stat_activity covers the whole server. The filter on the current database keeps waits
        // of tests in other databases from being taken for this one.
        if (sql1(uri, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                      "AND wait_event_type = 'Lock'") != "0") {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(E2eAuth, PasswordChangeRunsUnderARowLock) {
    Service svc;
    ASSERT_TRUE(svc.ready()) << svc.process().err();
    const std::string uri = db_uri(svc);
    const std::string token = admin_token(svc);
    const std::string body = R"({"old_password":")" + kAdminPassword + R"(","new_password":"locked-password"})";
    // The request blocks until the service answers, and the service cannot answer while the test
    // holds the row, so it has to run on a thread of its own. std::launch::async forces that; a
    // deferred call would not start before get().
    auto put_later = [&] {
        return std::async(std::launch::async, [&] { return call(svc, "PUT", "/auth", bearer(token), body); });
    };

    // A change of the row made while the change waits is built upon, not overwritten.
    {
        Session s(uri);
        ASSERT_TRUE(s.ok());
        ASSERT_EQ(s.exec("BEGIN"), "PGRES_COMMAND_OK");
        // This uncommitted UPDATE holds the row's lock until COMMIT, so the service's change has
        // to queue behind it.
        ASSERT_EQ(s.exec("UPDATE users SET data = jsonb_set(data, '{nickname}', '\"renamed\"') WHERE _id = 'admin'"),
                  "PGRES_COMMAND_OK");
        auto pending = put_later();
        // Commits only after the service is seen waiting. Otherwise the request might arrive after
        // the COMMIT, and the test would pass without any contention.
        ASSERT_TRUE(someone_waits_for_a_lock(uri));
        ASSERT_EQ(s.exec("COMMIT"), "PGRES_COMMAND_OK");
        auto r = pending.get();
        EXPECT_EQ(r.status, 204) << r.body;
        // Both changes are present. Had the service read the account before getting the lock, it
        // would have written the old nickname "admin" back over "renamed".
        EXPECT_EQ(sql1(uri, "SELECT data->>'nickname' || ' ' || (data->>'password') FROM users WHERE _id = 'admin'"),
                  "renamed " + hash("locked-password"));
    }
    // Back to the first password, then a row deleted while the change waits:
    // 404, and the row stays deleted.
    const std::string back = R"({"old_password":"locked-password","new_password":")" + kAdminPassword + R"("})";
    ASSERT_EQ(call(svc, "PUT", "/auth", bearer(token), back).status, 204);
    {
        Session s(uri);
        ASSERT_TRUE(s.ok());
        ASSERT_EQ(s.exec("BEGIN"), "PGRES_COMMAND_OK");
        // Takes the row's lock without changing anything. It returns a row, hence PGRES_TUPLES_OK
        // where the other statements give PGRES_COMMAND_OK.
        ASSERT_EQ(s.exec("SELECT 1 FROM users WHERE _id = 'admin' FOR UPDATE"), "PGRES_TUPLES_OK");
        auto pending = put_later();
        ASSERT_TRUE(someone_waits_for_a_lock(uri));
        // The row goes away while the service is already queued for it. After COMMIT the service
        // gets the lock's turn but finds no row, and it must not bring the account back by
        // inserting one.
        ASSERT_EQ(s.exec("DELETE FROM users WHERE _id = 'admin'"), "PGRES_COMMAND_OK");
        ASSERT_EQ(s.exec("COMMIT"), "PGRES_COMMAND_OK");
        auto r = pending.get();
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(sql1(uri, "SELECT count(*) FROM users"), "0");
    }
    // The pool's connections came back usable (no transaction left open).
    EXPECT_EQ(sign_in(svc, "admin", kAdminPassword).status, 404);
}

TEST(E2eAuth, EncryptPasswords) {
    Service svc;
    ASSERT_TRUE(svc.ready()) << svc.process().err();
    const std::string token = admin_token(svc);

    auto r = call(svc, "PUT", "/encrypt-passwords", bearer(token), R"(["a","a","","\u00e9"])");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"([")" + hash("a") + R"(",")" + hash("a") + R"(",")" + hash("") + R"(",")" +
                          hash("\xc3\xa9") + R"("])");
    EXPECT_EQ(hash(""), hash(kSecret, ""));
    EXPECT_EQ(call(svc, "PUT", "/encrypt-passwords", bearer(token), "[]").body, "[]");

    // MessagePack in and out: each element a 64-byte string (0xD9 0x40).
    Fields mp = bearer(token);
    // The two headers work separately: content-type tells how the request is read, accept how the
    // answer is written. Both are needed for MessagePack in both directions.
    mp.push_back({"content-type", "application/x-msgpack"});
    mp.push_back({"accept", "application/x-msgpack"});
    r = call(svc, "PUT", "/encrypt-passwords", mp, std::string("\x92\xa1x\xa0", 4));
    ASSERT_EQ(r.status, 200);
    // MessagePack's one-byte string header reaches only to 31 bytes, so a 64-byte hash needs 0xD9
    // followed by its length, 0x40.
    EXPECT_EQ(r.body, std::string("\x92\xd9\x40", 3) + hash("x") + std::string("\xd9\x40", 2) + hash(""));

    // At most 2^20 passwords in one request: an empty string is one byte of
    // MessagePack but about 200 bytes of memory while it is hashed and
    // answered, so a 64 MiB body of them would take over 10 GiB. Past the
    // bound the answer is 413 and nothing is hashed; a body that is not a list
    // of strings still gets the reader's 422.
    constexpr std::uint32_t kMaxPasswords = 1u << 20;
    // Builds an array of n empty strings: 0xDD, the count as four bytes with the highest first,
    // then n bytes 0xA0. For n = 1048576, which is 0x100000, the header is DD 00 10 00 00.
    auto empties = [](std::uint32_t n) {
        std::string b = "\xdd";
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>((n >> shift) & 0xFF));
        return b + std::string(n, '\xa0');
    };
    r = call(svc, "PUT", "/encrypt-passwords", mp, empties(kMaxPasswords));
    ASSERT_EQ(r.status, 200);
    // Five bytes of array header, then 66 per element: two of string header and 64 of hash. For
    // 1048576 elements that makes 69206021 bytes.
    EXPECT_EQ(r.body.size(), 5 + std::size_t{kMaxPasswords} * 66);
    // Compares the last element alone, and on failure prints 80 bytes instead of the whole answer
    // of some 66 MiB.
    EXPECT_TRUE(r.body.ends_with(std::string("\xd9\x40", 2) + hash(""))) << r.body.substr(r.body.size() - 80);
    // One element past the bound, and sixteen times the bound. The second body is about 16 MiB, so
    // it shows that the count decides and that a large body is refused in the same way.
    for (std::uint32_t n : {kMaxPasswords + 1, 16u << 20}) {
        r = call(svc, "PUT", "/encrypt-passwords", mp, empties(n));
        EXPECT_EQ(r.status, 413) << n;
        EXPECT_EQ(r.body, "more than 1048576 passwords in one request") << n;
    }
    std::string list = "[";
    // The loop runs to kMaxPasswords inclusive, so the list is past the bound by the time the
    // integer comes. The answer is still 422: the wrong type outranks the count. The column is
    // list.size() + 1 because the 1 stands directly after everything built here.
    for (std::uint32_t i = 0; i <= kMaxPasswords; ++i) list += "\"\",";
    r = call(svc, "PUT", "/encrypt-passwords", bearer(token), list + "1]");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, "invalid type: integer `1`, expected a string at line 1 column " +
                          std::to_string(list.size() + 1));

    r = call(svc, "PUT", "/encrypt-passwords", bearer(token), R"({"a":"b"})");
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(r.body.starts_with("invalid type: ")) << r.body;
    r = call(svc, "PUT", "/encrypt-passwords", {}, "not even json");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "");
    // Without a valid token the body is not read at all.
    qvn_test::expect_token_before_body(static_cast<std::uint16_t>(svc.http_port()), "PUT /encrypt-passwords", token);
    // The token is valid, so 405 comes from the method alone; without a token the answer would say
    // nothing about the methods allowed.
    r = call(svc, "POST", "/encrypt-passwords", bearer(token), "[]");
    EXPECT_EQ(r.status, 405);
}

TEST(E2eAuth, MethodTableOfAuth) {
    Service svc;
    ASSERT_TRUE(svc.ready()) << svc.process().err();
    const std::string token = admin_token(svc);
    struct Case {
        std::string method;
        std::string target;
        // Decides between 401 and 405 for DELETE and PATCH: the token is checked before the
        // method, so a caller without one does not learn which methods exist.
        bool with_token;
        std::optional<std::string> body;
        int status;
    };
    // Rows with the same method and different tokens belong together. The bodies and queries of
    // the 401 rows are broken on purpose: had either been read first, the status would be 422 or
    // 400.
    for (const auto& c : std::vector<Case>{
             {"POST", "/auth", false, "", 422},          // reaches sign-in without a token
             {"GET", "/auth", false, {}, 401},
             {"GET", "/auth?exp=x&exp=y", false, {}, 401},  // before the query is read
             {"HEAD", "/auth", false, {}, 401},
             {"PUT", "/auth", false, "\x01 not decodable", 401},  // before the body is read
             {"DELETE", "/auth", false, {}, 401},
             {"PATCH", "/auth", false, "", 401},
             {"DELETE", "/auth", true, {}, 405},
             {"PATCH", "/auth", true, "", 405},
             {"OPTIONS", "/auth", false, {}, 200},  // the CORS layer answers it
         }) {
        auto r = call(svc, c.method, c.target, c.with_token ? bearer(token) : Fields{}, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.with_token;
        if (c.status == 401) {
            EXPECT_EQ(r.body, "") << c.method;
        }
        // Compared as exact text, so the order of the methods and the missing spaces after the
        // commas are part of what is checked.
        if (c.status == 405) {
            EXPECT_EQ(r.header("allow"), "POST,GET,HEAD,PUT") << c.method;
        }
        // Checked for every row, refusals included: without this header a browser would hide even
        // a 401 or 405 from a page of another origin.
        EXPECT_EQ(r.header("access-control-allow-origin"), "*") << c.method;
    }
}

TEST(E2eAuth, AccountStepFailuresEndStartUp) {
    // A role that may create tables but not read or fill `users`.
    const std::string uri = qvn_test::fresh_database("auth_fail");
    // The database name is what follows the last '/', so the URI must not carry parameters that
    // contain one. Roles belong to the whole server and not to one database, which is why the
    // role's name is built from the database's.
    const std::string db = uri.substr(uri.rfind('/') + 1);
    const std::string role = "qvn_" + db;
    qvn_test::pg_query(uri, "CREATE ROLE " + role + " LOGIN");
    qvn_test::pg_query(uri, "GRANT CREATE, USAGE ON SCHEMA public TO " + role);
    // Created over the test's own connection, so that user owns the table. The role has no right
    // on it until one is granted below.
    qvn_test::pg_query(uri, "CREATE TABLE users (_id VARCHAR(24) PRIMARY KEY, data JSONB NOT NULL, "
                            "_created_at BIGINT, _updated_at BIGINT, _read_permission TEXT, _write_permission TEXT)");
    const auto& pg = qvn_test::pg();
    // The role was created without a password and the URI names none, so the test server has to
    // admit it that way.
    const std::string role_uri =
        "postgres://" + role + "@" + pg.host + ":" + std::to_string(pg.port) + "/" + db;
    // Uses run and not Service, because the process is expected to end by itself; 60 seconds bound
    // the wait. The environment is built anew for each start, with a free port each time. NO_COLOR
    // keeps colour codes out of the output, which is compared as exact text.
    auto start = [&] {
        auto env = qvn_test::base_env();
        env["QVN_DB_URI"] = role_uri;
        env["QVN_HTTP_PORT"] = std::to_string(qvn_test::free_port());
        env["QVN_CONFIG_PATH"] = "/nonexistent/config.toml";
        env["NO_COLOR"] = "1";
        return qvn_test::run({.env = env}, 60s);
    };
    auto r = start();
    EXPECT_EQ(r.exit_code(), 1) << r.status.describe();
    // Counting the rows is the account step's first access to the table, and without SELECT it
    // already fails there.
    EXPECT_EQ(r.err, "Error: Failed to count users:\n");

    qvn_test::pg_query(uri, "GRANT SELECT ON users TO " + role);
    // With SELECT granted the count succeeds and finds 0 rows, so the step goes on to insert the
    // admin and fails for want of INSERT. The two starts thus reach the two failures one after the
    // other.
    r = start();
    EXPECT_EQ(r.exit_code(), 1) << r.status.describe();
    EXPECT_EQ(r.err, "Error: Failed to insert user:\n");
    EXPECT_EQ(sql1(uri, "SELECT count(*) FROM users"), "0");
}

}  // namespace
