// The gateway's pieces: choosing the proxy, the forwarded path and the
// upstream URL, the canonical path, the access-rule table, the fields that
// cross, and the upstream token protocol against the test upstream.
#include "src/http/proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/json/read.hpp"
#include "lib/json/write.hpp"
#include "lib/runtime/runtime.hpp"
#include "src/http/auth.hpp"
#include "src/http/auth/claims.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/upstream.hpp"

namespace {

using namespace std::chrono_literals;
namespace proxy = quelvaron::http::proxy;
namespace config = quelvaron::config;
namespace claims = quelvaron::http::auth::claims;
using proxy::Access;

// Fills in only the URL and the access rules. The token fields stay as config::Proxy sets them,
// and token_proxy() below adds credentials on top.
config::Proxy proxy_at(std::string url, std::vector<config::AccessControl> rules = {}) {
    config::Proxy p;
    p.url = std::move(url);
    p.access_controls = std::move(rules);
    return p;
}

// ADD_FAILURE marks the test as failed without returning, so it works in a function that has a
// result. A caller then gets an empty vector: find_proxy() has nothing to search and ups.at(0)
// throws instead of reading past the end.
std::vector<proxy::Upstream> compiled(const config::Config& c) {
    auto u = proxy::compile(c);
    if (!u) ADD_FAILURE() << u.error().message();
    return u ? std::move(*u) : std::vector<proxy::Upstream>{};
}

// ------------------------------------------------------------ paths and URLs

TEST(Proxy, ChoosesByBytePrefixAndForwardsTheRestUnchanged) {
    config::Config c;
    // One name is the beginning of the other, so a lookup that compared names without the "/"
    // after them could send "/proxies/inventory/..." to "inv".
    c.proxies.insert_or_assign("inventory", proxy_at("http://stock.example:9000"));
    c.proxies.insert_or_assign("inv", proxy_at("http://inv.example/"));
    auto ups = compiled(c);

    struct Case {
        std::string target;
        std::string proxy;  // "" : none (404)
        std::string url;
    };
    const Case cases[] = {
        {"/proxies/inventory/stock/items?x=1", "inventory", "http://stock.example:9000/stock/items?x=1"},
        {"/proxies/inventory/", "inventory", "http://stock.example:9000/"},
        {"/proxies/inventory", "", ""},  // no "/" after the name
        {"/proxies/Inventory/a", "", ""},
        {"/proxies/inventor/a", "", ""},
        // The prefix is removed once; the rest goes on as it came, escapes included.
        {"/proxies/inventory//proxies/inventory/admin", "inventory",
         "http://stock.example:9000//proxies/inventory/admin"},
        {"/proxies/inventory/a%2Fb/%2e%2e/c?q=%20&r", "inventory", "http://stock.example:9000/a%2Fb/%2e%2e/c?q=%20&r"},
        // A url ending in "/" gives a doubled "/".
        {"/proxies/inv/x", "inv", "http://inv.example//x"},
    };
    for (const auto& k : cases) {
        lib::http::Request r;
        r.target = k.target;
        // The proxy is chosen from the path alone, while upstream_url() below gets the whole
        // target. That is how "?x=1" reaches the upstream URL without taking part in the choice.
        const proxy::Upstream* up = proxy::find_proxy(ups, r.path());
        if (k.proxy.empty()) {
            EXPECT_EQ(up, nullptr) << k.target;
            continue;
        }
        ASSERT_NE(up, nullptr) << k.target;
        EXPECT_EQ(up->name, k.proxy);
        EXPECT_EQ(proxy::upstream_url(up->proxy.url, up->prefix, r.target), k.url);
    }
}

TEST(Proxy, CanonicalPathDecodesAndResolvesDotSegments) {
    // Escapes are decoded before dot segments are resolved: "/x/%2E%2E%2fadmin" becomes
    // "/x/../admin" and then "/admin". A ".." at the root stays at the root, and a final "." or
    // ".." leaves a trailing "/", so "/a/b/.." gives "/a/". The last row passes a length of 4
    // because a plain literal would end at its NUL byte.
    const std::pair<std::string, std::string> cases[] = {
        {"/admin", "/admin"},
        {"/%61dmin", "/admin"},
        {"/x/../admin", "/admin"},
        {"/x/%2e%2e/admin", "/admin"},
        {"/x/%2E%2E%2fadmin", "/admin"},
        {"//admin", "/admin"},
        {"/./admin/./", "/admin/"},
        {"/../../admin", "/admin"},
        {"/a/b/..", "/a/"},
        {"/a/b/.", "/a/b/"},
        {"/", "/"},
        {"/..", "/"},
        {"/a%zz", "/a%zz"},  // not an escape: kept
        {"/a%00b", std::string("/a\0b", 4)},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(proxy::canonical_path(in), out) << in;
}

TEST(Proxy, HopByHopAndFramingFieldsDoNotCross) {
    lib::http::Headers h;
    // The names to hold back are spread over two connection fields and written in mixed case, so
    // both fields must be read and compared without regard to case. "x-privatee" below shows that
    // whole names are compared, not beginnings.
    h.add("connection", "X-Private, keep-alive");
    h.add("connection", "x-second");
    for (std::string_view n : {"connection", "keep-alive", "proxy-connection", "te", "trailer", "transfer-encoding",
                               "upgrade", "proxy-authorization", "content-length", "x-private", "x-second"})
        EXPECT_FALSE(proxy::crosses(n, h)) << n;
    for (std::string_view n : {"accept", "cookie", "x-privatee", "content-type", "authorization", "host"})
        EXPECT_TRUE(proxy::crosses(n, h)) << n;  // authorization and host are the request side's own rule

    // Whole field lists, repeated fields in their order.
    h.add("Authorization", "Bearer caller");
    h.add("host", "front.example");
    h.add("x-a", "1");
    h.add("TE", "trailers");
    h.add("x-private", "gone");
    h.add("x-a", "2");
    // Flattens a field list to "name=value" strings, so one comparison covers names, values, order
    // and repeats. The expected names are in lower case although "Authorization" was added with a
    // capital.
    auto names = [](const lib::http::Headers& hs) {
        std::vector<std::string> out;
        for (const auto& f : hs) out.push_back(f.name + "=" + f.value);
        return out;
    };
    // With true, the caller's authorization and host are held back as well; with false they cross.
    // The connection-listed x-private and the TE field are missing from both results.
    EXPECT_EQ(names(proxy::crossing(h, true)), (std::vector<std::string>{"x-a=1", "x-a=2"}));
    EXPECT_EQ(names(proxy::crossing(h, false)),
              (std::vector<std::string>{"authorization=Bearer caller", "host=front.example", "x-a=1", "x-a=2"}));

    // Connection lists of every length, hop-by-hop names among them in any
    // case: every name listed stays behind, whatever its place in the list.
    for (int listed = 0; listed <= 20; ++listed) {
        lib::http::Headers many;
        // The list starts with two hop-by-hop names that have no matching field here, which moves
        // the X-N names to later places in the list.
        std::string list = "Keep-Alive, TE";
        for (int i = 0; i < listed; ++i) list += ", X-N" + std::to_string(i);
        many.add("connection", list);
        for (int i = 0; i <= 20; ++i) many.add("x-n" + std::to_string(i), "v");
        many.add("x-kept", "v");
        std::vector<std::string> want;
        // With listed = 3, x-n0 to x-n2 are dropped and x-n3 to x-n20 remain, followed by x-kept.
        // With 0 all 21 remain, and with 20 only x-n20 does, so even the longest list leaves one
        // unlisted neighbour to check.
        for (int i = listed; i <= 20; ++i) want.push_back("x-n" + std::to_string(i) + "=v");
        want.push_back("x-kept=v");
        EXPECT_EQ(names(proxy::crossing(many, false)), want) << listed << " names listed";
    }
}

TEST(Proxy, AGlobThatDoesNotCompileRefusesTheConfiguration) {
    config::Config c;
    c.proxies.insert_or_assign("billing", proxy_at("http://b.example", {{"/ok/*", "GET", "noauth"}, {"/a[", "GET", "x"}}));
    auto u = proxy::compile(c);
    ASSERT_FALSE(u);
    // rfind with position 0 tests for a prefix. The text after the last colon, the reason the
    // pattern was refused, is left open. The first rule is valid, so the message has to name the
    // second one.
    EXPECT_EQ(u.error().message().rfind("proxy `billing`: access rule path `/a[` is not a valid pattern: ", 0), 0u)
        << u.error().message();
}

// ------------------------------------------------------------- access rules

class AccessRules : public ::testing::Test {
protected:
    // Runs once before the tests of this suite. The keys are shared by the whole process and must
    // be in place before bearer() issues a token; both come from one secret, so what bearer()
    // signs is accepted in check().
    static void SetUpTestSuite() {
        ASSERT_TRUE(quelvaron::http::auth::KEYS.set(
            {lib::digest::HmacSha256Key("unit-secret"), lib::digest::HmacSha256Key("unit-secret")}));
    }

    static lib::http::Headers bearer(std::vector<std::string> per) {
        // The expiry is in milliseconds: 4'000'000'000'000 ms is 4'000'000'000 s, close to 127
        // years after 1970. An empty permission list still gives a valid token, which the table
        // uses to tell Forbidden from Unauthorized.
        claims::Claims c{"someone", 4'000'000'000'000ull, 1, std::move(per)};  // expires in 2096
        lib::http::Headers h;
        h.add("authorization", "Bearer " + *claims::issue_token(c));
        return h;
    }

    // Compiles a new configuration with a single proxy for each call, so one row's rules cannot
    // affect another's. The path is the part after the proxy prefix, the same part the rule
    // patterns are written against.
    static Access check(const std::vector<config::AccessControl>& rules, std::string_view path,
                        std::string_view method, const lib::http::Headers& headers) {
        config::Config c;
        c.proxies.insert_or_assign("p", proxy_at("http://p.example", rules));
        auto ups = compiled(c);
        return proxy::check_access(ups.at(0), path, method, headers);
    }
};

// Three outcomes are told apart: Unauthorized when an applying rule needs a token and there is
// none or an invalid one, Forbidden when the token is valid but lacks the permission, and Pass
// otherwise, including when no rule applies.
TEST_F(AccessRules, Table) {
    const lib::http::Headers none;
    lib::http::Headers bad;
    bad.add("authorization", "Bearer not.a.token");
    const auto staff = bearer({"staff"});
    const auto root = bearer({"root"});
    const auto nobody = bearer({});
    using R = std::vector<config::AccessControl>;
    struct Case {
        const char* what;
        R rules;
        std::string path, method;
        // Points at one of the header sets declared above, which outlive the table, so rows share
        // them instead of issuing a token each.
        const lib::http::Headers* who;
        Access expect;
    };
    const Case cases[] = {
        {"no rules: default allow", {}, "/x", "GET", &none, Access::Pass},
        {"no applying rule: allow", {{"/admin/**", "GET", "staff"}}, "/public", "GET", &none, Access::Pass},
        {"noauth asks for nothing", {{"/**", "GET", "noauth"}}, "/a/b", "GET", &none, Access::Pass},
        {"public: no token", {{"/**", "GET", "public"}}, "/a", "GET", &none, Access::Unauthorized},
        {"public: invalid token", {{"/**", "GET", "public"}}, "/a", "GET", &bad, Access::Unauthorized},
        {"public: any token", {{"/**", "GET", "public"}}, "/a", "GET", &nobody, Access::Pass},
        {"permission held", {{"/*", "GET", "staff"}}, "/a", "GET", &staff, Access::Pass},
        {"permission not held", {{"/*", "GET", "staff"}}, "/a", "GET", &nobody, Access::Forbidden},
        {"root has no standing", {{"/*", "GET", "staff"}}, "/a", "GET", &root, Access::Forbidden},
        {"permission without token", {{"/*", "GET", "staff"}}, "/a", "GET", &none, Access::Unauthorized},
        // Methods: exact pieces, case-sensitive, no trimming, no wildcard.
        {"method listed", {{"/*", "GET,POST", "staff"}}, "/a", "POST", &none, Access::Unauthorized},
        {"method case", {{"/*", "GET,POST", "staff"}}, "/a", "post", &none, Access::Pass},
        {"blank piece never matches", {{"/*", "GET, POST", "staff"}}, "/a", "POST", &none, Access::Pass},
        {"blank piece: GET still", {{"/*", "GET, POST", "staff"}}, "/a", "GET", &none, Access::Unauthorized},
        {"extension method", {{"/*", "PURGE", "staff"}}, "/a", "PURGE", &nobody, Access::Forbidden},
        {"no wildcard method", {{"/*", "*", "staff"}}, "/a", "GET", &none, Access::Pass},
        // Every applying rule must pass; noauth exempts nothing.
        {"noauth then permission", {{"/**", "GET", "noauth"}, {"/a", "GET", "staff"}}, "/a", "GET", &nobody,
         Access::Forbidden},
        {"public then permission held", {{"/**", "GET", "public"}, {"/a", "GET", "staff"}}, "/a", "GET", &staff,
         Access::Pass},
        {"first refusal wins", {{"/**", "GET", "public"}, {"/a", "GET", "staff"}}, "/a", "GET", &none,
         Access::Unauthorized},
        // Glob forms in rules.
        {"? one character", {{"/a?c", "GET", "staff"}}, "/abc", "GET", &none, Access::Unauthorized},
        {"* stays in its segment", {{"/a/*", "GET", "staff"}}, "/a/b/c", "GET", &none, Access::Pass},
        {"** crosses segments", {{"/a/**", "GET", "staff"}}, "/a/b/c", "GET", &none, Access::Unauthorized},
        {"set", {{"/v[0-9]/x", "GET", "staff"}}, "/v7/x", "GET", &none, Access::Unauthorized},
        {"negated set", {{"/v[!0-9]/x", "GET", "staff"}}, "/v7/x", "GET", &none, Access::Pass},
        {"nested alternatives", {{"/{api/{users,groups},admin}/*", "GET", "staff"}}, "/api/groups/1", "GET", &none,
         Access::Unauthorized},
        {"escape", {{"/a\\*", "GET", "staff"}}, "/ab", "GET", &none, Access::Pass},
        {"escaped star itself", {{"/a\\*", "GET", "staff"}}, "/a*", "GET", &none, Access::Unauthorized},
        {"negated pattern", {{"!/public/**", "GET", "staff"}}, "/private/x", "GET", &none, Access::Unauthorized},
        {"negated pattern passes", {{"!/public/**", "GET", "staff"}}, "/public/x", "GET", &none, Access::Pass},
        {"double negation", {{"!!/a", "GET", "staff"}}, "/a", "GET", &none, Access::Unauthorized},
        // The canonical form applies too: escapes and dot segments cannot slip past.
        {"escaped letter", {{"/admin", "GET", "staff"}}, "/%61dmin", "GET", &none, Access::Unauthorized},
        {"dot-dot", {{"/admin/**", "GET", "staff"}}, "/x/../admin/users", "GET", &none, Access::Unauthorized},
        {"escaped dot-dot", {{"/admin", "GET", "staff"}}, "/x/%2e%2e/admin", "GET", &none, Access::Unauthorized},
        {"doubled slash", {{"/admin", "GET", "staff"}}, "//admin", "GET", &none, Access::Unauthorized},
        {"negated: dot-dot into the private part", {{"!/public/**", "GET", "staff"}}, "/public/../secret", "GET",
         &none, Access::Unauthorized},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the printed description tells
    // which row it was.
    for (const auto& c : cases) EXPECT_EQ(check(c.rules, c.path, c.method, *c.who), c.expect) << c.what;
}

// ------------------------------------------------------------ upstream tokens

config::Proxy token_proxy(const qvn_test::Upstream& up, std::optional<std::string> auth_path = std::nullopt) {
    config::Proxy p = proxy_at(up.url());
    p.auth_path = std::move(auth_path);
    // The quotes here and the backslash in the password have to be escaped in JSON, so a body
    // pasted together without escaping would not match what the request test expects.
    p.username = "svc \"user\"";
    p.password = "pw\\1";
    return p;
}

// Drives the coroutine to its end on the calling thread's behalf and returns its result. A
// successful get_token() also puts the token into TOKENS, which stored() reads back.
lib::Result<std::string> fetch(const std::string& name, const config::Proxy& p) {
    return lib::runtime::block_on(proxy::get_token(name, p));
}

std::optional<std::string> stored(const std::string& name) {
    // The name is passed by value because a coroutine frame holds copies of such parameters, while
    // captures stay in the closure object. The token is copied out too, so the caller keeps no
    // reference into the shared map.
    return lib::runtime::block_on([](std::string n) -> lib::runtime::Task<std::optional<std::string>> {
        auto r = co_await proxy::TOKENS.read();
        auto it = r->find(n);
        co_return it == r->end() ? std::nullopt : std::optional<std::string>(it->second);
    }(name));
}

// A missing key or a value that is not an object gives a shared null instead of a failure, so
// lookups can be nested. Otherwise the result refers into v, which must outlive it.
const lib::json::Value& member(const lib::json::Value& v, std::string_view key) {
    static const lib::json::Value null;
    const auto* m = v.is_object() ? v.as_object().find(key) : nullptr;
    return m ? *m : null;
}

TEST(UpstreamTokens, RequestFormAndTheAnswersTaken) {
    qvn_test::Upstream up;
    (void)up.control("token", R"({"paths": ["/auth", "/login", "//login", "/v1login", "/sign%20in"]})");

    // The request: POST url + auth_path, JSON body password first, content-type.
    auto first = fetch("shop", token_proxy(up));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, "tok-1");
    EXPECT_EQ(stored("shop"), "tok-1");
    // Held in a named variable because requests refers into it; a temporary would be gone after
    // the next statement. The nested lookups further down use their temporary state within a
    // single expression.
    const auto state = up.state();
    const auto& requests = member(state, "token_requests").as_array();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(member(requests[0], "path").as_string(), "/auth");
    // Compares the exact text, so member order and the absence of spaces count too. The password
    // pw\1 appears as pw\\1 in JSON, and each quote in the user name as \".
    EXPECT_EQ(member(requests[0], "body").as_string(), R"({"password":"pw\\1","username":"svc \"user\""})");
    // Searches the whole header list, since the client may send other fields and their order is
    // not part of the check.
    bool typed = false;
    for (const auto& h : member(requests[0], "headers").as_array())
        typed = typed || (h.as_array()[0].as_string() == "content-type" && h.as_array()[1].as_string() == "application/json");
    EXPECT_TRUE(typed);

    // auth_path is appended as it stands; what a request line cannot hold
    // goes out percent-encoded.
    for (auto [auth_path, seen] : {std::pair{"/login", "/login"}, {"login", "/v1login"}, {"/sign in", "/sign%20in"}}) {
        auto p = token_proxy(up, auth_path);
        // auth_path is a const char* here, and comparing it directly would compare addresses,
        // hence the string_view. With a url ending in "/v1", "login" gives "/v1login": no "/" is
        // put between the two parts.
        if (std::string_view(auth_path) == "login") p.url = up.url("/v1");
        ASSERT_TRUE(fetch("shop", p)) << auth_path;
        // Requests pile up in the upstream's state, so the newest is at the back.
        EXPECT_EQ(member(member(up.state(), "token_requests").as_array().back(), "path").as_string(), seen);
    }
    auto slash = token_proxy(up, "/login");
    // The "/" that ends the url and the one that starts auth_path both stay, which gives
    // "//login".
    slash.url = up.url("/");
    ASSERT_TRUE(fetch("shop", slash));
    EXPECT_EQ(member(member(up.state(), "token_requests").as_array().back(), "path").as_string(), "//login");

    // What fails, and leaves the stored token as it was.
    const std::string last = *stored("shop");
    // Each queued answer serves one token request. The cases are a 201 with a good body, a token
    // that is a number, an array, a bare string, JSON that is cut off, and a 500 with a good body:
    // both the status and the shape of the body count.
    up.queue_token_answers(R"([
        {"status": 201, "body": "{\"token\": \"t201\"}"},
        {"status": 200, "body": "{\"token\": 5}"},
        {"status": 200, "body": "[\"token\"]"},
        {"status": 200, "body": "\"token\""},
        {"status": 200, "body": "{\"tok"},
        {"status": 500, "body": "{\"token\": \"t500\"}"}
    ])");
    // The count must equal the number of queued answers. A shorter loop would leave answers over
    // for the next fetch, and a longer one would get a normal token.
    for (int i = 0; i < 6; ++i) {
        auto r = fetch("shop", token_proxy(up));
        // The streamed *r is evaluated only when the assertion fails, which is just when r holds a
        // token.
        ASSERT_FALSE(r) << i << ": " << *r;
        EXPECT_EQ(r.error().message(), "failed to request jwt");
    }
    EXPECT_EQ(stored("shop"), last);

    // A string token beside other members is taken as it is.
    up.queue_token_answers(R"([{"status": 200, "body": "{\"expires\": 3, \"token\": \"a b\\u00e9\", \"x\": [1]}"}])");
    auto taken = fetch("shop", token_proxy(up));
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, "a b\xC3\xA9");
    EXPECT_EQ(stored("shop"), "a b\xC3\xA9");

    // Without a password (or user name) nothing is sent.
    const auto before = member(up.state(), "token_requests").as_array().size();
    auto no_password = token_proxy(up);
    no_password.password.reset();
    auto no_user = token_proxy(up);
    no_user.username.reset();
    // Uses a name that has no stored token, so the empty lookup after the loop shows that a
    // refused fetch adds no entry. The unchanged request count shows that it stopped before
    // contacting the upstream.
    for (const auto& p : {no_password, no_user}) {
        auto r = fetch("other", p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "failed to request jwt");
    }
    EXPECT_EQ(member(up.state(), "token_requests").as_array().size(), before);
    EXPECT_EQ(stored("other"), std::nullopt);

    // An upstream that cannot be reached fails the same way.
    auto gone = token_proxy(up);
    // Relies on nothing listening on the port that free_port() picked, so the connection itself
    // fails rather than the answer.
    gone.url = "http://127.0.0.1:" + std::to_string(qvn_test::free_port());
    auto r = fetch("gone", gone);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to request jwt");
}

// TOKENS is shared by the whole process, so the proxy names differ from those of the test above; a
// token left over under the same name would spoil the checks on "one" and "two".
TEST(UpstreamTokens, TheRefresherRenewsEveryProxyInTurnAndKeepsOldTokensOnFailure) {
    qvn_test::Upstream up;
    config::Config c;
    c.proxies.insert_or_assign("one", token_proxy(up));
    auto two = token_proxy(up, "/missing");  // never answered with a token
    c.proxies.insert_or_assign("two", two);
    // refresh_tokens() is given only an interval and takes its proxies from this global
    // configuration, so it must be set before the coroutine starts.
    ASSERT_TRUE(config::CONFIG.set(c));
    // The first fetch of "one" fails; the next pass gets a token.
    up.queue_token_answers(R"([{"status": 503, "body": ""}])");

    // The refresher gets a loop and a thread of its own, because run() blocks for as long as the
    // coroutine keeps waiting for its next pass, while this thread polls the stored token.
    boost::asio::io_context loop;
    boost::asio::co_spawn(loop, proxy::refresh_tokens(std::chrono::milliseconds(50)), boost::asio::detached);
    std::thread refresher([&loop] { loop.run(); });

    // Bounds the wait so that a refresher that does nothing fails the test instead of hanging it.
    // The steady clock is not moved by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<std::string> one;
    while (std::chrono::steady_clock::now() < deadline) {
        one = stored("one");
        // "tok-1" does not end the wait, since it may be the first token fetched; a different
        // value does. An empty result, as after the failed first fetch, also keeps the loop going.
        if (one && *one != "tok-1") break;
        std::this_thread::sleep_for(20ms);
    }
    // stop() may be called from another thread and makes run() return although the coroutine has
    // not finished. The join has to come before the assertions: a failed ASSERT returns at once,
    // and destroying a thread that is still joinable ends the process.
    loop.stop();
    refresher.join();
    ASSERT_TRUE(one) << "no token after the failed first fetch";
    EXPECT_NE(*one, "tok-1");  // renewed by a later pass
    // The failures of "two" left no entry behind, and they did not keep "one" from being renewed.
    EXPECT_EQ(stored("two"), std::nullopt);
}

}  // namespace
