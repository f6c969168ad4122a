// The gateway and the event relay through the built binary against the test
// upstream (tests/support/upstream.py): the start-up wait for the upstream
// hosts, forwarding under /proxies/NAME/ with the access rules and the
// upstream token, the answers passed back, and the relay of upstream events
// to the clients of GET /web-sse over HTTP/1.1 and HTTP/2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/digest/digest.hpp"
#include "lib/digest/encoding.hpp"
#include "lib/http/test_util.hpp"
#include "lib/json/read.hpp"
#include "lib/jwt/jws.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/service.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/upstream.hpp"

namespace {

using namespace std::chrono_literals;
using qvn_test::HttpOptions;
using qvn_test::HttpResponse;
using qvn_test::HttpVersion;
using qvn_test::Service;
using qvn_test::ServiceOptions;
using qvn_test::TempDir;
using qvn_test::Upstream;
using Fields = std::vector<std::pair<std::string, std::string>>;

const char* kVary = "origin, access-control-request-method, access-control-request-headers";

// A token of the service's own (the secret of qvn_test::base_env()), with the given permissions.
std::string bearer(const std::string& per_json) {
    const std::string payload =
        R"({"sub":"tester","exp":4000000000000,"pua":1,"per":)" + per_json + "}";  // expires in 2096
    return "Bearer " + lib::jwt::hs256_sign(lib::digest::HmacSha256Key("test-auth-secret"),
                                            R"({"typ":"JWT","alg":"HS256"})", payload);
}

std::string sha256_hex(const std::string& data) { return lib::digest::hex(lib::digest::sha256(data)); }

std::string quoted_port(int port) { return "127.0.0.1:" + std::to_string(port); }

lib::json::Value parse(const std::string& text) {
    auto v = lib::json::parse(text);
    return v ? std::move(*v) : lib::json::Value();
}

const lib::json::Value& member(const lib::json::Value& v, std::string_view key) {
    static const lib::json::Value null;
    const auto* m = v.is_object() ? v.as_object().find(key) : nullptr;
    return m ? *m : null;
}

// The echo's header list as (lower-cased name, value) pairs.
Fields echoed_headers(const lib::json::Value& echo) {
    Fields out;
    const auto& list = member(echo, "headers");
    if (!list.is_array()) return out;
    for (const auto& h : list.as_array()) {
        std::string name = h.as_array()[0].as_string();
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.emplace_back(name, h.as_array()[1].as_string());
    }
    return out;
}

std::vector<std::string> values_of(const Fields& f, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [k, v] : f)
        if (k == name) out.push_back(v);
    return out;
}

// The lines of the service's standard output whose text contains `part`.
std::vector<std::string> log_lines(Service& svc, std::string_view part) { return svc.log_lines(part); }

bool wait_log(Service& svc, std::string_view part, std::size_t count = 1, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (log_lines(svc, part).size() >= count) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The most memory the process has held at once (VmHWM), in bytes; 0 when unknown.
std::size_t peak_rss(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // "VmHWM:   1234 kB"
    return 0;
}

// The message after "target: " of a log line.
std::string message_of(const std::string& line) {
    auto at = line.find(": ");
    return at == std::string::npos ? line : line.substr(at + 2);
}

// =================================================================== gateway

class E2eGateway : public ::testing::Test {
protected:
    HttpResponse call(Service& svc, const std::string& method, const std::string& target, Fields headers = {},
                      std::optional<std::string> body = std::nullopt, HttpVersion version = HttpVersion::Http1) {
        return svc.request(target, HttpOptions{.method = method, .headers = std::move(headers),
                                               .body = std::move(body), .version = version});
    }
};

TEST_F(E2eGateway, StartUpWaitsThenForwardsUnderTheRulesWithTheUpstreamToken) {
    Upstream up;
    auto gone = std::make_unique<Upstream>();
    const int late_port = qvn_test::free_port();
    TempDir dir("qvn-gateway");
    const std::string u = up.url();
    dir.write("config.toml",
              "[proxies.inv]\n"
              "url = '" + u + "'\n"
              "username = 'svc'\n"
              "password = 'upstream-password'\n"
              "access_controls = [\n"
              "  ['/admin/**', 'GET,POST', 'staff'],\n"
              "  ['/admin', 'GET', 'staff'],\n"
              "  ['/open/**', 'GET', 'noauth'],\n"
              "  ['/members/*', 'GET', 'public'],\n"
              "  ['/{a,b}/[0-9]?', 'DELETE', 'ops'],\n"
              "]\n"
              "[proxies.plain]\n"  // no credentials: no token; a url ending in "/"
              "url = '" + u + "/'\n"
              "[proxies.secure]\n"  // the forwarding client speaks plain HTTP only
              "url = 'https://" + quoted_port(up.port()) + "'\n"
              "[proxies.spaced]\n"  // a url that no request can carry as it stands
              "url = '" + u + "/a b'\n"
              "[proxies.late]\n"
              "url = 'http://" + quoted_port(late_port) + "'\n"
              "[proxies.gone]\n"
              "url = '" + gone->url() + "'\n");
    Service svc({.env = {{"QVN_CONFIG_PATH", (dir / "config.toml").string()},
                         {"QVN_LOG", "info,quelvaron::http::proxy=trace"}},
                 .wait_ready = false});

    // Start-up waits for the closed port: an ERROR line about every 3 seconds, no listener.
    const std::string refused = "http://" + quoted_port(late_port) + " connection failed: Connection refused (os error 111)";
    ASSERT_TRUE(wait_log(svc, refused, 2)) << svc.process().out() << svc.process().err();
    EXPECT_TRUE(log_lines(svc, "HTTP Server listening").empty());
    EXPECT_FALSE(qvn_test::http_request(svc.url("/proxies/inv/x"), HttpOptions{.timeout = 2s}).ok());
    for (const auto& l : log_lines(svc, refused)) EXPECT_NE(l.find(" ERROR quelvaron::config: "), std::string::npos) << l;
    Upstream late({.port = late_port});
    ASSERT_TRUE(svc.wait_until_ready(60s)) << svc.process().out() << svc.process().err();

    // "Proxy NAME is ready" for every proxy, in the order of the printed map.
    std::vector<std::string> printed, ready;
    std::regex entry(R"re(^        "([a-z]+)": Proxy \{$)re");
    for (const auto& l : log_lines(svc, "\": Proxy {")) {
        std::smatch m;
        if (std::regex_match(l, m, entry)) printed.push_back(m[1]);
    }
    for (const auto& l : log_lines(svc, " is ready")) ready.push_back(message_of(l));
    ASSERT_EQ(printed.size(), 6u) << svc.process().out();
    ASSERT_EQ(ready.size(), 6u);
    for (std::size_t i = 0; i < printed.size(); ++i) EXPECT_EQ(ready[i], "Proxy " + printed[i] + " is ready");
    const std::string out = svc.process().out();
    EXPECT_LT(out.rfind(refused), out.find("Proxy late is ready"));
    EXPECT_EQ(out.find("upstream-password"), std::string::npos);  // the printed configuration masks it

    // The refresher's first pass gets the upstream token of inv; until it is
    // stored requests go without one.
    std::string token;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        auto auth = values_of(echoed_headers(parse(call(svc, "GET", "/proxies/inv/probe").body)), "authorization");
        if (!auth.empty()) {
            token = auth[0];
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(std::regex_match(token, std::regex("Bearer tok-[0-9]+"))) << token;

    // ---- forwarding: method, raw path and query, headers, body, token.
    const std::string staff = bearer(R"(["staff"])");
    for (HttpVersion v : {HttpVersion::Http1, HttpVersion::H2PriorKnowledge}) {
        const bool h2 = v == HttpVersion::H2PriorKnowledge;
        const std::string what = h2 ? "h2" : "http/1.1";
        Fields sent = {{"authorization", "Bearer caller-token"}, {"x-custom", "one"}, {"x-custom", "two"},
                       {"cookie", "a=1"}};
        if (!h2) {
            // Hop-by-hop fields of the caller's leg (HTTP/2 has none).
            sent.insert(sent.end(), {{"connection", "x-private"}, {"x-private", "secret"}, {"keep-alive", "timeout=5"},
                                     {"proxy-authorization", "Basic eDp5"}, {"te", "trailers"},
                                     {"proxy-connection", "keep-alive"}, {"upgrade", "websocket"}});
        }
        auto r = call(svc, "GET", "/proxies/inv/stock/items?x=1&y=%20z", sent, std::nullopt, v);
        ASSERT_EQ(r.status, 200) << what << r.body;
        EXPECT_EQ(r.version, h2 ? 20 : 11);
        auto echo = parse(r.body);
        EXPECT_EQ(member(echo, "method").as_string(), "GET");
        EXPECT_EQ(member(echo, "target").as_string(), "/stock/items?x=1&y=%20z") << what;
        Fields got = echoed_headers(echo);
        EXPECT_EQ(values_of(got, "authorization"), std::vector<std::string>{token}) << what;
        EXPECT_EQ(values_of(got, "host"), std::vector<std::string>{quoted_port(up.port())}) << what;
        EXPECT_EQ(values_of(got, "x-custom"), (std::vector<std::string>{"one", "two"})) << what;
        EXPECT_EQ(values_of(got, "cookie"), std::vector<std::string>{"a=1"}) << what;
        for (const char* hop : {"connection", "x-private", "keep-alive", "proxy-authorization", "te",
                                "proxy-connection", "upgrade", "transfer-encoding", "content-length"})
            EXPECT_TRUE(values_of(got, hop).empty()) << what << " " << hop;

        // A body goes on with its own length; any method goes.
        const std::string body(300000, 'b');
        for (const char* method : {"POST", "PURGE", "PATCH"}) {
            auto p = call(svc, method, "/proxies/inv/upload", {{"content-type", "text/plain"}}, body, v);
            ASSERT_EQ(p.status, 200) << what << method;
            auto e = parse(p.body);
            EXPECT_EQ(member(e, "method").as_string(), method);
            EXPECT_EQ(member(e, "body_length").as_unsigned(), body.size());
            EXPECT_EQ(member(e, "body_sha256").as_string(), sha256_hex(body));
            EXPECT_EQ(values_of(echoed_headers(e), "content-length"), std::vector<std::string>{"300000"});
        }

        // Statuses, bodies and fields of the upstream pass through; CORS on top.
        for (int status : {404, 500, 201}) {
            auto s = call(svc, "GET", "/proxies/inv/status/" + std::to_string(status), {}, std::nullopt, v);
            EXPECT_EQ(s.status, status) << what;
            EXPECT_EQ(s.body, "status " + std::to_string(status));
            EXPECT_EQ(s.headers_named("access-control-allow-origin"), std::vector<std::string>{"*"});
            EXPECT_EQ(s.headers_named("vary"), (std::vector<std::string>{"accept-encoding", kVary})) << what;
            EXPECT_EQ(s.headers_named("x-kept"), std::vector<std::string>{"kept"});
            EXPECT_EQ(s.header("content-type"), "text/plain");
            for (const char* hop : {"connection", "x-hop", "keep-alive", "proxy-connection", "trailer", "upgrade"})
                EXPECT_TRUE(s.headers_named(hop).empty()) << what << " " << hop;
        }
        auto head = call(svc, "HEAD", "/proxies/inv/status/200", {}, std::nullopt, v);
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.body, "");
        // The length the upstream announces for HEAD is that of its GET body.
        EXPECT_EQ(head.headers_named("content-length"), std::vector<std::string>{"10"}) << what;
    }

    // ---- bodies: one of declared length is forwarded as it arrives, so one
    // larger than any body the service holds whole reaches the upstream
    // intact without being held; one of unknown length (chunked) is read
    // whole first and sent with its length.
    {
        const std::string big = [] {
            std::string b(96u << 20, '\0');
            for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
            return b;
        }();
        const std::string big_sha = sha256_hex(big);
        for (HttpVersion v : {HttpVersion::Http1, HttpVersion::H2PriorKnowledge}) {
            auto p = svc.request("/proxies/inv/upload", HttpOptions{.method = "PUT", .body = big, .version = v,
                                                                     .timeout = 120s});
            ASSERT_EQ(p.status, 200) << p.error << p.body;
            auto e = parse(p.body);
            EXPECT_EQ(member(e, "body_length").as_unsigned(), big.size());
            EXPECT_EQ(member(e, "body_sha256").as_string(), big_sha);
            EXPECT_EQ(values_of(echoed_headers(e), "content-length"), std::vector<std::string>{std::to_string(big.size())});
        }
        // The service's peak memory stayed below one such body.
        const std::size_t peak = peak_rss(svc.process().pid());
        EXPECT_GT(peak, 0u);
        EXPECT_LT(peak, big.size());

        const std::string small(70000, 'c');
        auto c = call(svc, "POST", "/proxies/inv/upload", {{"transfer-encoding", "chunked"}}, small);
        ASSERT_EQ(c.status, 200) << c.body;
        auto e = parse(c.body);
        EXPECT_EQ(member(e, "body_sha256").as_string(), sha256_hex(small));
        Fields got = echoed_headers(e);
        EXPECT_EQ(values_of(got, "content-length"), std::vector<std::string>{"70000"});
        EXPECT_TRUE(values_of(got, "transfer-encoding").empty());
    }

    // ---- the rules.
    struct Rule {
        std::string method, target, auth;
        long status;
        std::string upstream_target;  // what the upstream saw, when forwarded
    };
    const std::string nobody = bearer("[]"), root = bearer(R"(["root"])"), ops = bearer(R"(["ops"])");
    const std::vector<Rule> rules = {
        {"GET", "/proxies/inv/admin/users", "", 401, ""},
        {"GET", "/proxies/inv/admin/users", "Bearer forged.token.here", 401, ""},
        {"GET", "/proxies/inv/admin/users", nobody, 403, ""},
        {"GET", "/proxies/inv/admin/users", root, 403, ""},  // root has no standing in gateway rules
        {"GET", "/proxies/inv/admin/users", staff, 200, "/admin/users"},
        {"POST", "/proxies/inv/admin/users", "", 401, ""},
        {"PUT", "/proxies/inv/admin/users", "", 200, "/admin/users"},  // no rule names PUT: default allow
        {"GET", "/proxies/inv/admin", nobody, 403, ""},
        {"GET", "/proxies/inv/open/x/y", "", 200, "/open/x/y"},
        {"GET", "/proxies/inv/members/me", "", 401, ""},
        {"GET", "/proxies/inv/members/me", nobody, 200, "/members/me"},
        {"DELETE", "/proxies/inv/b/7x", staff, 403, ""},
        {"DELETE", "/proxies/inv/b/7x", ops, 200, "/b/7x"},
        {"DELETE", "/proxies/inv/c/7x", "", 200, "/c/7x"},
        // The canonical form applies too; the raw path is what is forwarded.
        {"GET", "/proxies/inv/%61dmin", "", 401, ""},
        {"GET", "/proxies/inv/x/%2e%2e/admin/users", "", 401, ""},
        {"GET", "/proxies/inv/x/%2e%2e/admin/users", staff, 200, "/x/%2e%2e/admin/users"},
        {"GET", "/proxies/inv//admin/users", "", 401, ""},
    };
    for (const auto& c : rules) {
        Fields h;
        if (!c.auth.empty()) h.emplace_back("authorization", c.auth);
        auto r = call(svc, c.method, c.target, h);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.auth;
        if (c.status != 200) {
            EXPECT_EQ(r.body, "") << c.target;
            EXPECT_EQ(r.headers_named("access-control-allow-origin"), std::vector<std::string>{"*"});
            continue;
        }
        EXPECT_EQ(member(parse(r.body), "target").as_string(), c.upstream_target) << c.target;
    }
    // One TRACE line per rule looked at: pattern, methods, permission, path.
    EXPECT_FALSE(log_lines(svc, "TRACE quelvaron::http::proxy: /admin/** GET,POST staff /admin/users").empty());
    EXPECT_FALSE(log_lines(svc, "TRACE quelvaron::http::proxy: /{a,b}/[0-9]? DELETE ops /c/7x").empty());

    // ---- what is not forwarded.
    const auto before = member(up.state(), "requests").as_array().size();
    struct Refused {
        std::string method, target;
        long status;
    };
    gone.reset();  // the upstream of "gone" goes away after start-up
    const std::vector<Refused> refusals = {
        {"GET", "/proxies/nope/x", 404},
        {"GET", "/proxies/inv", 404},          // no "/" after the name
        {"POST", "/proxies/Inv/x", 404},
        {"POST", "/proxies", 405},
        {"GET", "/proxies/secure/x", 400},     // https: not for the forwarding client
        {"GET", "/proxies/gone/x", 400},       // nobody listens any more
        {"GET", "/proxies/spaced/x", 500},     // the upstream URL is no URI
        {"OPTIONS", "/proxies/inv/x", 200},    // the CORS layer answers it
    };
    for (const auto& c : refusals) {
        auto r = call(svc, c.method, c.target);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r.body, "") << c.target;
        EXPECT_EQ(r.headers_named("access-control-allow-origin"), std::vector<std::string>{"*"}) << c.target;
    }
    // The proxy and its rules are settled before the body is read: a body of
    // unknown length that breaks off (a chunk size that is no number) does
    // not change the answer of a request that goes nowhere. Where the rules
    // let it through, it is answered 400; every such answer has an empty body.
    struct Unread {
        std::string auth, target;
        long status;
    };
    const std::vector<Unread> unread = {
        {"", "/proxies/nope/x", 404},
        {"", "/proxies/inv/admin/users", 401},
        {nobody, "/proxies/inv/admin/users", 403},
        {"", "/proxies/inv/upload", 400},
    };
    for (const auto& c : unread) {
        lib::http::testing::RawClient raw(static_cast<std::uint16_t>(svc.http_port()));
        raw.send("POST " + c.target + " HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n" +
                 (c.auth.empty() ? "" : "authorization: " + c.auth + "\r\n") + "\r\nzz\r\n");
        const std::string head = raw.read_until("\r\n\r\n", std::chrono::milliseconds(20s));
        EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.target << "\n" << head;
        EXPECT_NE(head.find("\r\ncontent-length: 0\r\n"), std::string::npos) << c.target << "\n" << head;
    }
    EXPECT_EQ(member(up.state(), "requests").as_array().size(), before);

    // ---- a proxy without credentials sends no authorization at all; a url
    // ending in "/" doubles it.
    auto plain = call(svc, "GET", "/proxies/plain/x", {{"authorization", staff}});
    ASSERT_EQ(plain.status, 200);
    auto echo = parse(plain.body);
    EXPECT_EQ(member(echo, "target").as_string(), "//x");
    EXPECT_TRUE(values_of(echoed_headers(echo), "authorization").empty());
}

// An upstream that ends its kept-alive connections after answering, at once
// or a little later: the gateway never sends into a connection it has seen
// end, so each request reaches the upstream exactly once and is answered,
// a POST too (which is never sent twice). Three rounds over every event loop
// of the service, each reusing what its loop pooled the round before.
TEST_F(E2eGateway, UpstreamsEndingPooledConnectionsCostNoRequest) {
    Upstream up;
    TempDir dir("qvn-gateway-closing");
    dir.write("config.toml", "[proxies.up]\nurl = '" + up.url() + "'\n");
    Service svc({.env = {{"QVN_CONFIG_PATH", (dir / "config.toml").string()}}});
    const int loops = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::string> expected, got;
    std::uint64_t answered = 0;
    for (int i = 0; i < 3 * loops; ++i) {
        const std::string method = i % 2 ? "POST" : "GET";
        const std::string target = "/closing/" + std::string(i % 3 ? "0" : "50") + "?n=" + std::to_string(i);
        std::optional<std::string> body;
        if (method == "POST") body = "x";
        auto r = call(svc, method, "/proxies/up" + target, {}, body);
        got.push_back(method + " " + target + " " + std::to_string(r.status) + " " + r.body);
        expected.push_back(method + " " + target + " 200 closing");
        if (r.status == 200) ++answered;
        // The upstream has ended that connection before the next request.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (member(up.state(), "closed").as_unsigned() < answered &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(got, expected);
    std::vector<std::string> reached;
    const auto state = up.state();
    for (const auto& r : member(state, "requests").as_array()) reached.push_back(r.as_string());
    std::vector<std::string> sent;
    for (const auto& line : expected) sent.push_back(line.substr(0, line.find(" 200")));
    EXPECT_EQ(reached, sent);
}

// A token holding a control byte is no header value: forwarding answers 500
// with an empty body and sends nothing upstream.
TEST_F(E2eGateway, ATokenHoldingAControlByteIsNotForwarded) {
    Upstream up;
    up.queue_token_answers(R"([{"status": 200, "body": "{\"token\":\"a\\u0001b\"}"}])");
    TempDir dir("qvn-gateway-token");
    dir.write("config.toml", "[proxies.up]\nurl = '" + up.url() + "'\nusername = 'svc'\npassword = 'pw'\n");
    Service svc({.env = {{"QVN_CONFIG_PATH", (dir / "config.toml").string()}}});
    ASSERT_TRUE(svc.ready()) << svc.process().err();
    auto r = call(svc, "GET", "/proxies/up/x", {}, std::nullopt);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(member(up.state(), "requests").as_array().empty());
}

// An upstream that never answers keeps no exchange open once its caller
// has gone, over HTTP/1.1 and HTTP/2: the gateway drops the connection it
// forwarded on, and goes on forwarding.
TEST_F(E2eGateway, CallersLeavingASilentUpstreamLeaveNoExchangeOpen) {
    Upstream up;
    TempDir dir("qvn-gateway-silent");
    dir.write("config.toml", "[proxies.up]\nurl = '" + up.url() + "'\n");
    Service svc({.env = {{"QVN_CONFIG_PATH", (dir / "config.toml").string()}}});
    ASSERT_TRUE(svc.ready()) << svc.process().err();
    const auto port = static_cast<std::uint16_t>(svc.http_port());
    auto seen = [&](std::size_t n) {
        return member(up.state(), "requests").as_array().size() >= n;
    };
    auto abandoned = [&] { return member(up.state(), "abandoned").as_unsigned(); };
    auto wait_until = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        return done();
    };

    {
        lib::http::testing::RawClient h1(port);
        ASSERT_TRUE(h1.connected());
        h1.send("GET /proxies/up/silent/h1 HTTP/1.1\r\nhost: x\r\n\r\n");
        ASSERT_TRUE(wait_until([&] { return seen(1); }));
    }
    ASSERT_TRUE(wait_until([&] { return abandoned() == 1; })) << "HTTP/1.1 caller gone";
    {
        lib::http::testing::H2Probe h2(port);
        h2.request("GET", "/proxies/up/silent/h2", "", true);
        ASSERT_TRUE(h2.pump(60s, [&] { return seen(2); }));
    }
    ASSERT_TRUE(wait_until([&] { return abandoned() == 2; })) << "HTTP/2 caller gone";

    auto r = call(svc, "GET", "/proxies/up/after");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(member(parse(r.body), "target").as_string(), "/after");
}

// The state ("01" while established) of the TCP connection from the local
// port `from` to the port `to` on 127.0.0.1, as /proc lists it for the
// network of the process `pid`; "" when there is none.
std::string tcp_state(pid_t pid, int from, int to) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(in, line);  // the column names
    auto port_of = [](const std::string& address) {
        const auto colon = address.find(':');
        return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
    };
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state)) continue;
        if (port_of(local) == from && port_of(remote) == to) return state;
    }
    return "";
}

// An upstream that stops reading a request body half way holds no exchange
// open once its caller has gone: the gateway, blocked in writing the body,
// drops the connection it forwarded on.
TEST_F(E2eGateway, CallersLeavingAnUpstreamThatStopsReadingLeaveNoExchangeOpen) {
    Upstream up;
    TempDir dir("qvn-gateway-deaf");
    dir.write("config.toml", "[proxies.up]\nurl = '" + up.url() + "'\n");
    Service svc({.env = {{"QVN_CONFIG_PATH", (dir / "config.toml").string()}}});
    ASSERT_TRUE(svc.ready()) << svc.process().err();
    const auto port = static_cast<std::uint16_t>(svc.http_port());
    auto deaf_port = [&] {
        const lib::json::Value state = up.state();
        const auto& ports = member(state, "deaf_ports");
        return ports.is_array() && !ports.as_array().empty() ? static_cast<int>(ports.as_array()[0].as_unsigned())
                                                               : 0;
    };
    int from = 0;
    {
        lib::http::testing::H2Probe h2(port);
        // More body than the buffers of the connections on the way take,
        // of a still larger declared length.
        h2.request("POST", "/proxies/up/deaf/h2", std::string(std::size_t{32} << 20, 'b'), false,
                   {{"content-length", std::to_string(std::uint64_t{64} << 20)}});
        ASSERT_TRUE(h2.pump(60s, [&] { return deaf_port() != 0; }));
        from = deaf_port();
        h2.settle(500ms, 60s);  // the body stops moving
        EXPECT_EQ(tcp_state(svc.process().pid(), from, up.port()), "01");
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (tcp_state(svc.process().pid(), from, up.port()) == "01" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(tcp_state(svc.process().pid(), from, up.port()), "01") << "the exchange is still open";

    auto r = call(svc, "GET", "/proxies/up/after");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(member(parse(r.body), "target").as_string(), "/after");
}

TEST_F(E2eGateway, UnusableProxiesEndStartUpBeforeAnyListener) {
    const std::string db = qvn_test::fresh_database("gw_fail");
    struct Case {
        std::string config;
        std::string err;
    };
    const Case cases[] = {
        {"[proxies.a]\nurl = 'localhost:8080'\n", "Error: Invalid host\n"},
        {"[proxies.a]\nurl = '127.0.0.1:8080'\n", "Error: relative URL without a base\n"},
        {"[proxies.a]\nurl = 'http://'\n", "Error: empty host\n"},
        {"[proxies.a]\nurl = 'http://127.0.0.1:1'\naccess_controls = [['/a{b', 'GET', 'x']]\n",
         "Error: proxy `a`: access rule path `/a{b` is not a valid pattern: "},
    };
    for (const auto& c : cases) {
        TempDir dir("qvn-gateway");
        dir.write("config.toml", c.config);
        Service svc({.env = {{"QVN_CONFIG_PATH", (dir / "config.toml").string()}, {"QVN_DB_URI", db}},
                     .wait_ready = false});
        auto st = svc.process().wait(60s);
        EXPECT_EQ(st.exit_code(), 1) << c.config << svc.process().err();
        EXPECT_EQ(svc.process().err().substr(0, c.err.size()), c.err) << svc.process().err();
        EXPECT_EQ(svc.process().out().find("HTTP Server listening"), std::string::npos);
    }
}

// ===================================================================== relay

// The blocks of an event stream (each ends with an empty line), keep-alives left out.
std::vector<std::string> events_of(std::string_view body) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < body.size()) {
        auto end = body.find("\n\n", pos);
        if (end == std::string_view::npos) break;
        std::string_view block = body.substr(pos, end + 2 - pos);
        if (block != ":\n\n") out.emplace_back(block);
        pos = end + 2;
    }
    return out;
}

bool has_head(const lib::http::testing::HttpStream& s, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (s.result().header("content-type")) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A plain HTTP/1.1 client of /web-sse that reads only when told to, with a
// small receive buffer: a slow client.
class SlowClient {
public:
    explicit SlowClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
        const std::string req = "GET /web-sse HTTP/1.1\r\nhost: x\r\n\r\n";
        ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    }
    ~SlowClient() { ::close(fd_); }
    // Reads until `marker` has arrived (or 60 s pass).
    std::string read_until(std::string_view marker) {
        timeval tv{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (data_.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) break;
            if (n > 0) data_.append(buf, static_cast<std::size_t>(n));
        }
        return data_;
    }

private:
    int fd_ = -1;
    std::string data_;
};

TEST(E2eRelay, UpstreamEventsReachEveryClientInOrderAcrossReconnectsAndLag) {
    const auto& certs = lib::http::testing::cert_dir();
    Upstream up;
    Upstream late_up;
    // The first token fetches for "late" fail (whoever makes them): its relay
    // goes out with "Bearer " alone, is refused, and tries again with a token.
    late_up.queue_token_answers(R"([{"status": 500, "body": ""}, {"status": 500, "body": ""}])");
    Upstream secure({.cert_file = certs + "/chain.pem", .key_file = certs + "/leaf_pkcs8.key"});
    Upstream misnamed({.cert_file = certs + "/other.pem", .key_file = certs + "/other.key"});
    TempDir dir("qvn-relay");
    auto source = [](const std::string& name, const std::string& url, const std::string& sse) {
        return "[proxies." + name + "]\nurl = '" + url + "'\nusername = 'svc'\npassword = 'pw'\nsse = [" + sse + "]\n";
    };
    dir.write("config.toml", source("shop", up.url(), "'events/orders', 'events/stock'") +
                                 source("late", late_up.url(), "'events/news'") +
                                 source("\"bad\\nname\"", up.url(), "'events/x'") +
                                 source("tls", secure.url(), "'events/secure'") +
                                 source("misnamed", misnamed.url(), "'events/m'") +
                                 // Paths that go into the request line only percent-encoded.
                                 source("odd", up.url(), "'events/two words', 'events/caf\xC3\xA9'"));
    Service svc({.env = {{"QVN_CONFIG_PATH", (dir / "config.toml").string()},
                         {"QVN_LOG", "info,quelvaron::sse=trace"},
                         {"SSL_CERT_FILE", certs + "/ca.pem"}}});
    ASSERT_TRUE(svc.ready()) << svc.process().out() << svc.process().err();

    // A source whose name cannot be an event id is never started.
    EXPECT_EQ(log_lines(svc, "SSE Error: the event source \"events/x\" of proxy \"bad\\nname\" is not relayed").size(),
              1u)
        << svc.process().out();

    // Every source opens; "late" after one refusal without a token.
    ASSERT_TRUE(up.wait_open("orders", 1) && up.wait_open("stock", 1) && late_up.wait_open("news", 1) &&
                secure.wait_open("secure", 1) && up.wait_open("two%20words", 1) && up.wait_open("caf%C3%A9", 1))
        << svc.process().out();
    for (const char* id : {"shop/events/orders", "shop/events/stock", "late/events/news", "tls/events/secure"})
        EXPECT_TRUE(wait_log(svc, std::string(" INFO quelvaron::sse: SSE Open: ") + id + " Open")) << id;
    auto late_requests = member(late_up.state(), "stream_requests").as_array();
    ASSERT_GE(late_requests.size(), 2u);
    EXPECT_EQ(member(late_requests.front(), "authorization").as_string(), "Bearer ");
    EXPECT_TRUE(std::regex_match(member(late_requests.back(), "authorization").as_string(),
                                 std::regex("Bearer tok-[0-9]+")));
    EXPECT_FALSE(log_lines(svc, "ERROR quelvaron::sse: SSE Error: InvalidStatusCode(401)").empty());
    // The certificate of "misnamed" is for another name: never opened.
    EXPECT_TRUE(wait_log(svc, "SSE Error: Transport(\"TLS handshake with " + quoted_port(misnamed.port()) +
                                  " failed: certificate verify failed"));
    EXPECT_EQ(misnamed.opened_streams("m"), 0);

    // Two clients, HTTP/1.1 and HTTP/2.
    using lib::http::testing::HttpStream;
    HttpStream h1(svc.url("/web-sse"), {.timeout = 300s});
    HttpStream h2(svc.url("/web-sse"), {.version = HttpVersion::H2PriorKnowledge, .timeout = 300s});
    ASSERT_TRUE(has_head(h1) && has_head(h2));
    for (const auto* s : {&h1, &h2}) {
        auto r = s->result();
        EXPECT_EQ(r.header("content-type"), "text/event-stream");
        EXPECT_EQ(r.header("cache-control"), "no-cache");
        EXPECT_EQ(r.headers_named("access-control-allow-origin"), std::vector<std::string>{"*"});
    }
    EXPECT_EQ(h1.result().header("transfer-encoding"), "chunked");

    struct Push {
        Upstream* upstream;
        std::string stream, text, frame;
    };
    const std::vector<Push> pushes = {
        {&up, "stock", "\xEF\xBB\xBF" "data: first\n\n", "id: shop/events/stock\ndata: first\n\n"},  // BOM at the start
        {&up, "orders", "data: o1\n\n", "id: shop/events/orders\ndata: o1\n\n"},
        {&up, "orders", ": a comment\n\ndata: l1\ndata: l2\r\ndata: l3\r\n\r\n",
         "id: shop/events/orders\ndata: l1\ndata: l2\ndata: l3\n\n"},
        {&up, "orders", "data:no-space\r\r", "id: shop/events/orders\ndata: no-space\n\n"},
        {&up, "stock", "event: price\nid: 77\nretry: 5\ndata: typed\n\n", "id: shop/events/stock\ndata: typed\n\n"},
        {&up, "orders", "data: spl", ""},  // an event may arrive in pieces
        {&up, "orders", "it\n\n", "id: shop/events/orders\ndata: split\n\n"},
        {&late_up, "news", "data: n1\n\n", "id: late/events/news\ndata: n1\n\n"},
        {&secure, "secure", "data: over tls\n\n", "id: tls/events/secure\ndata: over tls\n\n"},
        {&up, "two%20words", "data: spaced\n\n", "id: odd/events/two words\ndata: spaced\n\n"},
        {&up, "caf%C3%A9", "data: accented\n\n", "id: odd/events/caf\xC3\xA9\ndata: accented\n\n"},
    };
    std::vector<std::string> expected;
    for (const auto& p : pushes) {
        ASSERT_EQ(p.upstream->push(p.stream, p.text), 1) << p.text;
        if (p.frame.empty()) continue;
        expected.push_back(p.frame);
        for (const auto* s : {&h1, &h2})
            ASSERT_TRUE(s->wait_for([&](std::string_view b) { return events_of(b).size() >= expected.size(); }, 20s))
                << p.text << " got " << s->body();
    }
    EXPECT_EQ(events_of(h1.body()), expected);
    EXPECT_EQ(events_of(h2.body()), expected);

    // A client that comes later gets only what is relayed after it came; an
    // upstream that ends its stream is reconnected to after an ERROR line.
    HttpStream later(svc.url("/web-sse"), {.timeout = 300s});
    ASSERT_TRUE(has_head(later));
    ASSERT_EQ(up.close("orders"), 1);
    ASSERT_TRUE(wait_log(svc, "ERROR quelvaron::sse: SSE Error: StreamEnded"));
    // The ended stream leaves the upstream's books a moment after its last
    // chunk: wait for the new one alone.
    for (int i = 0; i < 3000 && !(up.opened_streams("orders") == 2 && up.open_streams("orders") == 1); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(up.opened_streams("orders"), 2);
    ASSERT_EQ(up.open_streams("orders"), 1);
    ASSERT_EQ(up.push("orders", "data: after reconnect\n\n"), 1);
    expected.push_back("id: shop/events/orders\ndata: after reconnect\n\n");
    for (const auto* s : {&h1, &h2})
        ASSERT_TRUE(s->wait_for([&](std::string_view b) { return events_of(b).size() >= expected.size(); }, 20s));
    ASSERT_TRUE(later.wait_for([](std::string_view b) { return !events_of(b).empty(); }, 20s));
    EXPECT_EQ(events_of(later.body()), std::vector<std::string>{expected.back()});
    EXPECT_EQ(events_of(h1.body()), expected);
    EXPECT_EQ(events_of(h2.body()), expected);
    // Every connection of a relay went out with a freshly fetched token.
    std::vector<std::string> tokens;
    const auto state = up.state();
    for (const auto& r : member(state, "stream_requests").as_array())
        if (member(r, "path").as_string() == "/events/orders") tokens.push_back(member(r, "authorization").as_string());
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_NE(tokens[0], tokens[1]);

    // After 15 seconds without an event a client gets ":" and an empty line.
    const std::size_t seen = h2.body().size();
    EXPECT_TRUE(h2.wait_for([&](std::string_view b) { return b.substr(seen).find(":\n\n") != b.npos; }, 60s))
        << h2.body().substr(seen);

    // A client that does not read falls behind: it is told nothing, loses the
    // oldest messages and goes on with the oldest still held.
    SlowClient slow(svc.http_port());
    std::this_thread::sleep_for(500ms);  // subscribed
    const int count = 800;
    const std::string pad(16 * 1024, 'p');
    std::string burst;
    for (int i = 0; i < count; ++i) burst += "data: " + std::to_string(i) + " " + pad + "\n\n";
    ASSERT_EQ(up.push("stock", burst), 1);
    // Every message has been relayed once a reading client has the last; the
    // slow client learns of its loss when it reads again.
    const std::string last = "data: " + std::to_string(count - 1) + " ";
    ASSERT_TRUE(h1.wait_for([&](std::string_view b) { return b.find(last) != b.npos; }, 60s));
    const std::string got = slow.read_until(last);
    ASSERT_TRUE(wait_log(svc, "TRACE quelvaron::sse: SSE stream lagged, skipped ")) << "no lag";
    std::vector<int> numbers;
    std::regex data_line("\ndata: ([0-9]+) p");
    for (std::sregex_iterator it(got.begin(), got.end(), data_line), end; it != end; ++it)
        numbers.push_back(std::stoi((*it)[1]));
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), count - 1);
    EXPECT_LT(numbers.size(), static_cast<std::size_t>(count));  // some were lost
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());  // none twice
    auto lag = log_lines(svc, "SSE stream lagged, skipped ");
    EXPECT_TRUE(std::regex_search(lag.front(), std::regex("SSE stream lagged, skipped [0-9]+ messages$"))) << lag.front();
}

}  // namespace
