// The HTTP front end of the built binary: CORS, routing answers, the web
// root, object ids, protocols and the start-up failures of the HTTP start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "lib/compress/compress.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/service.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvn_test::HttpOptions;
using qvn_test::HttpResponse;
using qvn_test::HttpVersion;
using qvn_test::Service;
using qvn_test::ServiceOptions;
using qvn_test::TempDir;

// The service is expected to send these three names as one vary value. The tests compare the text
// exactly, so order, case and the blank after each comma count.
const char* kVary = "origin, access-control-request-method, access-control-request-headers";

// The length 22 is passed explicitly because the data holds zero bytes; built from the bare
// literal, the string would end at the first of them and the size checks would compare a stump.
const std::string kGzipBytes("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x4c\x02\x00\x43\xbe\xb7\xe8\x02\x00\x00\x00", 22);

// The web-root fixture.
void fill_www(const TempDir& d, bool with_index = true) {
    // Without index.html the web root has no fallback page, which turns the answer for unknown
    // paths from 200 into 404.
    if (with_index) d.write("index.html", "<html>index</html>");
    d.write("assets/app.js.gz", kGzipBytes);
    d.write("logo.PNG", "not really a png");
    d.write("my file.txt", "blank in name");
    d.write("data.json", "{\"k\": [1, 2]}");
    d.write("data2.json.br", "\x8b\x00\x80{}\x03");
    d.write("empty.txt", "");
    d.write("sub/x.BR", "raw");
    // The pair nest127 and nest128 sits on both sides of the nesting limit that the batch test
    // checks: 127 nested arrays come back as a value, 128 give null.
    d.write("nest127.json", std::string(127, '[') + std::string(127, ']'));
    d.write("nest128.json", std::string(128, '[') + std::string(128, ']'));
    // Two JSON values in one file are not one document, so a batch answers null for it.
    d.write("two.json", "1 2");
    // White space around a value is allowed, and the escaped letter must come back from a batch as
    // plain UTF-8 text, not as an escape.
    d.write("ws.json", " \t\n[true, \"\\u00e9\"]\r\n ");
    d.write("\xC3\xA9.json", "{\"\xC3\xA9\": 1}");
    fs::create_symlink(d / "data.json", d / "link.json");
}

// Comparing the whole list of allow-origin values also catches a header sent twice. For vary just
// the last one is compared, so an answer may carry other vary headers before it. The ASSERT keeps
// back() from being called on an empty list; it leaves this helper but not the calling test.
void expect_cors(const HttpResponse& r, const std::string& what) {
    EXPECT_EQ(r.headers_named("access-control-allow-origin"), std::vector<std::string>{"*"}) << what;
    auto vary = r.headers_named("vary");
    ASSERT_FALSE(vary.empty()) << what;
    EXPECT_EQ(vary.back(), kVary) << what;
}

HttpOptions with_method(std::string method) {
    HttpOptions o;
    o.method = std::move(method);
    return o;
}

// The suite shares one service and one web root, the batch tests further down included. A test
// here must therefore leave the files alone and must not count on a fresh process. Tests that need
// other settings or a restart start their own Service with plain TEST.
class E2eHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The directory is filled before the service starts, because the web root is walked and
        // its list of keys logged during start-up.
        www_ = std::make_unique<TempDir>();
        fill_www(*www_);
        svc_ = std::make_unique<Service>(ServiceOptions{.env = {{"QVN_WWW_PATH", www_->str()}}});
    }
    static void TearDownTestSuite() {
        // The service goes first, so that it is not left running on a directory that has already
        // been given up.
        svc_.reset();
        www_.reset();
    }
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test sends requests to a
    // service that did not come up; the process output is added to explain why.
    void SetUp() override { ASSERT_TRUE(svc_->ready()) << svc_->process().out() << svc_->process().err(); }

    static std::unique_ptr<TempDir> www_;
    static std::unique_ptr<Service> svc_;
};
std::unique_ptr<TempDir> E2eHttp::www_;
std::unique_ptr<Service> E2eHttp::svc_;

// OPTIONS must be answered the same way for known routes, unknown paths and paths below /proxies/,
// whether or not the request carries the headers of a CORS preflight. A 200 for /nowhere/at/all
// shows that the answer does not depend on a route being found.
TEST_F(E2eHttp, OptionsIsAnsweredOnEveryPath) {
    for (std::string target : {"/", "/auth", "/proxies/up/x", "/nowhere/at/all", "/api/object-id", "/batch"}) {
        for (bool preflight : {false, true}) {
            HttpOptions o = with_method("OPTIONS");
            if (preflight) {
                o.headers = {{"origin", "https://a.example"},
                             {"access-control-request-method", "DELETE"},
                             {"access-control-request-headers", "authorization"}};
            }
            HttpResponse r = svc_->request(target, o);
            ASSERT_TRUE(r.ok()) << r.error;
            EXPECT_EQ(r.status, 200) << target;
            EXPECT_EQ(r.body, "") << target;
            EXPECT_EQ(r.header("access-control-allow-origin"), "*");
            EXPECT_EQ(r.header("access-control-allow-methods"), "*");
            EXPECT_EQ(r.header("access-control-allow-headers"), "*");
            EXPECT_EQ(r.headers_named("vary"), std::vector<std::string>{kVary});
            // CORS does not let a wildcard origin go together with credentials, so that header has
            // to be absent. The missing allow header sets this answer apart from the 405 answers,
            // which do carry one.
            EXPECT_FALSE(r.header("access-control-allow-credentials"));
            EXPECT_FALSE(r.header("access-control-max-age"));
            EXPECT_FALSE(r.header("allow"));
        }
    }
}

// Three outcomes are told apart here: a method the path does not take gives 405, a GET that
// matches no route falls through to the web root, and a name below /proxies/ goes to the gateway.
// The CORS headers are expected on all three.
TEST_F(E2eHttp, UnknownPathsAnd405) {
    for (std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
        for (std::string target : {"/nowhere", "/", "/proxies", "/proxies/", "/api/object-id", "/index.html"}) {
            HttpResponse r = svc_->request(target, with_method(method));
            ASSERT_TRUE(r.ok()) << r.error;
            EXPECT_EQ(r.status, 405) << method << " " << target;
            EXPECT_EQ(r.body, "");
            // The value is compared as text, so "GET, HEAD" with a blank would fail.
            EXPECT_EQ(r.header("allow"), "GET,HEAD") << method << " " << target;
            expect_cors(r, method + " " + target);
        }
    }
    // GET on the same unknown paths: the web root's answer.
    for (std::string target : {"/nowhere", "/proxies", "/proxies/", "/batch/x"}) {
        HttpResponse r = svc_->get(target);
        // Status 200 with the index page is right here because the fixture wrote index.html; the
        // same kind of request gives 404 in the test that leaves it out.
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.body, "<html>index</html>") << target;
        expect_cors(r, target);
    }
    // Below /proxies/ the gateway answers every method: no proxy of that name.
    for (std::string method : {"GET", "POST", "PURGE"}) {
        HttpResponse r = svc_->request("/proxies/up/x", with_method(method));
        // PURGE is not a standard HTTP method, yet it gets 404 like GET and POST. A 405 here would
        // mean that method routing had answered before the gateway.
        EXPECT_EQ(r.status, 404) << method;
        EXPECT_EQ(r.body, "");
        expect_cors(r, method + " /proxies/up/x");
    }
}

TEST_F(E2eHttp, WebRootTypesCodingsAndFallback) {
    // A stored .gz or .br ending is removed from the path and becomes the content-encoding, so
    // assets/app.js.gz is reached as /assets/app.js with gzip, while asking for the .gz name
    // itself gives the index page. The ending is matched by case: sub/x.BR keeps its full name and
    // is sent as identity.
    struct Case {
        std::string target, type, encoding, body;
    };
    // Paths are matched by case, so /LOGO.PNG gets the index page, but the type lookup ignores
    // case and gives image/png for logo.PNG. The path /my%20file.txt also ends at the index page
    // although "my file.txt" exists, so the escaped form does not find the file. A query, as in
    // /index.html?x=1, plays no part in the lookup.
    for (const auto& c : std::vector<Case>{
             {"/assets/app.js", "text/javascript", "gzip", kGzipBytes},
             {"/logo.PNG", "image/png", "identity", "not really a png"},
             {"/my%20file.txt", "text/html", "identity", "<html>index</html>"},
             {"/data.json", "application/json", "identity", "{\"k\": [1, 2]}"},
             {"/data2.json", "application/json", "br", "\x8b\x00\x80{}\x03"},
             {"/empty.txt", "text/plain", "identity", ""},
             {"/sub/x.BR", "application/octet-stream", "identity", "raw"},
             {"/assets/app.js.gz", "text/html", "identity", "<html>index</html>"},
             {"/link.json", "text/html", "identity", "<html>index</html>"},
             {"/", "text/html", "identity", "<html>index</html>"},
             {"/index.html?x=1", "text/html", "identity", "<html>index</html>"},
             {"/LOGO.PNG", "text/html", "identity", "<html>index</html>"},
         }) {
        HttpOptions o;
        // Both headers ask for something other than what some files offer. The gzip file still
        // arrives as gzip and JSON stays JSON, which shows that the web root sends files as stored
        // and does not negotiate.
        o.headers = {{"accept-encoding", "identity"}, {"accept", "application/x-msgpack"}};
        HttpResponse r = svc_->request(c.target, o);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.header("content-type"), c.type) << c.target;
        EXPECT_EQ(r.header("content-encoding"), c.encoding) << c.target;
        // The length counts the stored bytes, so for app.js it is the 22 of the compressed form.
        EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size())) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
        expect_cors(r, c.target);
    }
    // HEAD: the same head as GET, no body, over HTTP/1.1 and HTTP/2; also
    // for a path that only the web root's fallback takes.
    struct HeadCase {
        std::string target, type, encoding;
        // The length is listed separately because a HEAD answer has no body to measure. The 18
        // below is the size of the index page: 6 for the opening tag, 5 for the word and 7 for the
        // closing tag.
        std::size_t length;
    };
    for (const auto& c : std::vector<HeadCase>{{"/assets/app.js", "text/javascript", "gzip", kGzipBytes.size()},
                                               {"/no/such/page", "text/html", "identity", 18},
                                               {"/empty.txt", "text/plain", "identity", 0}}) {
        for (auto v : {HttpVersion::Http1, HttpVersion::H2PriorKnowledge}) {
            HttpOptions o = with_method("HEAD");
            o.version = v;
            HttpResponse h = svc_->request(c.target, o);
            ASSERT_TRUE(h.ok()) << h.error;
            EXPECT_EQ(h.status, 200) << c.target;
            EXPECT_EQ(h.header("content-type"), c.type) << c.target;
            EXPECT_EQ(h.header("content-encoding"), c.encoding) << c.target;
            EXPECT_EQ(h.header("content-length"), std::to_string(c.length)) << c.target;
            EXPECT_EQ(h.body, "") << c.target;
            expect_cors(h, "HEAD " + c.target);
        }
    }
}

// An id is 24 lower-case hex digits: 8 for the time in seconds, 10 for a value fixed per process
// and 6 for a counter. The checks below cut it at offsets 8 and 18.
TEST_F(E2eHttp, ObjectIdLayout) {
    // Whole seconds, rounded down, match the resolution of the id. With a finer clock, an id made
    // in the same second could seem older than the time taken before the request.
    auto now = [] {
        return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    auto before = now();
    HttpOptions o;
    // The endpoint is expected to ignore both wishes: the answer stays plain text and has no
    // content-encoding header.
    o.headers = {{"accept", "application/x-msgpack"}, {"accept-encoding", "br"}};
    HttpResponse a = svc_->request("/api/object-id?x=1", o);
    HttpResponse b = svc_->request("/api/object-id", o);
    auto after = now();
    for (const auto* r : {&a, &b}) {
        ASSERT_EQ(r->status, 200);
        EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
        EXPECT_FALSE(r->header("content-encoding"));
        // The size is asserted, not just expected, because the substr and number parsing below
        // would throw on a body that is too short.
        ASSERT_EQ(r->body.size(), 24u);
        EXPECT_EQ(r->body.find_first_not_of("0123456789abcdef"), std::string::npos);
        expect_cors(*r, "object id");
    }
    long long ta = std::stoll(a.body.substr(0, 8), nullptr, 16);
    long long tb = std::stoll(b.body.substr(0, 8), nullptr, 16);
    // The chain before, ta, tb, after allows equal values, since both ids are normally made within
    // one second.
    EXPECT_LE(before, ta);
    EXPECT_LE(ta, tb);
    EXPECT_LE(tb, after);
    // Same process value; no other id was made in between, so the counter moved by one.
    EXPECT_EQ(a.body.substr(8, 10), b.body.substr(8, 10));
    long ca = std::stol(a.body.substr(18), nullptr, 16);
    long cb = std::stol(b.body.substr(18), nullptr, 16);
    // The mask covers the wrap of the 24-bit counter: after ffffff, the sum 1000000 is cut to 0,
    // which is the next value expected.
    EXPECT_EQ((ca + 1) & 0xFFFFFF, cb);
    // Over HTTP/2 with prior knowledge, too.
    HttpOptions h2;
    h2.version = HttpVersion::H2PriorKnowledge;
    HttpResponse c = svc_->request("/api/object-id", h2);
    ASSERT_TRUE(c.ok()) << c.error;
    EXPECT_EQ(c.version, 20);
    // Just the middle part is compared: it must be the same on HTTP/2 as on HTTP/1.1 because the
    // same process answers both.
    EXPECT_EQ(c.body.substr(8, 10), a.body.substr(8, 10));
}

TEST(E2eHttpRoot, WithoutIndexUnknownPathsAre404AndAfterARestartTheProcessValueChanges) {
    TempDir www;
    fill_www(www, false);
    std::string first_id;
    {
        // The inner scope ends the first service before the second one starts on the same web
        // root; first_id is declared outside so that it survives for the comparison.
        Service svc({.env = {{"QVN_WWW_PATH", www.str()}}});
        ASSERT_TRUE(svc.ready()) << svc.process().err();
        for (auto v : {HttpVersion::Http1, HttpVersion::H2PriorKnowledge}) {
            HttpOptions o;
            o.version = v;
            HttpResponse r = svc.request("/nothing/here", o);
            ASSERT_TRUE(r.ok()) << r.error;
            EXPECT_EQ(r.status, 404);
            EXPECT_EQ(r.body, "");
            expect_cors(r, "404");
        }
        EXPECT_EQ(svc.get("/data.json").status, 200);
        first_id = svc.get("/api/object-id").body;
    }
    Service again({.env = {{"QVN_WWW_PATH", www.str()}}});
    ASSERT_TRUE(again.ready());
    // Offsets 8 to 17 hold the process value. Comparing the whole ids would prove nothing, as the
    // time and the counter can differ anyway.
    EXPECT_NE(again.get("/api/object-id").body.substr(8, 10), first_id.substr(8, 10));
}

TEST(E2eHttpRoot, MissingWebRootLogsOneWalkErrorAndServes404) {
    Service svc({.env = {{"QVN_WWW_PATH", "/nonexistent/qvn-www-root"}}});
    ASSERT_TRUE(svc.ready()) << svc.process().err();
    // The whole of standard error is compared, so a second line or a repeated walk error would
    // fail. A missing root is not fatal: the service starts with an empty key list and answers
    // 404.
    EXPECT_EQ(svc.process().err(),
              "skip entry error: IO error for operation on /nonexistent/qvn-www-root: No such file or directory (os "
              "error 2)\n");
    EXPECT_NE(svc.process().out().find(" INFO quelvaron::http::www: []\n"), std::string::npos)
        << svc.process().out();
    HttpResponse r = svc.get("/index.html");
    EXPECT_EQ(r.status, 404);
    expect_cors(r, "404");
}

TEST(E2eHttpRoot, KeyListAndListenerLinesAreLoggedAtInfo) {
    TempDir www;
    www.write("a.txt", "a");
    www.write("b/c.js.br", "c");
    Service svc({.env = {{"QVN_WWW_PATH", www.str()}}});
    ASSERT_TRUE(svc.ready());
    std::string out = svc.process().out();
    // The order in which the walk lists the files is not fixed, so both orders are accepted. The
    // file b/c.js.br must show up as /b/c.js, without its coding ending.
    bool order1 = out.find("quelvaron::http::www: [\"/a.txt\", \"/b/c.js\"]\n") != std::string::npos;
    bool order2 = out.find("quelvaron::http::www: [\"/b/c.js\", \"/a.txt\"]\n") != std::string::npos;
    EXPECT_TRUE(order1 || order2) << out;
    EXPECT_NE(out.find(" INFO quelvaron::http: HTTP Server listening on 0.0.0.0:" + std::to_string(svc.http_port()) +
                       "\n"),
              std::string::npos)
        << out;
}

// ------------------------------------------------------------------ TLS

struct Certs {
    TempDir dir;
    std::string cert, key, ca;
    Certs() {
        std::string cmd = "cd '" + dir.str() +
                          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                          " -keyout key.pem -out cert.pem -days 2 -subj /CN=localhost"
                          " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null 2>&1"
                          " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out other.pem"
                          " >/dev/null 2>&1"
                          " && cat key.pem other.pem > two_keys.pem && cat cert.pem key.pem > cert_and_key.pem"
                          " && chmod a+r *.pem";
        // The ASSERT macros return from the function and cannot be used in a constructor, so the
        // failure is recorded and construction goes on.
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "openssl failed";
        cert = (dir / "cert.pem").string();
        key = (dir / "key.pem").string();
        // Being self-signed, the certificate is its own issuer, and clients can take the same file
        // as their CA.
        ca = cert;
    }
};

// A TCP connection to 127.0.0.1 that sends nothing.
class SilentClient {
public:
    explicit SilentClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        // The system completes the TCP connection for a listening socket, so success here does not
        // mean that the service has accepted it yet.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~SilentClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    // True once the peer has closed (read gives end of stream or an error)
    // within `limit`.
    bool closed_within(std::chrono::milliseconds limit) const {
        pollfd p{fd_, POLLIN, 0};
        // A result of 0 means that the limit passed with nothing to read, so the connection counts
        // as open. A close by the peer also wakes poll with POLLIN.
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        char b[256];
        // End of stream gives 0 and a reset gives -1; a positive count means that data arrived and
        // the peer is still there. MSG_DONTWAIT keeps the call from blocking past the limit.
        return ::recv(fd_, b, sizeof b, MSG_DONTWAIT) <= 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Both listeners run in one service. While the silent connection is held open, requests go through
// the TLS listener with HTTP/2 and HTTP/1.1 and through the plain one, which shows that a stalled
// handshake does not hold up the others.
TEST(E2eHttps, Http2OverAlpnHttp1OnlyAndPlainBeside) {
    Certs c;
    TempDir www;
    fill_www(www);
    Service svc({.env = {{"QVN_USE_HTTPS", "true"},
                         {"QVN_HTTPS_CERT_PATH", c.cert},
                         {"QVN_HTTPS_KEY_PATH", c.key},
                         {"QVN_WWW_PATH", www.str()}}});
    ASSERT_TRUE(svc.ready()) << svc.process().out() << svc.process().err();
    // A client that connects to the TLS listener and never starts its
    // handshake is dropped after 10 seconds; the others are served meanwhile.
    SilentClient silent(svc.https_port());
    ASSERT_TRUE(silent.connected());
    // The clock is read after connecting, so the span measured here can come out slightly shorter
    // than the service's own 10 seconds. That is why the final check asks for 9500 ms.
    auto silent_since = std::chrono::steady_clock::now();
    HttpOptions h2;
    h2.version = HttpVersion::H2Alpn;
    h2.ca_file = c.ca;
    HttpResponse r = svc.request("/data.json", h2);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.version, 20);
    EXPECT_EQ(r.body, "{\"k\": [1, 2]}");
    expect_cors(r, "h2 tls");
    // Copying h2 keeps the CA file; just the protocol offered in the handshake changes.
    HttpOptions h1 = h2;
    h1.version = HttpVersion::Http1OnlyAlpn;
    HttpResponse r1 = svc.request("/api/object-id", h1);
    ASSERT_TRUE(r1.ok()) << r1.error;
    EXPECT_EQ(r1.version, 11);
    EXPECT_EQ(r1.body.size(), 24u);
    // The plain listener serves the same router, HTTP/2 with prior knowledge included.
    HttpOptions pk;
    pk.version = HttpVersion::H2PriorKnowledge;
    HttpResponse p = svc.request("/data.json", pk);
    EXPECT_EQ(p.version, 20);
    EXPECT_EQ(p.body, "{\"k\": [1, 2]}");
    std::string out = svc.process().out();
    EXPECT_NE(out.find("HTTPS Server listening on 0.0.0.0:" + std::to_string(svc.https_port()) + "\n"),
              std::string::npos);
    EXPECT_NE(out.find("HTTP Server listening on 0.0.0.0:" + std::to_string(svc.http_port()) + "\n"),
              std::string::npos);

    auto waited = std::chrono::steady_clock::now() - silent_since;
    // The connection must still be open 8 seconds after it was made. If the requests took 1200 ms,
    // this waits another 6800 ms.
    auto before_limit = std::chrono::duration_cast<std::chrono::milliseconds>(8s - waited);
    // The lower bound of 0 matters: poll takes a negative timeout as waiting without end, which a
    // slow run past 8 seconds would otherwise trigger.
    EXPECT_FALSE(silent.closed_within(std::max(before_limit, std::chrono::milliseconds(0))));
    EXPECT_TRUE(silent.closed_within(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - silent_since, 9500ms);
    // Dropping the silent client must not harm the TLS listener, so one more request goes through
    // it.
    HttpResponse after = svc.request("/api/object-id", h1);
    EXPECT_EQ(after.status, 200) << after.error;
}

// A certificate in the key file is passed over, whereas a second private key in it is an error, as
// the start-up cases show. The request over TLS proves that the right key was picked, since the
// handshake needs the one that fits the certificate.
TEST(E2eHttps, KeyFileWithACertificateBesideTheKeyIsAccepted) {
    Certs c;
    Service svc({.env = {{"QVN_USE_HTTPS", "true"},
                         {"QVN_HTTPS_CERT_PATH", c.cert},
                         {"QVN_HTTPS_KEY_PATH", (c.dir / "cert_and_key.pem").string()}}});
    ASSERT_TRUE(svc.ready()) << svc.process().err();
    HttpOptions o;
    o.version = HttpVersion::H2Alpn;
    o.ca_file = c.ca;
    EXPECT_EQ(svc.request("/api/object-id", o).status, 200);
}

// ------------------------------------------------------- start-up failures

// A listening socket on 127.0.0.1 at a free port, held for the test.
class Occupied {
public:
    Occupied() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "cannot occupy a port";
        port_ = ntohs(a.sin_port);
    }
    ~Occupied() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

struct Failed {
    qvn_test::ExitStatus status;
    std::string out, err;
};

// Runs the service with settings that should stop it and collects what it left behind. It must not
// wait for readiness, which would not come; instead it waits up to 60 seconds for the exit and
// reads both streams afterwards. The texts are copied into the result because the process object
// ends with this function.
Failed run_failing(qvn_test::EnvMap env, std::vector<std::string> prefix = {}) {
    Service svc({.env = std::move(env), .command_prefix = std::move(prefix), .wait_ready = false});
    Failed f;
    f.status = svc.process().wait(60s);
    f.out = svc.process().out();
    f.err = svc.process().err();
    return f;
}

// The shell closes descriptor 1 and then replaces itself with the service; the extra "sh" fills $0
// so that "$@" holds the full command. A new descriptor gets the lowest free number, so without
// care the next file or socket opened would become number 1 and receive the log lines.
TEST(E2eHttpStartup, ClosedStandardOutputIsNotTakenOverByTheService) {
    // Started with standard output closed: the settings and the INFO lines of
    // the start-up go nowhere, and nothing but the start-up's error is reported.
    Failed f = run_failing({{"QVN_HTTP_PORT", "abc"}, {"QVN_LOG", "info"}}, {"/bin/sh", "-c", "exec \"$@\" >&-", "sh"});
    EXPECT_EQ(f.status.exit_code(), 1) << f.status.describe() << "\n" << f.err;
    EXPECT_EQ(f.err, "Error: invalid port value\n");
}

// Each case is one start that must end with exit code 1 and one line on standard error. An empty
// string in err, err_prefix or logged_before switches that check off, so a case lists just what it
// can promise.
TEST(E2eHttpStartup, FailuresEndStartUpWithTheirText) {
    Certs c;
    Occupied busy;
    std::string port = std::to_string(qvn_test::free_port());
    struct Case {
        std::string name;
        qvn_test::EnvMap env;
        std::string err;            // exact standard error
        std::string err_prefix;     // or its beginning
        std::string logged_before;  // a line that must be on standard output
    };
    std::string bad_cert = (c.dir / "bad_cert.pem").string();
    // The markers are valid but the content between them is not base64. The stream is a temporary
    // and closes at the end of the statement, so the file is complete before a service reads it.
    std::ofstream(bad_cert) << "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n";
    // Starts from a working HTTPS setup and lets the case overwrite or add entries, so that one
    // setting is wrong at a time. Passing QVN_HTTPS_KEY_PATH, for example, replaces the good key
    // and keeps the good certificate.
    auto https = [&](qvn_test::EnvMap more) {
        qvn_test::EnvMap env = {{"QVN_USE_HTTPS", "true"}, {"QVN_HTTPS_CERT_PATH", c.cert}, {"QVN_HTTPS_KEY_PATH", c.key}};
        for (auto& [k, v] : more) env[k] = v;
        return env;
    };
    // The number 98 is the Linux value for an address in use, so these texts hold for Linux.
    const std::string in_use = "Error: Address already in use (os error 98)\n";
    // The two cases with a bad HTTPS port also fix an order: the HTTPS line is logged although the
    // start fails afterwards, and for "abc" it even shows the port text that is then refused as an
    // address.
    const std::vector<Case> cases = {
        {"port not a number", {{"QVN_HTTP_PORT", "abc"}}, "Error: invalid port value\n", "", ""},
        {"port out of range", {{"QVN_HTTP_PORT", "65536"}}, "Error: invalid port value\n", "", ""},
        // "0.0.0.0:1:2" is no socket address; its host part "0.0.0.0:1" resolves to nothing.
        {"host part resolves to nothing", {{"QVN_HTTP_PORT", "1:2"}}, "Error: could not resolve to any address\n", "", ""},
        {"port taken", {{"QVN_HTTP_PORT", std::to_string(busy.port())}}, in_use, "", ""},
        {"https port equals http port",
         https({{"QVN_HTTP_PORT", port}, {"QVN_HTTPS_PORT", port}}),
         in_use,
         "",
         "HTTPS Server listening on 0.0.0.0:" + port},
        {"https port not a number",
         https({{"QVN_HTTPS_PORT", "abc"}}),
         "Error: invalid socket address syntax\n",
         "",
         "HTTPS Server listening on 0.0.0.0:abc"},
        {"certificate file missing",
         https({{"QVN_HTTPS_CERT_PATH", "/nonexistent/cert.pem"}}),
         "Error: failed to read from file `/nonexistent/cert.pem`: No such file or directory (os error 2)\n",
         "",
         ""},
        {"key file missing",
         https({{"QVN_HTTPS_KEY_PATH", "/nonexistent/key.pem"}}),
         "Error: failed to read from file `/nonexistent/key.pem`: No such file or directory (os error 2)\n",
         "",
         ""},
        {"key file is a directory",
         https({{"QVN_HTTPS_KEY_PATH", c.dir.str()}}),
         "Error: failed to read from file `" + c.dir.str() + "`: Is a directory (os error 21)\n",
         "",
         ""},
        {"two private keys", https({{"QVN_HTTPS_KEY_PATH", (c.dir / "two_keys.pem").string()}}),
         "Error: private key format not supported\n", "", ""},
        {"no private key", https({{"QVN_HTTPS_KEY_PATH", c.cert}}), "Error: private key format not supported\n", "",
         ""},
        // The PEM reader's and the TLS library's own texts.
        {"unreadable certificate section", https({{"QVN_HTTPS_CERT_PATH", bad_cert}}), "", "Error: ", ""},
        {"key of another certificate", https({{"QVN_HTTPS_KEY_PATH", (c.dir / "other.pem").string()}}), "", "Error: ",
         ""},
    };
    for (const auto& k : cases) {
        Failed f = run_failing(k.env);
        EXPECT_EQ(f.status.exit_code(), 1) << k.name << ": " << f.status.describe() << "\n" << f.err;
        if (!k.err.empty()) {
            EXPECT_EQ(f.err, k.err) << k.name;
        }
        if (!k.err_prefix.empty()) {
            EXPECT_EQ(f.err.rfind(k.err_prefix, 0), 0u) << k.name << ": " << f.err;
        }
        if (!k.logged_before.empty()) {
            EXPECT_NE(f.out.find(k.logged_before + "\n"), std::string::npos) << k.name;
        }
        // Both sides are positions, or npos when the text is absent. For the two key cases both
        // are 7, just after "Error: ". In the prefix cases k.err is empty, so the message must not
        // be the key format text; this tells the libraries' own errors from that one.
        EXPECT_EQ(f.err.find("private key format not supported"), k.err.find("private key format not supported"))
            << k.name << ": " << f.err;
        // Exactly one newline means that the error was reported once and with nothing beside it.
        EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << k.name << ": " << f.err;
        // The plain listener line comes only after its bind succeeded.
        if (!k.env.contains("QVN_USE_HTTPS")) {
            EXPECT_EQ(f.out.find("HTTP Server listening on"), std::string::npos) << k.name;
        }
    }
}

// The log shows the configured address, not the port the system picked, so the test cannot learn
// where to connect. It waits for the line and checks that the process stays up, without sending a
// request.
TEST(E2eHttpStartup, PortZeroLetsTheSystemChooseAndTheLineShowsZero) {
    Service svc({.env = {{"QVN_HTTP_PORT", "0"}}, .wait_ready = false});
    auto line = svc.process().wait_for_line(
        qvn_test::Stream::Out, [](std::string_view l) { return l.find("Server listening on") != std::string_view::npos; },
        60s);
    ASSERT_TRUE(line) << svc.process().err();
    EXPECT_TRUE(line->ends_with(" INFO quelvaron::http: HTTP Server listening on 0.0.0.0:0")) << *line;
    EXPECT_TRUE(svc.process().running());
}

// The web-root cases that need permission bits to bind: the service runs as
// the unprivileged user "nobody".
std::vector<std::string> as_nobody() {
    // Root is not held back by permission bits, so the tests that rely on them would not fail as
    // intended. When the tests already run as an ordinary user, no prefix is needed.
    if (::geteuid() != 0) return {};
    // Supplementary groups are cleared too, since a group kept from root could still grant access.
    return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

TEST(E2eHttpStartup, PortThatNeedsPrivilegesEndsStartUpWithTheSystemText) {
    // Port 80 is below 1024 and needs privileges on Linux by default. The skip limits the test to
    // runs where the drop from root to the other user really takes place.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
    Failed f = run_failing({{"QVN_HTTP_PORT", "80"}}, as_nobody());
    EXPECT_EQ(f.status.exit_code(), 1) << f.status.describe() << f.err;
    EXPECT_EQ(f.err, "Error: Permission denied (os error 13)\n");
}

// A file that cannot be opened is fatal, unlike a directory that cannot be listed, which the next
// test expects to be skipped. The missing listener line shows that the web root is read before the
// plain port is announced.
TEST(E2eHttpStartup, UnreadableWebRootFileEndsStartUp) {
    TempDir www;
    www.write("index.html", "i");
    www.write("secret.txt", "s");
    ::chmod((www / "secret.txt").c_str(), 0);
    Failed f = run_failing({{"QVN_WWW_PATH", www.str()}}, as_nobody());
    EXPECT_EQ(f.status.exit_code(), 1) << f.status.describe() << f.err;
    EXPECT_EQ(f.err, "Error: Permission denied (os error 13)\n");
    EXPECT_EQ(f.out.find("HTTP Server listening on"), std::string::npos);
}

TEST(E2eHttpStartup, UnlistableDirectoryIsSkippedWithOneLine) {
    TempDir www;
    www.write("index.html", "i");
    www.write("closed/x.txt", "x");
    ::chmod((www / "closed").c_str(), 0);
    std::vector<std::string> prefix = as_nobody();
    Service svc({.env = {{"QVN_WWW_PATH", www.str()}}, .command_prefix = prefix});
    ASSERT_TRUE(svc.ready()) << svc.process().err();
    // The line was written before the service answered, but the test's reader
    // of standard error may not have taken it in yet.
    svc.process().wait_for_output(
        qvn_test::Stream::Err, [](std::string_view err) { return err.find('\n') != std::string_view::npos; }, 10s);
    // The exact comparison allows one line for the closed directory and none for the file inside
    // it, which the walk cannot see.
    EXPECT_EQ(svc.process().err(), "skip entry error: IO error for operation on " + (www / "closed").string() +
                                       ": Permission denied (os error 13)\n");
    // The file x.txt did not become a key, so its path falls back to the index page, whose content
    // is "i".
    EXPECT_EQ(svc.get("/closed/x.txt").body, "i");
    ::chmod((www / "closed").c_str(), 0755);
}

// ------------------------------------------------------------------ batch

namespace batch {

// Headers are given as pairs and replace the list in the options; the protocol version stays at
// its default.
HttpOptions put(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpOptions o;
    o.method = "PUT";
    o.body = std::move(body);
    o.headers = std::move(headers);
    return o;
}

// The answer has one element per target, in the order asked, and repeated targets are answered
// again. A sub-request that yields no usable JSON value gives null in its place, and the batch as
// a whole still answers 200.
TEST_F(E2eHttp, BatchListsTheJsonValuesInOrder) {
    struct Case {
        std::string body, answer;
    };
    // The target forms show what counts: an absolute URL is reduced to its path and query, and a
    // fragment is dropped, so both reach /data.json. An empty target, one without a leading slash,
    // one with a blank and one with the DEL character give null. /nothing gives null too, as the
    // web root answers it with the HTML index page.
    for (const auto& c : std::vector<Case>{
             {"[]", "[]"},
             {"[\"/batch\"]", "[null]"},
             {"[\"/values\",\"/values\"]", "[{},{}]"},
             {"[\"/data.json\",\"/data2.json\",\"/nothing\",\"/assets/app.js\"]", "[{\"k\":[1,2]},null,null,null]"},
             {"[\"/nest127.json\",\"/nest128.json\",\"/two.json\",\"/ws.json\"]",
              "[" + std::string(127, '[') + std::string(127, ']') + ",null,null,[true,\"\xC3\xA9\"]]"},
             {"[\"http://example.com/data.json?x=1\",\"\",\"data.json\",\"/a b\",\"/data.json#f\"]",
              "[{\"k\":[1,2]},null,null,null,{\"k\":[1,2]}]"},
             // A target of UTF-8 text is sent as it is, as an outside GET can.
             {"[\"/\xC3\xA9.json\",\"/\xC3\xA9.json?q=\xE2\x82\xAC\",\"/data.json\\u007f\"]",
              "[{\"\xC3\xA9\":1},{\"\xC3\xA9\":1},null]"},
         }) {
        HttpResponse r = svc_->request("/batch", put(c.body));
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.status, 200) << c.body;
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("content-encoding"), "identity");
        // The values are written compactly, so blanks in the stored files are gone: {"k": [1, 2]}
        // comes back as {"k":[1,2]}.
        EXPECT_EQ(r.body, c.answer) << c.body;
        expect_cors(r, c.body);
    }
    // The caller's negotiation applies to the list only.
    HttpResponse mp = svc_->request("/batch", put("[\"/data.json\"]", {{"accept", "application/x-msgpack"}}));
    EXPECT_EQ(mp.status, 200);
    EXPECT_EQ(mp.header("content-type"), "application/x-msgpack");
    EXPECT_EQ(mp.body, std::string("\x91\x81\xa1k\x92\x01\x02", 7));
    // Only the credential travels: /values still answers the sub-request in
    // plain JSON although the caller asked for MessagePack with brotli and
    // sent an authorization, visible or not.
    for (std::string auth : {"Bearer x", "Bearer \x80"}) {
        // The second authorization value holds the byte 0x80, which is not visible ASCII, and must
        // not make the sub-request fail. The expected list still has the empty object in it, not
        // null.
        HttpResponse v = svc_->request("/batch", put("[\"/values\"]", {{"accept", "application/x-msgpack"},
                                                                       {"accept-encoding", "identity"},
                                                                       {"authorization", auth}}));
        EXPECT_EQ(v.status, 200);
        EXPECT_EQ(v.body, std::string("\x91\x80", 2)) << auth;
        HttpResponse b = svc_->request("/batch", put("[\"/values\"]", {{"accept-encoding", "br"}, {"authorization", auth}}));
        EXPECT_EQ(b.status, 200);
        EXPECT_EQ(b.header("content-encoding"), "br");
        auto plain = lib::compress::decompress(lib::compress::Coding::Br, b.body, 1 << 20);
        ASSERT_TRUE(plain.ok()) << auth;
        // One decompression gives the readable list with a plain object inside, so the brotli
        // coding was applied to the list as a whole and not to its element.
        EXPECT_EQ(plain.value(), "[{}]") << auth;
    }
}

// Errors come from different stages: choosing the answer's type or coding, reading the request
// body and picking the method. The CORS headers must be on all of them, because a browser hides an
// answer without them from the calling page, error status included.
TEST_F(E2eHttp, ErrorAnswersCarryCorsHeaders) {
    struct Case {
        std::string name, target;
        HttpOptions options;
        long status;
        std::string body;
    };
    HttpOptions html;
    html.headers = {{"accept", "text/html"}};
    HttpOptions bad_coding;
    bad_coding.headers = {{"accept-encoding", "compress"}};
    const std::vector<Case> cases = {
        {"406 accept", "/batch", put("[\"/values\"]", {{"accept", "text/html"}}), 406, "accept not supported"},
        {"406 values", "/values", html, 406, "accept not supported"},
        {"406 coding", "/values", bad_coding, 406, "accept encoding not supported"},
        {"422 not strings", "/batch", put("[1]"), 422, ""},
        {"500 bad gzip", "/batch", put("not gzip", {{"content-encoding", "gzip"}}), 500, ""},
        {"405", "/values", with_method("DELETE"), 405, ""},
    };
    for (const auto& c : cases) {
        HttpResponse r = svc_->request(c.target, c.options);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.status, c.status) << c.name;
        // An empty body in the table means that the text is not checked, not that the answer must
        // be empty.
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body) << c.name;
        }
        expect_cors(r, c.name);
    }
}

TEST(E2eBatch, SubAnswerBodyCap) {
    // A web-root file one byte over the cap gives null; one exactly at the cap is read.
    constexpr std::size_t kCap = std::size_t{64} << 20;
    TempDir www;
    // The value takes 3 bytes and blanks fill the rest, which makes the file exactly 64 MiB, or
    // 67108864 bytes.
    std::string at_cap = "[2]" + std::string(kCap - 3, ' ');
    www.write("at.json", at_cap);
    // One more blank leaves the JSON valid, so the null for this file can come from its size
    // alone.
    at_cap.push_back(' ');
    www.write("over.json", at_cap);
    // The test no longer needs the 64 MiB of text, so the memory is given back before the service
    // starts; clear alone would keep the capacity.
    at_cap.clear();
    at_cap.shrink_to_fit();
    Service svc({.env = {{"QVN_WWW_PATH", www.str()}}});
    ASSERT_TRUE(svc.ready()) << svc.process().err();
    // The file at the cap is asked for before and after the oversized one. Two full bodies in one
    // batch show that the cap applies to each answer and not to their sum, and that a refused one
    // does not stop those after it.
    HttpResponse r = svc.request("/batch", put("[\"/at.json\",\"/over.json\",\"/at.json\"]"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[[2],null,[2]]");
}

}  // namespace batch

}  // namespace
