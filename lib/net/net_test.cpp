#include "lib/net/net.hpp"
#include "lib/net/readiness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using lib::net::Clock;
using lib::net::tcp;

namespace {

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    io.restart();
    return fut.get();
}

TEST(Net, IpLiterals) {
    EXPECT_TRUE(lib::net::ip_literal("127.0.0.1"));
    EXPECT_TRUE(lib::net::ip_literal("::1"));
    EXPECT_TRUE(lib::net::ip_literal("[::1]"));
    EXPECT_FALSE(lib::net::ip_literal("localhost"));
    EXPECT_FALSE(lib::net::ip_literal("[localhost]"));
}

TEST(Net, ResolvesOffTheLoopAndResumesOnIt) {
    asio::io_context io(1);
    auto found = run(io, [&]() -> asio::awaitable<std::optional<lib::Result<lib::net::Endpoints>>> {
        auto before = std::this_thread::get_id();
        auto r = co_await lib::net::resolve("localhost", 4321);
        EXPECT_EQ(std::this_thread::get_id(), before);
        co_return r;
    }());
    ASSERT_TRUE(found);
    ASSERT_TRUE(*found) << found->error().message();
    ASSERT_FALSE((*found)->empty());
    for (const auto& ep : **found) {
        EXPECT_TRUE(ep.address().is_loopback()) << ep.address().to_string();
        EXPECT_EQ(ep.port(), 4321);
    }
}

TEST(Net, LookupOfLiteralsAndOfANameWithoutAddresses) {
    struct Case {
        std::string host;
        std::vector<std::string> addresses;
    };
    const Case cases[] = {
        {"127.0.0.1", {"127.0.0.1"}},
        {"::1", {"::1"}},
        {"[::1]", {"::1"}},
        {"", {}},  // resolves to nothing: an empty list, not a failure
    };
    for (const auto& c : cases) {
        auto found = lib::net::lookup(c.host, 80);
        ASSERT_TRUE(found) << c.host << ": " << found.error().message();
        std::vector<std::string> got;
        for (const auto& ep : *found) {
            got.push_back(ep.address().to_string());
            EXPECT_EQ(ep.port(), 80);
        }
        EXPECT_EQ(got, c.addresses) << c.host;
    }
}

TEST(Net, ConnectsAndReportsRefusalAndDeadline) {
    asio::io_context io(1);
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acc.local_endpoint().port();

    auto ok = run(io, lib::net::connect("127.0.0.1", port, Clock::now() + std::chrono::seconds(30)));
    ASSERT_TRUE(ok.socket) << ok.error;
    EXPECT_EQ(ok.socket->remote_endpoint().port(), port);
    ok.socket->close();

    acc.close();
    auto refused = run(io, lib::net::connect("127.0.0.1", port));
    EXPECT_FALSE(refused.socket);
    EXPECT_FALSE(refused.timed_out);
    EXPECT_EQ(refused.error, "Connection refused (os error 111)");

    auto late = run(io, lib::net::connect("localhost", port, Clock::now() - std::chrono::seconds(1)));
    EXPECT_FALSE(late.socket);
    EXPECT_TRUE(late.timed_out);

    // A name the resolver does not know: its words, which the host wait logs.
    for (const char* name : {"", "db-host.invalid"}) {
        auto nowhere = run(io, lib::net::connect(name, port, Clock::now() + std::chrono::seconds(30)));
        EXPECT_FALSE(nowhere.socket) << name;
        EXPECT_FALSE(nowhere.timed_out) << name;
        EXPECT_TRUE(nowhere.error.starts_with("failed to lookup address information: ")) << name << ": " << nowhere.error;
    }
    // The listener's bind still reads such a name as one without addresses.
    auto unknown = lib::net::lookup("db-host.invalid", port);
    ASSERT_TRUE(unknown.ok()) << unknown.error().message();
    EXPECT_TRUE(unknown->empty());
}

// A read that empties the socket leaves it "quiet" until the loop sees the
// next arrival; a read started then waits for that arrival and never misses
// one (bytes, the peer's end), whether it came before or after the read
// began.
TEST(Net, DrainingReadsWaitForTheNextArrivalAndQuietSaysWhetherOneCame) {
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket peer(io);
    peer.connect(acceptor.local_endpoint());
    tcp::socket ours = acceptor.accept();
    const bool can_look = lib::net::report_peer_end(ours);

    auto pause = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
        asio::steady_timer t(io, d);
        co_await t.async_wait(asio::use_awaitable);
    };
    std::vector<bool> looks;  // quiet() at each step
    auto steps = run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
        constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
        std::vector<std::string> got;
        char buf[64];
        auto read = [&]() -> asio::awaitable<std::string> {
            auto [ec, n] = co_await ours.async_read_some(lib::net::DrainingBuffer(ours, asio::buffer(buf)), use_tuple);
            co_return ec ? "error: " + ec.message() : std::string(buf, n);
        };
        // Bytes already there, then a short read: quiet.
        co_await asio::async_write(peer, asio::buffer(std::string_view("one")), use_tuple);
        co_await pause(std::chrono::milliseconds(20));
        got.push_back(co_await read());
        looks.push_back(lib::net::quiet(ours) == true);
        // Bytes that arrive while the loop looks elsewhere: no longer quiet,
        // and the next read takes them.
        co_await asio::async_write(peer, asio::buffer(std::string_view("two")), use_tuple);
        co_await pause(std::chrono::milliseconds(20));
        looks.push_back(lib::net::quiet(ours) == true);
        got.push_back(co_await read());
        // A read that waits on a quiet socket gets bytes sent later.
        auto later = [&]() -> asio::awaitable<void> {
            co_await pause(std::chrono::milliseconds(20));
            co_await asio::async_write(peer, asio::buffer(std::string_view("three")), asio::use_awaitable);
        };
        asio::co_spawn(io, later(), asio::detached);
        got.push_back(co_await read());
        // A read that fills the buffer does not claim the socket empty.
        const std::string big(100, 'x');
        co_await asio::async_write(peer, asio::buffer(big), use_tuple);
        co_await pause(std::chrono::milliseconds(20));
        got.push_back(std::to_string((co_await read()).size()));
        looks.push_back(lib::net::quiet(ours) == true);
        got.push_back(std::to_string((co_await read()).size()));
        // Bytes and the peer's end together: the short read that takes the
        // bytes cannot see the end, and the read after it does not wait for
        // an arrival that will never come.
        looks.push_back(lib::net::quiet(ours) == true);
        co_await asio::async_write(peer, asio::buffer(std::string_view("four")), use_tuple);
        peer.shutdown(tcp::socket::shutdown_send);
        co_await pause(std::chrono::milliseconds(20));
        looks.push_back(lib::net::quiet(ours) == true);
        got.push_back(co_await read());
        looks.push_back(lib::net::quiet(ours) == true);
        got.push_back(co_await read());
        co_return got;
    }());
    EXPECT_EQ(steps, (std::vector<std::string>{"one", "two", "three", "64", "36", "four", "error: End of file"}));
    if (can_look) {
        EXPECT_EQ(looks, (std::vector<bool>{true, false, false, true, false, false}));
    }
}

// The loop's last look at a socket is written by the thread that runs the
// reactor, without the socket's lock: only a context run by one thread may
// read it. On a context that several threads run, reads are plain reads and
// quiet() cannot tell (the connection's own check decides), while bytes and
// the peer's end still arrive as they came.
TEST(Net, ASocketOfAContextSeveralThreadsRunReadsPlainly) {
    asio::io_context io(4);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket peer(io);
    peer.connect(acceptor.local_endpoint());
    tcp::socket ours = acceptor.accept();
    EXPECT_FALSE(lib::net::report_peer_end(ours));
    asio::write(peer, asio::buffer(std::string_view("one")));
    peer.shutdown(tcp::socket::shutdown_send);
    auto got = run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
        constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
        std::vector<std::string> out;
        char buf[64];
        for (int i = 0; i < 2; ++i) {
            auto [ec, n] = co_await ours.async_read_some(lib::net::DrainingBuffer(ours, asio::buffer(buf)), use_tuple);
            out.push_back(ec ? "error: " + ec.message() : std::string(buf, n));
        }
        co_return out;
    }());
    EXPECT_EQ(got, (std::vector<std::string>{"one", "error: End of file"}));
    EXPECT_NE(lib::net::quiet(ours), std::optional<bool>(true));

    // The same on a context of one thread: the peer's end is reported (where
    // this build can look at all).
    asio::io_context one(1);
    tcp::acceptor one_acceptor(one, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket one_peer(one);
    one_peer.connect(one_acceptor.local_endpoint());
    tcp::socket one_ours = one_acceptor.accept();
    if (lib::net::quiet(one_ours).has_value()) {
        EXPECT_TRUE(lib::net::report_peer_end(one_ours));
    }
}

}  // namespace
