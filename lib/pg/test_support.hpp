#pragma once
// Helpers shared by the client and pool tests: running a test body on the
// runtime, settings for the test server, and loopback sockets that stand in
// for a server that is not there or that drops every connection.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lib/pg/pg.hpp"
#include "lib/runtime/runtime.hpp"
#include "tests/support/servers.hpp"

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

// Runs the coroutine `f` returns on one of the runtime's one-thread loops, as
// the HTTP server's connections run, until it completes.
template <class F>
void run_on_loop(F&& f) {
    std::promise<void> done;
    auto finished = done.get_future();
    lib::runtime::Loops::shared(2).spawn([](F& f, std::promise<void>& done) -> lib::runtime::Task<void> {
        try {
            co_await f();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "exception: " << e.what();
        }
        done.set_value();
    }(f, done));
    if (finished.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "the task on the loop did not finish";
        std::abort();  // it still refers to this frame
    }
}

// Runs `make(i)` for i in [0, n) as tasks of their own on the calling task's
// executor, all at once, and waits until every one has ended.
template <class Make>
lib::runtime::Task<void> together(int n, Make make) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto left = std::make_shared<std::atomic<int>>(n);
    for (int i = 0; i < n; ++i) {
        boost::asio::co_spawn(
            ex,
            [](lib::runtime::Task<void> t, std::shared_ptr<std::atomic<int>> left) -> lib::runtime::Task<void> {
                co_await std::move(t);
                --*left;
            }(make(i), left),
            boost::asio::detached);
    }
    while (*left > 0) co_await lib::runtime::sleep(std::chrono::milliseconds(1));
}

// Settings for `database` on the test run's server.
inline Settings settings(std::string_view database = "postgres") {
    auto s = Settings::parse(qvn_test::pg().uri(database));
    if (!s) throw std::runtime_error(s.error().message());
    return *s;
}

// A new database on the test run's server, set up by `setup_sql`.
struct TestDatabase {
    std::string uri;
    std::string name;
};
inline TestDatabase fresh_database(std::string_view prefix, const std::string& setup_sql) {
    TestDatabase d;
    d.uri = qvn_test::fresh_database(prefix);
    d.name = d.uri.substr(d.uri.rfind('/') + 1);
    qvn_test::pg_query(d.uri, setup_sql);
    return d;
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
