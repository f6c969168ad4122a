#pragma once
// Name lookup, TCP connects bounded by a deadline, direct sends, and socket
// error texts.
// Heavy header (Asio types): include it only from translation units that use
// Asio anyway.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error/error.hpp"

namespace lib::net {

using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Endpoints = std::vector<tcp::endpoint>;

// The system's words for an error: "<description> (os error <n>)" for an
// operating-system error (lib::os::error_text), the bare message otherwise.
std::string error_text(const boost::system::error_code& ec);

// The IPv4 and IPv6 stream addresses of `host` (a name or an address
// literal, brackets around an IPv6 one allowed) with `port`, in the
// resolver's order. Blocks: run it on the blocking pool (or use resolve). A
// failure gives "failed to lookup address information: <the resolver's or
// the system's text>"; with `unknown_name_is_empty`, a name the resolver does
// not know (or knows without addresses) gives an empty list instead.
lib::Result<Endpoints> lookup(const std::string& host, std::uint16_t port, bool unknown_name_is_empty = true);

// lookup() on the blocking pool (runtime::blocking_pool), so that no event
// loop waits for it; the caller resumes on its own executor. Gives nullopt
// when `deadline` passes first (the lookup then ends unseen in the
// background).
boost::asio::awaitable<std::optional<lib::Result<Endpoints>>> resolve(
    std::string host, std::uint16_t port, Clock::time_point deadline = Clock::time_point::max(),
    bool unknown_name_is_empty = true);

// The address of an IP literal ("127.0.0.1", "::1", "[::1]"), else nullopt.
std::optional<boost::asio::ip::address> ip_literal(std::string_view host);

struct Connect {
    std::optional<tcp::socket> socket;  // set when connected
    bool timed_out = false;             // the deadline passed first
    // Else what failed: the lookup's error (also for a name the resolver does
    // not know), "could not resolve to any address" (a lookup that gave no
    // stream address), or the last address's connect error
    // (error_text).
    std::string error;
};

// Sends what the socket takes at once without waiting (MSG_DONTWAIT; at most
// the first 16 non-empty buffers): the bytes sent, or the error, would_block
// when the socket takes nothing now. A writer tries it before an
// asynchronous write of the rest: an answer that fits the socket's send
// buffer then leaves without a trip through the event loop.
template <class ConstBufferSequence>
std::pair<boost::system::error_code, std::size_t> send_now(tcp::socket& socket, const ConstBufferSequence& buffers) {
    ::iovec iov[16];
    std::size_t count = 0;
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && count < 16; ++it) {
        const boost::asio::const_buffer b(*it);
        if (b.size() == 0) continue;
        iov[count].iov_base = const_cast<void*>(b.data());
        iov[count].iov_len = b.size();
        ++count;
    }
    if (count == 0) return {boost::system::error_code(), 0};
    ::msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
        const ::ssize_t n = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return {boost::system::error_code(), static_cast<std::size_t>(n)};
        if (errno == EINTR) continue;
        return {boost::system::error_code(errno, boost::system::system_category()), 0};
    }
}

// Opens a TCP connection to host:port on the caller's executor: the host is
// looked up (resolve) unless it is an IP literal, and the addresses are tried
// in turn, all before `deadline`. Nagle's algorithm is switched off on the
// socket.
boost::asio::awaitable<Connect> connect(std::string host, std::uint16_t port,
                                        Clock::time_point deadline = Clock::time_point::max());

}  // namespace lib::net
