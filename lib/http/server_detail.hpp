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
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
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

using Clock = std::chrono::steady_clock;

// Shared by every connection of one served listener.
struct ConnContext {
    Handler handler;
    ServerSettings settings;
    // The shortest time-out: how often a connection's watchdog looks at least.
    Clock::duration tick;
};

// Memory of bodies held whole (BodyReader::read_all): true, and counted in
// `connection_held` and the process's total, when `n` more bytes fit under
// both bounds of `settings`. give_back_held_bytes returns what a connection
// counted (the caller lowers its own figure).
bool take_held_bytes(std::uint64_t& connection_held, std::uint64_t n, const ServerSettings& settings) noexcept;
void give_back_held_bytes(std::uint64_t n) noexcept;

// One timer per connection that ends what waits too long. Code arms a
// deadline before each wait that the client controls (a request head, a body
// piece, a write) and disarms it afterwards; both are plain stores. The timer
// never sleeps longer than `tick` (the shortest time-out), so a deadline set
// later always lies at or after its next wake-up and the timer is never
// re-armed on the fast path. When an armed deadline passes, `expired()`
// becomes true and `on_expire` runs (the connection cancels what its socket
// waits for); the code that was waiting sees expired() when it resumes.
// `extra`, when set, runs at every wake-up with the time and returns the next
// moment it wants to run (Clock::time_point::max(): none). Everything runs on
// the connection's executor.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
public:
    Watchdog(asio::any_io_executor ex, Clock::duration tick) : timer_(std::move(ex)), tick_(tick) {}

    void start();
    // Stops for good; on_expire and extra are not called any more.
    void stop();

    // A new deadline; an expiry of the one before is forgotten (its waiter
    // has seen it, or its wait finished in time after all).
    void arm(Clock::duration d) {
        deadline_ = Clock::now() + d;
        expired_ = false;
    }
    void disarm() { deadline_ = Clock::time_point::max(); }
    // Whether the deadline last armed has passed.
    bool expired() const { return expired_; }

    std::function<void()> on_expire;
    std::function<Clock::time_point(Clock::time_point now)> extra;

private:
    void wake();
    void schedule(Clock::time_point now);

    asio::steady_timer timer_;
    Clock::duration tick_;
    Clock::time_point deadline_ = Clock::time_point::max();
    bool expired_ = false;
    bool stopped_ = false;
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
    // The same with a deadline: false when it passed without a notify().
    asio::awaitable<bool> wait_until(Clock::time_point deadline) {
        timer_.expires_at(deadline);
        while (!set_ && Clock::now() < deadline) co_await timer_.async_wait(use_tuple);
        timer_.expires_at(asio::steady_timer::time_point::max());
        if (!set_) co_return false;
        set_ = false;
        co_return true;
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

// A body stream's next() threw (call it inside the catch block): reports
// "answer body failed: <text>" unless the stream cut its body on purpose
// (BodyCut) or the server had cancelled it (the client was gone).
void report_body_failure(const ConnContext& ctx, bool cancelled);

// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"),
// cached per thread for the current second.
std::string_view http_date();

// The header-field check and the content-length reader are the message
// model's (sendable_field, parse_content_length in message.hpp).

// Writes all of `buffers` (co_await it: an error code and the bytes
// written). The watchdog's deadline is set to `send_timeout` again before
// every step, so a write that makes no progress in time is cancelled by the
// watchdog. The caller disarms the watchdog once the write is done (Asio does
// not ask the condition after the last step). Not a coroutine of its own: no
// frame per write.
template <class Stream, class Buffers>
auto write_all(Stream& s, const Buffers& buffers, Watchdog& wd, Clock::duration send_timeout) {
    return asio::async_write(
        s, buffers,
        [&wd, send_timeout](const boost::system::error_code& e, std::size_t) -> std::size_t {
            if (e) return 0;
            wd.arm(send_timeout);
            return 65536;
        },
        use_tuple);
}

// True once the peer has closed or shut down its side of the connection
// (checked without reading).
bool peer_closed(int fd) noexcept;

// Runs the protocol on an open connection; `preread` holds bytes already read
// from it, `wd` is the connection's watchdog (started; its `on_expire`
// cancels what the socket waits for). Both return when the connection is done
// (closed or to be closed).
template <class Stream>
asio::awaitable<void> serve_h1(Stream& stream, std::shared_ptr<const ConnContext> ctx, std::string preread,
                               std::shared_ptr<Watchdog> wd);
template <class Stream>
asio::awaitable<void> serve_h2(Stream& stream, std::shared_ptr<const ConnContext> ctx, std::string preread,
                               std::shared_ptr<Watchdog> wd);

// Closes a connection: TLS streams send close_notify first (bounded wait).
asio::awaitable<void> close_connection(tcp::socket& s, bool linger);
asio::awaitable<void> close_connection(TlsStream& s, bool linger);

}  // namespace detail
}  // namespace lib::http
