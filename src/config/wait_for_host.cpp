#include "src/config/wait_for_host.hpp"

#include "lib/log/log.hpp"
#include "lib/net/net.hpp"
#include "lib/runtime/runtime.hpp"
#include "lib/url/url.hpp"
#include "src/config/mask.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace quelvaron::config {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "quelvaron::config";

// A lookup that may outlive the attempt that started it: the blocking pool
// delivers the result through this shared state.
struct PendingLookup {
    explicit PendingLookup(const asio::any_io_executor& ex) : ready(ex) {}
    asio::steady_timer ready;  // cancelled when the result arrives
    std::optional<lib::Result<std::vector<tcp::endpoint>>> result;
};

enum class Outcome { Connected, Failed, TimedOut };

struct Attempt {
    Outcome outcome;
    std::string error;
};

// One attempt: lookup (unless the host is an IP literal) and connects to the
// addresses in order, all within `limit`. Runs on a strand, which orders the
// lookup's delivery with the wait for it.
asio::awaitable<Attempt> attempt(const HostPort& hp, Clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = Clock::now() + limit;

    std::string host = hp.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code literal_ec;
    auto literal = asio::ip::make_address(host, literal_ec);
    if (!literal_ec) {
        endpoints.emplace_back(literal, hp.port);
    } else {
        auto pending = std::make_shared<PendingLookup>(ex);
        pending->ready.expires_at(deadline);
        asio::post(lib::runtime::blocking_pool(), [pending, host, port = hp.port] {
            auto found = lib::net::lookup(host, port);
            asio::post(pending->ready.get_executor(), [pending, found = std::move(found)]() mutable {
                pending->result = std::move(found);
                pending->ready.cancel();
            });
        });
        if (!pending->result) co_await pending->ready.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!pending->result) co_return Attempt{Outcome::TimedOut, {}};
        if (!*pending->result) co_return Attempt{Outcome::Failed, pending->result->error().message()};
        endpoints = std::move(**pending->result);
        if (endpoints.empty()) co_return Attempt{Outcome::Failed, "could not resolve to any address"};
    }

    std::string last_error;
    for (const auto& ep : endpoints) {
        tcp::socket socket(ex);
        asio::steady_timer timer(ex, deadline);
        auto connect = [&]() -> asio::awaitable<boost::system::error_code> {
            auto [ec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
            co_return ec;
        };
        auto first = co_await (connect() || timer.async_wait(asio::use_awaitable));
        if (first.index() == 1) co_return Attempt{Outcome::TimedOut, {}};
        auto ec = std::get<0>(first);
        if (!ec) {
            boost::system::error_code ignored;
            socket.close(ignored);
            co_return Attempt{Outcome::Connected, {}};
        }
        last_error = lib::net::error_text(ec);
    }
    co_return Attempt{Outcome::Failed, last_error};
}

asio::awaitable<lib::Result<void>> wait_on_strand(std::string uri, std::uint16_t default_port, WaitTiming timing) {
    auto hp = host_port(uri, default_port);
    if (!hp) co_return hp.failure();
    for (;;) {
        auto a = co_await attempt(*hp, timing.attempt);
        if (a.outcome == Outcome::Connected) co_return lib::Result<void>{};
        if (a.outcome == Outcome::Failed)
            QVN_LOG_ERROR(kTarget, mask_uri_password(uri), " connection failed: ", a.error);
        else
            QVN_LOG_ERROR(kTarget, mask_uri_password(uri), " connection timed out");
        co_await lib::runtime::sleep(timing.pause);
    }
}

}  // namespace

std::string HostPort::address() const { return host + ":" + std::to_string(port); }

lib::Result<HostPort> host_port(std::string_view uri, std::uint16_t default_port) {
    auto url = lib::url::Url::parse(uri);
    if (!url) return url.failure();
    // An empty host ("file:///x") names no machine either.
    if (!url->has_host() || url->host_kind() == lib::url::HostKind::Empty) return lib::fail("Invalid host");
    return HostPort{std::string(*url->host()), url->port_or_known_default().value_or(default_port)};
}

asio::awaitable<lib::Result<void>> wait_for_host(std::string_view uri, std::uint16_t default_port) {
    return wait_for_host(uri, default_port, WaitTiming{});
}

asio::awaitable<lib::Result<void>> wait_for_host(std::string_view uri, std::uint16_t default_port,
                                                 WaitTiming timing) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, wait_on_strand(std::string(uri), default_port, timing),
                                      asio::use_awaitable);
}

}  // namespace quelvaron::config
