#pragma once
// Helpers shared by the client and pool tests: running a test body on the
// runtime or on one of its one-thread loops, tasks side by side, settings for
// the test server, scratch tables, and loopback sockets that stand in
// for a server that is not there or that drops every connection. The server
// itself comes from the caller: the test executable links a definition of
// server_uri (the service's test support gives the test run's server).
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

// The URI of `database` on a PostgreSQL server the tests may use freely
// (superuser, no password). Defined by the test executable's harness.
std::string server_uri(std::string_view database);

// Settings for `database` on that server.
inline Settings settings(std::string_view database = "postgres") {
    auto s = Settings::parse(server_uri(database));
    if (!s) throw std::runtime_error(s.error().message());
    return *s;
}

// A table of one text column `k` on the test server, under a name no other
// test process uses, dropped again by `drop`. Runs its statements on
// connections of its own, on the caller's executor.
struct ScratchTable {
    std::string name;

    static Task<ScratchTable> create(std::string_view prefix) {
        static std::atomic<int> counter{0};
        ScratchTable t{std::string(prefix) + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++)};
        (void)co_await t.run("CREATE TABLE " + t.name + " (k text)");
        co_return t;
    }
    // The value of the first column of the first row, or the error's text.
    Task<std::string> run(const std::string& sql) const {
        auto c = co_await Connection::connect(settings(), Clock::now() + std::chrono::seconds(10));
        if (!c) co_return c.error().message();
        auto r = co_await (*c)->query_once(sql);
        if (!r) co_return r.error().message();
        co_return r->empty() ? std::string() : std::string(*(*r)[0].text(0));
    }
    Task<void> drop() const { (void)co_await run("DROP TABLE " + name); }
};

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
