#include "src/config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/runtime/runtime.hpp"

using namespace quelvaron::config;

namespace {

const char* const kEmptyPrinted =
    "Config {\n"
    "    tables: {},\n"
    "    proxies: {},\n"
    "    values: [],\n"
    "}";

std::string printed(std::string_view toml) {
    auto c = parse_config(toml);
    return c.ok() ? c->debug_string() : "rejected: " + c.error().message();
}

bool accepted(std::string_view toml) { return parse_config(toml).ok(); }

}  // namespace

TEST(ConfigFile, EmptyAndIgnoredKeys) {
    EXPECT_EQ(Config{}.debug_string(), kEmptyPrinted);
    const char* empty_files[] = {
        "",
        "# only a comment\n",
        "Tables = { a = 'b' }\nVALUES = 1\n",
        "other = 1979-05-27T07:32:00Z\nlocal = 07:32:00\nx = [1, 2]\n[section]\nk = true\n",
        "values = []\n[tables]\n[proxies]\n",
    };
    for (const char* f : empty_files) EXPECT_EQ(printed(f), kEmptyPrinted) << f;
}

TEST(ConfigFile, WholeFileRejected) {
    const char* rejected[] = {
        "values = 'PATH'",                                   // a string where an array is expected
        "values = ['A', 1]",
        "tables = { posts = 1 }",                            // an integer permission
        "tables = { posts = true }",
        "tables = 1979-05-27T07:32:00Z",                     // a date-time as the whole table
        "tables = ['a']",
        "proxies = []",
        "[tables]\nposts = 'public'\n[proxies.up]\nsse = []\n",  // a proxy without url
        "[proxies.up]\nurl = 1\n",
        "[proxies.up]\nurl = 'u'\nauth_path = 2\n",
        "[proxies.up]\nurl = 'u'\nsse = 'one'\n",
        "[proxies.up]\nurl = 'u'\naccess_controls = [['/*', 'GET']]\n",          // a short rule
        "[proxies.up]\nurl = 'u'\naccess_controls = [{ path = '/', methods = 'GET', permission = 'x' }]\n",
        "[proxies.up]\nurl = 'u'\naccess_controls = [['/*', 'GET', 3]]\n",
        "[proxies.up]\nurl = 'u'\naccess_controls = ['/*', 'GET', 'x']\n",
        "[[proxies.up]]\nurl = 'u'\n",                      // an array of tables for a proxy
        "proxies = { up = ['u', 'a', 'n'] }",                // a short array form
        "proxies = { up = ['u', 'a', 'n', 4] }",
        "proxies = { up = ['u', 'a', 'n', 'p', 'rules'] }",
        "proxies = { up = ['u', 'a', 'n', 'p', [], [1]] }",
        "proxies = { up = 'u' }",
        "a = 1\na = 2\n",                                    // TOML rules
        "[tables]\nx = 'a'\n[tables]\ny = 'b'\n",
        "tables = { a = 'b' ",
        "values = ['\xff']",                                 // not UTF-8
    };
    for (const char* f : rejected) EXPECT_FALSE(accepted(f)) << f;
}

TEST(ConfigFile, ProxyForms) {
    // Table form with only url.
    EXPECT_EQ(printed("[proxies.up]\nurl = 'http://127.0.0.1:8080'\n"),
              "Config {\n"
              "    tables: {},\n"
              "    proxies: {\n"
              "        \"up\": Proxy {\n"
              "            url: \"http://127.0.0.1:8080\",\n"
              "            auth_path: None,\n"
              "            username: None,\n"
              "            password: None,\n"
              "            access_controls: [],\n"
              "            sse: [],\n"
              "        },\n"
              "    },\n"
              "    values: [],\n"
              "}");

    // Array forms: four strings; seven elements with an ignored seventh; rule
    // with an ignored fourth element.
    auto four = parse_config("proxies = { p = ['u', '/login', 'name', 'pw'] }");
    ASSERT_TRUE(four.ok());
    const Proxy* p = four->proxies.get("p");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, (Proxy{"u", "/login", "name", "pw", {}, {}}));

    auto seven = parse_config("proxies = { p = ['u', 'a', 'n', 'w', [['/x', 'GET', 'public', 9]], ['ev'], 7] }");
    ASSERT_TRUE(seven.ok());
    EXPECT_EQ(*seven->proxies.get("p"), (Proxy{"u", "a", "n", "w", {{"/x", "GET", "public"}}, {"ev"}}));

    // Inline tables and dotted keys say the same as sections.
    const char* same[] = {
        "[proxies.p]\nurl = 'u'\nusername = 'n'\nsse = ['a', 'b']\n",
        "proxies = { p = { url = 'u', username = 'n', sse = ['a', 'b'] } }\n",
        "proxies.p.url = 'u'\nproxies.p.username = 'n'\nproxies.p.sse = ['a', 'b']\n",
        "[proxies]\np = { url = 'u', username = 'n', sse = ['a', 'b'], extra = 1979-05-27 }\n",
    };
    for (const char* f : same) {
        auto c = parse_config(f);
        ASSERT_TRUE(c.ok()) << f;
        EXPECT_EQ(*c->proxies.get("p"), (Proxy{"u", std::nullopt, "n", std::nullopt, {}, {"a", "b"}})) << f;
    }
}

TEST(ConfigFile, FullPrintedFormMasksPasswords) {
    const char* toml = R"(
values = ["HOME", "QVN_HTTP_PORT", "HOME"]

[tables]
posts = "public"
"odd \"name\"" = "line\nfeed\\"

[proxies.svc]
url = "http://user:url-secret@127.0.0.1:9000"
auth_path = "/token"
username = "svc-user"
password = "proxy-secret"
access_controls = [["/public/*", "GET", "noauth"], ["/*", "GET,POST", "staff"]]
sse = ["/events"]
)";
    std::string out = printed(toml);
    EXPECT_EQ(out,
              "Config {\n"
              "    tables: {\n"
              "        \"odd \\\"name\\\"\": \"line\\nfeed\\\\\",\n"
              "        \"posts\": \"public\",\n"
              "    },\n"
              "    proxies: {\n"
              "        \"svc\": Proxy {\n"
              "            url: \"http://user:********@127.0.0.1:9000\",\n"
              "            auth_path: Some(\n"
              "                \"/token\",\n"
              "            ),\n"
              "            username: Some(\n"
              "                \"svc-user\",\n"
              "            ),\n"
              "            password: Some(\n"
              "                ********,\n"
              "            ),\n"
              "            access_controls: [\n"
              "                (\n"
              "                    \"/public/*\",\n"
              "                    \"GET\",\n"
              "                    \"noauth\",\n"
              "                ),\n"
              "                (\n"
              "                    \"/*\",\n"
              "                    \"GET,POST\",\n"
              "                    \"staff\",\n"
              "                ),\n"
              "            ],\n"
              "            sse: [\n"
              "                \"/events\",\n"
              "            ],\n"
              "        },\n"
              "    },\n"
              "    values: [\n"
              "        \"HOME\",\n"
              "        \"QVN_HTTP_PORT\",\n"
              "        \"HOME\",\n"
              "    ],\n"
              "}");
    EXPECT_EQ(out.find("secret"), std::string::npos);
}

TEST(ConfigFile, CopiesKeepOrderAndEquality) {
    auto c = parse_config(
        "[tables]\nz = '1'\na = '2'\nm = '3'\n"
        "[proxies.b]\nurl = 'u1'\npassword = 'p'\naccess_controls = [['/', 'GET', 'x']]\n"
        "[proxies.a]\nurl = 'u2'\nsse = ['s']\n");
    ASSERT_TRUE(c.ok());
    Config copy = *c;
    EXPECT_EQ(copy, *c);
    auto keys = [](const auto& map) {
        std::vector<std::string> out;
        for (const auto& [k, v] : map) out.push_back(k);
        return out;
    };
    EXPECT_EQ(keys(copy.tables), keys(c->tables));
    EXPECT_EQ(keys(copy.proxies), keys(c->proxies));
    Map<Proxy> cloned = c->proxies;
    EXPECT_EQ(cloned, c->proxies);
    EXPECT_EQ(keys(cloned), keys(c->proxies));
    EXPECT_EQ(copy.debug_string(), c->debug_string());
    // Independent: changing the copy leaves the source alone.
    cloned.insert_or_assign("b", Proxy{"changed", {}, {}, {}, {}, {}});
    EXPECT_EQ(c->proxies.get("b")->url, "u1");
    EXPECT_NE(cloned, c->proxies);
}

TEST(ConfigFile, MapKeepsKeysUnique) {
    Map<std::string> m;
    m.insert_or_assign("a", "1");
    m.insert_or_assign("b", "2");
    m.insert_or_assign("a", "3");
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(*m.get("a"), "3");
    EXPECT_EQ(m.begin()->first, "a");
    EXPECT_TRUE(m.erase("a"));
    EXPECT_FALSE(m.contains("a"));
    EXPECT_EQ((Map<std::string>{{"x", "1"}, {"y", "2"}}), (Map<std::string>{{"y", "2"}, {"x", "1"}}));
}

TEST(ConfigFile, CellIsWrittenOnce) {
    Config first;
    first.values = {"A"};
    ASSERT_TRUE(CONFIG.set(first).ok());
    Config second;
    second.values = {"B"};
    auto again = CONFIG.set(second);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "AlreadyInitializedError");
    EXPECT_EQ(CONFIG.get()->values, std::vector<std::string>{"A"});
}

TEST(ConfigFile, LoadingFromDisk) {
    auto dir = std::filesystem::temp_directory_path() / ("qvn_config_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "good.toml") << "values = ['X']\n";
    std::ofstream(dir / "bad.toml") << "values = 'X'\n";
    std::vector<Config> got;
    // "" names the directory itself.
    const std::vector<std::string> paths = {(dir / "good.toml").string(), (dir / "bad.toml").string(),
                                            (dir / "missing.toml").string(), dir.string()};
    lib::runtime::run_main([&]() -> lib::runtime::Task<int> {
        for (const auto& path : paths) {
            Config c = co_await load_config_from(path);
            got.push_back(std::move(c));
        }
        co_return 0;
    });
    std::filesystem::remove_all(dir);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].values, std::vector<std::string>{"X"});
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(got[i], Config{}) << i;
}
