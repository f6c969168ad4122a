#include "lib/net/net.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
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

    // The words the host wait logs for a name without addresses.
    auto nowhere = run(io, lib::net::connect("", port, Clock::now() + std::chrono::seconds(30)));
    EXPECT_FALSE(nowhere.socket);
    EXPECT_FALSE(nowhere.timed_out);
    EXPECT_EQ(nowhere.error, "could not resolve to any address");
}

}  // namespace
