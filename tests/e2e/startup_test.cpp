// The binary's command line, settings, start-up report and log output.
#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/startup_helpers.hpp"
#include "tests/support/process.hpp"

using namespace qvn_e2e;
using qvn_test::base_env;
using qvn_test::EnvMap;
using qvn_test::Process;
using qvn_test::ProcessOptions;
using qvn_test::run;
using qvn_test::Stream;

namespace {

const char* const kHelp =
    "Quelvaron\n"
    "\n"
    "Usage: quelvaron\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

std::string default_env_block(const std::string& db_uri) {
    return "Env {\n"
           "    http_port: \"7220\",\n"
           "    https_port: \"7221\",\n"
           "    db_uri: \"" + db_uri + "\",\n"
           "    s3_uri: \"http://127.0.0.1:9090\",\n"
           "    auth_secret: ********,\n"
           "    auth_default_password: ********,\n"
           "    config_path: \"/nonexistent/quelvaron.toml\",\n"
           "    www_path: \"/usr/local/share/quelvaron/www\",\n"
           "    use_https: false,\n"
           "    https_cert_path: \"/usr/local/share/quelvaron/self_signed_certs/cert.pem\",\n"
           "    https_key_path: \"/usr/local/share/quelvaron/self_signed_certs/key.pem\",\n"
           "}\n";
}

EnvMap with_base(EnvMap extra) {
    EnvMap env = base_env();
    env["QVN_CONFIG_PATH"] = "/nonexistent/quelvaron.toml";
    for (auto& [k, v] : extra) env[k] = v;
    return env;
}

}  // namespace

TEST(E2eCli, VersionAndHelp) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"--version"}, "quelvaron 0.1.7\n"},
        {{"-V"}, "quelvaron 0.1.7\n"},
        {{"-h"}, kHelp},
        {{"--help"}, kHelp},
        // The first deciding argument wins; later ones are not looked at.
        {{"--help", "--version"}, kHelp},
        {{"--version", "--help"}, "quelvaron 0.1.7\n"},
        {{"-hV"}, kHelp},
        {{"-Vh"}, "quelvaron 0.1.7\n"},
        {{"-h", "serve"}, kHelp},
        {{"-V", "--port=1"}, "quelvaron 0.1.7\n"},
    };
    for (const auto& c : cases) {
        // No settings at all: these exit before any is read.
        auto r = run({.args = c.args});
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
        EXPECT_EQ(r.exit_code(), 0) << c.args[0];
    }
    // The usage line names the program as it was invoked.
    auto r = run({.args = {"-h"}, .argv0 = "/opt/bin/qvn-renamed"});
    EXPECT_NE(r.out.find("\nUsage: qvn-renamed\n"), std::string::npos) << r.out;
}

TEST(E2eCli, BadArgumentsExitTwoBeforeAnythingElse) {
    auto r = run({.args = {"serve"}, .env = base_env()});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "error: The following argument was not expected: serve\n"
              "\n"
              "Usage: quelvaron\n"
              "\n"
              "For more information, try '--help'.\n");
    EXPECT_EQ(r.exit_code(), 2);

    const std::vector<std::string> bad[] = {
        {"--port", "8080"}, {"--port=8080"}, {"-p"}, {"-x"}, {"a", "b"}, {"\xff\xfe"}, {"--versions"},
        // An argument that is refused before a help or version flag decides.
        {"serve", "-h"}, {"--port=1", "--version"}, {"-x", "-V"}, {"--", "-h"},
        // Help and version take no value.
        {"--version=1"}, {"--help=x"}, {"--version="}};
    for (const auto& args : bad) {
        auto b = run({.args = args, .env = base_env()});
        EXPECT_EQ(b.out, "") << args[0];
        EXPECT_EQ(b.exit_code(), 2) << args[0];
        EXPECT_TRUE(b.err.starts_with("error: ")) << b.err;
        EXPECT_NE(b.err.find(args[0]), std::string::npos) << b.err;
        EXPECT_NE(b.err.find("\nUsage: quelvaron\n"), std::string::npos) << b.err;
    }
}

TEST(E2eStartup, RequiredSecrets) {
    struct Case {
        EnvMap env;
        const char* err;
    };
    const Case cases[] = {
        {{}, "Error: required environment variable QVN_AUTH_SECRET is not set\n"},
        {{{"QVN_AUTH_SECRET", "k"}}, "Error: required environment variable QVN_AUTH_DEFAULT_PASSWORD is not set\n"},
        {{{"QVN_AUTH_DEFAULT_PASSWORD", "p"}}, "Error: required environment variable QVN_AUTH_SECRET is not set\n"},
        {{{"QVN_AUTH_SECRET", ""}, {"QVN_AUTH_DEFAULT_PASSWORD", "p"}},
         "Error: required environment variable QVN_AUTH_SECRET is empty\n"},
        {{{"QVN_AUTH_SECRET", "\xc3\x28"}, {"QVN_AUTH_DEFAULT_PASSWORD", "p"}},
         "Error: required environment variable QVN_AUTH_SECRET is not set\n"},
    };
    for (const auto& c : cases) {
        auto r = run({.env = c.env});
        EXPECT_EQ(r.out, "") << c.err;  // nothing printed, not even the settings
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_code(), 1) << c.err;
    }
}

TEST(E2eStartup, PrintsDefaultSettingsThenEmptyConfiguration) {
    // The database host answers, so start-up goes on past the printing while
    // the output is read: to the web root (whose default folder may be
    // missing) and the listeners (a port of its own keeps it from meeting
    // another test's binary on the default port).
    Listener db;
    const std::string http_port = std::to_string(closed_port());
    auto p = run_until_printed(with_base({{"QVN_DB_URI", db.db_uri()}, {"QVN_HTTP_PORT", http_port}}));
    ASSERT_TRUE(p.complete) << p.out << p.err;
    std::string expected = default_env_block(db.db_uri());
    expected.replace(expected.find("\"7220\""), 6, "\"" + http_port + "\"");
    EXPECT_EQ(p.out, expected + kEmptyConfig);
    const std::string missing_www =
        "skip entry error: IO error for operation on /usr/local/share/quelvaron/www: No such file or directory "
        "(os error 2)\n";
    EXPECT_TRUE(p.err.empty() || p.err == missing_www) << p.err;
}

TEST(E2eStartup, SettingsAsSetWithEscapesAndMasks) {
    Listener db;
    std::string db_uri = "postgres://app:db-secret@127.0.0.1:" + std::to_string(db.port()) +
                         "/data?schema=s&password=query-secret";
    auto p = run_until_printed(with_base({
        {"QVN_HTTP_PORT", ""},
        {"QVN_HTTPS_PORT", "\xff"},  // not UTF-8: the default
        {"QVN_DB_URI", db_uri},
        {"QVN_S3_URI", "http://AKID:s3-secret@127.0.0.1:9000?bucket=files"},
        {"QVN_WWW_PATH", "a\"b\\c\nd\te\x01"},
        {"QVN_USE_HTTPS", "true"},
        {"QVN_HTTPS_CERT_PATH", "caf\xc3\xa9\xc2\xa0"},
        {"QVN_AUTH_SECRET", "hmac-secret"},
        {"QVN_AUTH_DEFAULT_PASSWORD", "admin-secret"},
    }));
    ASSERT_TRUE(p.complete) << p.out << p.err;
    EXPECT_EQ(env_block(p.out),
              "Env {\n"
              "    http_port: \"\",\n"
              "    https_port: \"7221\",\n"
              "    db_uri: \"postgres://app:********@127.0.0.1:" +
                  std::to_string(db.port()) +
                  "/data?schema=s&password=********\",\n"
                  "    s3_uri: \"http://AKID:********@127.0.0.1:9000?bucket=files\",\n"
                  "    auth_secret: ********,\n"
                  "    auth_default_password: ********,\n"
                  "    config_path: \"/nonexistent/quelvaron.toml\",\n"
                  "    www_path: \"a\\\"b\\\\c\\nd\\te\\u{1}\",\n"
                  "    use_https: true,\n"
                  "    https_cert_path: \"caf\xc3\xa9\\u{a0}\",\n"
                  "    https_key_path: \"/usr/local/share/quelvaron/self_signed_certs/key.pem\",\n"
                  "}\n");
    EXPECT_EQ(config_block(p.out), kEmptyConfig);
    for (const char* secret : {"db-secret", "query-secret", "s3-secret", "hmac-secret", "admin-secret"}) {
        EXPECT_EQ(p.out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(p.err.find(secret), std::string::npos) << secret;
    }
}

TEST(E2eStartup, UseHttpsOnlyForExactTrue) {
    for (const char* v : {"TRUE", "1", "", " true"}) {
        auto p = run_until_printed(with_base({{"QVN_USE_HTTPS", v}}));
        ASSERT_TRUE(p.complete);
        EXPECT_NE(p.out.find("\n    use_https: false,\n"), std::string::npos) << '"' << v << '"';
    }
}

TEST(E2eStartup, UnparsableDatabaseUriEndsStartUpAfterPrinting) {
    auto r = run(ProcessOptions{.env = with_base({{"QVN_DB_URI", "not a url"}, {"NO_COLOR", "1"}})}, 20s);
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(config_block(r.out), kEmptyConfig);
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    EXPECT_EQ(r.err.find("connection"), std::string::npos) << r.err;  // no wait was attempted
}

TEST(E2eLogging, HostWaitErrorLinesLayoutAndMask) {
    int port = closed_port();
    std::string uri = "postgres://user:wait-secret@127.0.0.1:" + std::to_string(port) + "/db";
    Process p({.env = with_base({{"QVN_DB_URI", uri}, {"NO_COLOR", "1"}})});
    auto line = p.wait_for_line(Stream::Out, [](std::string_view l) { return l.find(" ERROR ") != l.npos; }, 20s);
    ASSERT_TRUE(line) << p.out() << p.err();
    std::regex layout("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ERROR quelvaron::config: "
                      "postgres://user:\\*{8}@127\\.0\\.0\\.1:" + std::to_string(port) +
                      "/db connection failed: .+");
    EXPECT_TRUE(std::regex_match(*line, layout)) << *line;
    p.kill();
    p.wait();
    std::string all = p.out() + p.err();
    EXPECT_EQ(all.find("wait-secret"), std::string::npos);
    EXPECT_EQ(all.find('\x1b'), std::string::npos);
    EXPECT_EQ(p.err(), "");
}

TEST(E2eLogging, HostWaitNamesTheResolverFailureForAnUnknownHost) {
    // ".invalid" never resolves; the resolver's own words follow the prefix.
    std::string uri = "postgres://db-host.invalid/db";
    Process p({.env = with_base({{"QVN_DB_URI", uri}, {"NO_COLOR", "1"}})});
    auto line = p.wait_for_line(Stream::Out, [](std::string_view l) { return l.find(" ERROR ") != l.npos; }, 20s);
    ASSERT_TRUE(line) << p.out() << p.err();
    std::regex layout("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ERROR quelvaron::config: "
                      "postgres://db-host\\.invalid/db connection failed: failed to lookup address information: .+");
    EXPECT_TRUE(std::regex_match(*line, layout)) << *line;
    p.kill();
    p.wait();
}

TEST(E2eLogging, StyledUnlessNoColorIsNonEmpty) {
    int port = closed_port();
    std::string uri = "postgres://127.0.0.1:" + std::to_string(port) + "/db";
    // Unset, empty, or bytes that are not valid UTF-8 (read like an unset variable).
    for (const char* no_color : std::initializer_list<const char*>{"", nullptr, "\xff\xfe", "1\xc3"}) {
        EnvMap env = with_base({{"QVN_DB_URI", uri}});
        if (no_color) env["NO_COLOR"] = no_color;
        Process p({.env = env});
        auto line = p.wait_for_line(Stream::Out, [](std::string_view l) { return l.find("ERROR") != l.npos; }, 20s);
        ASSERT_TRUE(line) << p.out();
        EXPECT_NE(line->find("\x1b[31mERROR\x1b[0m"), std::string::npos) << *line;
        EXPECT_NE(line->find("\x1b[2mquelvaron::config:\x1b[0m"), std::string::npos) << *line;
        // The printed blocks are never styled.
        EXPECT_EQ(p.out().substr(0, p.out().find("}\n")).find('\x1b'), std::string::npos);
    }
}

TEST(E2eLogging, FilterDirectivesAndComplaints) {
    int port = closed_port();
    std::string uri = "postgres://127.0.0.1:" + std::to_string(port) + "/db";
    // An invalid piece is reported on standard error; the valid ones apply.
    {
        Process p({.env = with_base({{"QVN_DB_URI", uri},
                                     {"NO_COLOR", "1"},
                                     {"QVN_LOG", "quelvaron::config=loud,,[span{a=(}],quelvaron=warn"}})});
        auto line = p.wait_for_line(Stream::Out, [](std::string_view l) { return l.find(" ERROR ") != l.npos; }, 20s);
        EXPECT_TRUE(line) << p.out();
        p.kill();
        p.wait();
        std::string err = p.err();
        const std::string first = "ignoring `quelvaron::config=loud`: invalid filter directive\n";
        const std::string second = "ignoring `[span{a=(}]`: invalid field filter: ";
        EXPECT_TRUE(err.starts_with(first + second)) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    }
    // Only invalid pieces: the default "error" applies after the complaint.
    {
        Process p({.env = with_base({{"QVN_DB_URI", uri}, {"NO_COLOR", "1"}, {"QVN_LOG", "=debug"}})});
        auto line = p.wait_for_line(Stream::Out, [](std::string_view l) { return l.find(" ERROR ") != l.npos; }, 20s);
        EXPECT_TRUE(line) << p.out();
        p.kill();
        p.wait();
        EXPECT_EQ(p.err(), "ignoring `=debug`: invalid filter directive\n");
    }
    // A value that is not valid text counts as empty: the default "error"
    // applies, without a complaint.
    for (const char* spec : {"\xff", "quelvaron::config=off\xff,quelvaron::http=info"}) {
        Process p({.env = with_base({{"QVN_DB_URI", uri}, {"NO_COLOR", "1"}, {"QVN_LOG", spec}})});
        auto line = p.wait_for_line(Stream::Out, [](std::string_view l) { return l.find(" ERROR ") != l.npos; }, 20s);
        EXPECT_TRUE(line) << p.out();
        p.kill();
        p.wait();
        EXPECT_EQ(p.err(), "");
    }
}
