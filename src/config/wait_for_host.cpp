/*
 * Turns a URI into a host and port, then opens TCP connections to it until one succeeds. The
 * public wait starts a loop on a strand of its own, which parses the URI once and then alternates
 * a time-limited attempt with a pause. A URI that cannot be parsed or has no host ends the wait
 * before the first attempt; a network failure is logged and tried again.
 */
#include "src/config/wait_for_host.hpp"

#include "lib/log/log.hpp"
#include "lib/net/net.hpp"
#include "lib/runtime/runtime.hpp"
#include "lib/url/url.hpp"
#include "src/config/mask.hpp"

#include <boost/asio.hpp>

namespace quelvaron::config {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "quelvaron::config";

enum class Outcome { Connected, Failed, TimedOut };

struct Attempt {
    Outcome outcome;
    std::string error;
};

// One attempt: lookup (unless the host is an IP literal) and connects to the
// addresses in order, all within `limit`.
asio::awaitable<Attempt> attempt(const HostPort& hp, Clock::duration limit) {
    // The deadline is one fixed point in time, so a lookup that takes 2 s of a 3 s limit leaves 1
    // s for the connects.
    auto c = co_await lib::net::connect(hp.host, hp.port, Clock::now() + limit);
    if (c.timed_out) co_return Attempt{Outcome::TimedOut, {}};
    if (!c.socket) co_return Attempt{Outcome::Failed, std::move(c.error)};
    boost::system::error_code ignored;
    // The opened connection is all the proof needed, so an error while closing it does not change
    // the outcome.
    c.socket->close(ignored);
    co_return Attempt{Outcome::Connected, {}};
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
    // The strand keeps the steps of this wait from running at the same time on an executor with
    // several threads. The loop gets its own copy of the URI, which its log lines need.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, wait_on_strand(std::string(uri), default_port, timing),
                                      asio::use_awaitable);
}

}  // namespace quelvaron::config
