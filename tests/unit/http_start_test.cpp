// The HTTP start-up's order: the router is published before the plain
// listener is bound, and a router cell that is already set stops it first.
#include "src/http/http.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/http_router/test_run.hpp"
#include "lib/runtime/runtime.hpp"
#include "src/config/env.hpp"
#include "src/db/db.hpp"
#include "src/http/www.hpp"
#include "tests/support/servers.hpp"

namespace {

using lib::http::testing::request;
using lib::http::testing::run;

// A task that reaches the database runs on the shared runtime, where the
// pool's connections live.
using lib::runtime::block_on;

class HttpStart : public ::testing::Test {
protected:
    void SetUp() override {
        // The cells are process-wide: each case needs a process of its own,
        // which is how CTest runs them.
        if (quelvaron::http::ROUTER.is_set() || quelvaron::http::www::FILES.is_set())
            GTEST_SKIP() << "needs a fresh process";
        std::string tmpl = (std::filesystem::temp_directory_path() / "qvn-start-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        std::ofstream(dir_ / "index.html") << "<p>i</p>";
        quelvaron::config::Env env;
        env.http_port = "abc";  // the bind fails, so start() returns
        env.https_port = "7221";
        env.auth_secret = "s";
        env.auth_default_password = "p";
        env.www_path = dir_.string();
        // The authentication set-up needs its database.
        env.db_uri = qvn_test::fresh_database("http_start");
        // The file routes' set-up needs its store.
        env.s3_uri = qvn_test::s3().uri(qvn_test::s3().unique_bucket("start"));
        ASSERT_TRUE(quelvaron::config::ENV.set(env).ok());
        auto db = block_on(quelvaron::db::init());
        ASSERT_TRUE(db.ok()) << db.error().message();
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
};

TEST_F(HttpStart, PublishesTheFinishedRouterBeforeBinding) {
    auto r = block_on(quelvaron::http::start());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid port value");
    const lib::http::Handler* h = quelvaron::http::ROUTER.get();
    ASSERT_NE(h, nullptr);
    // The published router is the whole application behind the CORS layer.
    struct Case {
        std::string method, target;
        int status;
        std::string body;
    };
    for (const auto& c : std::vector<Case>{{"GET", "/", 200, "<p>i</p>"},
                                           {"GET", "/any/path", 200, "<p>i</p>"},
                                           {"POST", "/any/path", 405, ""},
                                           {"OPTIONS", "/batch", 200, ""},
                                           {"GET", "/batch", 405, ""},
                                           {"DELETE", "/auth", 401, ""},
                                           {"PUT", "/encrypt-passwords", 401, ""},
                                           {"GET", "/files", 404, ""},
                                           {"PUT", "/files/a", 401, ""},
                                           {"PATCH", "/files/a", 405, ""}}) {
        auto res = run((*h)(request(c.method, c.target)));
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(res.body_bytes(), c.body) << c.method << " " << c.target;
        EXPECT_EQ(res.headers.get("access-control-allow-origin"), "*");
    }
    auto id = run((*h)(request("GET", "/api/object-id")));
    EXPECT_EQ(id.body.size(), 24u);
    EXPECT_EQ(run((*h)(request("HEAD", "/"))).headers.get("content-length"), "8");
}

TEST_F(HttpStart, RouterCellAlreadySetStopsBeforeTheBind) {
    ASSERT_TRUE(quelvaron::http::ROUTER.set(lib::http::Handler([](lib::http::Request) -> lib::http::Task<lib::http::Response> {
                                                co_return lib::http::Response(418);
                                            })).ok());
    auto r = block_on(quelvaron::http::start());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "AlreadyInitializedError");
    EXPECT_EQ(run((*quelvaron::http::ROUTER.get())(request("GET", "/"))).status, 418);
}

}  // namespace
