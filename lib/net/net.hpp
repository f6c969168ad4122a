#pragma once
// Name lookup off the event loops and TCP connects bounded by a deadline.
// Asio-typed: include it only from translation units that use Asio anyway.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lib::net {

using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The system's words for an error: "<description> (os error <n>)" for an
// operating-system error, the bare message otherwise.
std::string error_text(const boost::system::error_code& ec);

// The result of one lookup.
struct Lookup {
    std::vector<tcp::endpoint> endpoints;  // in the resolver's order
    int gai_error = 0;                     // getaddrinfo's code when the lookup failed
    // Set when the lookup failed: "failed to lookup address information: <resolver text>".
    std::string error;
};

// getaddrinfo(host, port) for TCP over IPv4 and IPv6, run on the blocking pool
// (runtime::blocking_pool) so that no event loop waits for it; the caller
// resumes on its own executor. A host in brackets ("[::1]") is looked up
// without them. Gives nullopt when `deadline` passes first (the lookup then
// ends unseen in the background).
boost::asio::awaitable<std::optional<Lookup>> resolve(std::string host, std::uint16_t port,
                                                      Clock::time_point deadline = Clock::time_point::max());

// The address of an IP literal ("127.0.0.1", "::1", "[::1]"), else nullopt.
std::optional<boost::asio::ip::address> ip_literal(std::string_view host);

struct Connect {
    std::optional<tcp::socket> socket;  // set when connected
    bool timed_out = false;             // the deadline passed first
    // Else what failed: the lookup's error, "could not resolve to any address",
    // or the last address's connect error (error_text).
    std::string error;
};

// Opens a TCP connection to host:port on the caller's executor: the host is
// looked up unless it is an IP literal, and the addresses are tried in turn,
// all before `deadline`. Nagle's algorithm is switched off on the socket.
boost::asio::awaitable<Connect> connect(std::string host, std::uint16_t port,
                                        Clock::time_point deadline = Clock::time_point::max());

}  // namespace lib::net
