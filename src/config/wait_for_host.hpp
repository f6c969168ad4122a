#pragma once
// Waiting until the host of a URI accepts TCP connections (the database
// server at start-up, each upstream of the gateway).
#include "lib/error/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quelvaron::config {

// Where a URI points: its host as the URL parser gives it (an IPv6 address in
// brackets) and the port to connect to.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;

    // host ":" port
    std::string address() const;
};

// The host and port of `uri`: the URL's port; else, when the URL parser
// dropped the port because it is the scheme's default, or the URI names none,
// the scheme's default port (80 http and ws, 443 https and wss, 21 ftp); else
// `default_port`. Errors: the URL parser's text, or "Invalid host" for a URL
// without a host.
lib::Result<HostPort> host_port(std::string_view uri, std::uint16_t default_port);

struct WaitTiming {
    std::chrono::steady_clock::duration attempt = std::chrono::seconds(3);  // lookup and connects together
    std::chrono::steady_clock::duration pause = std::chrono::seconds(3);    // after a failed attempt
};

// Returns once a TCP connection to the host of `uri` has been opened (and
// closed again at once); retries without limit, logging each failed attempt
// at ERROR under quelvaron::config as "<uri> connection failed: <error>" or
// "<uri> connection timed out", with the URI's password masked. Fails only
// when the URI is unusable (see host_port). `uri` must stay valid until the
// wait completes.
boost::asio::awaitable<lib::Result<void>> wait_for_host(std::string_view uri, std::uint16_t default_port);

// The same with other timings (tests).
boost::asio::awaitable<lib::Result<void>> wait_for_host(std::string_view uri, std::uint16_t default_port,
                                                        WaitTiming timing);

}  // namespace quelvaron::config
