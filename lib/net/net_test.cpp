#include "lib/net/net.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>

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
    auto found = run(io, [&]() -> asio::awaitable<std::optional<lib::net::Lookup>> {
        auto before = std::this_thread::get_id();
        auto r = co_await lib::net::resolve("localhost", 4321);
        EXPECT_EQ(std::this_thread::get_id(), before);
        co_return r;
    }());
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->error.empty()) << found->error;
    ASSERT_FALSE(found->endpoints.empty());
    for (const auto& ep : found->endpoints) {
        EXPECT_TRUE(ep.address().is_loopback()) << ep.address().to_string();
        EXPECT_EQ(ep.port(), 4321);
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
}

}  // namespace
