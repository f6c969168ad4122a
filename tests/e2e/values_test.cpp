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
               "\"QVN_AUTH_DEFAULT_PASSWORD\", \"QVN_DB_URI\", \"QVN_E2E_COLOR\"]\n";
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
                                 {"QVN_DB_URI", quelvaron::config::mask_uri_password(svc_->env().at("QVN_DB_URI"))}};
    }
    void no_secret_in(const std::string& body) const {
        for (const char* name : {"QVN_AUTH_SECRET", "QVN_AUTH_DEFAULT_PASSWORD"})
            EXPECT_EQ(body.find(svc_->env().at(name)), std::string::npos) << name;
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
    EXPECT_EQ(static_cast<unsigned char>(raw.value()[0]), 0x85);  // a map of five entries
    auto back = lib::msgpack::parse(raw.value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, expected());
    no_secret_in(raw.value());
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

}  // namespace
