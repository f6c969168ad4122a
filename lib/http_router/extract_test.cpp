/*
 * Exercises the path and query extractors from both sides: captures are decoded through a real
 * Router and handler, while the query functions get bare requests without routing. Refusals are
 * checked as finished Responses, since a handler returns them as they stand. The path test pins
 * which escapes are decoded, kept or refused; the query tests pin repeated keys, a record with its
 * own reader, and a reader passed as a callable.
 */
#include "lib/http_router/extract.hpp"

#include <gtest/gtest.h>

#include "lib/http_router/router.hpp"
#include "lib/http_router/test_run.hpp"

namespace {

using lib::http::Request;
using lib::http::Response;
using lib::http::Router;
using lib::http::Task;
using lib::http::testing::request;
using lib::http::testing::run;

// Moves the refusal out of the outcome when decoding fails, so the 400 under test is the one a
// client would get; otherwise prints the captures in pattern order.
Task<Response> show_table(Request req) {
    auto p = lib::http::path_params(req);
    if (!p) co_return std::move(p).response();
    std::string body;
    for (const auto& [k, v] : p->values) body += k + "=" + v + ";";
    co_return Response(200, body, "text/plain");
}

TEST(PathParams, DecodedOrRefusedWith400) {
    Router r;
    r.get("/objects/:table/:id", show_table).get("/files/*key", show_table);
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // Matching runs on the raw path and decoding follows, so `a%2Fb` stays one segment and becomes
    // `a/b`. A stray `%` is kept, `+` is not a blank in a path, and a lone %C3 is refused because
    // it opens a two-byte sequence that never ends.
    for (const auto& c : std::vector<Case>{
             {"/objects/my%20table/a%2Fb", 200, "table=my table;id=a/b;"},
             {"/objects/t/%C3%A9", 200, "table=t;id=\xC3\xA9;"},
             {"/objects/t/50%", 200, "table=t;id=50%;"},
             {"/objects/t/a+b", 200, "table=t;id=a+b;"},
             {"/files/dir/x%20y.txt", 200, "key=dir/x y.txt;"},
             {"/objects/t/%FF", 400,
              "Invalid URL: path parameter `id` is not valid UTF-8 after percent-decoding"},
             {"/files/a/%C3", 400, "Invalid URL: path parameter `key` is not valid UTF-8 after percent-decoding"},
         }) {
        Response res = run(r.handle(request("GET", c.target)));
        EXPECT_EQ(res.status, c.status) << c.target;
        EXPECT_EQ(res.body, c.body) << c.target;
        if (c.status == 400) {
            EXPECT_EQ(res.headers.get("content-type"), "text/plain; charset=utf-8");
        }
    }
    Request req = request("GET", "/x");
    // Set by hand, without a router, so the name lookup is tested alone.
    req.params = {{"a", "1"}};
    auto missing = lib::http::path_param(req, "b");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.response().status, 500);
    EXPECT_EQ(*lib::http::path_param(req, "a"), "1");
}

TEST(QueryString, FormPairsAndMap) {
    auto m = lib::http::query_map(request("GET", "/o/t?page=1&page=3&filter=%7B%7D"));
    EXPECT_EQ(m, (lib::http::QueryMap{{"filter", "{}"}, {"page", "3"}}));
    EXPECT_TRUE(lib::http::query_map(request("GET", "/o/t")).empty());
}

// A record read from the query with its own reader: one optional unsigned "exp".
struct ExpQuery {
    std::optional<std::uint64_t> exp;
    static lib::Result<ExpQuery> from_query(const lib::http::FormPairs& pairs) {
        ExpQuery q;
        for (const auto& [k, v] : pairs) {
            if (k != "exp") continue;
            if (q.exp) return lib::fail("duplicate field `exp`");
            // The digit check must come before std::stoull, which by itself accepts leading blanks
            // and a sign and stops at the first other character, so `12x` would read as 12.
            if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
                return lib::fail("invalid digit found in string");
            q.exp = std::stoull(v);
        }
        return q;
    }
};

TEST(QueryString, RecordReaderAndRejection) {
    auto ok = lib::http::query<ExpQuery>(request("GET", "/auth?exp=12&other=x"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->exp, 12u);
    EXPECT_FALSE(lib::http::query<ExpQuery>(request("GET", "/auth"))->exp.has_value());

    for (std::string target : {"/auth?exp=", "/auth?exp=1&exp=1", "/auth?exp=abc"}) {
        auto bad = lib::http::query<ExpQuery>(request("GET", target));
        ASSERT_FALSE(bad) << target;
        Response res = std::move(bad).response();
        EXPECT_EQ(res.status, 400);
        EXPECT_EQ(res.headers.get("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(res.body.rfind("Failed to deserialize query string: ", 0), 0u) << res.body;
    }
    auto dup = lib::http::query<ExpQuery>(request("GET", "/auth?exp=1&exp=1"));
    EXPECT_EQ(std::move(dup).response().body, "Failed to deserialize query string: duplicate field `exp`");

    // Any reader can be given directly.
    auto custom = lib::http::query_with<int>(request("GET", "/x?n=5"), [](const lib::http::FormPairs& p) {
        // Returns the number of pairs, not the value of n: `n=5` is one pair, hence 1.
        return p.empty() ? lib::Result<int>(lib::fail("empty")) : lib::Result<int>(static_cast<int>(p.size()));
    });
    EXPECT_EQ(*custom, 1);
}

}  // namespace
