// HTTP/1.1 and HTTP/2 behaviour of the server over plain TCP, with libcurl and
// a raw socket as clients.
#include "lib/http/server.hpp"
#include "lib/http/test_util.hpp"
#include "lib/runtime/runtime.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using namespace lib::http;
using namespace lib::http::testing;
using namespace std::chrono_literals;

std::string url(std::uint16_t port, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// Echoes what it saw; a few paths behave specially.
struct Probe {
    // Held by shared pointer because the handler and the streams it creates take copies, which
    // keep the flag alive whatever happens to the Probe. One flag serves all streams of a probe:
    // once raised it stays up, so a test that looks for a second cancellation must lower it first.
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    // Raised once per handler call before the path is examined, so requests that end in an
    // exception count too. Atomic because calls may overlap on different threads.
    std::shared_ptr<std::atomic<int>> requests = std::make_shared<std::atomic<int>>(0);

    // The lambda captures copies of the two shared pointers and not `this`, so the handler may
    // outlive the Probe it came from. The captures live in the closure and not in the coroutine
    // frame, so the closure itself must stay alive until its last task has finished.
    Handler handler() const {
        auto cancelled = this->cancelled;
        auto requests = this->requests;
        return [cancelled, requests](Request req) -> Task<Response> {
            ++*requests;
            std::string path(req.path());
            if (path == "/slow") {
                // Suspends this coroutine without blocking the thread, so other requests can run
                // meanwhile. The concurrency test depends on the length: ten of these in a row
                // would exceed its time bound.
                co_await lib::runtime::sleep(150ms);
                co_return Response(200, "slow", "text/plain");
            }
            if (path == "/fast") co_return Response(200, "fast", "text/plain");
            if (path == "/stream") {
                Response r(200);
                r.headers.add("content-type", "text/plain");
                // No content-length is set here, so over HTTP/1.1 the body goes out chunked, with
                // a piece such as "three" appearing as a chunk of size 5. The HTTP/1.0 test gets
                // the same pieces without chunk framing.
                r.stream = std::make_shared<TestStream>(std::vector<std::string>{"one,", "two,", "three"}, 20ms, false,
                                                        cancelled);
                co_return r;
            }
            if (path == "/stream-length") {
                Response r(200);
                // Must equal the sum of the pieces: "one," is 4 bytes, "two," is 4 and "three" is
                // 5, which makes 13.
                r.headers.add("content-length", "13");
                r.stream = std::make_shared<TestStream>(std::vector<std::string>{"one,", "two,", "three"}, 5ms, false,
                                                        cancelled);
                co_return r;
            }
            if (path == "/stream-short" || path == "/stream-long") {
                // A stream that breaks the length it announced.
                Response r(200);
                // The two pieces add up to 8 bytes. Announcing 13 leaves 5 bytes that never come;
                // announcing 6 puts the end inside the second piece, so "one,tw" is what fits.
                r.headers.add("content-length", path == "/stream-short" ? "13" : "6");
                r.stream = std::make_shared<TestStream>(std::vector<std::string>{"one,", "two,"}, 5ms, false,
                                                        cancelled);
                co_return r;
            }
            if (path == "/endless") {
                Response r(200);
                r.headers.add("content-type", "text/event-stream");
                // Tests wait for the word "tick" from this body, then leave and watch the flag.
                // The body has no end of its own, so cancellation is how the server gets rid of
                // it.
                r.stream = std::make_shared<TestStream>(std::vector<std::string>{}, 10ms, true, cancelled);
                co_return r;
            }
            if (path == "/shared" || path == "/shared-big") {
                // Bytes owned elsewhere; `body` is ignored when they are set.
                static const std::string small = "shared bytes";
                // Function-local statics are built once, even with concurrent first calls, and
                // last until the program exits. The responses below point at them without owning
                // them, so shorter-lived strings would leave dangling pointers.
                static const std::string big = [] {
                    std::string b(3 << 20, '\0');
                    // The period of 23 shares no factor with power-of-two buffer sizes, so a
                    // repeated or misplaced block changes the contents. For example, index 16384
                    // holds 'a' + 8, which is 'i', while index 0 holds 'a'. The shared-body test
                    // computes the same formula and must be changed together with this one.
                    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 23);
                    return b;
                }();
                // This text is a decoy: if the server sent it in place of the shared bytes, the
                // search for "not this" in the shared-body test would find it.
                Response r(200, "not this", "text/plain");
                // The aliasing constructor with an empty owner gives a non-null pointer that
                // counts no references and deletes nothing. That suits the static strings, whose
                // lifetime no response should control.
                r.shared_body = std::shared_ptr<const std::string>(std::shared_ptr<const void>(),
                                                                   path == "/shared" ? &small : &big);
                co_return r;
            }
            // 5 MiB cannot fit in one HTTP/2 frame at the default limit of 16,384 bytes; it takes
            // at least 320 DATA frames, so the server has to send the body in steps.
            if (path == "/big") co_return Response(200, std::string(5 << 20, 'x'), "application/octet-stream");
            // Thrown inside the coroutine body, so it passes through the task's promise. The text
            // "boom" reappears in the log line that the logging test expects.
            if (path == "/throw") throw std::runtime_error("boom");
            if (path == "/no-content") co_return Response(204);
            // The echo reads like "GET /b?q=1 v11 body=0 host=x": the version is 11 for HTTP/1.1
            // and 20 for HTTP/2, and the body is given by its size. Tests compare this text
            // exactly, so spacing and field order matter, including x-test coming before host.
            std::string echo = req.method + " " + req.target + " v" + std::to_string(req.version) +
                               " body=" + std::to_string(req.body.size());
            if (auto h = req.headers.get("x-test")) echo += " x-test=" + std::string(*h);
            if (auto h = req.headers.get("host")) echo += " host=" + std::string(*h);
            co_return Response(200, echo, "text/plain");
        };
    }
};

// ------------------------------------------------------------ HTTP/1.1

TEST(Http1, KeepAliveReusesOneConnection) {
    Probe p;
    auto port = start_server(p.handler());
    long connects = 0;
    // The helper reports through `connects` how many connections curl opened for the whole
    // sequence, which is what tells reuse from reconnecting.
    auto rs = http_sequence({url(port, "/a"), url(port, "/b?q=1"), url(port, "/c")}, &connects);
    ASSERT_EQ(rs.size(), 3u);
    // The prefix has 11 characters and ends in the space after the version, so the comparison
    // covers method, target and version but leaves out the host, whose port varies between runs.
    EXPECT_EQ(rs[0].body.substr(0, 11), "GET /a v11 ");
    EXPECT_EQ(rs[1].body.substr(0, 15), "GET /b?q=1 v11 ");
    EXPECT_EQ(rs[2].status, 200);
    EXPECT_EQ(connects, 1);
    EXPECT_NE(rs[0].raw_headers.find("date: "), std::string::npos);
}

TEST(Http1, PipelinedRequestsAreAnsweredInOrder) {
    Probe p;
    auto port = start_server(p.handler());
    // A raw socket is used because the requests must be written back to back without waiting for
    // answers.
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    // The slowest request comes first on purpose: a server that wrote answers as they became ready
    // would put "fast" ahead of "slow". The last request asks for the connection to close, so the
    // read below ends with the final answer and not at its timeout.
    c.send(
        "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string all = c.read_until_closed(5s);
    auto slow = all.find("\r\n\r\nslow");
    auto fast1 = all.find("\r\n\r\nfast");
    // Starting one past the first match finds the second answer. If the first was not found, npos
    // + 1 wraps to 0 and this search fails as well, so the assertions below still report it.
    auto fast2 = all.find("\r\n\r\nfast", fast1 + 1);
    ASSERT_NE(slow, std::string::npos) << all;
    ASSERT_NE(fast1, std::string::npos) << all;
    ASSERT_NE(fast2, std::string::npos) << all;
    EXPECT_LT(slow, fast1);
    EXPECT_NE(all.find("connection: close"), std::string::npos);
}

TEST(Http1, PipelinedRequestAfterAStreamedAnswerIsKept) {
    // The request that arrives while a body is streamed is read and kept, and
    // answered after the streamed body.
    Probe p;
    auto port = start_server(p.handler());
    RawClient c(port);
    c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string all = c.read_until_closed(5s);
    // The last piece as a chunk with its hexadecimal size, directly followed by the zero-size
    // chunk that ends the body. Finding the whole sequence proves that the next answer was not
    // mixed into the stream.
    auto end_of_stream = all.find("5\r\nthree\r\n0\r\n\r\n");
    auto fast = all.find("\r\n\r\nfast");
    ASSERT_NE(end_of_stream, std::string::npos) << all;
    ASSERT_NE(fast, std::string::npos) << all;
    EXPECT_LT(end_of_stream, fast);
    // The stream ran to its end, so the closing of the connection after the second answer must not
    // count as a cancellation.
    EXPECT_FALSE(p.cancelled->load());
}

TEST(Http1, HeadNeverCarriesABody) {
    Probe p;
    auto port = start_server(p.handler());
    RawClient c(port);
    // HEAD of a fixed body: its length, no bytes; the next answer follows at once.
    c.send("HEAD /fixed HTTP/1.1\r\nHost: x\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    // Reading stops at the blank line after the headers. If the HEAD answer carried a body, its
    // bytes would be at the front of the next read, and the check that this read starts with a
    // status line would fail.
    std::string head = c.read_until("\r\n\r\n", 5s);
    // rfind with position 0 can match at the very start alone, so a result of 0 means "begins
    // with".
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("content-length: 29"), std::string::npos) << head;  // "HEAD /fixed v11 body=0 host=x"
    std::string next = c.read_until("fast", 5s);
    EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next;

    // HEAD of a streamed body: no body, and the stream is released unread.
    c.send("HEAD /endless HTTP/1.1\r\nHost: x\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string h2 = c.read_until("\r\n\r\n", 5s);
    EXPECT_EQ(h2.find("transfer-encoding"), std::string::npos) << h2;
    std::string n2 = c.read_until("fast", 5s);
    EXPECT_EQ(n2.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << n2;
    // Checked without waiting: the answer to the following request has already been read, so the
    // unread stream must have been released before the server moved on to it.
    EXPECT_TRUE(p.cancelled->load());
}

TEST(Http1, StreamedBodiesChunkedOrWithTheirLength) {
    Probe p;
    auto port = start_server(p.handler());
    auto r = http_request(url(port, "/stream"));
    EXPECT_EQ(r.curl_code, CURLE_OK) << r.error;
    EXPECT_EQ(r.body, "one,two,three");
    EXPECT_NE(r.raw_headers.find("transfer-encoding: chunked"), std::string::npos) << r.raw_headers;
    // curl closes right after the last chunk: a finished stream is not cancelled.
    std::this_thread::sleep_for(100ms);
    // A flag that should stay down cannot be waited for, so the pause above gives a mistaken
    // cancellation 100 ms to show itself before this check.
    EXPECT_FALSE(p.cancelled->load());

    auto l = http_request(url(port, "/stream-length"));
    EXPECT_EQ(l.body, "one,two,three");
    EXPECT_NE(l.raw_headers.find("content-length: 13"), std::string::npos) << l.raw_headers;
    // HTTP/1.1 does not allow both framings on one message, so a declared length has to suppress
    // chunking.
    EXPECT_EQ(l.raw_headers.find("transfer-encoding"), std::string::npos) << l.raw_headers;

    // HTTP/1.0 client: no chunking, the end of the body is the end of the connection.
    // (Own server: curl leaving after the announced length may cancel the
    // stream above, and the probe's flag is shared.)
    Probe p10;
    RawClient c(start_server(p10.handler()));
    // HTTP/1.0 has no chunked coding and needs no Host header. The connection closes by default
    // after the answer, which lets the read below finish.
    c.send("GET /stream HTTP/1.0\r\n\r\n");
    std::string all = c.read_until_closed(5s);
    EXPECT_EQ(all.find("chunked"), std::string::npos) << all;
    EXPECT_NE(all.find("\r\n\r\none,two,three"), std::string::npos) << all;
}

TEST(Http1, ClientGoingAwayCancelsTheStream) {
    Probe p;
    auto port = start_server(p.handler());
    {
        RawClient c(port);
        c.send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string got = c.read_until("tick", 5s);
        // A piece of the body has to arrive before the socket closes, otherwise the client might
        // leave before the stream has started and another path would be tested.
        ASSERT_NE(got.find("tick"), std::string::npos);
    }  // closed here
    // The server notices the closed socket on its own thread some time later, so the flag is
    // polled for up to 5 seconds.
    EXPECT_TRUE(wait_for(*p.cancelled, 5s));
}

TEST(Http1, StreamWaitingForDataIsCancelledWhenTheClientLeaves) {
    // A stream that produces nothing for a long time still learns of the
    // client leaving (the connection is watched while it waits).
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto port = start_server([cancelled](Request) -> Task<Response> {
        Response r(200);
        // The 30 s delay is far beyond the 5 s allowed for the cancellation below, so a server
        // that noticed the lost client only when writing the next piece would fail the test.
        r.stream = std::make_shared<TestStream>(std::vector<std::string>{"late"}, 30s, false, cancelled);
        co_return r;
    });
    {
        RawClient c(port);
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        // Getting the headers within 5 seconds also shows that they are sent before the stream has
        // produced its first piece.
        std::string head = c.read_until("\r\n\r\n", 5s);
        ASSERT_NE(head.find("200"), std::string::npos) << head;
    }
    EXPECT_TRUE(wait_for(*cancelled, 5s));
}

TEST(Http1, ErrorsAndLimits) {
    Probe p;
    ServerSettings s;
    // The limit counts body bytes: below, 999, 800 and the bodiless requests pass, while 2000 is
    // refused with 413 both with a declared length and when chunked.
    s.body = BodyPolicy::decoded(1000);
    s.max_header_bytes = 4096;
    auto port = start_server(p.handler(), std::nullopt, s);

    HttpOptions post;
    post.method = "POST";
    post.body = std::string(999, 'a');
    auto ok = http_request(url(port, "/echo"), post);
    EXPECT_EQ(ok.status, 200);
    EXPECT_NE(ok.body.find("body=999"), std::string::npos) << ok.body;

    post.body = std::string(2000, 'a');
    EXPECT_EQ(http_request(url(port, "/echo"), post).status, 413);

    {
        RawClient c(port);  // chunked body over the limit: 413 and the connection closes
        // 7d0 is hexadecimal for 2000. A chunked request declares no total, so the server learns
        // that the limit of 1000 is passed from the chunks themselves.
        c.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, 'b') +
               "\r\n0\r\n\r\n");
        std::string all = c.read_until_closed(5s);
        EXPECT_EQ(all.rfind("HTTP/1.1 413 ", 0), 0u) << all;
    }
    {
        RawClient c(port);
        // The 5000-byte value alone exceeds the 4096 bytes allowed for headers, so the answer is
        // 431 whatever the other headers add.
        c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'h') + "\r\n\r\n");
        EXPECT_EQ(c.read_until_closed(5s).rfind("HTTP/1.1 431 ", 0), 0u);
    }
    {
        RawClient c(port);
        c.send("GARBAGE\r\n\r\n");
        EXPECT_EQ(c.read_until_closed(5s).rfind("HTTP/1.1 400 ", 0), 0u);
    }
    EXPECT_EQ(http_request(url(port, "/throw")).status, 500);
    auto nc = http_request(url(port, "/no-content"));
    EXPECT_EQ(nc.status, 204);
    // A 204 answer has no body, and HTTP forbids a content-length header on it, even one of zero.
    EXPECT_EQ(nc.raw_headers.find("content-length"), std::string::npos);

    // Expect: 100-continue is answered, the body then arrives.
    post.body = std::string(800, 'c');
    // `post` is still a POST from the cases above; its body was just replaced by 800 bytes, under
    // the limit, so the body size must not be what decides the result here.
    post.headers = {{"Expect", "100-continue"}};
    auto cont = http_request(url(port, "/echo"), post);
    EXPECT_EQ(cont.status, 200);
    EXPECT_NE(cont.body.find("body=800"), std::string::npos);
}

TEST(Http1, TargetIsTakenByItsPathAndQueryWithoutFragment) {
    Probe p;
    auto port = start_server(p.handler());
    struct Case {
        std::string target, seen;
    } cases[] = {
        {"http://example.com/a/b?q=1", "/a/b?q=1"},
        {"HTTP://example.com:8080/a", "/a"},
        {"https://user@example.com/", "/"},
        {"http://example.com", "/"},
        {"http://example.com?q=1", "/?q=1"},
        {"/plain?x", "/plain?x"},  // origin form as it is
        {"/page#part", "/page"},
        {"/plain?x=1#part?y#z", "/plain?x=1"},
        {"/#", "/"},
        {"http://example.com/a?q#f", "/a?q"},
        {"http://example.com#f", "/"},
        {"*", "*"},                // asterisk form as it is
    };
    for (const auto& c : cases) {
        // A fresh connection with "Connection: close" for each case means that the text read back
        // holds exactly one answer and that one failing case cannot disturb the next.
        RawClient raw(port);
        raw.send("GET " + c.target + " HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n");
        std::string all = raw.read_until_closed(5s);
        EXPECT_EQ(all.rfind("HTTP/1.1 200 ", 0), 0u) << c.target << "\n" << all;
        // The pattern starts at the end of the headers and ends with the version, so the target
        // has to match whole: "/a" would not be accepted where the server passed on "/a?q".
        EXPECT_NE(all.find("\r\n\r\nGET " + c.seen + " v11 "), std::string::npos) << c.target << "\n" << all;
    }
}

TEST(Http1, HandlerConnectionCloseEndsTheConnection) {
    auto port = start_server([](Request) -> Task<Response> {
        Response r(200, "bye", "text/plain");
        // The client did not ask for closing, and HTTP/1.1 keeps connections open by default, so
        // the close seen below comes from this header set by the handler.
        r.headers.add("connection", "close");
        co_return r;
    });
    RawClient c(port);
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string all = c.read_until_closed(5s);
    EXPECT_NE(all.find("connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(all.ends_with("bye"));
}

// ------------------------------------------------------------ HTTP/2

TEST(Http2, PriorKnowledgeOnPlainListener) {
    Probe p;
    auto port = start_server(p.handler());
    HttpOptions o;
    // Prior knowledge means that curl opens with the HTTP/2 preface directly, with no upgrade
    // request and no TLS negotiation. The listener has to recognise it from the first bytes, since
    // the same kind of port also serves HTTP/1.1.
    o.version = HttpVersion::H2PriorKnowledge;
    o.headers = {{"X-Test", "yes"}};
    auto r = http_request(url(port, "/path?x=1"), o);
    EXPECT_EQ(r.curl_code, CURLE_OK) << r.error;
    EXPECT_EQ(r.version, 20);
    // curl sends the host as ":authority" under HTTP/2, so its presence in the echo shows that
    // handlers can read it as "host" with either protocol. The header sent as "X-Test" is likewise
    // found under its lower-case name.
    EXPECT_EQ(r.body, "GET /path?x=1 v20 body=0 x-test=yes host=127.0.0.1:" + std::to_string(port));

    // A fragment in ":path" is dropped, as in an HTTP/1.1 request line.
    HttpOptions fragment = o;
    // Dropping X-Test removes its part of the echo, so the expected text is shorter.
    // request_target then replaces the "/" of the address below.
    fragment.headers.clear();
    fragment.request_target = "/path?x=1#part";
    EXPECT_EQ(http_request(url(port, "/"), fragment).body, "GET /path?x=1 v20 body=0 host=127.0.0.1:" + std::to_string(port));

    auto s = http_request(url(port, "/stream"), o);
    EXPECT_EQ(s.version, 20);
    EXPECT_EQ(s.body, "one,two,three");

    auto big = http_request(url(port, "/big"), o);
    EXPECT_EQ(big.body.size(), std::size_t{5} << 20);

    HttpOptions post = o;
    post.headers.clear();
    post.method = "POST";
    // 3 MiB is 3,145,728 bytes, the number expected in the echo. No settings are passed to this
    // server, so the defaults have to admit an upload of this size.
    post.body = std::string(3 << 20, 'p');
    auto up = http_request(url(port, "/up"), post);
    EXPECT_EQ(up.body, "POST /up v20 body=3145728 host=127.0.0.1:" + std::to_string(port));

    HttpOptions head = o;
    head.method = "HEAD";
    auto h = http_request(url(port, "/stream"), head);
    EXPECT_EQ(h.status, 200);
    EXPECT_TRUE(h.body.empty());

    EXPECT_EQ(http_request(url(port, "/throw"), o).status, 500);
}

TEST(HttpBoth, AThrowingHandlerIsAnswered500AndLogged) {
    struct Log {
        std::mutex m;
        std::vector<std::string> lines;
    };
    // Shared with the callback, which the server may keep beyond this function. The mutex is
    // needed because the callback can run on a server thread while the test reads the lines.
    auto log = std::make_shared<Log>();
    ServerSettings settings;
    settings.log_error = [log](std::string_view target, std::string_view message) {
        std::lock_guard lock(log->m);
        log->lines.push_back(std::string(target) + ": " + std::string(message));
    };
    Probe p;
    auto port = start_server(p.handler(), std::nullopt, settings);
    for (auto v : {HttpVersion::Http1, HttpVersion::H2PriorKnowledge}) {
        HttpOptions o;
        o.version = v;
        EXPECT_EQ(http_request(url(port, "/throw"), o).status, 500);
        // A normal request after each failure shows that an exception in one handler leaves the
        // server able to answer.
        EXPECT_EQ(http_request(url(port, "/fast"), o).status, 200);
    }
    std::lock_guard lock(log->m);
    // Two identical lines, one for each protocol; the /fast requests add none. The first argument
    // of the callback is the fixed name "lib::http::server" and not the request's path.
    EXPECT_EQ(log->lines, (std::vector<std::string>(2, "lib::http::server: handler failed: boom")));
}

TEST(HttpBoth, ABodyCutOnPurposeOrAfterTheClientLeftIsNotReported) {
    struct Log {
        std::mutex m;
        std::vector<std::string> lines;
        // Returns a copy made under the lock, so callers can compare or print it while the server
        // goes on appending.
        std::vector<std::string> get() {
            std::lock_guard lock(m);
            return lines;
        }
    };
    auto log = std::make_shared<Log>();
    ServerSettings settings;
    settings.log_error = [log](std::string_view target, std::string_view message) {
        std::lock_guard lock(log->m);
        log->lines.push_back(std::string(target) + ": " + std::string(message));
    };
    using Mode = BreakingStream::Mode;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto port = start_server(
        [cancelled](Request req) -> Task<Response> {
            Response res(200);
            // The stream delivers 100 bytes before it breaks, so with this header the body stops
            // at 100 of 1000, and without it over HTTP/1.1 the final chunk is missing. Either way
            // the client can tell that the answer is incomplete.
            if (req.target.find("length") != std::string::npos) res.headers.add("content-length", "1000");
            // The words are searched in the whole target, "cut" before "gone", and anything else
            // means Fail. "/length/gone" thus selects FailOnceCancelled, and the framing part of a
            // path must not contain either word.
            const Mode mode = req.target.find("cut") != std::string::npos    ? Mode::Cut
                              : req.target.find("gone") != std::string::npos ? Mode::FailOnceCancelled
                                                                             : Mode::Fail;
            res.stream = std::make_shared<BreakingStream>(mode, cancelled);
            co_return res;
        },
        std::nullopt, settings);
    const std::string failed = "lib::http::server: answer body failed: store read failed";
    // Counts the failures that should have been logged so far. It grows by one in each of the four
    // rounds, two protocols times two framings, while the log is never cleared.
    std::size_t failures = 0;
    for (auto v : {HttpVersion::Http1, HttpVersion::H2PriorKnowledge}) {
        for (std::string framing : {"/chunked", "/length"}) {
            HttpOptions o;
            o.version = v;
            const std::string what = framing + " " + std::to_string(static_cast<int>(v));
            // Cut on purpose: the answer ends early (connection closed, stream
            // reset), nothing logged.
            auto cut = http_request(url(port, framing + "/cut"), o);
            EXPECT_FALSE(cut.ok()) << what;
            // The status and the partial body are required of HTTP/1.1 alone; for HTTP/2 the test
            // asks just that the transfer fails.
            if (v == HttpVersion::Http1) {
                EXPECT_EQ(cut.status, 200) << what;
                EXPECT_EQ(cut.body, std::string(100, 'f')) << what;
            }
            EXPECT_EQ(log->get().size(), failures) << what;

            // The client leaves while the server waits for the next piece:
            // the server cancels the stream, its failure then is not reported.
            *cancelled = false;
            // Makes curl give up part way through the body. It is set back to 0 afterwards because
            // `o` is used again for the /fail request, which has to be ended by the server and not
            // by the client.
            o.abort_after = 10;
            EXPECT_FALSE(http_request(url(port, framing + "/gone"), o).ok()) << what;
            EXPECT_TRUE(wait_for(*cancelled, 10s)) << what;
            o.abort_after = 0;

            // Any other failure is cut off the same way, and reported.
            auto fail = http_request(url(port, framing + "/fail"), o);
            EXPECT_FALSE(fail.ok()) << what;
            ++failures;
            // The client may see the cut before the server has logged it, so the log is polled up
            // to 1000 times at 10 ms, about 10 seconds.
            for (int i = 0; i < 1000 && log->get().size() < failures; ++i) std::this_thread::sleep_for(10ms);
            // The exact comparison also catches a late report from the cut or abandoned requests
            // of this round, since it would be one line too many.
            EXPECT_EQ(log->get(), std::vector<std::string>(failures, failed)) << what;
        }
    }
}

TEST(HttpBoth, SharedBodyIsSentAsIsAndHeadOnlyNamesItsLength) {
    Probe p;
    auto port = start_server(p.handler());
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    for (auto v : {HttpVersion::Http1, HttpVersion::H2PriorKnowledge}) {
        for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{{"/shared", "shared bytes"},
                                                                                        {"/shared-big", big}}) {
            HttpOptions o;
            o.version = v;
            auto r = http_request(url(port, path), o);
            EXPECT_EQ(r.status, 200) << path;
            EXPECT_EQ(r.body.size(), want.size()) << path;
            // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 3 MiB.
            EXPECT_TRUE(r.body == want) << path;
            o.method = "HEAD";
            auto h = http_request(url(port, path), o);
            EXPECT_EQ(h.status, 200) << path;
            EXPECT_TRUE(h.body.empty()) << path;
        }
    }
    // Pipelined on one connection: each answer whole, in order.
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    c.send("GET /shared HTTP/1.1\r\nHost: x\r\n\r\nHEAD /shared HTTP/1.1\r\nHost: x\r\n\r\n"
           "GET /shared HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string all = c.read_until_closed(5s);
    // Counts the answers by their length header. The HEAD answer carries it as well, so three
    // requests must give three matches although just two bodies are sent.
    std::size_t n = 0;
    for (auto pos = all.find("content-length: 12\r\n"); pos != std::string::npos;
         pos = all.find("content-length: 12\r\n", pos + 1))
        ++n;
    EXPECT_EQ(n, 3u) << all;
    // Measures from the last blank line to the end: 4 bytes of line breaks plus the 12 of "shared
    // bytes". Any extra or missing byte after the final body changes the sum.
    EXPECT_EQ(all.size() - all.rfind("\r\n\r\n"), 4u + 12u) << all;
    EXPECT_EQ(all.find("not this"), std::string::npos);
}

TEST(HttpBoth, ConnectionsOnTheServersOwnLoops) {
    // Handlers that wait on the shared runtime (timers, streamed bodies, the
    // blocking pool) resume on their connection's loop and answer as before.
    Probe p;
    ServerSettings settings;
    settings.connection_threads = 2;
    Handler inner = p.handler();
    // Adds one path in front of the probe's handler and passes the rest on. `inner` is captured by
    // value, so its closure lives as long as this one, which the coroutines it starts depend on.
    Handler h = [inner](Request req) -> Task<Response> {
        if (req.path() == "/blocking") {
            auto work = [] { return std::string("from the pool"); };
            // The coroutine is suspended while the work runs on a pool thread, so the connection's
            // loop stays free; afterwards the handler has to continue with the result and answer
            // normally.
            std::string text = co_await lib::runtime::run_blocking(std::move(work));
            co_return Response(200, text, "text/plain");
        }
        co_return co_await inner(std::move(req));
    };
    auto port = start_server(h, std::nullopt, settings);
    for (auto v : {HttpVersion::Http1, HttpVersion::H2PriorKnowledge}) {
        HttpOptions o;
        o.version = v;
        for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
                 {"/slow", "slow"}, {"/stream", "one,two,three"}, {"/blocking", "from the pool"}, {"/shared", "shared bytes"}}) {
            // Several connections, so both loops serve some.
            for (int i = 0; i < 3; ++i) {
                auto r = http_request(url(port, path), o);
                EXPECT_EQ(r.status, 200) << path;
                EXPECT_EQ(r.body, want) << path;
            }
        }
    }
    // A client leaving in the middle of an endless body still cancels it.
    {
        RawClient c(port);
        c.send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_NE(c.read_until("tick", 5s).find("tick"), std::string::npos);
    }
    EXPECT_TRUE(wait_for(*p.cancelled, 5s));
}

TEST(Http2, StreamsOfOneConnectionRunConcurrently) {
    Probe p;
    auto tls = TlsConfig::from_pem(read_file(cert_dir() + "/chain.pem"), read_file(cert_dir() + "/leaf_pkcs8.key"));
    // Stops the test here when the certificate or key cannot be loaded, because the result is
    // dereferenced just below.
    ASSERT_TRUE(tls.ok());
    auto port = start_server(p.handler(), *tls);
    std::vector<std::string> urls;
    // Odd indexes ask for /slow and even ones for /stream, ten of each. The check on the bodies
    // uses the same parity, so results must come back in the order of the addresses.
    for (int i = 0; i < 20; ++i)
        urls.push_back("https://127.0.0.1:" + std::to_string(port) + (i % 2 ? "/slow" : "/stream"));
    auto start = std::chrono::steady_clock::now();
    auto rs = http_parallel_h2(urls, cert_dir() + "/ca.pem");
    auto took = std::chrono::steady_clock::now() - start;
    for (std::size_t i = 0; i < rs.size(); ++i) {
        EXPECT_EQ(rs[i].curl_code, CURLE_OK) << rs[i].error;
        EXPECT_EQ(rs[i].version, 20);
        EXPECT_EQ(rs[i].body, i % 2 ? "slow" : "one,two,three");
    }
    // Ten 150 ms handlers one after another would take 1.5 s.
    EXPECT_LT(took, 1200ms);
}

TEST(Http2, ResetOrLostClientCancelsTheStream) {
    Probe p;
    auto port = start_server(p.handler());
    HttpOptions o;
    o.version = HttpVersion::H2PriorKnowledge;
    o.abort_after = 10;
    auto r = http_request(url(port, "/endless"), o);
    // The error is the client's own abort. Had curl reported success, the endless body would have
    // ended by itself and the cancellation below would prove nothing.
    EXPECT_NE(r.curl_code, CURLE_OK);
    EXPECT_TRUE(wait_for(*p.cancelled, 5s));
}

TEST(HttpBoth, StreamedBodyThatBreaksItsLengthIsCutAtIt) {
    Probe p;
    auto port = start_server(p.handler());
    // Shorter than announced: HTTP/1.1 closes the connection after what came,
    // HTTP/2 resets the stream; neither ends the answer as if it were whole.
    {
        RawClient c(port);
        c.send("GET /stream-short HTTP/1.1\r\nHost: x\r\n\r\n");
        // The request did not ask for closing, so the end of this read is the server's doing: with
        // 5 promised bytes missing, closing is how an HTTP/1.1 client learns that the body is
        // incomplete.
        std::string all = c.read_until_closed(5s);
        EXPECT_TRUE(all.ends_with("\r\n\r\none,two,")) << all;
    }
    H2Probe h2(port);
    // The last argument says whether the request is complete; with false the stream stays open for
    // more body. The returned id is used to look up this stream's status, body and error code.
    auto short_id = h2.request("GET", "/stream-short", "", true);
    // pump keeps the connection going until the condition holds or the time is up, so the fields
    // of the stream are read after it has closed.
    ASSERT_TRUE(h2.pump(10s, [&] { return h2.stream(short_id).closed; }));
    EXPECT_EQ(h2.stream(short_id).status, 200);
    EXPECT_EQ(h2.stream(short_id).error, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
    EXPECT_EQ(h2.stream(short_id).body, "one,two,");

    // Longer than announced: the announced bytes are the answer, the rest of
    // the stream is not asked for.
    *p.cancelled = false;
    {
        RawClient c(port);
        c.send("GET /stream-long HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string all = c.read_until_closed(5s);
        EXPECT_TRUE(all.ends_with("\r\n\r\none,tw")) << all;
    }
    // The stream still had bytes beyond the announced 6 and was not read to its end, so the server
    // has to cancel it.
    EXPECT_TRUE(wait_for(*p.cancelled, 5s));
    *p.cancelled = false;
    // Uses the same connection as the short request, which shows that resetting one stream leaves
    // the others on that connection working.
    auto long_id = h2.request("GET", "/stream-long", "", true);
    ASSERT_TRUE(h2.pump(10s, [&] { return h2.stream(long_id).closed; }));
    EXPECT_EQ(h2.stream(long_id).status, 200);
    // Code 0 is NO_ERROR: unlike the short answer, this one is complete by its announced length
    // and ends normally.
    EXPECT_EQ(h2.stream(long_id).error, 0u);
    EXPECT_EQ(h2.stream(long_id).body, "one,tw");
    EXPECT_TRUE(wait_for(*p.cancelled, 5s));
}

TEST(Http2, AClientThatShutsDownItsSideStillGetsItsAnswers) {
    // "/hold" answers once the test lets it; anything else echoes its body.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto port = start_server([release](Request req) -> Task<Response> {
        if (req.path() == "/hold") {
            // Gives up after 2000 waits of 5 ms, at least 10 seconds, so a test that stops early
            // does not leave the handler waiting forever.
            for (int i = 0; i < 2000 && !*release; ++i) co_await lib::runtime::sleep(5ms);
            co_return Response(200, "held", "text/plain");
        }
        co_return Response(200, req.body, "text/plain");
    });
    H2Probe h2(port);
    // A request sent whole, whose answer waits, and one whose body never
    // ends; then the client shuts down its sending side. The server says
    // GOAWAY once it has seen that, resets the unfinished stream and still
    // answers the other.
    auto whole = h2.request("GET", "/hold", "", true);
    auto unfinished = h2.request("POST", "/x", "abc", false);
    h2.half_close();
    // Both conditions are awaited together because GOAWAY and the reset may arrive in either
    // order.
    ASSERT_TRUE(h2.pump(10s, [&] { return h2.goaway() && h2.stream(unfinished).closed; }));
    // Status 0 means that no answer headers arrived: the request was never complete, so it is
    // cancelled and not answered.
    EXPECT_EQ(h2.stream(unfinished).status, 0);
    EXPECT_EQ(h2.stream(unfinished).error, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
    // Has to be checked before the release below: it shows that the pending answer survived both
    // the GOAWAY and the reset of its neighbour.
    EXPECT_FALSE(h2.stream(whole).closed);
    *release = true;
    // The connection must close after the last answer and not before it, so both are awaited
    // before the answer is examined.
    ASSERT_TRUE(h2.pump(10s, [&] { return h2.stream(whole).closed && h2.connection_closed(); }));
    EXPECT_EQ(h2.stream(whole).status, 200);
    EXPECT_EQ(h2.stream(whole).body, "held");
    EXPECT_EQ(h2.stream(whole).error, 0u);

    // Whether it was streaming already or starts once the client has shut
    // down its side, the answer's stream is cancelled.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto port2 = start_server([cancelled, release](Request req) -> Task<Response> {
        if (req.path() == "/held-stream") {
            for (int i = 0; i < 2000 && !*release; ++i) co_await lib::runtime::sleep(5ms);
        }
        Response res(200);
        res.stream = std::make_shared<BreakingStream>(BreakingStream::Mode::FailOnceCancelled, cancelled);
        co_return res;
    });
    for (std::string path : {"/stream", "/held-stream"}) {
        *cancelled = false;
        *release = false;
        // Each path needs a connection of its own, since a client that has shut down its sending
        // side can make no further requests on it.
        H2Probe h(port2);
        auto id = h.request("GET", path, "", true);
        if (path == "/stream") {
            // The stream's first piece is 100 bytes. Waiting for all of it ensures that the answer
            // is under way when the client shuts down its side.
            ASSERT_TRUE(h.pump(10s, [&] { return h.stream(id).body.size() == 100; }));
            h.half_close();
        } else {
            h.half_close();
            // GOAWAY proves that the server has seen the shutdown. Releasing the handler before
            // that could let the answer start early, which would repeat the other case.
            ASSERT_TRUE(h.pump(10s, [&] { return h.goaway(); }));
            *release = true;
        }
        ASSERT_TRUE(h.pump(10s, [&] { return h.connection_closed(); })) << path;
        // The one that starts later is reset (the connection was kept open
        // for its answer).
        if (path == "/held-stream") {
            EXPECT_EQ(h.stream(id).error, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
        }
        // The flag is raised by the stream itself, so this shows that the server let go of the
        // body's source as well as of the connection.
        EXPECT_TRUE(wait_for(*cancelled, 10s)) << path;
    }

    // Nothing left to answer: the connection simply ends.
    H2Probe idle(port);
    idle.half_close();
    EXPECT_TRUE(idle.pump(10s, [&] { return idle.connection_closed(); }));
}

TEST(Http2, BodyLimit) {
    Probe p;
    ServerSettings s;
    s.body = BodyPolicy::decoded(1000);
    auto port = start_server(p.handler(), std::nullopt, s);
    // Over the limit by its declared length: 413 at once, then the stream is
    // reset with NO_ERROR (the rest of the body is not wanted). A bare client
    // here: libcurl 7.88 fails the transfer, answer unread, when that reset
    // comes while its upload is still under way (a loaded machine).
    H2Probe h2(port);
    // The 5000 bytes are declared as well as sent, so the server can refuse from the headers
    // alone, without counting the body against the limit of 1000.
    auto id = h2.request("POST", "/x", std::string(5000, 'z'), true, {{"content-length", "5000"}});
    ASSERT_TRUE(h2.pump(20s, [&] { return h2.stream(id).closed; }));
    EXPECT_EQ(h2.stream(id).status, 413);
    // 0 is NO_ERROR, so the client can take the 413 as a complete answer and not as a broken
    // transfer.
    EXPECT_EQ(h2.stream(id).error, 0u);
    HttpOptions o;
    o.version = HttpVersion::H2PriorKnowledge;
    o.method = "POST";
    // 900 bytes stay under the limit of 1000, which shows that the limit refuses by size and does
    // not block uploads over HTTP/2 as such.
    o.body = std::string(900, 'z');
    EXPECT_EQ(http_request(url(port, "/x"), o).status, 200);
}

}  // namespace
