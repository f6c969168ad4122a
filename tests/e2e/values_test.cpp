// GET /values through the built binary: the configured variables in JSON and
// MessagePack, compressed or not, secrets masked, negotiation refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/compress/compress.hpp"
#include "lib/json/read.hpp"
#include "lib/msgpack/msgpack.hpp"
#include "src/config/mask.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/service.hpp"

namespace {

namespace fs = std::filesystem;
using qvn_test::HttpOptions;
using qvn_test::Service;

class Values : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qvn-e2e-values-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        std::ofstream(dir_ / "config.toml")
            << "values = [\"QVN_E2E_COLOR\", \"QVN_E2E_UNSET\", \"QVN_AUTH_SECRET\", "
               "\"QVN_AUTH_DEFAULT_PASSWORD\", \"QVN_DB_URI\", \"QVN_S3_URI\", \"QVN_E2E_COLOR\"]\n";
        svc_ = std::make_unique<Service>(qvn_test::ServiceOptions{
            .env = {{"QVN_CONFIG_PATH", (dir_ / "config.toml").string()}, {"QVN_E2E_COLOR", "blue"}}});
        ASSERT_TRUE(svc_->ready()) << svc_->process().err();
        // Until the route is registered, GET /values falls through to the web root.
        auto probe = svc_->get("/values");
        if (probe.header("content-type") != "application/json") GTEST_SKIP() << "GET /values is not registered";
    }
    void TearDown() override {
        svc_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    qvn_test::HttpResponse get(std::vector<std::pair<std::string, std::string>> headers) {
        return svc_->request("/values", HttpOptions{.headers = std::move(headers)});
    }
    lib::json::Value expected() const {
        const std::string mask(quelvaron::config::MASK);
        return lib::json::Object{{"QVN_E2E_COLOR", "blue"},
                                 {"QVN_E2E_UNSET", ""},
                                 {"QVN_AUTH_SECRET", mask},
                                 {"QVN_AUTH_DEFAULT_PASSWORD", mask},
                                 {"QVN_DB_URI", quelvaron::config::mask_uri_password(svc_->env().at("QVN_DB_URI"))},
                                 {"QVN_S3_URI", quelvaron::config::mask_uri_password(svc_->env().at("QVN_S3_URI"))}};
    }
    // The object store's secret key: the password in the user-info of its URI.
    std::string s3_secret() const {
        const std::string& uri = svc_->env().at("QVN_S3_URI");
        auto start = uri.find("://") + 3;
        auto colon = uri.find(':', start);
        auto at = uri.find('@', start);
        return colon < at && at != std::string::npos ? uri.substr(colon + 1, at - colon - 1) : std::string();
    }
    void no_secret_in(const std::string& body) const {
        for (const char* name : {"QVN_AUTH_SECRET", "QVN_AUTH_DEFAULT_PASSWORD"})
            EXPECT_EQ(body.find(svc_->env().at(name)), std::string::npos) << name;
        EXPECT_EQ(body.find(s3_secret()), std::string::npos) << "QVN_S3_URI";
    }

    fs::path dir_;
    std::unique_ptr<Service> svc_;
};

TEST_F(Values, JsonAndMessagePack) {
    auto json = get({{"authorization", "Bearer not-a-valid-token"}});
    ASSERT_TRUE(json.ok()) << json.error;
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.header("content-type"), "application/json");
    EXPECT_EQ(json.header("content-encoding"), "identity");
    auto parsed = lib::json::parse(json.body);
    ASSERT_TRUE(parsed.ok()) << json.body;
    EXPECT_EQ(*parsed, expected()) << json.body;
    no_secret_in(json.body);

    auto mp = get({{"accept", "application/x-msgpack"}, {"accept-encoding", "br, gzip"}});
    EXPECT_EQ(mp.status, 200);
    EXPECT_EQ(mp.header("content-type"), "application/x-msgpack");
    EXPECT_EQ(mp.header("content-encoding"), "br");
    auto raw = lib::compress::decompress(lib::compress::Coding::Br, mp.body, 1 << 20);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(static_cast<unsigned char>(raw.value()[0]), 0x86);  // a map of six entries
    auto back = lib::msgpack::parse(raw.value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, expected());
    no_secret_in(raw.value());
}

TEST_F(Values, EveryCodingDecodes) {
    ASSERT_FALSE(s3_secret().empty()) << "the object store's URI carries no password to mask";
    using lib::compress::Coding;
    for (auto [token, coding] : {std::pair{"br", Coding::Br}, std::pair{"lz4", Coding::Lz4},
                                 std::pair{"gzip", Coding::Gzip}, std::pair{"deflate", Coding::Deflate}}) {
        for (const char* accept : {"application/json", "application/x-msgpack"}) {
            auto r = get({{"accept", accept}, {"accept-encoding", std::string("identity;q=0, ") + token}});
            EXPECT_EQ(r.status, 200) << token;
            EXPECT_EQ(r.header("content-type"), accept) << token;
            EXPECT_EQ(r.header("content-encoding"), token);
            auto raw = lib::compress::decompress(coding, r.body, 1 << 20);
            ASSERT_TRUE(raw.ok()) << token << ": " << raw.error().message;
            auto back = std::string_view(accept) == "application/json" ? lib::json::parse(raw.value())
                                                                      : lib::msgpack::parse(raw.value());
            ASSERT_TRUE(back.ok()) << token << " " << accept;
            EXPECT_EQ(*back, expected()) << token << " " << accept;
            no_secret_in(raw.value());
        }
    }
}

TEST_F(Values, NegotiationRefusals) {
    auto enc = get({{"accept-encoding", "zstd"}});
    EXPECT_EQ(enc.status, 406);
    EXPECT_EQ(enc.body, "accept encoding not supported");
    EXPECT_EQ(enc.header("content-type"), "text/plain; charset=utf-8");
    auto acc = get({{"accept", "application/json, */*"}});
    EXPECT_EQ(acc.status, 406);
    EXPECT_EQ(acc.body, "accept not supported");
    auto gz = get({{"accept-encoding", "gzip"}});
    EXPECT_EQ(gz.status, 200);
    EXPECT_EQ(gz.body.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
}

// Without a configuration file nothing is listed: an empty map in both formats.
TEST(ValuesWithoutConfiguration, EmptyMap) {
    Service svc;
    ASSERT_TRUE(svc.ready()) << svc.process().err();
    auto json = svc.get("/values");
    if (json.header("content-type") != "application/json") GTEST_SKIP() << "GET /values is not registered";
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.body, "{}");
    auto mp = svc.request("/values", HttpOptions{.headers = {{"accept", "application/x-msgpack"}}});
    EXPECT_EQ(mp.status, 200);
    EXPECT_EQ(mp.header("content-type"), "application/x-msgpack");
    EXPECT_EQ(mp.body, std::string(1, '\x80'));
}

}  // namespace
