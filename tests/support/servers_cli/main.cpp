// qvn_test_servers start|stop STATE_FILE
//
// start: stops whatever an earlier state file still describes, starts
//        PostgreSQL and the S3 test server for a test run, writes STATE_FILE.
// stop:  stops the servers STATE_FILE describes and removes it.
// The CTest fixture qvn_servers runs these as its set-up and clean-up tests.
#include "tests/support/servers_control.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <string>

namespace control = qvn_test::control;

namespace {

void stop_from(const std::string& path) {
    if (auto st = control::read_state(path)) {
        if (st->s3) control::stop(*st->s3);
        if (st->pg) control::stop(*st->pg);
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::string(argv[1]) != "start" && std::string(argv[1]) != "stop")) {
        std::fprintf(stderr, "usage: %s start|stop STATE_FILE\n", argv[0]);
        return 2;
    }
    std::string path = argv[2];
    try {
        stop_from(path);
        if (std::string(argv[1]) == "stop") {
            std::printf("test servers stopped\n");
            return 0;
        }
        // Both servers start at once; whichever fails, the other is stopped again.
        control::State st;
        auto s3 = std::async(std::launch::async, [] { return control::start_s3(false); });
        try {
            st.pg = control::start_pg(false);
        } catch (...) {
            try {
                control::stop(s3.get());
            } catch (...) {
            }
            throw;
        }
        try {
            st.s3 = s3.get();
        } catch (...) {
            control::stop(*st.pg);
            throw;
        }
        control::write_state(path, st);
        std::printf("PostgreSQL on %s:%u, S3 test server on %s\n", st.pg->server.host.c_str(),
                    static_cast<unsigned>(st.pg->server.port), st.s3->server.endpoint.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
