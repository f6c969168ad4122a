// GET /values at the handler: the configured names, masked secrets, both
// formats and the negotiation refusals.
#include "src/config/config.hpp"
#include "src/config/mask.hpp"
#include "src/http/values.hpp"

#include "lib/compress/compress.hpp"
#include "lib/json/read.hpp"
#include "lib/msgpack/msgpack.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using lib::http::Request;
using lib::http::Response;
namespace config = quelvaron::config;

Response call(std::vector<std::pair<std::string, std::string>> headers) {
    Request req;
    req.method = "GET";
    req.target = "/values";
    for (auto& [k, v] : headers) req.headers.add(k, v);
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, quelvaron::http::values::handler(std::move(req)), boost::asio::use_future);
    io.run();
    return f.get();
}

void store(std::vector<std::string> values) {
    config::Config c;
    c.values = std::move(values);
    ASSERT_TRUE(config::CONFIG.set(std::move(c)).ok());
}

// Each test runs in a process of its own, so each stores its own configuration.
TEST(GetValues, WithoutValuesAnEmptyMap) {
    store({});
    auto json = call({});
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.body, "{}");
    EXPECT_EQ(json.headers.get("content-type"), "application/json");
    EXPECT_EQ(json.headers.get("content-encoding"), "identity");
    auto mp = call({{"accept", "application/x-msgpack"}});
    EXPECT_EQ(mp.status, 200);
    EXPECT_EQ(mp.body, "\x80");
    EXPECT_EQ(mp.headers.get("content-type"), "application/x-msgpack");
}

TEST(GetValues, ListedVariablesAndSecretsMasked) {
    ::setenv("QVN_TEST_GV_COLOR", "blue", 1);
    ::unsetenv("QVN_TEST_GV_UNSET");
    ::setenv("QVN_AUTH_SECRET", "s3cret-value", 1);
    ::setenv("QVN_AUTH_DEFAULT_PASSWORD", "admin-pass", 1);
    ::setenv("QVN_DB_URI", "postgres://u:dbpw@127.0.0.1:5432/quelvaron", 1);
    ::setenv("QVN_S3_URI", "http://key:s3pw@127.0.0.1:9000?bucket=b", 1);
    store({"QVN_TEST_GV_COLOR", "QVN_TEST_GV_UNSET", "QVN_TEST_GV_COLOR", "QVN_AUTH_SECRET",
           "QVN_AUTH_DEFAULT_PASSWORD", "QVN_DB_URI", "QVN_S3_URI"});
    const std::string m(config::MASK);

    auto json = call({{"authorization", "Bearer not-a-token"}});
    ASSERT_EQ(json.status, 200);
    auto parsed = lib::json::parse(json.body);
    ASSERT_TRUE(parsed.ok()) << json.body;
    lib::json::Value want = lib::json::Object{
        {"QVN_TEST_GV_COLOR", "blue"},
        {"QVN_TEST_GV_UNSET", ""},
        {"QVN_AUTH_SECRET", m},
        {"QVN_AUTH_DEFAULT_PASSWORD", m},
        {"QVN_DB_URI", "postgres://u:" + m + "@127.0.0.1:5432/quelvaron"},
        {"QVN_S3_URI", "http://key:" + m + "@127.0.0.1:9000?bucket=b"},
    };
    EXPECT_EQ(*parsed, want) << json.body;
    for (const char* secret : {"s3cret-value", "admin-pass", "dbpw", "s3pw"})
        EXPECT_EQ(json.body.find(secret), std::string::npos) << secret;

    // MessagePack: a map of strings, not an array; here gzip-compressed.
    auto mp = call({{"accept", "application/x-msgpack"}, {"accept-encoding", "gzip"}});
    ASSERT_EQ(mp.status, 200);
    EXPECT_EQ(mp.headers.get("content-encoding"), "gzip");
    auto raw = lib::compress::decompress(lib::compress::Coding::Gzip, mp.body, 1 << 20);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(static_cast<unsigned char>(raw.value()[0]), 0x86);  // fixmap of 6 entries
    auto back = lib::msgpack::parse(raw.value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, want);

    // Read at every request.
    ::setenv("QVN_TEST_GV_COLOR", "green", 1);
    auto again = lib::json::parse(call({}).body);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again->as_object().find("QVN_TEST_GV_COLOR"), lib::json::Value("green"));
}

TEST(GetValues, NegotiationRefusals) {
    store({"HOME"});
    auto enc = call({{"accept-encoding", "zstd"}});
    EXPECT_EQ(enc.status, 406);
    EXPECT_EQ(enc.body, "accept encoding not supported");
    auto acc = call({{"accept", "application/json; charset=utf-8"}});
    EXPECT_EQ(acc.status, 406);
    EXPECT_EQ(acc.body, "accept not supported");
    EXPECT_EQ(acc.headers.get("content-type"), "text/plain; charset=utf-8");
}

TEST(GetValues, WithoutStoredConfiguration) {
    auto r = call({});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "configuration is not loaded");
}

}  // namespace
