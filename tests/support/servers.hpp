#pragma once
// Real PostgreSQL and S3 test servers on loopback for the tests.
//
// Under CTest the servers are started once per test run by the fixture test
// `qvn_servers_start` and stopped by `qvn_servers_stop` (tests declared with
// qvn_test(... SERVERS) require that fixture); their coordinates reach each
// test process through the state file named by QVN_TEST_SERVERS. A test
// binary run by hand (no state file) starts its own servers on first use and
// stops them when it exits.
//
// Every function here throws std::runtime_error when a server cannot be
// started or reached.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn_test {

struct PgServer {
    std::string host;       // "127.0.0.1"
    std::uint16_t port = 0;
    std::string superuser;  // "postgres"; trust authentication on loopback, no password
    std::string socket_dir; // unix socket directory

    // postgres://<superuser>@<host>:<port>/<database>
    std::string uri(std::string_view database = "postgres") const;
};

// The PostgreSQL server of this test run.
const PgServer& pg();

// Creates a new, empty database and returns its URI
// (postgres://postgres@127.0.0.1:<port>/<name>). The name starts with the
// prefix (lower-cased; characters other than [a-z0-9_] become "_") and is
// unique across the test processes of a run.
std::string fresh_database(std::string_view prefix = "t");

// The rows of one SQL statement run over its own short-lived connection to
// `uri`; a NULL field is std::nullopt. Meant for setting up and checking
// database state independently of the code under test.
using PgRows = std::vector<std::vector<std::optional<std::string>>>;
PgRows pg_query(const std::string& uri, const std::string& sql);

struct S3Response {
    long status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased; a repeated header keeps its last value
    std::string body;
};

struct S3Server {
    std::string host;      // "127.0.0.1"
    std::uint16_t port = 0;
    std::string endpoint;  // "http://127.0.0.1:<port>"
    std::string access_key;
    std::string secret_key;

    // http://<access_key>:<secret_key>@<host>:<port>, followed by
    // "/?bucket=<bucket>" when a bucket is given: the form of QVN_S3_URI.
    std::string uri(std::string_view bucket = {}) const;

    // A bucket name not yet used in this test run (3 to 63 characters of
    // [a-z0-9-], starting with the prefix, lower-cased). Creates nothing.
    std::string unique_bucket(std::string_view prefix = "t") const;

    // One request signed with AWS Signature V4 (region "default", service
    // "s3"), path-style: `target` is the path and query, already
    // percent-encoded, starting with "/" (e.g. "/bucket/key?tagging").
    // `headers` are extra "Name: value" lines. Transport failures throw.
    S3Response request(std::string_view method, std::string_view target,
                       std::string_view body = {},
                       const std::vector<std::string>& headers = {}) const;

    // PUT /<bucket>; throws unless the server answers 200.
    void create_bucket(std::string_view bucket) const;
};

// The S3 test server of this test run.
const S3Server& s3();

}  // namespace qvn_test
