// The configuration file as the binary reads and prints it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/startup_helpers.hpp"
#include "tests/support/process.hpp"

using namespace qvn_e2e;

namespace {

class E2eConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("qvn_e2e_config_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& text) {
        auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    Printed printed_for_path(const std::string& path) {
        auto env = qvn_test::base_env();
        env["QVN_CONFIG_PATH"] = path;
        return run_until_printed(env);
    }

    std::string config_for(const std::string& text) {
        auto p = printed_for_path(write("config.toml", text));
        EXPECT_TRUE(p.complete) << p.out << p.err;
        EXPECT_EQ(p.err, "");  // a rejected file leaves no message
        return config_block(p.out);
    }

    std::filesystem::path dir_;
};

}  // namespace

TEST_F(E2eConfigFile, MissingDirectoryOrUnreadableGivesTheEmptyConfiguration) {
    for (const std::string& path : {(dir_ / "missing.toml").string(), dir_.string(), std::string("")}) {
        auto p = printed_for_path(path);
        ASSERT_TRUE(p.complete) << path;
        EXPECT_EQ(config_block(p.out), kEmptyConfig) << path;
        EXPECT_EQ(p.err, "") << path;
    }
    // A relative path is taken from the working directory.
    write("rel.toml", "values = ['REL']\n");
    auto env = qvn_test::base_env();
    env["QVN_CONFIG_PATH"] = "rel.toml";
    Listener db;
    env["QVN_DB_URI"] = db.db_uri();
    qvn_test::Process p({.env = env, .cwd = dir_.string()});
    ASSERT_TRUE(p.wait_for_output(qvn_test::Stream::Out, [](std::string_view t) { return closed_blocks(t) >= 2; },
                                  20s));
    EXPECT_NE(config_block(p.out()).find("\"REL\""), std::string::npos) << p.out();
}

TEST_F(E2eConfigFile, RejectedFilesPrintEmpty) {
    const char* rejected[] = {
        "values = 'HOME'\n",
        "tables = { posts = 1 }\n",
        "[tables]\nposts = 'public'\n[proxies.up]\nauth_path = '/a'\nvalues = ['X']\n",
        "proxies = { up = ['u', 'a', 'n'] }\n",
        "[proxies.up]\nurl = 'u'\naccess_controls = [['/*', 'GET']]\n",
        "[proxies.up]\nurl = 'u'\naccess_controls = [{ path = '/', methods = 'GET', permission = 'x' }]\n",
        "[[proxies.up]]\nurl = 'u'\n",
        "a = 1\na = 2\n",
        "[tables]\n[tables]\n",
        "tables = {",
        "values = ['\xff']\n",
    };
    for (const char* text : rejected) EXPECT_EQ(config_for(text), kEmptyConfig) << text;
}

TEST_F(E2eConfigFile, AcceptedFormsPrintExactly) {
    EXPECT_EQ(config_for(""), kEmptyConfig);
    EXPECT_EQ(config_for("Tables = { a = 'b' }\nwhen = 1979-05-27T07:32:00Z\n"), kEmptyConfig);

    EXPECT_EQ(config_for("values = ['B', 'A', 'B']\n[tables]\nposts = 'public'\n"),
              "Config {\n"
              "    tables: {\n"
              "        \"posts\": \"public\",\n"
              "    },\n"
              "    proxies: {},\n"
              "    values: [\n"
              "        \"B\",\n"
              "        \"A\",\n"
              "        \"B\",\n"
              "    ],\n"
              "}\n");

    // Array form with four strings, and a seven-element array whose seventh is ignored;
    // a rule with an ignored fourth element.
    EXPECT_EQ(config_for("[proxies]\n"
                         "one = ['http://127.0.0.1:1', '/token', 'svc', 'pw-one']\n"),
              "Config {\n"
              "    tables: {},\n"
              "    proxies: {\n"
              "        \"one\": Proxy {\n"
              "            url: \"http://127.0.0.1:1\",\n"
              "            auth_path: Some(\n"
              "                \"/token\",\n"
              "            ),\n"
              "            username: Some(\n"
              "                \"svc\",\n"
              "            ),\n"
              "            password: Some(\n"
              "                ********,\n"
              "            ),\n"
              "            access_controls: [],\n"
              "            sse: [],\n"
              "        },\n"
              "    },\n"
              "    values: [],\n"
              "}\n");
    EXPECT_EQ(config_for("[proxies]\n"
                         "seven = ['u', 'a', 'n', 'pw', [['/*', 'GET', 'noauth', 4]], ['/ev'], 7]\n"),
              "Config {\n"
              "    tables: {},\n"
              "    proxies: {\n"
              "        \"seven\": Proxy {\n"
              "            url: \"u\",\n"
              "            auth_path: Some(\n"
              "                \"a\",\n"
              "            ),\n"
              "            username: Some(\n"
              "                \"n\",\n"
              "            ),\n"
              "            password: Some(\n"
              "                ********,\n"
              "            ),\n"
              "            access_controls: [\n"
              "                (\n"
              "                    \"/*\",\n"
              "                    \"GET\",\n"
              "                    \"noauth\",\n"
              "                ),\n"
              "            ],\n"
              "            sse: [\n"
              "                \"/ev\",\n"
              "            ],\n"
              "        },\n"
              "    },\n"
              "    values: [],\n"
              "}\n");
}

TEST_F(E2eConfigFile, ProxyTableWithSecretsAndEscapes) {
    std::string out = config_for(R"(
[proxies."gate \"1\""]
url = "http://svc:url-secret@127.0.0.1:8080"
username = "line\nfeed"
password = "proxy-secret"
access_controls = [["/a\\b", "GET,POST", "staff"]]
)");
    EXPECT_EQ(out,
              "Config {\n"
              "    tables: {},\n"
              "    proxies: {\n"
              "        \"gate \\\"1\\\"\": Proxy {\n"
              "            url: \"http://svc:********@127.0.0.1:8080\",\n"
              "            auth_path: None,\n"
              "            username: Some(\n"
              "                \"line\\nfeed\",\n"
              "            ),\n"
              "            password: Some(\n"
              "                ********,\n"
              "            ),\n"
              "            access_controls: [\n"
              "                (\n"
              "                    \"/a\\\\b\",\n"
              "                    \"GET,POST\",\n"
              "                    \"staff\",\n"
              "                ),\n"
              "            ],\n"
              "            sse: [],\n"
              "        },\n"
              "    },\n"
              "    values: [],\n"
              "}\n");
    EXPECT_EQ(out.find("secret"), std::string::npos);
}
