/*
 * Runs the object-id handler on a request with a query, a msgpack accept, a brotli accept-encoding
 * and a body, and expects none of them to change the answer: status 200, uncompressed plain text,
 * 24 lowercase hex digits.
 */
#include "src/http/object_id.hpp"

#include <gtest/gtest.h>

#include "lib/http_router/test_run.hpp"

namespace {

TEST(ObjectId, HandlerAnswersPlainTextId) {
    auto req = lib::http::testing::request("GET", "/api/object-id?x=1");
    req.headers.add("accept", "application/x-msgpack");
    req.headers.add("accept-encoding", "br");
    req.body = "ignored";
    auto res = lib::http::testing::run(quelvaron::http::object_id::handler(std::move(req)));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(res.headers.contains("content-encoding"));
    ASSERT_EQ(res.body.size(), 24u);
    EXPECT_EQ(res.body.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
