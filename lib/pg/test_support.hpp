#pragma once
// Helpers shared by the client and pool tests: running a test body on the
// runtime, settings for the test server, and loopback sockets that stand in
// for a server that is not there or that drops every connection. The server
// itself comes from the caller: the test executable links a definition of
// server_uri (the service's test support gives the test run's server).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "lib/pg/pg.hpp"
#include "lib/runtime/runtime.hpp"

namespace lib::pg::testing {

// Runs the coroutine `f` returns on the runtime until it completes.
template <class F>
void run(F&& f) {
    int rc = lib::runtime::run_main([&]() -> lib::runtime::Task<int> {
        co_await f();
        co_return 0;
    });
    EXPECT_EQ(rc, 0);
}

// The URI of `database` on a PostgreSQL server the tests may use freely
// (superuser, no password). Defined by the test executable's harness.
std::string server_uri(std::string_view database);

// Settings for `database` on that server.
inline Settings settings(std::string_view database = "postgres") {
    auto s = Settings::parse(server_uri(database));
    if (!s) throw std::runtime_error(s.error().message());
    return *s;
}

// A TCP socket bound to a free loopback port, listening when asked.
struct LoopbackSocket {
    int fd = -1;
    int port = 0;
};
inline LoopbackSocket loopback_socket(bool listening) {
    LoopbackSocket s;
    s.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (listening) ::listen(s.fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
    s.port = ntohs(a.sin_port);
    return s;
}

// A loopback port with nothing listening on it.
inline int free_port() {
    auto s = loopback_socket(false);
    ::close(s.fd);
    return s.port;
}

}  // namespace lib::pg::testing
