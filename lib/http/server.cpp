// Listeners, the accept loop, TLS handshakes and the choice between HTTP/1.1
// and HTTP/2 for each connection.
#include "lib/http/server_detail.hpp"
#include "lib/log/log.hpp"
#include "lib/net/net.hpp"
#include "lib/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <exception>
#include <cstring>
#include <ctime>

namespace lib::http {

namespace asio = boost::asio;
using detail::tcp;
using detail::use_tuple;

// ------------------------------------------------------------------ Listener

Listener::Listener() = default;
std::unique_ptr<Listener::Impl> Listener::release() noexcept { return std::move(impl_); }
Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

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

std::optional<std::uint16_t> parse_port(std::string_view s) {
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
    boost::system::error_code ec;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        auto port = parse_port(text.substr(close + 2));
        if (!port) return std::nullopt;
        auto a = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
        if (ec) return std::nullopt;
        return tcp::endpoint(a, *port);
    }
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

lib::Result<Listener> bind_endpoints(const std::vector<tcp::endpoint>& eps) {
    if (eps.empty()) return lib::fail("could not resolve to any address");
    boost::system::error_code last;
    for (const auto& ep : eps) {
        auto impl = std::make_unique<Listener::Impl>(lib::runtime::io());
        auto& acc = impl->acceptor;
        boost::system::error_code ec;
        acc.open(ep.protocol(), ec);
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

lib::Result<Listener> bind_socket_address(std::string_view addr_text) {
    auto ep = parse_socket_address(addr_text);
    if (!ep) return lib::fail("invalid socket address syntax");
    return bind_endpoints({*ep});
}

Task<lib::Result<Listener>> bind(std::string addr_text) {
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

void report(const ConnContext& ctx, std::string_view message) {
    if (ctx.settings.log_error)
        ctx.settings.log_error(kServerLogTarget, message);
    else
        QVN_LOG_ERROR("lib::http::server", message);
}

std::string current_exception_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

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
    auto stop = std::make_shared<bool>(false);
    t.async_wait([stop, &sock = lowest(s)](boost::system::error_code ec) {
        if (!ec && !*stop) {
            boost::system::error_code ignored;
            sock.cancel(ignored);
        }
    });
    char buf[8192];
    std::size_t total = 0;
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

// Reads the first bytes and tells HTTP/2 (the connection preface) from
// HTTP/1.1. nullopt: the connection ended first.
template <class Stream>
asio::awaitable<std::optional<std::pair<bool, std::string>>> sniff(Stream& s) {
    std::string buf(4096, '\0');
    std::size_t have = 0;
    while (true) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data() + have, buf.size() - have), use_tuple);
        if (ec) co_return std::nullopt;
        have += n;
        std::size_t m = std::min(have, kH2Preface.size());
        bool is_prefix = std::memcmp(buf.data(), kH2Preface.data(), m) == 0;
        if (!is_prefix || have >= kH2Preface.size()) {
            buf.resize(have);
            co_return std::pair{is_prefix, std::move(buf)};
        }
    }
}

template <class Stream>
asio::awaitable<void> run_protocol(Stream& s, std::shared_ptr<const detail::ConnContext> ctx) {
    auto first = co_await sniff(s);
    if (!first) {
        boost::system::error_code ec;
        detail::lowest(s).close(ec);
        co_return;
    }
    if (first->first)
        co_await detail::serve_h2(s, std::move(ctx), std::move(first->second));
    else
        co_await detail::serve_h1(s, std::move(ctx), std::move(first->second));
}

asio::awaitable<void> handle_plain(tcp::socket sock, std::shared_ptr<const detail::ConnContext> ctx) {
    try {
        co_await run_protocol(sock, ctx);
    } catch (...) {
        detail::report(*ctx, "connection task failed: " + detail::current_exception_text());
    }
}

asio::awaitable<void> handle_tls(tcp::socket sock, std::shared_ptr<const detail::ConnContext> ctx,
                                 std::shared_ptr<asio::ssl::context> ssl) {
    try {
        detail::TlsStream s(std::move(sock), *ssl);
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, ctx->settings.tls_handshake_timeout);
        auto done = std::make_shared<bool>(false);
        t.async_wait([done, &sock = s.next_layer()](boost::system::error_code ec) {
            if (!ec && !*done) {
                boost::system::error_code ignored;
                sock.close(ignored);
            }
        });
        auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, use_tuple);
        *done = true;
        t.cancel();
        if (ec || !s.next_layer().is_open()) {
            boost::system::error_code ignored;
            s.next_layer().close(ignored);
            co_return;
        }
        co_await run_protocol(s, ctx);
    } catch (...) {
        detail::report(*ctx, "connection task failed: " + detail::current_exception_text());
    }
}

bool passed_over(const boost::system::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
           ec == asio::error::connection_aborted;
}

}  // namespace

Task<lib::Result<void>> serve(Listener listener, Handler handler, std::optional<TlsConfig> tls, ServerSettings settings) {
    if (!listener.valid()) co_return lib::fail("the listener is not bound");
    auto impl = listener.release();
    AcceptErrorPolicy policy =
        settings.accept_error_policy.value_or(tls ? AcceptErrorPolicy::QuietPause : AcceptErrorPolicy::LogAndPause);
    std::shared_ptr<asio::ssl::context> ssl;
    if (tls) {
        SSL_CTX_up_ref(tls->native());
        ssl = std::make_shared<asio::ssl::context>(tls->native());
    }
    // Connections run on event loops of their own, one thread each.
    lib::runtime::Loops* loops =
        settings.connection_threads > 0 ? &lib::runtime::Loops::shared(settings.connection_threads) : nullptr;
    auto ctx = std::make_shared<detail::ConnContext>(detail::ConnContext{std::move(handler), std::move(settings)});
    while (true) {
        asio::io_context& io = loops ? loops->next() : lib::runtime::io();
        auto [ec, sock] = co_await impl->acceptor.async_accept(io, use_tuple);
        if (ec) {
            if (ec == asio::error::bad_descriptor || !impl->acceptor.is_open())
                co_return lib::fail("accept error: " + error_text(ec));
            if (policy == AcceptErrorPolicy::LogAndPause) {
                if (passed_over(ec)) continue;
                detail::report(*ctx, "accept error: " + error_text(ec));
                co_await lib::runtime::sleep(std::chrono::seconds(1));
            } else {
                co_await lib::runtime::sleep(std::chrono::milliseconds(50));
            }
            continue;
        }
        boost::system::error_code ignored;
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
