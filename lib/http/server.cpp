// Listeners, the accept loop, TLS handshakes and the choice between HTTP/1.1
// and HTTP/2 for each connection.
#include "lib/http/server_detail.hpp"
#include "lib/log/log.hpp"
#include "lib/net/net.hpp"
#include "lib/os/os.hpp"
#include "lib/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <cstring>
#include <ctime>

namespace lib::http {

namespace asio = boost::asio;
using detail::tcp;
using detail::use_tuple;

// ------------------------------------------------------------------ Listener

Listener::Listener() = default;
// Hands the acceptor over and leaves this listener empty, so local_address() then gives "" and
// port() gives 0. serve() takes the acceptor this way.
std::unique_ptr<Listener::Impl> Listener::release() noexcept { return std::move(impl_); }
Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

// Asks the socket itself rather than remembering the text it was bound with, so a listener bound
// to port 0 shows the port the system picked. An unbound listener or a failed query gives an empty
// string.
std::string Listener::local_address() const {
    if (!impl_) return {};
    boost::system::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    if (ec) return {};
    auto a = ep.address();
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
    return a.to_string() + ":" + std::to_string(ep.port());
}

std::uint16_t Listener::port() const {
    if (!impl_) return 0;
    boost::system::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

namespace {

// Decimal digits whose value is at most 65535; leading zeros are allowed
// ("07220" is port 7220), so the value, not the length, decides.
std::optional<std::uint16_t> parse_port(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit rather than at the end: v is at most 65535 before a step, so v
        // * 10 + 9 cannot overflow, however many digits follow.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

// Takes literal addresses only and does no name lookup. A host name gives nullopt, which bind()
// takes as the sign to try resolving it.
std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
    boost::system::error_code ec;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        auto port = parse_port(text.substr(close + 2));
        if (!port) return std::nullopt;
        // The address lies between the brackets: in "[::1]:443" the "]:" is found at 4, so the
        // three characters from position 1 give "::1" and the port starts at position 6.
        auto a = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
        if (ec) return std::nullopt;
        return tcp::endpoint(a, *port);
    }
    // The last colon separates the port. An IPv6 address without brackets, such as "::1:80",
    // leaves "::1" as host and is refused by the digits-and-dots check below.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    std::string host(text.substr(0, colon));
    // Strict dotted quad: four decimal parts.
    if (host.empty() || host.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    auto a = asio::ip::make_address_v4(host, ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(a, *port);
}

using lib::net::error_text;

// Tries the addresses in order and keeps the first that can be opened, bound and listened on; the
// rest are not tried. When none works, the error of the last one is reported.
lib::Result<Listener> bind_endpoints(const std::vector<tcp::endpoint>& eps) {
    if (eps.empty()) return lib::fail("could not resolve to any address");
    boost::system::error_code last;
    for (const auto& ep : eps) {
        // A new acceptor for each address: one that failed part way is destroyed at the end of its
        // turn, which closes its socket before the next attempt.
        auto impl = std::make_unique<Listener::Impl>(lib::runtime::io());
        auto& acc = impl->acceptor;
        boost::system::error_code ec;
        acc.open(ep.protocol(), ec);
        // Each step runs only if the one before it succeeded, so ec keeps the first error. The
        // reuse option has to be set before bind to have an effect: it lets a restarted server
        // take its port while old connections linger in TIME_WAIT.
        if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acc.bind(ep, ec);
        if (!ec) acc.listen(1024, ec);
        if (!ec) return Listener(std::move(impl));
        last = ec;
    }
    return lib::fail(error_text(last));
}

}  // namespace

bool is_socket_address(std::string_view addr_text) { return parse_socket_address(addr_text).has_value(); }

// The form without a lookup: it does not suspend, and a host name is a syntax error here, where
// bind() would resolve it.
lib::Result<Listener> bind_socket_address(std::string_view addr_text) {
    auto ep = parse_socket_address(addr_text);
    if (!ep) return lib::fail("invalid socket address syntax");
    return bind_endpoints({*ep});
}

Task<lib::Result<Listener>> bind(std::string addr_text) {
    // A literal address skips the resolver. Text that fails here may be a host name or may be
    // malformed; the checks below tell a missing colon and a bad port apart before any lookup is
    // made.
    if (auto ep = parse_socket_address(addr_text)) co_return bind_endpoints({*ep});
    auto colon = addr_text.rfind(':');
    if (colon == std::string::npos) co_return lib::fail("invalid socket address");
    auto port = parse_port(std::string_view(addr_text).substr(colon + 1));
    if (!port) co_return lib::fail("invalid port value");
    // lib::net takes a bracketed IPv6 address ("[::1]") as it stands.
    auto found = co_await lib::net::resolve(addr_text.substr(0, colon), *port);
    if (!*found) co_return found->failure();
    co_return bind_endpoints(**found);
}

// ------------------------------------------------------------------ helpers

namespace detail {

// ------------------------------------------------------------------ budgets

namespace {
// Body bytes held in memory by all connections of the process together. take_held_bytes() adds to
// it and give_back_held_bytes() subtracts.
std::atomic<std::uint64_t> g_held_bytes{0};
}  // namespace

// Reserves n bytes against two limits, the connection's and the process's. On false neither count
// has changed; on true both have grown by n, and the caller owes a matching
// give_back_held_bytes().
bool take_held_bytes(std::uint64_t& connection_held, std::uint64_t n, const ServerSettings& settings) noexcept {
    const std::uint64_t per_connection = settings.max_held_body_bytes_per_connection;
    // Written as a subtraction so that a huge n cannot wrap a sum past the limit; the min keeps
    // the difference from going below zero. With a limit of 100 and 70 held, 30 more pass and 31
    // are refused.
    if (n > per_connection - std::min(connection_held, per_connection)) return false;
    const std::uint64_t limit = settings.max_held_body_bytes;
    std::uint64_t now = g_held_bytes.load(std::memory_order_relaxed);
    do {
        // Runs again after a lost race, since the failed exchange has loaded the current total
        // into now. Testing n > limit first keeps limit - n from wrapping.
        if (n > limit || now > limit - n) return false;
    } while (!g_held_bytes.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
    connection_held += n;
    return true;
}

// Lowers the process-wide count only; the connection's own count stays with the caller. Giving
// back more than was taken would wrap the unsigned total and make later reservations fail.
void give_back_held_bytes(std::uint64_t n) noexcept { g_held_bytes.fetch_sub(n, std::memory_order_relaxed); }

// ----------------------------------------------------------------- watchdog

void Watchdog::start() { schedule(Clock::now()); }

// Dropping the callbacks releases what they captured. The cancelled wait still completes and calls
// wake(), which sees stopped_ and does not schedule again, so the chain of timers ends here.
void Watchdog::stop() {
    stopped_ = true;
    on_expire = nullptr;
    extra = nullptr;
    timer_.cancel();
}

// Sleeps until the deadline, but at most one tick, or until an earlier time that extra asks for. A
// deadline changed meanwhile is thus noticed at the next wake-up without touching the timer: with
// a tick of 5 s, one 30 s away is looked at about every 5 s.
void Watchdog::schedule(Clock::time_point now) {
    Clock::time_point next = std::min(deadline_, now + tick_);
    if (extra) next = std::min(next, extra(now));
    timer_.expires_at(next);
    // The handler owns a reference to the watchdog, so it stays alive while a wait is pending. The
    // error code is ignored because wake() decides from stopped_ and the clock.
    timer_.async_wait([self = shared_from_this()](boost::system::error_code) { self->wake(); });
}

void Watchdog::wake() {
    if (stopped_) return;
    auto now = Clock::now();
    if (deadline_ <= now) {
        // Cleared before the callback so that one deadline expires once; expired_ stays set for
        // code that looks at it after its operation returns.
        deadline_ = Clock::time_point::max();
        expired_ = true;
        if (on_expire) on_expire();
        // on_expire may have called stop(); scheduling again would keep a stopped watchdog
        // running.
        if (stopped_) return;
    }
    schedule(now);
}

// Asks without waiting (time-out 0) and without reading, so bytes still in the socket stay there.
// A client that shut down just its sending side counts as closed too; a failed poll counts as
// still open.
bool peer_closed(int fd) noexcept {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void report(const ConnContext& ctx, std::string_view message) {
    if (ctx.settings.log_error)
        ctx.settings.log_error(kServerLogTarget, message);
    else
        QVN_LOG_ERROR("lib::http::server", message);
}

// Call it only while an exception is being handled: the bare throw raises that exception again to
// find its type, and with none in flight it would end the process.
std::string current_exception_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Also needs an exception being handled. Stays silent for a BodyCut, which ends a body on purpose,
// and for any failure after cancellation; other failures are reported.
void report_body_failure(const ConnContext& ctx, bool cancelled) {
    try {
        throw;
    } catch (const BodyCut&) {
        return;
    } catch (...) {
        if (!cancelled) report(ctx, "answer body failed: " + current_exception_text());
    }
}

// Formats at most once per second and thread, without a lock. The view points into the thread's
// buffer, which a later call on the same thread may rewrite, so copy the text if it must last.
std::string_view http_date() {
    thread_local std::time_t cached_at = 0;
    thread_local char text[32];
    std::time_t now = std::time(nullptr);
    if (now != cached_at) {
        cached_at = now;
        std::tm tm{};
        ::gmtime_r(&now, &tm);
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    }
    return std::string_view(text);
}

namespace {
// Reads and drops what the client still sends, for a bounded time, so that a
// closing answer is not lost to a reset caused by unread data.
template <class Stream>
asio::awaitable<void> drain(Stream& s) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, std::chrono::seconds(2));
    // Shared with the timer's handler, which can run after this coroutine has finished. An expiry
    // already queued is not undone by cancel(), so the flag is what keeps it from touching a
    // socket that may be gone.
    auto stop = std::make_shared<bool>(false);
    t.async_wait([stop, &sock = lowest(s)](boost::system::error_code ec) {
        if (!ec && !*stop) {
            boost::system::error_code ignored;
            sock.cancel(ignored);
        }
    });
    char buf[8192];
    std::size_t total = 0;
    // The second bound besides the two seconds: about 16 MiB, so that a client that sends fast
    // cannot keep the loop busy. The total may pass it by less than one buffer.
    while (total < (std::size_t{16} << 20)) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
        if (ec) break;
        total += n;
    }
    *stop = true;
    t.cancel();
}
}  // namespace

asio::awaitable<void> close_connection(tcp::socket& s, bool linger) {
    boost::system::error_code ec;
    // Ending the sending side first lets the client see the end of the answer while its own bytes
    // are still being read. If the shutdown fails there is nothing to linger for, and the socket
    // is closed directly.
    s.shutdown(tcp::socket::shutdown_send, ec);
    if (linger && !ec) co_await drain(s);
    s.close(ec);
}

asio::awaitable<void> close_connection(TlsStream& s, bool linger) {
    auto ex = co_await asio::this_coro::executor;
    // Send close_notify; the peer's reply (or its closing) ends the wait, a
    // silent peer is cut off after a second.
    asio::steady_timer t(ex, std::chrono::seconds(linger ? 2 : 1));
    auto stop = std::make_shared<bool>(false);
    t.async_wait([stop, &sock = s.next_layer()](boost::system::error_code ec) {
        if (!ec && !*stop) {
            boost::system::error_code ignored;
            sock.cancel(ignored);
        }
    });
    // The result does not matter: after a clean close, an error or the timer's cancel, the socket
    // is closed all the same. Here linger lengthens the wait and does not drain the request.
    co_await s.async_shutdown(use_tuple);
    *stop = true;
    t.cancel();
    boost::system::error_code ec;
    s.next_layer().close(ec);
}

}  // namespace detail

// ------------------------------------------------------------------ serving

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Connections and TLS handshakes open now, every listener of the process.
std::atomic<std::size_t> g_connections{0};
std::atomic<std::size_t> g_handshakes{0};
// The most connections open at once since freed memory was last given back
// to the system, and whether that is under way.
std::atomic<std::size_t> g_peak{0};
std::atomic<bool> g_trimming{false};

// A burst of connections (silent ones, pending TLS handshakes) leaves the
// allocator's arenas full of free memory that it keeps. Once most of such a
// burst has gone, the free pages go back to the system.
constexpr std::size_t kTrimAfterPeak = 512;

// Counts a connection just accepted, in the accept loop itself (its task
// starts later, elsewhere: a burst must not get past the cap meanwhile).
// False, and nothing counted, past the cap.
bool connection_opened(std::size_t cap) noexcept {
    // Adds first and takes it back when over the cap, so two accepts at once cannot both get the
    // last place. With a cap of 100, the connection that makes it 101 is refused.
    std::size_t now = g_connections.fetch_add(1, std::memory_order_relaxed) + 1;
    if (now > cap) {
        g_connections.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    std::size_t peak = g_peak.load(std::memory_order_relaxed);
    // Raises the peak to now unless another thread has already recorded a higher one; a failed
    // exchange reloads peak for the next test.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return true;
}

void connection_closed() noexcept {
    std::size_t now = g_connections.fetch_sub(1, std::memory_order_relaxed) - 1;
    std::size_t peak = g_peak.load(std::memory_order_relaxed);
    // Trims when the peak reached 512 and at most a quarter of it is left: after a peak of 600,
    // once 150 connections remain. Small servers never get here, and ordinary ups and downs do not
    // trigger it.
    if (peak < kTrimAfterPeak || now > peak / 4) return;
    // One trim at a time: whoever finds the flag already set leaves. Resetting the peak afterwards
    // means that a new burst is needed before the next trim.
    if (g_trimming.exchange(true, std::memory_order_acq_rel)) return;
    g_peak.store(now, std::memory_order_relaxed);
    try {
        auto trim = [] {
            lib::os::release_free_memory();
            g_trimming.store(false, std::memory_order_release);
        };
        // Goes to the blocking pool so that the event loop does not wait for it. If posting
        // throws, the flag is cleared below; otherwise no trim could start again.
        asio::post(lib::runtime::blocking_pool(), std::move(trim));
    } catch (...) {
        g_trimming.store(false, std::memory_order_release);
    }
}

// Held by a connection's task: the connection counted when it was accepted
// is counted out when the task ends.
struct ConnectionSlot {
    ConnectionSlot() noexcept = default;
    // Pairs with connection_opened() in the accept loop, which did the counting up; the
    // constructor counts nothing. Copying is disabled because a copy would count the same
    // connection out twice.
    ~ConnectionSlot() { connection_closed(); }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
};

// Keeps a quarter of the descriptors, at least 128, for files and other sockets. A limit of 1024
// gives 768, 256 gives 128, and 100 gives the minimum of 1. If the limit cannot be read, 1024 is
// assumed; an unlimited one counts as 1048576.
std::size_t derived_connection_cap() {
    rlimit rl{};
    std::size_t limit = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = static_cast<std::size_t>(rl.rlim_cur);
    if (rl.rlim_cur == RLIM_INFINITY) limit = std::size_t{1} << 20;
    std::size_t reserve = std::max<std::size_t>(128, limit / 4);
    return limit > reserve ? limit - reserve : 1;
}

// Reads the first bytes and tells HTTP/2 (the connection preface) from
// HTTP/1.1. nullopt: the connection ended first (or the watchdog ended it).
template <class Stream>
asio::awaitable<std::optional<std::pair<bool, std::string>>> sniff(Stream& s, detail::Watchdog& wd,
                                                                   const ServerSettings& settings) {
    std::string buf(4096, '\0');
    std::size_t have = 0;
    wd.arm(settings.header_timeout);
    while (true) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data() + have, buf.size() - have), use_tuple);
        // The watchdog is asked as well as ec, because a read can complete successfully just as
        // the deadline passes.
        if (ec || wd.expired()) co_return std::nullopt;
        have += n;
        std::size_t m = std::min(have, kH2Preface.size());
        // Compares as much as has arrived. "GET" differs at once and means HTTP/1.1; "PRI" still
        // matches, so reading goes on until all 24 bytes of the preface are there or one differs.
        // The buffer cannot fill up, since the loop returns once 24 bytes are in.
        bool is_prefix = std::memcmp(buf.data(), kH2Preface.data(), m) == 0;
        if (!is_prefix || have >= kH2Preface.size()) {
            // The bytes read are handed on, as they are already gone from the socket: the protocol
            // code must start from them before it reads more.
            buf.resize(have);
            co_return std::pair{is_prefix, std::move(buf)};
        }
    }
}

template <class Stream>
asio::awaitable<void> run_protocol(Stream& s, std::shared_ptr<const detail::ConnContext> ctx) {
    auto ex = co_await asio::this_coro::executor;
    auto wd = std::make_shared<detail::Watchdog>(ex, ctx->tick);
    // Cancelling the socket's operations makes a suspended read or write return an error, which is
    // how a time-out reaches the coroutine.
    wd->on_expire = [&s] {
        boost::system::error_code ignored;
        detail::lowest(s).cancel(ignored);
    };
    wd->start();
    // Stops the watchdog on every way out, exceptions included. Its callback refers to the stream,
    // which belongs to the caller, and a pending timer keeps the watchdog alive beyond this
    // function.
    struct Stop {
        detail::Watchdog& wd;
        ~Stop() { wd.stop(); }
    } stop{*wd};
    // From the accept (or the end of the TLS handshake) the first request
    // head has header_timeout to arrive.
    auto first = co_await sniff(s, *wd, ctx->settings);
    if (!first) {
        boost::system::error_code ec;
        detail::lowest(s).close(ec);
        co_return;
    }
    if (first->first)
        co_await detail::serve_h2(s, std::move(ctx), std::move(first->second), wd);
    else
        co_await detail::serve_h1(s, std::move(ctx), std::move(first->second), wd);
}

asio::awaitable<void> handle_plain(tcp::socket sock, std::shared_ptr<const detail::ConnContext> ctx) {
    // Declared outside the try block, so the connection still counts as open while a failure is
    // being reported.
    ConnectionSlot slot;
    try {
        co_await run_protocol(sock, ctx);
    } catch (...) {
        detail::report(*ctx, "connection task failed: " + detail::current_exception_text());
    }
}

// Counts a TLS handshake in progress; false when there are too many.
struct HandshakeSlot {
    bool taken = false;
    bool take(std::size_t max) noexcept {
        // fetch_add gives the count before this one: with a maximum of 2, counts of 0 and 1 pass
        // and 2 is refused and undone.
        if (g_handshakes.fetch_add(1, std::memory_order_relaxed) >= max) {
            g_handshakes.fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
        taken = true;
        return true;
    }
    // Can be called repeatedly: clearing taken keeps the destructor from counting the same
    // handshake out again.
    void release() noexcept {
        if (taken) g_handshakes.fetch_sub(1, std::memory_order_relaxed);
        taken = false;
    }
    ~HandshakeSlot() { release(); }
};

asio::awaitable<void> handle_tls(tcp::socket sock, std::shared_ptr<const detail::ConnContext> ctx,
                                 std::shared_ptr<asio::ssl::context> ssl) {
    ConnectionSlot slot;
    try {
        auto ex = co_await asio::this_coro::executor;
        std::optional<detail::TlsStream> s;
        {
            // The handshake time-out runs from the accept and closes the
            // socket (the stream's, once there is one).
            asio::steady_timer t(ex, ctx->settings.tls_handshake_timeout);
            auto done = std::make_shared<bool>(false);
            t.async_wait([done, &sock, &s](boost::system::error_code ec) {
                if (ec || *done) return;
                boost::system::error_code ignored;
                (s ? s->next_layer() : sock).close(ignored);
            });
            // Disarms the time-out however the block is left. The flag covers an expiry that is
            // already queued, whose handler would otherwise use sock and s after they are gone.
            struct Finish {
                asio::steady_timer& t;
                std::shared_ptr<bool> done;
                ~Finish() {
                    *done = true;
                    t.cancel();
                }
            } finish{t, done};
            // The TLS state (some 80 KB) is made only once the client has
            // sent something: a silent connection costs little more than
            // its socket.
            auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, use_tuple);
            if (wec || !sock.is_open()) {
                boost::system::error_code ignored;
                sock.close(ignored);
                co_return;
            }
            // Taken after the client has sent something, so silent connections use up no handshake
            // places, and given back at the end of this block, before any request is served.
            HandshakeSlot handshake;
            if (!handshake.take(ctx->settings.max_tls_handshakes)) {
                boost::system::error_code ignored;
                sock.close(ignored);
                co_return;
            }
            s.emplace(std::move(sock), *ssl);
            auto [ec] = co_await s->async_handshake(asio::ssl::stream_base::server, use_tuple);
            // The timer may have closed the socket just as the handshake succeeded, so success
            // alone is not enough.
            if (ec || !s->next_layer().is_open()) {
                boost::system::error_code ignored;
                s->next_layer().close(ignored);
                co_return;
            }
        }
        // Outside the block, so the handshake time-out no longer applies; the watchdog of
        // run_protocol() takes over.
        co_await run_protocol(*s, ctx);
    } catch (...) {
        detail::report(*ctx, "connection task failed: " + detail::current_exception_text());
    }
}

// Errors that concern one client that went away before it was accepted. The listener itself is
// fine, so serve() goes on without a pause or a log line under LogAndPause.
bool passed_over(const boost::system::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
           ec == asio::error::connection_aborted;
}

}  // namespace

std::size_t open_connections() noexcept { return g_connections.load(std::memory_order_relaxed); }
std::size_t tls_handshakes() noexcept { return g_handshakes.load(std::memory_order_relaxed); }

// Runs for as long as the listener accepts and returns nothing but failures: an unbound listener
// at the start, or an acceptor that has been closed. Other accept errors are waited out.
Task<lib::Result<void>> serve(Listener listener, Handler handler, std::optional<TlsConfig> tls, ServerSettings settings) {
    if (!listener.valid()) co_return lib::fail("the listener is not bound");
    auto impl = listener.release();
    AcceptErrorPolicy policy =
        settings.accept_error_policy.value_or(tls ? AcceptErrorPolicy::QuietPause : AcceptErrorPolicy::LogAndPause);
    std::shared_ptr<asio::ssl::context> ssl;
    if (tls) {
        // The asio context made from a native handle frees it when destroyed. The extra reference
        // keeps the caller's TlsConfig valid and lets both let go independently.
        SSL_CTX_up_ref(tls->native());
        ssl = std::make_shared<asio::ssl::context>(tls->native());
    }
    // Connections run on event loops of their own, one thread each.
    lib::runtime::Loops* loops =
        settings.connection_threads > 0 ? &lib::runtime::Loops::shared(settings.connection_threads) : nullptr;
    const std::size_t cap = settings.max_connections ? settings.max_connections : derived_connection_cap();
    if (settings.body) handler = with_body(*settings.body, std::move(handler));
    // A zero time-out would make the tick zero too, and the watchdog would then wake again and
    // again without a pause.
    auto at_least_1ms = [](std::chrono::milliseconds d) { return std::max(d, std::chrono::milliseconds(1)); };
    settings.header_timeout = at_least_1ms(settings.header_timeout);
    settings.idle_timeout = at_least_1ms(settings.idle_timeout);
    settings.body_timeout = at_least_1ms(settings.body_timeout);
    settings.send_timeout = at_least_1ms(settings.send_timeout);
    const auto tick = std::min({settings.header_timeout, settings.idle_timeout, settings.body_timeout,
                                settings.send_timeout});
    // The tick is worked out before this line because settings is moved from here on. All
    // connections share this one context and keep it alive after serve() has returned.
    auto ctx = std::make_shared<detail::ConnContext>(detail::ConnContext{std::move(handler), std::move(settings), tick});
    while (true) {
        // Chosen before the accept because the new socket is bound to this io_context for good;
        // its task has to be started on the same one below.
        asio::io_context& io = loops ? loops->next() : lib::runtime::io();
        auto [ec, sock] = co_await impl->acceptor.async_accept(io, use_tuple);
        if (ec) {
            if (ec == asio::error::bad_descriptor || !impl->acceptor.is_open())
                co_return lib::fail("accept error: " + error_text(ec));
            if (policy == AcceptErrorPolicy::LogAndPause) {
                if (passed_over(ec)) continue;
                detail::report(*ctx, "accept error: " + error_text(ec));
                // Errors such as running out of descriptors last a while, and an immediate retry
                // would spin and flood the log.
                co_await lib::runtime::sleep(std::chrono::seconds(1));
            } else {
                co_await lib::runtime::sleep(std::chrono::milliseconds(50));
            }
            continue;
        }
        boost::system::error_code ignored;
        if (!connection_opened(cap)) {
            // Past the cap: closed at once, so that the descriptors left
            // keep the process working.
            sock.close(ignored);
            continue;
        }
        // Turns off the delay that gathers small writes, so short answers and frames leave at
        // once. A failure here is ignored, as the connection works without it.
        sock.set_option(tcp::no_delay(true), ignored);
        // On a loop of one thread the connection needs no strand.
        asio::any_io_executor ex = loops ? asio::any_io_executor(io.get_executor())
                                         : asio::any_io_executor(asio::make_strand(io));
        if (ssl)
            asio::co_spawn(ex, handle_tls(std::move(sock), ctx, ssl), asio::detached);
        else
            asio::co_spawn(ex, handle_plain(std::move(sock), ctx), asio::detached);
    }
}

}  // namespace lib::http
