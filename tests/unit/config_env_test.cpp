#include "src/config/env.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

using quelvaron::config::Env;

namespace {

using Vars = std::map<std::string, std::string>;

lib::Result<Env> from(const Vars& vars) {
    return Env::from_lookup([&](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    });
}

Vars secrets() { return {{"QVN_AUTH_SECRET", "hmac-key"}, {"QVN_AUTH_DEFAULT_PASSWORD", "admin-pw"}}; }

}  // namespace

TEST(ConfigEnv, DefaultsWithOnlyTheSecrets) {
    auto e = from(secrets());
    ASSERT_TRUE(e.ok()) << e.error().report();
    EXPECT_EQ(e->http_port, "7220");
    EXPECT_EQ(e->https_port, "7221");
    EXPECT_EQ(e->db_uri, "postgres://127.0.0.1:5432/quelvaron");
    EXPECT_EQ(e->s3_uri, "http://127.0.0.1:9090");
    EXPECT_EQ(e->auth_secret, "hmac-key");
    EXPECT_EQ(e->auth_default_password, "admin-pw");
    EXPECT_EQ(e->config_path, "/usr/local/share/quelvaron/config.toml");
    EXPECT_EQ(e->www_path, "/usr/local/share/quelvaron/www");
    EXPECT_FALSE(e->use_https);
    EXPECT_EQ(e->https_cert_path, "/usr/local/share/quelvaron/self_signed_certs/cert.pem");
    EXPECT_EQ(e->https_key_path, "/usr/local/share/quelvaron/self_signed_certs/key.pem");
    EXPECT_EQ(e->debug_string(),
              "Env {\n"
              "    http_port: \"7220\",\n"
              "    https_port: \"7221\",\n"
              "    db_uri: \"postgres://127.0.0.1:5432/quelvaron\",\n"
              "    s3_uri: \"http://127.0.0.1:9090\",\n"
              "    auth_secret: ********,\n"
              "    auth_default_password: ********,\n"
              "    config_path: \"/usr/local/share/quelvaron/config.toml\",\n"
              "    www_path: \"/usr/local/share/quelvaron/www\",\n"
              "    use_https: false,\n"
              "    https_cert_path: \"/usr/local/share/quelvaron/self_signed_certs/cert.pem\",\n"
              "    https_key_path: \"/usr/local/share/quelvaron/self_signed_certs/key.pem\",\n"
              "}");
}

TEST(ConfigEnv, UseHttpsOnlyForExactTrue) {
    const std::pair<const char*, bool> cases[] = {
        {"true", true}, {"TRUE", false}, {"True", false}, {"1", false}, {"", false}, {" true", false}, {"true ", false}};
    for (auto [value, want] : cases) {
        Vars v = secrets();
        v["QVN_USE_HTTPS"] = value;
        EXPECT_EQ(from(v)->use_https, want) << '"' << value << '"';
    }
}

TEST(ConfigEnv, ValuesAsSetEmptyAndNotUtf8) {
    Vars v = secrets();
    v["QVN_HTTP_PORT"] = "";
    v["QVN_HTTPS_PORT"] = " 8443 ";
    v["QVN_WWW_PATH"] = "relative/www";
    v["QVN_CONFIG_PATH"] = "bad\xff";       // not UTF-8: the default
    v["QVN_HTTPS_KEY_PATH"] = "\xc3\xa9t\xc3\xa9";  // valid UTF-8: kept
    auto e = from(v);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->http_port, "");
    EXPECT_EQ(e->https_port, " 8443 ");
    EXPECT_EQ(e->www_path, "relative/www");
    EXPECT_EQ(e->config_path, "/usr/local/share/quelvaron/config.toml");
    EXPECT_EQ(e->https_key_path, "\xc3\xa9t\xc3\xa9");
}

TEST(ConfigEnv, RequiredSecrets) {
    struct Case {
        Vars vars;
        const char* error;
    };
    const Case cases[] = {
        {{}, "required environment variable QVN_AUTH_SECRET is not set"},
        {{{"QVN_AUTH_SECRET", "k"}}, "required environment variable QVN_AUTH_DEFAULT_PASSWORD is not set"},
        {{{"QVN_AUTH_DEFAULT_PASSWORD", "p"}}, "required environment variable QVN_AUTH_SECRET is not set"},
        {{{"QVN_AUTH_SECRET", "k\xfe"}, {"QVN_AUTH_DEFAULT_PASSWORD", "p"}},
         "required environment variable QVN_AUTH_SECRET is not set"},
        {{{"QVN_AUTH_SECRET", "k"}, {"QVN_AUTH_DEFAULT_PASSWORD", "\xc0\x80"}},
         "required environment variable QVN_AUTH_DEFAULT_PASSWORD is not set"},
        {{{"QVN_AUTH_SECRET", ""}, {"QVN_AUTH_DEFAULT_PASSWORD", "p"}},
         "required environment variable QVN_AUTH_SECRET is empty"},
    };
    for (const auto& c : cases) {
        auto e = from(c.vars);
        ASSERT_FALSE(e.ok()) << c.error;
        EXPECT_EQ(e.error().report(), c.error);
    }
    // An empty initial password is a value like any other: only the signing secret must not be empty.
    auto empty_password = from({{"QVN_AUTH_SECRET", "k"}, {"QVN_AUTH_DEFAULT_PASSWORD", ""}});
    ASSERT_TRUE(empty_password.ok());
    EXPECT_EQ(empty_password->auth_default_password, "");
}

TEST(ConfigEnv, PrintedFormMasksSecretsAndEscapes) {
    Vars v = secrets();
    v["QVN_DB_URI"] = "postgres://app:db-pass@db.local:6543/data?schema=s&password=q-pass";
    v["QVN_S3_URI"] = "http://AKID:s3-pass@127.0.0.1:9000?bucket=b";
    v["QVN_WWW_PATH"] = "line\nfeed \"quoted\" back\\slash\ttab";
    v["QVN_USE_HTTPS"] = "true";
    auto e = from(v);
    ASSERT_TRUE(e.ok());
    std::string printed = e->debug_string();
    EXPECT_EQ(printed,
              "Env {\n"
              "    http_port: \"7220\",\n"
              "    https_port: \"7221\",\n"
              "    db_uri: \"postgres://app:********@db.local:6543/data?schema=s&password=********\",\n"
              "    s3_uri: \"http://AKID:********@127.0.0.1:9000?bucket=b\",\n"
              "    auth_secret: ********,\n"
              "    auth_default_password: ********,\n"
              "    config_path: \"/usr/local/share/quelvaron/config.toml\",\n"
              "    www_path: \"line\\nfeed \\\"quoted\\\" back\\\\slash\\ttab\",\n"
              "    use_https: true,\n"
              "    https_cert_path: \"/usr/local/share/quelvaron/self_signed_certs/cert.pem\",\n"
              "    https_key_path: \"/usr/local/share/quelvaron/self_signed_certs/key.pem\",\n"
              "}");
    for (const char* secret : {"hmac-key", "admin-pw", "db-pass", "s3-pass", "q-pass"}) {
        EXPECT_EQ(printed.find(secret), std::string::npos) << secret;
    }
}

TEST(ConfigEnv, ProcessCellReadsOnceAcrossThreads) {
    ::setenv("QVN_AUTH_SECRET", "cell-secret", 1);
    ::setenv("QVN_AUTH_DEFAULT_PASSWORD", "cell-pw", 1);
    ::setenv("QVN_HTTP_PORT", "1234", 1);
    std::atomic<bool> go{false};
    std::vector<const Env*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            auto e = quelvaron::config::ENV.get();
            seen[i] = e.ok() ? *e : nullptr;
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    for (const Env* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(seen[0]->http_port, "1234");
    // Later changes to the environment are not seen; the cell cannot be set again.
    ::setenv("QVN_HTTP_PORT", "9999", 1);
    EXPECT_EQ(quelvaron::config::env().http_port, "1234");
    EXPECT_FALSE(quelvaron::config::ENV.set(*seen[0]).ok());
}

TEST(ConfigEnv, FailedFirstReadIsRemembered) {
    quelvaron::config::EnvCell cell;
    ::unsetenv("QVN_AUTH_SECRET");
    auto first = cell.get();
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().message(), "required environment variable QVN_AUTH_SECRET is not set");
    ::setenv("QVN_AUTH_SECRET", "late", 1);
    EXPECT_FALSE(cell.get().ok());
}
