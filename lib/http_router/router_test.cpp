/*
 * Drives whole requests through Router and checks the status, body and headers of what comes back.
 * echo() builds handlers whose body names the handler and its raw captures, so one string shows
 * both which pattern won and what it captured. Further groups cover method fallback and HEAD,
 * merging with layers, the shared handle, registration errors and body policies. Small coroutines
 * serve as middleware, and fakes with a flag or a counter show whether a stream was cancelled or a
 * body read.
 */
#include "lib/http_router/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "lib/http/head.hpp"
#include "lib/http_router/test_run.hpp"

namespace {

using lib::http::Handler;
using lib::http::Middleware;
using lib::http::Request;
using lib::http::Response;
using lib::http::Router;
using lib::http::Task;
using lib::http::testing::request;
using lib::http::testing::run;

// Answers "<name>" followed by " k=v" for each capture.
Task<Response> echo_answer(std::string name, Request req) {
    std::string body = name;
    for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
    Response res(200, body, "text/plain");
    res.headers.add("x-method", req.method);
    co_return res;
}
// The lambda is a plain call that passes a copy of the name to the coroutine. Were the lambda
// itself a coroutine, its captures would live in the lambda object and could be gone when the body
// resumes.
Handler echo(std::string name) {
    return [name = std::move(name)](Request req) { return echo_answer(name, std::move(req)); };
}

Response call(const Router& r, std::string method, std::string target) {
    return run(r.handle(request(std::move(method), std::move(target))));
}

struct RouteDef {
    std::string method, pattern, name;
};

const std::vector<RouteDef> kRoutes = {
    {"GET", "/", "root"},
    {"GET", "/*path", "www"},
    {"GET", "/api/object-id", "oid"},
    {"GET", "/objects", "objects"},
    {"GET", "/objects/:table", "table"},
    {"GET", "/objects/:table/:id", "doc"},
    {"GET", "/files", "files"},
    {"GET", "/files/", "files-slash"},
    {"GET", "/files/*key", "file"},
    {"GET", "/a/b/c", "abc"},
    {"GET", "/:x/b/d", "xbd"},
    {"GET", "/proxies/*path", "proxy"},
};

Router build(bool reversed) {
    auto defs = kRoutes;
    if (reversed) std::reverse(defs.begin(), defs.end());
    Router r;
    for (const auto& d : defs) r.route(d.method, d.pattern, echo(d.name));
    return r;
}

TEST(RouterMatch, PrecedenceDoesNotDependOnRegistrationOrder) {
    struct Case {
        std::string target, body;
    };
    const std::vector<Case> cases = {
        {"/", "root"},
        {"/index.html", "www path=index.html"},
        {"/api/object-id", "oid"},
        {"/api/object-id?x=1", "oid"},
        {"/api/other", "www path=api/other"},
        {"/objects", "objects"},
        {"/objects/", "www path=objects/"},
        {"/objects/t", "table table=t"},
        {"/objects/t%20x/1", "doc table=t%20x id=1"},
        {"/objects/t/1/2", "www path=objects/t/1/2"},
        {"/objects//1", "www path=objects//1"},
        {"/files", "files"},
        {"/files/", "files-slash"},
        {"/files/a/b.txt", "file key=a/b.txt"},
        {"/files//x", "file key=/x"},
        {"/a/b/c", "abc"},
        {"/a/b/d", "xbd x=a"},
        {"/a/b/e", "www path=a/b/e"},
        {"/proxies", "www path=proxies"},
        {"/proxies/", "www path=proxies/"},
        {"/proxies/up/x?q", "proxy path=up/x"},
        {"//", "www path=/"},
        {"/API/object-id", "www path=API/object-id"},
        {"/api%2Fobject-id", "www path=api%2Fobject-id"},
    };
    for (bool reversed : {false, true}) {
        Router r = build(reversed);
        for (const auto& c : cases) {
            Response res = call(r, "GET", c.target);
            EXPECT_EQ(res.status, 200) << c.target << " reversed=" << reversed;
            EXPECT_EQ(res.body, c.body) << c.target << " reversed=" << reversed;
        }
    }
}

TEST(RouterMatch, UnmatchedPathIs404WithEmptyBody) {
    Router r;
    r.get("/a", echo("a"));
    // `/a/` has an extra empty segment and so is not `/a`; find() turns away a path without a
    // leading slash before trying a pattern.
    for (std::string target : {"/b", "/a/", "x", "", "*", "http://h/a"}) {
        Response res = call(r, "GET", target);
        EXPECT_EQ(res.status, 404) << target;
        EXPECT_TRUE(res.body.empty());
        // The not-found handler is no method fallback, so nothing adds the header.
        EXPECT_FALSE(res.headers.contains("allow"));
    }
    // Only the pattern "/" takes "/"; a catch-all needs at least one character.
    Router c;
    c.get("/*path", echo("www"));
    EXPECT_EQ(call(c, "GET", "/").status, 404);
}

TEST(RouterMethods, UnknownMethodIs405WithAllowNamingTheTable) {
    Router r;
    r.get("/x", echo("get")).put("/x", echo("put")).get("/*path", echo("www")).get("/", echo("root"));
    struct Case {
        std::string method, target, allow;
    };
    for (const auto& c : std::vector<Case>{{"POST", "/x", "GET,HEAD,PUT"},
                                           {"DELETE", "/x", "GET,HEAD,PUT"},
                                           {"PATCH", "/unknown/path", "GET,HEAD"},
                                           {"POST", "/", "GET,HEAD"},
                                           {"get", "/x", "GET,HEAD,PUT"}}) {
        Response res = call(r, c.method, c.target);
        EXPECT_EQ(res.status, 405) << c.method << " " << c.target;
        EXPECT_TRUE(res.body.empty());
        EXPECT_EQ(res.headers.get("allow").value_or("<none>"), c.allow) << c.method << " " << c.target;
    }
    EXPECT_EQ(call(r, "PUT", "/x").body, "put");
}

TEST(RouterMethods, HeadRunsGetAndSendsItsHead) {
    using lib::http::Head;
    Router r;
    r.get("/x", echo("hello"));
    Response get = call(r, "GET", "/x");
    Response head = call(r, "HEAD", "/x");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.get("content-type"), get.headers.get("content-type"));
    EXPECT_EQ(head.headers.get("x-method"), "HEAD");  // the handler sees the request as it came
    // The server sends GET's head without the body.
    Head h = lib::http::decide_head(head, true);
    EXPECT_EQ(h.body, Head::Body::None);
    // The length of `hello`: the head still tells the size GET would send.
    EXPECT_EQ(h.content_length, 5u);

    // A length the handler set itself is kept; an explicit HEAD handler wins over GET.
    Router r2;
    r2.get("/x", [](Request) -> Task<Response> {
        Response res(200, "abc", "text/plain");
        res.headers.set("content-length", "3");
        co_return res;
    });
    // HEAD is registered first here, so the list reads `HEAD,GET` and no second HEAD is added
    // after GET.
    r2.route("HEAD", "/y", echo("own")).get("/y", echo("get"));
    Response h2 = call(r2, "HEAD", "/x");
    EXPECT_EQ(lib::http::decide_head(h2, true).content_length, 3u);
    EXPECT_EQ(call(r2, "HEAD", "/y").body, "own");
    EXPECT_EQ(call(r2, "POST", "/y").headers.get("allow"), "HEAD,GET");

    // HEAD on a path without GET is the method fallback's.
    Router r3;
    r3.post("/p", echo("p"));
    EXPECT_EQ(call(r3, "HEAD", "/p").status, 405);
}

struct CountingStream : lib::http::BodyStream {
    bool* cancelled;
    explicit CountingStream(bool* c) : cancelled(c) {}
    Task<std::optional<std::string>> next() override { co_return std::nullopt; }
    void cancel() override { *cancelled = true; }
};

TEST(RouterMethods, HeadOfAStreamedBodyCancelsTheStream) {
    bool cancelled = false;
    Router r;
    // The outer lambda captures but is a plain call; the inner one is the coroutine and gets the
    // pointer as a parameter, which is copied into its frame and survives the temporary lambda.
    r.get("/s", [&cancelled](Request) {
        return [](bool* c) -> Task<Response> {
            Response res(200);
            res.stream = std::make_shared<CountingStream>(c);
            co_return res;
        }(&cancelled);
    });
    Response res = call(r, "HEAD", "/s");
    EXPECT_EQ(res.status, 200);
    // Changes the response it is given: the stream is cancelled and dropped, since no body will be
    // sent.
    lib::http::Head h = lib::http::decide_head(res, true);
    EXPECT_EQ(res.stream, nullptr);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(h.body, lib::http::Head::Body::None);
    EXPECT_FALSE(h.content_length);
}

TEST(RouterMethods, AnyTakesEveryMethodAndNever405s) {
    Router r;
    r.any("/proxies/*path", echo("proxy")).get("/*path", echo("www"));
    for (std::string m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "BREW"}) {
        Response res = call(r, m, "/proxies/a/b");
        EXPECT_EQ(res.status, 200) << m;
        EXPECT_EQ(res.body, "proxy path=a/b") << m;  // HEAD included: passed on as it is
        EXPECT_EQ(res.headers.get("x-method"), m);
    }
    EXPECT_EQ(call(r, "POST", "/proxies").status, 405);
    EXPECT_EQ(call(r, "POST", "/proxies/").status, 405);
}

// A token check: 401 unless the request carries "x-token".
Task<Response> check_token(Request req, Handler next) {
    // Answers without calling `next`, so neither the handler nor its body reading runs.
    if (!req.headers.contains("x-token")) co_return Response(401);
    co_return co_await next(std::move(req));
}

Response call_with(const Router& r, std::string method, std::string target, bool token) {
    Request req = request(std::move(method), std::move(target));
    if (token) req.headers.add("x-token", "1");
    return run(r.handle(std::move(req)));
}

TEST(RouterMerge, LastMergedFallbackWinsAndLayersCoverIt) {
    Router app;
    app.get("/api/object-id", echo("oid"));
    Router post, get, put;
    post.post("/auth", echo("authorize"));
    // The layer is applied before the merge, so it wraps the GET handler and this router's own
    // fallback, and both carry the check into `app`.
    get.get("/auth", echo("refresh")).layer(check_token);
    put.put("/auth", echo("reset")).layer(check_token);
    // All three share one table for `/auth`. Its fallback is replaced when `get` and then `put`
    // are merged, so the checked one from `put` stays, while the POST handler has no check.
    app.merge(std::move(post)).merge(std::move(get)).merge(std::move(put));

    struct Case {
        std::string method;
        bool token;
        int status;
        std::string body;
    };
    // DELETE has no handler: without the token the wrapped fallback answers 401, with it the
    // default 405 comes through. HEAD runs the wrapped GET handler and so asks for the token as
    // well.
    for (const auto& c : std::vector<Case>{{"POST", false, 200, "authorize"},
                                           {"GET", false, 401, ""},
                                           {"GET", true, 200, "refresh"},
                                           {"HEAD", false, 401, ""},
                                           {"HEAD", true, 200, "refresh"},  // GET's answer; the server drops the body
                                           {"PUT", false, 401, ""},
                                           {"PUT", true, 200, "reset"},
                                           {"DELETE", false, 401, ""},
                                           {"DELETE", true, 405, ""},
                                           {"PATCH", false, 401, ""}}) {
        Response res = call_with(app, c.method, "/auth", c.token);
        EXPECT_EQ(res.status, c.status) << c.method << " token=" << c.token;
        EXPECT_EQ(res.body, c.body) << c.method << " token=" << c.token;
        if (c.status == 405) {
            // The names come from the merged table, in the order of merging, although the fallback
            // itself came from `put`.
            EXPECT_EQ(res.headers.get("allow"), "POST,GET,HEAD,PUT");
        }
        if (c.status == 401) {
            EXPECT_FALSE(res.headers.contains("allow"));
        }
    }
    EXPECT_EQ(call(app, "GET", "/api/object-id").body, "oid");

    // Merged the other way round, the unwrapped fallback is the last one.
    Router app2;
    Router g2, p2;
    g2.get("/auth", echo("refresh")).layer(check_token);
    p2.post("/auth", echo("authorize"));
    app2.merge(std::move(g2)).merge(std::move(p2));
    // The fallback from `p2` has no layer, so an unknown method is told 405 without a token; the
    // GET handler keeps its own check.
    EXPECT_EQ(call_with(app2, "DELETE", "/auth", false).status, 405);
    EXPECT_EQ(call_with(app2, "GET", "/auth", false).status, 401);
}

TEST(RouterMerge, MergeKeepsOwnNotFoundAndAddsNewPatterns) {
    Router a, b;
    a.fallback([](Request) -> Task<Response> { co_return Response(418); });
    b.get("/b/:id", echo("b")).fallback([](Request) -> Task<Response> { co_return Response(499); });
    // Passed by value, so `b` is copied; its 499 handler is not taken over.
    a.merge(b);
    EXPECT_EQ(call(a, "GET", "/b/7").body, "b id=7");
    EXPECT_EQ(call(a, "GET", "/none").status, 418);
    // The merged router was copied: b still works on its own.
    EXPECT_EQ(call(b, "GET", "/b/1").body, "b id=1");
}

Task<Response> tag_answer(Request req, Handler next) {
    // The header is added after the inner answer is complete, so it lands on whatever comes back,
    // 404 and 405 included.
    Response res = co_await next(std::move(req));
    res.headers.add("x-layer", "1");
    co_return res;
}

TEST(RouterLayer, WrapsRoutesFallbacksAndNotFoundButNotLaterRoutes) {
    Router r;
    r.get("/a", echo("a")).any("/p/*rest", echo("p"));
    r.layer(tag_answer);
    r.get("/later", echo("later"));
    EXPECT_TRUE(call(r, "GET", "/a").headers.contains("x-layer"));
    EXPECT_TRUE(call(r, "HEAD", "/a").headers.contains("x-layer"));
    EXPECT_TRUE(call(r, "POST", "/a").headers.contains("x-layer"));  // 405 fallback
    EXPECT_TRUE(call(r, "DELETE", "/p/x").headers.contains("x-layer"));
    EXPECT_TRUE(call(r, "GET", "/nowhere").headers.contains("x-layer"));  // 404
    EXPECT_FALSE(call(r, "GET", "/later").headers.contains("x-layer"));
    // Layers nest outward in the order they are applied.
    Router n;
    n.get("/", echo("root"));
    n.layer([](Request req, Handler next) -> Task<Response> {
        Response res = co_await next(std::move(req));
        res.headers.add("x-order", "inner");
        co_return res;
    });
    // Wraps the result of the first layer, so it runs outermost and adds its header last.
    n.layer([](Request req, Handler next) -> Task<Response> {
        Response res = co_await next(std::move(req));
        res.headers.add("x-order", "outer");
        co_return res;
    });
    Response res = call(n, "GET", "/");
    ASSERT_EQ(res.headers.size(), 4u);  // content-type, x-method, then the two layers
    EXPECT_EQ(res.headers.fields()[2].value, "inner");
    EXPECT_EQ(res.headers.fields()[3].value, "outer");
}

TEST(RouterHandle, IntoHandlerIsACheapSharedHandle) {
    Router r;
    r.get("/x/:n", echo("x"));
    // Hands the router's state to the handler and leaves `r` empty; from here the handler and its
    // copies own it.
    Handler h = std::move(r).into_handler();
    Handler copy = h;
    h = nullptr;  // the copy keeps the router alive
    Response res = run(copy(request("GET", "/x/5")));
    EXPECT_EQ(res.body, "x n=5");
    // A synthetic request carries what the caller put in it, nothing else.
    Request sub = request("GET", "/x/6?q=1");
    sub.headers.add("authorization", "Bearer t");
    EXPECT_EQ(run(copy(std::move(sub))).body, "x n=6");
}

TEST(RouterRegistration, MistakesThrow) {
    // Takes a lambda so that the whole chain of calls, with the building of the Router, runs
    // inside EXPECT_THROW.
    auto expect_throw = [](auto f) { EXPECT_THROW(f(), std::logic_error); };
    expect_throw([] { Router().get("", echo("e")); });
    expect_throw([] { Router().get("x", echo("e")); });
    expect_throw([] { Router().get("/a/:", echo("e")); });
    expect_throw([] { Router().get("/a/*rest/b", echo("e")); });
    expect_throw([] { Router().get("/a/:x/:x", echo("e")); });
    expect_throw([] { Router().get("/a", echo("e")).get("/a", echo("f")); });
    // The same shape with other capture names is refused even for another method, because one
    // pattern owns one table.
    expect_throw([] { Router().get("/a/:x", echo("e")).put("/a/:y", echo("f")); });
    expect_throw([] { Router().any("/a", echo("e")).get("/a", echo("f")); });
    expect_throw([] { Router().get("/a", echo("e")).any("/a", echo("f")); });
    expect_throw([] {
        Router a, b;
        a.get("/a", echo("e"));
        b.get("/a", echo("f"));
        a.merge(std::move(b));
    });
    // The same pattern with other methods merges without complaint.
    Router a, b;
    a.get("/a/:x", echo("e"));
    b.del("/a/:x", echo("f"));
    EXPECT_NO_THROW(a.merge(std::move(b)));
    // The second router's entry was folded into the first, so the pattern is listed once.
    EXPECT_EQ(a.patterns(), std::vector<std::string>{"/a/:x"});
}

TEST(RouterAllow, Value) {
    EXPECT_EQ(lib::http::allow_value({"GET"}), "GET,HEAD");
    EXPECT_EQ(lib::http::allow_value({"PUT", "GET", "HEAD"}), "PUT,GET,HEAD");
    EXPECT_EQ(lib::http::allow_value({"POST"}), "POST");
}

// A body that arrives in the given pieces; counts how often it was asked.
struct FakeBody : lib::http::BodyReader {
    std::vector<std::string> pieces;
    std::optional<std::uint64_t> declared;
    std::size_t at = 0;
    int asked = 0;
    std::optional<std::uint64_t> declared_length() const override { return declared; }
    Task<lib::http::Outcome<std::optional<std::string>>> next() override {
        // Counts the call that reports the end too, so three pieces read to the end make four.
        ++asked;
        if (at == pieces.size()) co_return std::optional<std::string>();
        co_return std::optional<std::string>(pieces[at++]);
    }
};

Task<Response> body_answer(Request req) {
    // Shows in one string whether the body came decoded in `body` or was left in the reader; a
    // reader is drained here and its pieces counted.
    std::string text = "body=" + req.body + " reader=" + (req.body_reader ? "yes" : "no");
    if (req.body_reader) {
        int n = 0;
        while (true) {
            auto piece = co_await req.body_reader->next();
            if (!piece || !*piece) break;
            ++n;
        }
        text += " pieces=" + std::to_string(n);
    }
    co_return Response(200, text, "text/plain");
}

Task<Response> refuse(Request, Handler) { co_return Response(401); }

TEST(RouterBodies, EachRouteTakesItsBodyAsItSaysAndOnlyWhenItRuns) {
    using lib::http::BodyPolicy;
    Router r;
    r.put("/doc", body_answer)
        .post("/small", body_answer, BodyPolicy::decoded(4))
        .get("/page", [](Request) -> Task<Response> { co_return Response(200, "page", "text/plain"); },
             BodyPolicy::none())
        .any("/up/*rest", body_answer, BodyPolicy::streamed());
    Router guarded;
    // The layer goes around the body reading, which sits next to the handler, so its 401 comes
    // before a byte is asked for.
    guarded.put("/auth", body_answer).layer(refuse);
    r.merge(std::move(guarded));
    struct Case {
        std::string method, target;
        std::optional<std::uint64_t> declared;
        int status;
        std::string body;
        int asked;  // how often the body was asked for
    };
    // For `/doc`, three pieces and the end make 4 calls. With a limit of 4 bytes, `ab` and `cd`
    // just fit and `e` makes 5, so the refusal comes at the 3rd call; a declared length of 10 is
    // refused with none. The streamed route leaves the reading to the handler, which sees the 3
    // pieces.
    for (const auto& c : std::vector<Case>{
             {"PUT", "/doc", std::nullopt, 200, "body=abcde reader=no", 4},
             {"POST", "/small", std::nullopt, 413, "request body is larger than 4 bytes", 3},
             {"POST", "/small", 10, 413, "request body is larger than 4 bytes", 0},
             {"GET", "/page", 5, 200, "page", 0},  // not read: the server drops it
             {"HEAD", "/page", 5, 200, "page", 0},
             {"PATCH", "/up/x", 5, 200, "body= reader=yes pieces=3", 4},
             {"PUT", "/auth", 5, 401, "", 0},     // the layer answers first
             {"DELETE", "/doc", 5, 405, "", 0},   // the method fallback
         }) {
        auto body = std::make_shared<FakeBody>();
        body->pieces = {"ab", "cd", "e"};
        body->declared = c.declared;
        Request req = request(c.method, c.target);
        req.body_reader = body;
        Response res = run(r.handle(std::move(req)));
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
        EXPECT_EQ(body->asked, c.asked) << c.method << " " << c.target;
    }
    // A request made inside the process (no reader) keeps its body.
    Request inside = request("PUT", "/doc");
    // With no reader to drain, the body already in the request reaches the handler unchanged.
    inside.body = "given";
    EXPECT_EQ(run(r.handle(std::move(inside))).body, "body=given reader=no");
}

}  // namespace
