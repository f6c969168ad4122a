// The database set-up in the start-up of the built binary: it runs after the
// host wait, hands the client the URI without its "schema" pairs, ends
// start-up with the client's refusal, and opens no connection before the
// first collection table is created.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/e2e/startup_helpers.hpp"
#include "tests/support/process.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/service.hpp"

namespace {

using namespace std::chrono_literals;
using qvn_e2e::Listener;
using qvn_test::Process;
using qvn_test::Stream;

qvn_test::EnvMap with_db(std::string uri) {
    auto env = qvn_test::base_env();
    env["QVN_DB_URI"] = std::move(uri);
    env["QVN_HTTP_PORT"] = std::to_string(qvn_e2e::closed_port());
    env["NO_COLOR"] = "1";
    return env;
}

TEST(E2eDbStartup, ClientRefusalEndsStartUpOnlyAfterTheHostWait) {
    // The host accepts: the set-up runs and the client refuses the option.
    {
        Listener host;
        auto r = qvn_test::run({.env = with_db(host.db_uri() + "?schema=app&bogus=1")}, 30s);
        EXPECT_EQ(r.exit_code(), 1) << r.status.describe() << r.err;
        EXPECT_EQ(r.err, "Error: invalid URI query parameter: \"bogus\"\n");
    }
    // The host refuses: start-up keeps waiting and never reaches the set-up.
    {
        const int port = qvn_e2e::closed_port();
        Process p({.env = with_db("postgres://127.0.0.1:" + std::to_string(port) + "/db?bogus=1")});
        auto waiting = p.wait_for_line(
            Stream::Out, [](std::string_view l) { return l.find(" ERROR ") != l.npos; }, 20s);
        ASSERT_TRUE(waiting) << p.out() << p.err();
        EXPECT_TRUE(p.running());
        p.kill();
        p.wait();
        EXPECT_EQ(p.err().find("bogus"), std::string::npos) << p.err();
    }
}

TEST(E2eDbStartup, SchemaPairStaysOutOfTheClientAndTheFirstConnectionWaitsForATable) {
    const std::string uri = qvn_test::fresh_database("dbstart");
    qvn_test::pg_query(uri, "CREATE SCHEMA app");
    // The application name tells the service's connections apart on the server.
    const std::string app = "qvn_e2e_dbstart_" + std::to_string(::getpid());
    qvn_test::Service svc({.env = {{"QVN_DB_URI", uri + "?schema=app&application_name=" + app}}});
    // The client would refuse "schema" as an option it does not know.
    ASSERT_TRUE(svc.ready()) << svc.process().err();

    const auto connections = qvn_test::pg_query(
        uri, "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app + "'");
    const int open = std::stoi(connections.at(0).at(0).value_or("-1"));
    const auto users = qvn_test::pg_query(uri, "SELECT to_regclass('app.users') IS NOT NULL, "
                                               "to_regclass('public.users') IS NOT NULL");
    const bool in_app = users.at(0).at(0) == "t";
    EXPECT_NE(users.at(0).at(1), "t") << "collection tables belong in the schema named by the URI";
    if (in_app) {
        // Tables created at start-up: through the pool, at most ten connections.
        EXPECT_GE(open, 1);
        EXPECT_LE(open, 10);
    } else {
        // No collection table created yet: the set-up itself opened nothing.
        EXPECT_EQ(open, 0);
    }
}

}  // namespace
