// What the server does with input it must not trust: request framing that
// would let one request hide in another, chunk extensions and trailers, bodies
// taken as their routes say (none, decoded within a limit, streamed), the
// memory held for bodies, time-outs, the connection cap and clients that go.
// Raw sockets and a bare HTTP/2 client (H2Probe) as clients.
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

// What the handlers saw, shared with the test.
struct Seen {
    std::mutex m;
    std::vector<std::size_t> pieces;  // sizes of the streamed pieces, in order
    std::atomic<bool> go{false};      // the streamed handler may read; /hold may answer
    std::atomic<bool> gone{false};    // /gone saw its client leave
    std::atomic<bool> cancelled{false};
    std::atomic<int> holding{0};      // /hold handlers running (their bodies held)

    std::size_t streamed() {
        std::lock_guard lock(m);
        std::size_t n = 0;
        for (auto p : pieces) n += p;
        return n;
    }
};

Task<Response> echo(Request req) {
    co_return Response(200, req.method + " body=" + std::to_string(req.body.size()), "text/plain");
}

Task<Response> streamed(std::shared_ptr<Seen> seen, Request req) {
    while (!seen->go) co_await lib::runtime::sleep(5ms);
    if (!req.body_reader) co_return Response(200, "no body", "text/plain");
    std::size_t total = 0, count = 0;
    while (true) {
        auto piece = co_await req.body_reader->next();
        if (!piece) co_return std::move(piece).response();
        if (!*piece) break;
        total += (*piece)->size();
        ++count;
        std::lock_guard lock(seen->m);
        seen->pieces.push_back((*piece)->size());
    }
    co_return Response(200, "pieces=" + std::to_string(count) + " bytes=" + std::to_string(total), "text/plain");
}

Task<Response> hold(std::shared_ptr<Seen> seen, Request req) {
    ++seen->holding;
    while (!seen->go) co_await lib::runtime::sleep(5ms);
    co_return Response(200, "held " + std::to_string(req.body.size()), "text/plain");
}

Task<Response> wait_gone(std::shared_ptr<Seen> seen, Request req) {
    for (int i = 0; i < 1000 && !req.gone(); ++i) co_await lib::runtime::sleep(10ms);
    seen->gone = req.gone();
    co_return Response(200, "bye", "text/plain");
}

Task<Response> endless(std::shared_ptr<Seen> seen, std::chrono::milliseconds pause) {
    Response r(200);
    r.headers.add("content-type", "text/event-stream");
    r.stream = std::make_shared<TestStream>(std::vector<std::string>{}, pause, true,
                                            std::shared_ptr<std::atomic<bool>>(seen, &seen->cancelled));
    co_return r;
}

Task<Response> fixed(std::string body) { co_return Response(200, std::move(body), "text/plain"); }

// 64 KiB pieces as fast as they are taken, until cancelled.
class Flood final : public BodyStream {
public:
    explicit Flood(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
    Task<std::optional<std::string>> next() override { co_return std::string(64 * 1024, 'f'); }
    void cancel() override { seen_->cancelled = true; }

private:
    std::shared_ptr<Seen> seen_;
};

Task<Response> flood(std::shared_ptr<Seen> seen) {
    Response r(200);
    r.stream = std::make_shared<Flood>(std::move(seen));
    co_return r;
}

// The routes of these tests, each behind its body policy; the server leaves
// bodies to them (ServerSettings::body unset).
Handler routes(std::shared_ptr<Seen> seen) {
    auto decoded = with_body(BodyPolicy::decoded(1000), echo);
    auto none = with_body(BodyPolicy::none(), echo);
    auto stream = with_body(BodyPolicy::streamed(), [seen](Request r) { return streamed(seen, std::move(r)); });
    auto held = with_body(BodyPolicy::decoded(1000), [seen](Request r) { return hold(seen, std::move(r)); });
    return [=](Request req) -> Task<Response> {
        std::string path(req.path());
        if (path == "/decoded") return decoded(std::move(req));
        if (path == "/streamed") return stream(std::move(req));
        if (path == "/hold") return held(std::move(req));
        if (path == "/gone") return wait_gone(seen, std::move(req));
        if (path == "/endless") return endless(seen, 5ms);
        if (path == "/ticks") return endless(seen, 1500ms);
        if (path == "/big") return fixed(std::string(4 << 20, 'b'));
        if (path == "/flood") return flood(seen);
        if (path == "/fast") return fixed("fast");
        return none(std::move(req));
    };
}

ServerSettings routed(std::chrono::milliseconds timeouts = 60s) {
    ServerSettings s;
    s.body.reset();
    s.header_timeout = s.idle_timeout = s.body_timeout = s.send_timeout = timeouts;
    return s;
}

std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ------------------------------------------------------------------ framing

TEST(Framing, ShapesThatCouldHideARequestAreRefusedAndTheConnectionCloses) {
    // Each request is followed by a request for /fast on the same connection:
    // it must never be answered.
    auto seen = std::make_shared<Seen>();
    auto port = start_server(routes(seen), std::nullopt, routed());
    const std::string hidden = "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        std::string name, request;
        int status;
    };
    const std::vector<Case> cases = {
        {"final coding identity (the request hides in the body)",
         "PUT /decoded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400},
        {"gzip only", "PUT /decoded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"xchunked", "PUT /decoded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n", 400},
        {"identity", "PUT /decoded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", 400},
        {"chunked twice in one field", "PUT /decoded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
         400},
        {"chunked in two fields",
         "PUT /decoded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"identity field after a chunked one",
         "PUT /decoded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n", 400},
        {"another coding before chunked", "PUT /decoded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         501},
        {"transfer coding on HTTP/1.0", "PUT /decoded HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"chunked beside a length",
         "PUT /decoded HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"length beside chunked",
         "PUT /decoded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400},
        {"two lengths", "PUT /decoded HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
        {"folded field", "GET /none HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400},
        {"folded length", "PUT /decoded HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 0\r\n\r\n", 400},
        {"folded transfer coding", "PUT /decoded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity,\r\n\tchunked\r\n\r\n",
         400},
        {"white space before the first field", "GET /none HTTP/1.1\r\n Host: x\r\n\r\n", 400},
        {"no host", "GET /none HTTP/1.1\r\n\r\n", 400},
        {"two hosts", "GET /none HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        client.send(c.request + hidden);
        std::string all = client.read_until_closed(10s);
        EXPECT_EQ(all.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.name << ":\n" << all;
        EXPECT_EQ(count(all, "HTTP/1.1 "), 1u) << c.name << ":\n" << all;
        EXPECT_EQ(all.find("fast"), std::string::npos) << c.name;
        EXPECT_NE(all.find("connection: close\r\n"), std::string::npos) << c.name;
        EXPECT_TRUE(client.wait_closed(10s)) << c.name;
    }
    // What stays accepted: chunked as the one coding (any case), an HTTP/1.0
    // request without a host; the request after each is answered too.
    for (std::string ok : {"PUT /decoded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                           "PUT /decoded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ,chunked\r\n\r\n0\r\n\r\n",
                           "GET /none HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"}) {
        RawClient client(port);
        client.send(ok + hidden);
        std::string first = client.read_until("\r\n\r\n", 10s);
        EXPECT_EQ(first.rfind("HTTP/1.", 0), 0u) << ok;
        EXPECT_NE(first.find(" 200 OK\r\n"), std::string::npos) << ok << first;
        EXPECT_NE(client.read_until("fast", 10s).find("fast"), std::string::npos) << ok;
    }
}

TEST(Framing, LinesEndedByABareLineFeedOrCarriageReturnAreRefusedAtOnce) {
    // A head or a chunk line that ends in LF (or CR) alone is complete for
    // the client, which then waits: it gets 400 now, not silence until a timeout
    // (a minute here).
    auto seen = std::make_shared<Seen>();
    auto port = start_server(routes(seen), std::nullopt, routed());
    const std::string chunked = "PUT /decoded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string name, request;
    };
    const std::vector<Case> cases = {
        {"head in LF only", "GET /fast HTTP/1.1\nHost: x\n\n"},
        {"head whose last line ends in LF", "GET /fast HTTP/1.1\r\nHost: x\n\r\n"},
        {"request line in LF", "GET /fast HTTP/1.1\nHost: x\r\n"},
        {"chunk lines in LF", chunked + "3\nabc\n0\n\n"},
        {"last chunk in LF", chunked + "3\r\nabc\r\n0\n\n"},
        {"trailer in LF", chunked + "3\r\nabc\r\n0\r\nX-T: 1\n\n"},
        {"head in CR only", "GET /fast HTTP/1.1\rHost: x\r\r"},
        {"LF in a quoted chunk extension", chunked + "3;e=\"a\nb\"\r\nabc\r\n0\r\n\r\n"},
        {"CR in a quoted extension of the last chunk", chunked + "3\r\nabc\r\n0;e=\"a\rb\"\r\n\r\n"},
    };
    for (const auto& c : cases) {
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        client.send(c.request);
        std::string all = client.read_until_closed(10s);
        EXPECT_EQ(all.rfind("HTTP/1.1 400 ", 0), 0u) << c.name << ":\n" << all;
        EXPECT_TRUE(client.wait_closed(10s)) << c.name;
    }
    // Line feeds inside chunk data are data.
    RawClient client(port);
    client.send(chunked + "3\r\n\n\n\n\r\n0\r\n\r\n");
    EXPECT_NE(client.read_until("\r\n\r\n", 10s).find(" 200 OK\r\n"), std::string::npos);
}

TEST(Framing, ChunkExtensionsAndTrailersCountAgainstTheHeaderLimit) {
    auto seen = std::make_shared<Seen>();
    ServerSettings settings = routed();
    settings.max_header_bytes = 4096;
    auto port = start_server(routes(seen), std::nullopt, settings);
    const std::string head = "PUT /decoded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string many_extensions;
    for (int i = 0; i < 20; ++i) many_extensions += "1;e=" + std::string(300, 'x') + "\r\na\r\n";
    std::string many_trailers;
    for (int i = 0; i < 20; ++i) many_trailers += "T" + std::to_string(i) + ": " + std::string(300, 't') + "\r\n";
    struct Case {
        std::string name, body;
    };
    for (const auto& c : std::vector<Case>{
             {"one long extension (the line never ends)", "2;" + std::string(1 << 20, 'e')},
             {"one extension past the limit", "2;e=" + std::string(8000, 'e') + "\r\nab\r\n0\r\n\r\n"},
             {"many extensions", many_extensions + "0\r\n\r\n"},
             {"one long trailer", "0\r\nT: " + std::string(1 << 20, 't')},
             {"many trailers", "0\r\n" + many_trailers + "\r\n"},
         }) {
        RawClient client(port);
        client.send(head + c.body);
        std::string all = client.read_until_closed(10s);
        EXPECT_EQ(all.rfind("HTTP/1.1 431 ", 0), 0u) << c.name << ":\n" << all.substr(0, 200);
        EXPECT_TRUE(client.wait_closed(10s)) << c.name;
    }
    // Within the limit both are read; trailers are dropped.
    RawClient client(port);
    client.send(head + "3;name=value\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: yes\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string first = client.read_until("body=5", 10s);
    EXPECT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos) << first;
    EXPECT_NE(client.read_until("fast", 10s).find("fast"), std::string::npos);
}

// ------------------------------------------------------------------- bodies

TEST(Bodies, RouteWithoutBodyDropsAShortRestAndClosesOnALongerOne) {
    auto seen = std::make_shared<Seen>();
    auto port = start_server(routes(seen), std::nullopt, routed());
    {
        // A short body is read and dropped after the answer: the connection goes on.
        RawClient c(port);
        c.send("POST /none HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string first = c.read_until("body=0", 10s);
        EXPECT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos) << first;
        EXPECT_EQ(first.find("connection: close"), std::string::npos) << first;
        EXPECT_NE(c.read_until("fast", 10s).find("fast"), std::string::npos);
    }
    for (std::string head : {"POST /none HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n",
                             "POST /none HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                             "POST /none HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"}) {
        // A body that is large, of unknown length, or that the client holds
        // back until told to go on: answered, then the connection closes.
        RawClient c(port);
        c.send(head + std::string(1000, 'z'));
        std::string all = c.read_until_closed(10s);
        EXPECT_EQ(all.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head << all;
        EXPECT_NE(all.find("connection: close\r\n"), std::string::npos) << head;
        EXPECT_EQ(all.find("100 Continue"), std::string::npos) << head;
        EXPECT_TRUE(c.wait_closed(10s)) << head;
    }
}

TEST(Bodies, DecodedBodyStopsAtItsLimitWithoutAskingForIt) {
    auto seen = std::make_shared<Seen>();
    auto port = start_server(routes(seen), std::nullopt, routed());
    {
        // Declared too large: 413 at once, no "100 Continue", nothing read.
        RawClient c(port);
        c.send("PUT /decoded HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\nExpect: 100-continue\r\n\r\n");
        std::string all = c.read_until_closed(10s);
        EXPECT_EQ(all.rfind("HTTP/1.1 413 ", 0), 0u) << all;
        EXPECT_EQ(all.find("100 Continue"), std::string::npos) << all;
        EXPECT_TRUE(all.ends_with("request body is larger than 1000 bytes")) << all;
    }
    {
        // Chunked past the limit: 413 as soon as it is passed.
        RawClient c(port);
        c.send("PUT /decoded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'a') +
               "\r\n1\r\nb\r\n");
        EXPECT_EQ(c.read_until_closed(10s).rfind("HTTP/1.1 413 ", 0), 0u);
    }
    {
        // Within the limit: the client is told to go on, then the body is read.
        RawClient c(port);
        c.send("PUT /decoded HTTP/1.1\r\nHost: x\r\nContent-Length: 800\r\nExpect: 100-continue\r\n\r\n");
        std::string go_on = c.read_until("\r\n\r\n", 10s);
        EXPECT_EQ(go_on, "HTTP/1.1 100 Continue\r\n\r\n");
        c.send(std::string(800, 'c'));
        EXPECT_NE(c.read_until("body=800", 10s).find("HTTP/1.1 200 OK"), std::string::npos);
    }
    // HTTP/2: the same limit, declared or not.
    H2Probe h2(port);
    auto declared = h2.request("PUT", "/decoded", std::string(1001, 'd'), true, {{"content-length", "1001"}});
    auto undeclared = h2.request("PUT", "/decoded", std::string(5000, 'd'), true);
    auto fits = h2.request("PUT", "/decoded", std::string(1000, 'd'), true);
    ASSERT_TRUE(h2.pump(10s, [&] { return h2.stream(declared).closed && h2.stream(undeclared).closed && h2.stream(fits).closed; }));
    EXPECT_EQ(h2.stream(declared).status, 413);
    EXPECT_EQ(h2.stream(undeclared).status, 413);
    EXPECT_EQ(h2.stream(fits).status, 200);
    EXPECT_EQ(h2.stream(fits).body, "PUT body=1000");
    // A client that holds its body back until told to go on is told so, as
    // over HTTP/1.1; one declared too large gets its 413 at once.
    auto waits = h2.request("PUT", "/decoded", "", false, {{"expect", "100-continue"}});
    auto too_large = h2.request("PUT", "/decoded", "", false, {{"content-length", "1001"}, {"expect", "100-continue"}});
    ASSERT_TRUE(h2.pump(10s, [&] { return h2.stream(waits).status == 100 && h2.stream(too_large).closed; }));
    EXPECT_EQ(h2.stream(too_large).status, 413);
    h2.send_more(waits, std::string(800, 'c'), true);
    ASSERT_TRUE(h2.pump(10s, [&] { return h2.stream(waits).closed; }));
    EXPECT_EQ(h2.stream(waits).status, 200);
    EXPECT_EQ(h2.stream(waits).body, "PUT body=800");
}

TEST(Bodies, StreamedBodyReachesTheHandlerAsTheClientSendsIt) {
    auto seen = std::make_shared<Seen>();
    seen->go = true;
    auto port = start_server(routes(seen), std::nullopt, routed());
    for (bool chunked : {false, true}) {
        {
            std::lock_guard lock(seen->m);
            seen->pieces.clear();
        }
        RawClient c(port);
        const std::string half(50'000, 'h');
        auto frame = [&](const std::string& part) {
            if (!chunked) return part;
            char size[16];
            std::snprintf(size, sizeof size, "%zx", part.size());
            return std::string(size) + "\r\n" + part + "\r\n";
        };
        c.send(std::string("PUT /streamed HTTP/1.1\r\nHost: x\r\n") +
               (chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: 100000\r\n\r\n") + frame(half));
        // The first half is in the handler's hands while the second is not sent yet.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (seen->streamed() < half.size() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(seen->streamed(), half.size()) << chunked;
        c.send(frame(half) + (chunked ? "0\r\n\r\n" : ""));
        std::string answer = c.read_until("bytes=100000", 10s);
        EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
    }
}

TEST(Http2Bodies, WindowIsGivenBackAsTheHandlerTakesTheBody) {
    auto seen = std::make_shared<Seen>();
    auto port = start_server(routes(seen), std::nullopt, routed());
    H2Probe h2(port);
    const std::size_t size = 4u << 20;
    auto id = h2.request("PUT", "/streamed", std::string(size, 'w'), true);
    // Before the handler reads, the client can send no more than one stream window.
    h2.settle(300ms, 10s);
    EXPECT_LE(h2.stream(id).sent, kH2StreamWindow);
    EXPECT_GT(h2.stream(id).sent, 0u);
    EXPECT_EQ(seen->streamed(), 0u);
    // Three streams nobody reads: together no more than the connection window.
    auto a = h2.request("PUT", "/streamed", std::string(size, 'a'), true);
    auto b = h2.request("PUT", "/streamed", std::string(size, 'b'), true);
    h2.settle(300ms, 10s);
    EXPECT_LE(h2.stream(id).sent + h2.stream(a).sent + h2.stream(b).sent, kH2ConnectionWindow);
    // As the handlers take it, window comes back and every body arrives whole.
    seen->go = true;
    ASSERT_TRUE(h2.pump(30s, [&] { return h2.stream(id).closed && h2.stream(a).closed && h2.stream(b).closed; }));
    for (auto s : {id, a, b}) {
        EXPECT_EQ(h2.stream(s).status, 200);
        EXPECT_TRUE(h2.stream(s).body.ends_with(" bytes=4194304")) << h2.stream(s).body;
    }
}

TEST(Http2Bodies, AnswerBeforeTheEndOfTheBodyStopsTheClient) {
    auto seen = std::make_shared<Seen>();
    auto port = start_server(routes(seen), std::nullopt, routed());
    H2Probe h2(port);
    // A route without a body answers at once; the stream is reset (no error)
    // after the answer, so the client stops sending.
    auto id = h2.request("POST", "/none", std::string(8u << 20, 'n'), true);
    ASSERT_TRUE(h2.pump(10s, [&] { return h2.stream(id).closed; }));
    EXPECT_EQ(h2.stream(id).status, 200);
    EXPECT_EQ(h2.stream(id).error, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_LT(h2.stream(id).sent, std::uint64_t{8} << 20);
    // The connection goes on: what was dropped gave its window back.
    auto next = h2.request("PUT", "/decoded", std::string(1000, 'd'), true);
    ASSERT_TRUE(h2.pump(10s, [&] { return h2.stream(next).closed; }));
    EXPECT_EQ(h2.stream(next).body, "PUT body=1000");
}

TEST(Bodies, MemoryForBodiesHeldWholeIsBounded) {
    auto seen = std::make_shared<Seen>();
    ServerSettings settings = routed();
    settings.max_held_body_bytes = 1500;  // the process: one body of 1000 fits, two do not
    auto port = start_server(routes(seen), std::nullopt, settings);
    RawClient first(port);
    first.send("PUT /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, '1'));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen->holding < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(seen->holding, 1);
    // While the first is held, a second one does not fit.
    RawClient second(port);
    second.send("PUT /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, '2'));
    std::string busy = second.read_until("try again later", 10s);
    EXPECT_EQ(busy.rfind("HTTP/1.1 503 ", 0), 0u) << busy;
    seen->go = true;
    EXPECT_NE(first.read_until("held 1000", 10s).find("200 OK"), std::string::npos);
    // Given back once the handler has returned.
    RawClient third(port);
    third.send("PUT /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, '3'));
    EXPECT_NE(third.read_until("held 1000", 10s).find("200 OK"), std::string::npos);

    // Per connection, over HTTP/2.
    auto seen2 = std::make_shared<Seen>();
    ServerSettings per_conn = routed();
    per_conn.max_held_body_bytes_per_connection = 1500;
    auto port2 = start_server(routes(seen2), std::nullopt, per_conn);
    H2Probe h2(port2);
    auto a = h2.request("PUT", "/hold", std::string(1000, 'a'), true);
    ASSERT_TRUE(h2.pump(10s, [&] { return seen2->holding == 1; }));
    auto b = h2.request("PUT", "/hold", std::string(1000, 'b'), true);
    ASSERT_TRUE(h2.pump(10s, [&] { return h2.stream(b).closed; }));
    EXPECT_EQ(h2.stream(b).status, 503);
    seen2->go = true;
    ASSERT_TRUE(h2.pump(10s, [&] { return h2.stream(a).closed; }));
    EXPECT_EQ(h2.stream(a).body, "held 1000");
}

// ---------------------------------------------------------------- time-outs

TEST(Timeouts, SilentAndSlowHeadsAndIdleConnectionsAreClosed) {
    auto seen = std::make_shared<Seen>();
    auto port = start_server(routes(seen), std::nullopt, routed(300ms));
    RawClient silent(port);
    RawClient slow(port);
    slow.send("GET /fast HTTP/1.1\r\n");
    RawClient idle(port);
    idle.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(idle.read_until("fast", 10s).find("200 OK"), std::string::npos);
    H2Probe h2_idle(port);
    h2_idle.settle(20ms, 1s);  // the preface and the settings go out
    // A header line every 50 ms never makes a head.
    for (int i = 0; i < 200; ++i) {
        slow.send("X-" + std::to_string(i) + ": y\r\n");
        if (slow.wait_closed(50ms)) break;
    }
    EXPECT_TRUE(slow.wait_closed(10s));
    EXPECT_TRUE(silent.wait_closed(10s));
    EXPECT_TRUE(idle.wait_closed(10s));
    // HTTP/2 without streams: GOAWAY, then closed.
    EXPECT_TRUE(h2_idle.pump(10s, [&] { return h2_idle.connection_closed(); }));
    EXPECT_TRUE(h2_idle.goaway());
    EXPECT_EQ(seen->streamed(), 0u);
}

TEST(Timeouts, StalledBodyIsAnswered408) {
    auto seen = std::make_shared<Seen>();
    auto port = start_server(routes(seen), std::nullopt, routed(300ms));
    RawClient c(port);
    c.send("PUT /decoded HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 's'));
    std::string all = c.read_until_closed(10s);
    EXPECT_EQ(all.rfind("HTTP/1.1 408 ", 0), 0u) << all;
    EXPECT_TRUE(c.wait_closed(10s));

    H2Probe h2(port);
    auto id = h2.request("PUT", "/decoded", std::string(500, 's'), false);
    ASSERT_TRUE(h2.pump(10s, [&] { return h2.stream(id).closed; }));
    EXPECT_EQ(h2.stream(id).status, 408);
}

TEST(Timeouts, AnAnswerNobodyTakesIsCut) {
    auto seen = std::make_shared<Seen>();
    auto port = start_server(routes(seen), std::nullopt, routed(300ms));
    {
        // HTTP/1.1: the client never reads; the writes stop making progress.
        RawClient c(port);
        c.send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(wait_for(seen->cancelled, 30s));
        EXPECT_TRUE(c.wait_closed(30s));
    }
    // HTTP/2: the client gives no window; the stream is reset.
    H2Probe h2(port, 0);
    auto id = h2.request("GET", "/big", "", true);
    ASSERT_TRUE(h2.pump(10s, [&] { return h2.stream(id).closed; }));
    EXPECT_EQ(h2.stream(id).status, 200);
    EXPECT_EQ(h2.stream(id).error, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
    EXPECT_TRUE(h2.stream(id).body.empty());
}

TEST(Timeouts, AnEventStreamThatIsWrittenToIsNotCut) {
    // Events come 1.5 s apart, slower than every time-out: the stream lives on.
    auto seen = std::make_shared<Seen>();
    auto port = start_server(routes(seen), std::nullopt, routed(1000ms));
    RawClient c(port);
    c.send("GET /ticks HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    for (int i = 0; i < 3; ++i) got += c.read_until("tick\n", 10s);
    EXPECT_EQ(count(got, "tick\n"), 3u) << got;
    EXPECT_FALSE(seen->cancelled.load());
    H2Probe h2(port);
    auto id = h2.request("GET", "/ticks", "", true);
    ASSERT_TRUE(h2.pump(10s, [&] { return count(h2.stream(id).body, "tick\n") >= 3; }));
    EXPECT_FALSE(h2.stream(id).closed);
}

// -------------------------------------------------------- connections, clients

TEST(Limits, ConnectionsPastTheCapAreClosedAtOnce) {
    auto seen = std::make_shared<Seen>();
    ServerSettings settings = routed();
    settings.max_connections = 3;
    auto port = start_server(routes(seen), std::nullopt, settings);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawClient>(port));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (open_connections() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(open_connections(), 3u);
    RawClient over(port);
    over.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(over.read_until_closed(10s), "");
    // One leaves: the next is served.
    held.pop_back();
    while (open_connections() > 2 && std::chrono::steady_clock::now() < deadline + 10s) std::this_thread::sleep_for(5ms);
    RawClient next(port);
    next.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(next.read_until("fast", 10s).find("200 OK"), std::string::npos);
}

TEST(Clients, AHandlerLearnsThatItsClientHasGone) {
    for (bool h2 : {false, true}) {
        auto seen = std::make_shared<Seen>();
        auto port = start_server(routes(seen), std::nullopt, routed());
        if (h2) {
            H2Probe probe(port);
            probe.request("GET", "/gone", "", true);
            probe.settle(100ms, 2s);
        } else {
            RawClient c(port);
            c.send("GET /gone HTTP/1.1\r\nHost: x\r\n\r\n");
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(wait_for(seen->gone, 10s)) << h2;
    }
}

}  // namespace
