#pragma once
// Starting and stopping the test servers: used by servers.cpp (servers owned
// by one test process) and by the qvn_test_servers tool (servers shared by a
// CTest run, described by a state file).
#include "tests/support/servers.hpp"

#include <optional>
#include <string>

namespace qvn_test::control {

struct RunningPg {
    PgServer server;
    int pid = 0;
    std::string dir;  // temporary directory holding the cluster and the socket
};

struct RunningS3 {
    S3Server server;
    int pid = 0;
    std::string dir;  // temporary directory holding the objects and the log
};

// `tied` makes the server stop when the calling thread's process goes away
// (servers of one test process); without it the server outlives the caller
// (servers of a test run).
RunningPg start_pg(bool tied);
RunningS3 start_s3(bool tied);

// Stops the server (when the pid still names it) and removes its directory.
void stop(const RunningPg& pg);
void stop(const RunningS3& s3);

struct State {
    std::optional<RunningPg> pg;
    std::optional<RunningS3> s3;
};

// The state file: one "key=value" line per field; written atomically.
void write_state(const std::string& path, const State& state);
std::optional<State> read_state(const std::string& path);

}  // namespace qvn_test::control
