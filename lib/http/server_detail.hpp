#pragma once
// Internal to the server's .cpp files: Asio types, the per-connection
// context and the protocol entry points. Heavy header: never include it from a
// public header.
#include "lib/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lib::http {

struct Listener::Impl {
    explicit Impl(boost::asio::io_context& io) : acceptor(io) {}
    boost::asio::ip::tcp::acceptor acceptor;
};

namespace detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Shared by every connection of one served listener.
struct ConnContext {
    Handler handler;
    ServerSettings settings;
};

inline tcp::socket& lowest(tcp::socket& s) { return s; }
inline tcp::socket& lowest(TlsStream& s) { return s.next_layer(); }

// A one-shot wake-up for a coroutine on the same strand: wait() returns once
// notify() has been called (before or during the wait).
class Event {
public:
    explicit Event(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
    asio::awaitable<void> wait() {
        while (!set_) co_await timer_.async_wait(use_tuple);
        set_ = false;
    }
    void notify() {
        set_ = true;
        timer_.cancel();
    }
    bool is_set() const { return set_; }

private:
    asio::steady_timer timer_;
    bool set_ = false;
};

// Reports a fault that the server turns into a 500, a cut answer or a closed
// connection (a handler or a body stream that threw, a connection task that
// failed): at ERROR under kServerLogTarget, through ServerSettings::log_error
// when it is set.
void report(const ConnContext& ctx, std::string_view message);
// The text of the exception being handled (call it inside a catch block):
// its what(), or "unknown exception".
std::string current_exception_text();

// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"),
// cached per thread for the current second.
std::string_view http_date();

// The header-field check and the content-length reader are the message
// model's (sendable_field, parse_content_length in message.hpp).

// Runs the protocol on an open connection; `preread` holds bytes already read
// from it. Both return when the connection is done (closed or to be closed).
template <class Stream>
asio::awaitable<void> serve_h1(Stream& stream, std::shared_ptr<const ConnContext> ctx, std::string preread);
template <class Stream>
asio::awaitable<void> serve_h2(Stream& stream, std::shared_ptr<const ConnContext> ctx, std::string preread);

// Closes a connection: TLS streams send close_notify first (bounded wait).
asio::awaitable<void> close_connection(tcp::socket& s, bool linger);
asio::awaitable<void> close_connection(TlsStream& s, bool linger);

}  // namespace detail
}  // namespace lib::http
