/*
 * Runs a small router behind the CORS layer, built once through cors and once through with_cors,
 * and expects the same answers from both. One test sends OPTIONS requests and checks that the
 * counting handler does not run; the other sends other methods and checks the headers added to
 * answers from handlers and from the router itself. The counting handler sets a vary and an origin
 * of its own, which lets the second test tell appending from replacing.
 */
#include "lib/http_router/cors.hpp"

#include <gtest/gtest.h>

#include "lib/http_router/test_run.hpp"

namespace {

using lib::http::Handler;
using lib::http::Request;
using lib::http::Response;
using lib::http::Router;
using lib::http::Task;
using lib::http::testing::request;
using lib::http::testing::run;

// The default policy's three vary names as one joined value; it has to change together with the
// default in CorsPolicy.
const char* kVary = "origin, access-control-request-method, access-control-request-headers";

// Collects the values in header order, so duplicates and their order show up in a comparison.
// Names are matched exactly.
std::vector<std::string> values(const Response& r, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& f : r.headers)
        if (f.name == name) out.push_back(f.value);
    return out;
}

// Shared by the whole test program, so a test that reads it must reset it first.
int g_calls = 0;
Task<Response> counted(Request) {
    ++g_calls;
    Response res(200, "body", "text/plain");
    res.headers.add("vary", "accept-encoding");
    res.headers.add("access-control-allow-origin", "https://upstream.example");
    co_return res;
}

// The layer as a middleware, or wrapped straight around the router.
Handler cors_app(bool direct) {
    Router r;
    // /x is registered for GET and not for POST, which is why POST /x is expected to give 405
    // below.
    r.get("/x", counted).any("/proxies/*p", counted);
    r.post("/fail", [](Request) -> Task<Response> { co_return Response(500, "boom", "text/plain"); });
    if (direct) return lib::http::with_cors(std::move(r).into_handler(), {});
    return lib::http::apply(std::move(r).into_handler(), lib::http::cors({}));
}

TEST(Cors, OptionsIsAnsweredByTheLayerOnEveryPath) {
    for (bool direct : {false, true}) {
        Handler h = cors_app(direct);
        g_calls = 0;
        // Neither /nowhere nor / has a route, so a 200 there has to come from the layer.
        for (std::string target : {"/x", "/proxies/a", "/nowhere", "/"}) {
            for (bool preflight : {false, true}) {
                Request req = request("OPTIONS", target);
                if (preflight) {
                    req.headers.add("origin", "https://a.example");
                    req.headers.add("access-control-request-method", "DELETE");
                }
                Response res = run(h(std::move(req)));
                EXPECT_EQ(res.status, 200) << target;
                EXPECT_TRUE(res.body.empty());
                EXPECT_EQ(res.stream, nullptr);
                EXPECT_EQ(res.headers.get("access-control-allow-origin"), "*");
                EXPECT_EQ(res.headers.get("access-control-allow-methods"), "*");
                EXPECT_EQ(res.headers.get("access-control-allow-headers"), "*");
                // Comparing the whole list also catches a second vary field.
                EXPECT_EQ(values(res, "vary"), std::vector<std::string>{kVary});
                for (auto absent : {"access-control-allow-credentials", "access-control-expose-headers",
                                    "access-control-max-age", "access-control-allow-private-network"})
                    EXPECT_FALSE(res.headers.contains(absent));
            }
        }
        EXPECT_EQ(g_calls, 0);
    }
}

TEST(Cors, EveryOtherAnswerGetsVaryAndOrigin) {
    for (bool direct : {false, true}) {
        Handler h = cors_app(direct);
        struct Case {
            std::string method, target;
            int status;
            std::vector<std::string> vary;
        };
        // The vary lists are in expected order: the handler's accept-encoding, then the layer's
        // value. The 405, 404 and 500 answers carry no vary of their own, so the layer's value
        // stands alone.
        for (const auto& c : std::vector<Case>{{"GET", "/x", 200, {"accept-encoding", kVary}},
                                               {"GET", "/proxies/up", 200, {"accept-encoding", kVary}},
                                               {"POST", "/x", 405, {kVary}},
                                               {"GET", "/nowhere", 404, {kVary}},
                                               {"POST", "/fail", 500, {kVary}},
                                               {"HEAD", "/x", 200, {"accept-encoding", kVary}}}) {
            Request req = request(c.method, c.target);
            req.headers.add("origin", "https://a.example");
            Response res = run(h(std::move(req)));
            EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
            // Where counted answered, its upstream origin must be gone, leaving a single "*".
            EXPECT_EQ(values(res, "access-control-allow-origin"), std::vector<std::string>{"*"});
            EXPECT_EQ(values(res, "vary"), c.vary) << c.method << " " << c.target;
            EXPECT_FALSE(res.headers.contains("access-control-allow-methods"));
        }
    }
}

}  // namespace
