#include "lib/http_client/client.hpp"
#include "lib/http_client/answer_head.hpp"

#include "lib/digest/digest.hpp"

#include "lib/net/net.hpp"
#include "lib/net/readiness.hpp"
#include "lib/runtime/runtime.hpp"
#include "lib/url/url.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace lib::http_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The size of one read from a connection, and so the largest body piece.
constexpr std::size_t kPiece = 64 * 1024;
// Whole request bodies are written in slices of this size, so that the
// inactivity time-out applies to each slice.
constexpr std::size_t kWriteSlice = 256 * 1024;

std::string ms_text(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

// An error of Beast's HTTP parser (a malformed answer), as opposed to one of
// the connection.
bool beast_http_error(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

// ------------------------------------------------------------------ target

// What a request's URL says about where it goes: the same for every request
// to one scheme, host and port, so made once and shared (by the requests, the
// answer bodies and their connections' way back to the pool).
struct Endpoint {
    bool tls = false;
    std::string scheme;  // "http" or "https"
    std::string host;    // as the URL parser serialises it (an IPv6 address in brackets)
    std::uint16_t port = 0;
    bool default_port = true;
    // The key of the idle connections of this scheme, host and port for one
    // client: "<client id> <scheme>://<host>:<port>".
    std::string pool_key;
    std::string where;       // "host:port", for error texts
    std::string host_field;  // "host: HOST[:PORT]\r\n", the port only when it is not the scheme's default
};

struct Target {
    std::shared_ptr<const Endpoint> endpoint;
    std::string path_query;  // the request-target

    const Endpoint* operator->() const noexcept { return endpoint.get(); }
};

// `url` read for `client` (its id, part of the pool key).
lib::Result<Target> parse_target(std::string_view url, std::uint64_t client) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return lib::fail("invalid URL: no scheme");
    auto rest = url.substr(sep + 3);
    std::size_t end = 0;  // where the authority ends
    while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#') ++end;
    if (end == rest.size()) end = std::string_view::npos;
    auto authority = rest.substr(0, end == std::string_view::npos ? rest.size() : end);
    const std::string_view scheme_authority = url.substr(0, sep + 3 + authority.size());

    // A caller mostly sends to the same few hosts: the last ones read on this
    // thread are kept, so that the URL parser runs once per host, not per
    // request.
    struct Known {
        std::string scheme_authority;
        std::uint64_t client = 0;
        std::shared_ptr<const Endpoint> endpoint;
    };
    thread_local std::array<Known, 4> known;
    thread_local std::size_t next_slot = 0;
    std::shared_ptr<const Endpoint> endpoint;
    for (const Known& k : known) {
        if (k.endpoint && k.client == client && k.scheme_authority == scheme_authority) {
            endpoint = k.endpoint;
            break;
        }
    }
    if (!endpoint) {
        std::string scheme(url.substr(0, sep));
        for (char& c : scheme)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (scheme != "http" && scheme != "https") return lib::fail("unsupported URL scheme `" + scheme + "`");
        if (authority.find('@') != std::string_view::npos) return lib::fail("invalid URL: user-info is not supported");
        if (authority.find('\\') != std::string_view::npos) return lib::fail("invalid URL: backslash in the host");
        auto parsed = lib::url::Url::parse(scheme + "://" + std::string(authority) + "/");
        if (!parsed) return lib::fail("invalid URL: " + parsed.error().message());
        if (!parsed->host() || parsed->host()->empty()) return lib::fail("invalid URL: no host");
        auto e = std::make_shared<Endpoint>();
        e->tls = scheme == "https";
        e->scheme = scheme;
        e->host = std::string(*parsed->host());
        e->port = *parsed->port_or_known_default();
        e->default_port = !parsed->port().has_value();
        e->pool_key = std::to_string(client) + " " + scheme + "://" + e->host + ":" + std::to_string(e->port);
        e->where = e->host + ":" + std::to_string(e->port);
        e->host_field = "host: " + e->host;
        if (!e->default_port) e->host_field += ":" + std::to_string(e->port);
        e->host_field += "\r\n";
        endpoint = std::move(e);
        Known& slot = known[next_slot];
        next_slot = (next_slot + 1) % known.size();
        slot = Known{std::string(scheme_authority), client, endpoint};
    }

    Target t;
    t.endpoint = std::move(endpoint);
    std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    if (target.empty() || target.front() == '?') t.path_query = "/";
    t.path_query += target;
    for (unsigned char c : t.path_query)
        if (c <= 0x20 || c >= 0x7F) return lib::fail("invalid URL: the path and query must be percent-encoded");
    return t;
}

bool idempotent(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" || method == "OPTIONS" ||
           method == "TRACE";
}

bool bodyless_method(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS" || method == "TRACE";
}

// The request line and header fields. The caller's framing fields give way to
// the client's own.
// Objects kept per thread for use again, at most N of them. Giving one
// back is safe also while the thread's objects are being destroyed: once the
// list itself is gone, nothing more is kept.
template <class T, std::size_t N>
class Kept {
public:
    static std::optional<T> take() {
        if (gone || list.items.empty()) return std::nullopt;
        T v = std::move(list.items.back());
        list.items.pop_back();
        return v;
    }
    static void give(T&& v) {
        if (!gone && list.items.size() < N) list.items.push_back(std::move(v));
    }

private:
    struct List {
        std::vector<T> items;
        ~List() { gone = true; }
    };
    static inline thread_local bool gone = false;
    static inline thread_local List list;
};

// Request heads are written into kept strings (given back once the exchange
// is over): a loop's requests after the first few allocate none.
using KeptHeads = Kept<std::string, 64>;

std::string spare_head() { return KeptHeads::take().value_or(std::string()); }

void keep_head(std::string s) {
    if (s.capacity() <= 16 * 1024) KeptHeads::give(std::move(s));
}

lib::Result<std::string> request_head(const Request& req, const Target& t) {
    using namespace std::string_view_literals;
    if (!lib::http::sendable_field(req.method, "")) return lib::fail("invalid request method");
    std::string head = spare_head();
    head.clear();
    head.reserve(256);
    head += req.method;
    head += ' ';
    head += t.path_query;
    head += " HTTP/1.1\r\n"sv;
    if (!req.headers.contains("host")) head += t->host_field;
    for (const auto& f : req.headers) {
        const std::string_view name = f.name;
        if (name == "content-length"sv || name == "transfer-encoding"sv) continue;
        // The value is not named: it may be a credential.
        if (!lib::http::sendable_field(name, f.value)) return lib::fail("invalid header field `" + f.name + "`");
        head += name;
        head += ": "sv;
        head += f.value;
        head += "\r\n"sv;
    }
    if (req.stream) {
        if (req.stream_length)
            head += "content-length: " + std::to_string(*req.stream_length) + "\r\n";
        else
            head += "transfer-encoding: chunked\r\n"sv;
    } else if (!req.body.empty() || !bodyless_method(req.method)) {
        head += "content-length: " + std::to_string(req.body.size()) + "\r\n";
    }
    head += "\r\n"sv;
    return head;
}

// -------------------------------------------------------------- connection

using TlsStream = ssl::stream<beast::tcp_stream>;

struct Conn {
    explicit Conn(beast::tcp_stream s) : plain(std::make_unique<beast::tcp_stream>(std::move(s))) {
        // Beast reads as much as the buffer's free capacity holds: room for a
        // whole piece keeps reads large.
        buffer.reserve(kPiece);
    }

    std::unique_ptr<beast::tcp_stream> plain;  // null once wrapped in TLS
    std::unique_ptr<TlsStream> tls;
    beast::flat_buffer buffer;
    Clock::time_point idle_until;
    bool reused = false;

    beast::tcp_stream& tcp() { return tls ? tls->next_layer() : *plain; }

    void arm(std::chrono::milliseconds limit) {
        if (limit.count() > 0)
            tcp().expires_after(limit);
        else
            tcp().expires_never();
    }

    void close() noexcept {
        error_code ec;
        tcp().socket().shutdown(asio::socket_base::shutdown_both, ec);
        tcp().socket().close(ec);
    }

    // Usable again after a rest in the pool: still open and silent. Reads
    // nothing: when the loop has seen nothing arrive since the answer's last
    // read emptied the socket, that is enough; else a peek that does not
    // wait tells.
    bool healthy() {
        auto& sock = tcp().socket();
        if (!sock.is_open() || buffer.size() != 0) return false;
        if (lib::net::quiet(sock) == true) return true;
        char c;
        ssize_t n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
};

template <class Stream, class Buffers>
Task<std::pair<error_code, std::size_t>> write_to(Stream& s, const Buffers& bufs) {
    auto [ec, n] = co_await asio::async_write(s, bufs, use_tuple);
    co_return std::pair{ec, n};
}

template <class Buffers>
Task<std::pair<error_code, std::size_t>> write(Conn& c, const Buffers& bufs) {
    if (c.tls) co_return co_await write_to(*c.tls, bufs);
    // What the socket takes at once leaves now; only a rest waits for the loop.
    const auto [ec, n] = lib::net::send_now(c.plain->socket(), bufs);
    if (!ec && n == asio::buffer_size(bufs)) co_return std::pair{ec, n};
    if (ec && ec != asio::error::would_block) co_return std::pair{ec, n};
    beast::buffers_suffix<Buffers> rest(bufs);
    rest.consume(n);
    auto [rest_ec, rest_n] = co_await write_to(*c.plain, rest);
    co_return std::pair{rest_ec, n + rest_n};
}

// Reads an answer: the status line, every header field in arrival order
// (Beast's own field container groups repeated names), and the body bytes
// into the piece being filled.
class Parser : public bhttp::basic_parser<false> {
public:
    int status = 0;
    std::string reason;
    int version = 11;
    lib::http::Headers headers;
    std::string* piece = nullptr;  // where body bytes go during a read
    // The most bytes that wait in the connection's buffer for the parser to
    // take them: a chunk line or a trailer field still without its end must
    // fit (see read()).
    std::size_t pending_limit = std::numeric_limits<std::size_t>::max();

private:
    void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, error_code&) override {}
    void on_response_impl(int code, beast::string_view why, int v, error_code&) override {
        status = code;
        reason.assign(why.data(), why.size());
        version = v;
    }
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code&) override {
        headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return take(body, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
        return take(body, ec);
    }
    void on_finish_impl(error_code&) override {}

    std::size_t take(beast::string_view body, error_code& ec) {
        if (!piece) {
            ec = bhttp::error::need_buffer;  // not reading the body now
            return 0;
        }
        piece->append(body.data(), body.size());
        return body.size();
    }
};

// Reads the answer's head (`head_only`), or the next part of its body.
template <class Stream>
Task<error_code> read_from(Stream& s, beast::flat_buffer& b, Parser& p, bool head_only) {
    error_code ec;
    if (head_only)
        std::tie(ec, std::ignore) = co_await bhttp::async_read_header(s, b, p, use_tuple);
    else
        std::tie(ec, std::ignore) = co_await bhttp::async_read_some(s, b, p, use_tuple);
    co_return ec;
}

// read_from for a plain connection whose read has no time limit, straight
// on the socket: the same results (end_of_stream when the connection ends
// before an answer begins, the parser's end-of-input verdict after that),
// with reads that let the loop skip its try before each wait
// (lib/net/readiness.hpp).
Task<error_code> read_plain(asio::ip::tcp::socket& s, beast::flat_buffer& b, Parser& p, bool head_only) {
    if (head_only && p.is_header_done()) co_return error_code();
    for (;;) {
        if (b.size() > 0) {
            error_code ec;
            const std::size_t used = p.put(b.data(), ec);
            b.consume(used);
            if (ec != bhttp::error::need_more) {
                if (ec || !head_only || p.is_header_done()) co_return ec;
                if (used > 0) continue;
            }
        }
        const std::size_t room = b.size() >= b.max_size() ? 0
                                 : std::min(std::clamp<std::size_t>(b.capacity() - b.size(), 512, 65536),
                                            b.max_size() - b.size());
        if (room == 0) co_return bhttp::error::buffer_overflow;
        auto [ec, n] = co_await s.async_read_some(lib::net::DrainingBuffer(s, b.prepare(room)), use_tuple);
        b.commit(n);
        if (ec == asio::error::eof) {
            if (!p.got_some()) co_return bhttp::error::end_of_stream;
            error_code eof_ec;
            p.put_eof(eof_ec);
            co_return eof_ec;
        }
        if (ec) co_return ec;
    }
}

std::size_t read_room(const beast::flat_buffer& b) { return std::clamp<std::size_t>(b.capacity() - b.size(), 512, 65536); }

// One draining read of a plain connection into its buffer (no time limit);
// commit the bytes when it completes.
auto drain_read(Conn& c) {
    auto& s = c.plain->socket();
    return s.async_read_some(lib::net::DrainingBuffer(s, c.buffer.prepare(read_room(c.buffer))), use_tuple);
}

// One read of whatever the connection has into its buffer, within `limit`
// (zero: none).
Task<error_code> read_bytes(Conn& c, std::chrono::milliseconds limit) {
    beast::flat_buffer& b = c.buffer;
    const std::size_t room = read_room(b);
    error_code ec;
    std::size_t n = 0;
    if (c.tls) {
        c.arm(limit);
        std::tie(ec, n) = co_await c.tls->async_read_some(b.prepare(room), use_tuple);
    } else if (limit.count() > 0) {
        c.arm(limit);
        std::tie(ec, n) = co_await c.plain->async_read_some(b.prepare(room), use_tuple);
    } else {
        std::tie(ec, n) = co_await drain_read(c);
    }
    b.commit(n);
    co_return ec;
}

Task<error_code> read(Conn& c, Parser& p, bool head_only, std::chrono::milliseconds limit) {
    // What the parser cannot take yet stays in the buffer, which grows by
    // the bytes of each read: bounded here, so that an answer whose chunk
    // line or trailer never ends fails (buffer_overflow) instead of filling
    // memory with it.
    struct Bound {
        beast::flat_buffer& b;
        explicit Bound(beast::flat_buffer& buffer, std::size_t limit) : b(buffer) { b.max_size(limit); }
        ~Bound() { b.max_size(std::numeric_limits<std::size_t>::max()); }
    } bound(c.buffer, p.pending_limit);
    if (c.tls) {
        c.arm(limit);
        co_return co_await read_from(*c.tls, c.buffer, p, head_only);
    }
    if (limit.count() == 0) co_return co_await read_plain(c.plain->socket(), c.buffer, p, head_only);
    c.arm(limit);
    co_return co_await read_from(*c.plain, c.buffer, p, head_only);
}

// The keep-alive time a server announces ("keep-alive: timeout=5"), if any.
std::optional<std::chrono::seconds> keep_alive_hint(const lib::http::Headers& h) {
    auto v = h.get("keep-alive");
    if (!v) return std::nullopt;
    auto at = v->find("timeout=");
    if (at == std::string_view::npos) return std::nullopt;
    std::uint64_t n = 0;
    bool any = false;
    for (std::size_t i = at + 8; i < v->size() && (*v)[i] >= '0' && (*v)[i] <= '9' && n < 1'000'000; ++i) {
        n = n * 10 + static_cast<std::uint64_t>((*v)[i] - '0');
        any = true;
    }
    if (!any) return std::nullopt;
    return std::chrono::seconds(n);
}

// ------------------------------------------------------------------- pools

// The idle connections of one execution context (event loop), for every
// client and host. Guarded by a mutex: a multi-threaded context may use it
// from several threads (on a one-thread loop the lock is never contended).
// A request being written or waiting for its answer's head whose caller may
// give up on it (Request::abandoned): linked into its loop's list meanwhile.
struct HeadWatch {
    HeadWatch* prev = nullptr;
    HeadWatch* next = nullptr;
    const std::function<bool()>* abandoned = nullptr;
    Conn* conn = nullptr;
    bool fired = false;
};

class PoolService : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit PoolService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), one_thread_(lib::runtime::Loops::find(ctx) != nullptr) {}
    ~PoolService() override;

    // Links `w` into this loop's watched heads, and starts the sweep that
    // asks them once a second when it is not running. False on a context
    // that is not a one-thread loop (there the sweep could race the reader).
    bool watch(HeadWatch& w, const asio::any_io_executor& ex);
    void unwatch(HeadWatch& w) noexcept {
        if (w.prev)
            w.prev->next = w.next;
        else
            watches_ = w.next;
        if (w.next) w.next->prev = w.prev;
        w.prev = w.next = nullptr;
    }

    std::unique_ptr<Conn> take(const std::string& key) {
        std::vector<std::unique_ptr<Conn>> dropped;  // closed outside the lock
        std::lock_guard lock(mu_);
        auto it = idle_.find(key);
        if (it == idle_.end()) return nullptr;
        auto& list = it->second;
        auto now = Clock::now();
        std::unique_ptr<Conn> found;
        // Most recently returned first: the likeliest still to be open.
        while (!list.empty() && !found) {
            auto c = std::move(list.back());
            list.pop_back();
            if (c->idle_until > now && c->healthy())
                found = std::move(c);
            else
                dropped.push_back(std::move(c));
        }
        // An emptied list stays (with its room) for the connection's return:
        // a connection that goes back and forth costs no allocation. The
        // sweep in put() drops lists that stay empty.
        return found;
    }

    void put(const std::string& key, std::unique_ptr<Conn> c, std::size_t max_idle) {
        std::vector<std::unique_ptr<Conn>> dropped;
        std::lock_guard lock(mu_);
        auto now = Clock::now();
        // Now and then, close what has been idle too long everywhere (also
        // the connections of clients that are gone).
        if (now >= next_sweep_) {
            next_sweep_ = now + std::chrono::seconds(1);
            for (auto it = idle_.begin(); it != idle_.end();) {
                auto& list = it->second;
                for (auto& x : list)
                    if (x->idle_until <= now) dropped.push_back(std::move(x));
                std::erase(list, nullptr);
                it = list.empty() ? idle_.erase(it) : std::next(it);
            }
        }
        auto it = idle_.find(key);
        if (it == idle_.end()) it = idle_.try_emplace(key).first;
        auto& list = it->second;
        list.push_back(std::move(c));
        while (list.size() > max_idle) {
            dropped.push_back(std::move(list.front()));
            list.erase(list.begin());
        }
    }

private:
    void shutdown() override {
        std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> all;
        {
            std::lock_guard lock(mu_);
            all.swap(idle_);
        }
    }

    Task<void> sweep_heads();

    std::mutex mu_;
    std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
    Clock::time_point next_sweep_;
    // Watched heads: touched only by the loop's one thread.
    const bool one_thread_;
    HeadWatch* watches_ = nullptr;
    bool sweeping_ = false;
};

bool PoolService::watch(HeadWatch& w, const asio::any_io_executor& ex) {
    if (!one_thread_) return false;
    w.prev = nullptr;
    w.next = watches_;
    if (watches_) watches_->prev = &w;
    watches_ = &w;
    if (!sweeping_) {
        sweeping_ = true;
        asio::co_spawn(ex, sweep_heads(), asio::detached);
    }
    return true;
}

// Once a second while any exchange is watched: the requests whose caller
// has given up have their connection shut down and what waits on it
// cancelled (the exchange then fails; a step that had not started yet,
// such as the next write of a body still coming from the caller, fails at
// once).
Task<void> PoolService::sweep_heads() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (watches_) {
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(use_tuple);
        for (HeadWatch* w = watches_; w; w = w->next) {
            if (w->fired || !(*w->abandoned)()) continue;
            w->fired = true;
            error_code ec;
            w->conn->tcp().socket().shutdown(asio::socket_base::shutdown_both, ec);
            w->conn->tcp().socket().cancel(ec);
        }
    }
    sweeping_ = false;
}

asio::execution_context::id PoolService::id;

// Bumped whenever a pool service goes (with its execution context): a
// context made later at the same address is then looked up afresh.
std::atomic<std::uint64_t> pool_generation{0};

PoolService::~PoolService() { pool_generation.fetch_add(1, std::memory_order_release); }

// The pool service of `ctx`, remembered per thread: a loop asks for the same
// one request after request, and the lookup through the context takes a lock.
PoolService& pools_of(asio::execution_context& ctx) {
    struct Last {
        asio::execution_context* ctx = nullptr;
        PoolService* pools = nullptr;
        std::uint64_t generation = 0;
    };
    thread_local Last last;
    const std::uint64_t generation = pool_generation.load(std::memory_order_acquire);
    if (last.ctx != &ctx || last.generation != generation) {
        last = Last{&ctx, &asio::use_service<PoolService>(ctx), generation};
    }
    return *last.pools;
}

std::atomic<std::uint64_t> next_client_id{1};


}  // namespace

// ------------------------------------------------------------------ state

struct Client::State {
    Options options;
    std::uint64_t id = next_client_id.fetch_add(1);

    std::once_flag tls_once;
    std::unique_ptr<ssl::context> tls;
    std::string tls_error;

    // The TLS client settings, made on first use (loading the system's CA
    // store takes a moment).
    ssl::context* tls_context() {
        std::call_once(tls_once, [this] {
            auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
            SSL_CTX* native = ctx->native_handle();
            ::SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
            ::SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
            static const unsigned char alpn[] = "\x08http/1.1";
            ::SSL_CTX_set_alpn_protos(native, alpn, sizeof alpn - 1);
            if (!options.ca_pem.empty()) {
                std::unique_ptr<BIO, decltype(&::BIO_free)> bio(
                    ::BIO_new_mem_buf(options.ca_pem.data(), static_cast<int>(options.ca_pem.size())), &::BIO_free);
                X509_STORE* store = ::SSL_CTX_get_cert_store(native);
                int count = 0;
                while (X509* x = ::PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
                    ::X509_STORE_add_cert(store, x);
                    ::X509_free(x);
                    ++count;
                }
                ::ERR_clear_error();  // the end of the input reads as an error
                if (count == 0) {
                    tls_error = "no certificate found in the trusted CA certificates";
                    return;
                }
            } else if (!options.ca_file.empty()) {
                if (::SSL_CTX_load_verify_locations(native, options.ca_file.c_str(), nullptr) != 1) {
                    tls_error = "cannot load the CA file `" + options.ca_file + "`: " + lib::digest::openssl_error_text("unreadable");
                    return;
                }
            } else if (::SSL_CTX_set_default_verify_paths(native) != 1) {
                tls_error = "cannot load the system's CA certificates: " + lib::digest::openssl_error_text("unreadable");
                return;
            }
            tls = std::move(ctx);
        });
        return tls.get();
    }

    Task<lib::Result<std::unique_ptr<Conn>>> open(const Target& t);
};

Task<lib::Result<std::unique_ptr<Conn>>> Client::State::open(const Target& t) {
    const auto limit = options.connect_timeout;
    const auto deadline = limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
    ssl::context* tls_ctx = nullptr;
    if (t->tls) {
        tls_ctx = tls_context();
        if (!tls_ctx) co_return lib::fail("TLS set-up failed: " + tls_error);
    }
    auto c = co_await lib::net::connect(t->host, t->port, deadline);
    if (c.timed_out) co_return lib::fail("connecting to " + t->where + " timed out after " + ms_text(limit));
    if (!c.socket) co_return lib::fail("connecting to " + t->where + " failed: " + c.error);
    auto conn = std::make_unique<Conn>(beast::tcp_stream(std::move(*c.socket)));
    if (!t->tls) {
        // Lets draining reads and the pool's check see the server's end
        // without a read of their own.
        lib::net::report_peer_end(conn->plain->socket());
        co_return std::move(conn);
    }

    conn->tls = std::make_unique<TlsStream>(std::move(*conn->plain), *tls_ctx);
    conn->plain.reset();
    SSL* native = conn->tls->native_handle();
    std::string name = t->host;
    if (auto ip = lib::net::ip_literal(name)) {
        // An address is checked against the certificate's IP entries; no SNI.
        ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(native), ip->to_string().c_str());
    } else {
        ::SSL_set_tlsext_host_name(native, name.c_str());
        ::SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ::SSL_set1_host(native, name.c_str());
    }
    if (deadline == Clock::time_point::max())
        conn->tcp().expires_never();
    else
        conn->tcp().expires_at(deadline);
    auto [ec] = co_await conn->tls->async_handshake(ssl::stream_base::client, use_tuple);
    if (ec == beast::error::timeout)
        co_return lib::fail("TLS handshake with " + t->where + " timed out after " + ms_text(limit));
    if (ec) {
        long verify = ::SSL_get_verify_result(native);
        if (verify != X509_V_OK)
            co_return lib::fail("TLS handshake with " + t->where + " failed: certificate verify failed: " +
                                ::X509_verify_cert_error_string(verify));
        co_return lib::fail("TLS handshake with " + t->where + " failed: " + ec.message());
    }
    co_return std::move(conn);
}

// -------------------------------------------------------------------- body

struct Body::Impl {
    std::unique_ptr<Conn> conn;
    // The general parser, or none for an answer read in its plainest form
    // (answer_head.hpp): a body of `remaining` more bytes.
    std::optional<Parser> parser;
    std::uint64_t remaining = 0;
    bool keep_alive = false;  // of a plain answer
    std::shared_ptr<const Endpoint> endpoint;  // its `where` names it in error texts
    std::chrono::milliseconds io_timeout{0};

    // Where the connection goes once the body has been read (null: nowhere),
    // under the endpoint's pool key.
    PoolService* pool = nullptr;
    std::chrono::milliseconds keep_for{0};  // zero: not kept
    std::size_t max_idle = 0;
    bool reusable = true;  // the request allows keep-alive

    bool done = false;
    std::optional<lib::Error> failed;
    // A read error met while the body was gathered with its head: the next
    // read of the body meets it instead of reading.
    error_code deferred;

    // The body has been read to its end: the connection goes back to the
    // pool when both sides allow it, else it is closed.
    void finish() {
        done = true;
        if (!conn) return;
        const bool answer_allows = parser ? parser->keep_alive() && !parser->upgrade() : keep_alive;
        bool keep = pool && reusable && answer_allows && conn->buffer.size() == 0 && keep_for.count() > 0;
        if (keep) {
            conn->idle_until = Clock::now() + keep_for;
            conn->reused = true;
            conn->tcp().expires_never();
            pool->put(endpoint->pool_key, std::move(conn), max_idle);
            return;
        }
        conn->close();
        conn.reset();
    }

    lib::Error fail(std::string text) {
        failed.emplace(std::move(text));
        if (conn) {
            conn->close();
            conn.reset();
        }
        return *failed;
    }
};

Body::Body() = default;
Body::Body(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
namespace {

// The state of finished answer bodies, kept for the next answer (it holds
// the general parser: a large allocation).
using KeptImpls = Kept<std::unique_ptr<Body::Impl>, 64>;

std::unique_ptr<Body::Impl> spare_impl() {
    auto kept = KeptImpls::take();
    return kept ? std::move(*kept) : std::make_unique<Body::Impl>();
}

}  // namespace

Body::~Body() {
    if (!impl_) return;
    if (impl_->conn) impl_->conn->close();
    // As good as new: every member made afresh.
    Impl* impl = impl_.get();
    impl->~Impl();
    new (impl) Impl();
    KeptImpls::give(std::move(impl_));
}

bool Body::done() const noexcept { return !impl_ || impl_->done; }

bool Body::arrived() const noexcept {
    if (done()) return true;
    const Impl& b = *impl_;
    if (b.failed || !b.conn) return false;
    if (!b.parser) return b.remaining <= b.conn->buffer.size();
    if (b.parser->chunked()) return false;
    auto remaining = b.parser->content_length_remaining();
    return remaining && *remaining <= b.conn->buffer.size();
}

void Body::abort() noexcept {
    if (impl_ && impl_->conn) impl_->conn->close();
}

namespace {

// A plain answer's body bytes that sit in the buffer (at most what is left
// of the body), as `make` copies them; the end reached finishes the body.
template <class Make>
auto take_buffered(Body::Impl& b, Make make) {
    auto& buf = b.conn->buffer;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(b.remaining, buf.size()));
    auto piece = make(std::string_view(static_cast<const char*>(buf.data().data()), n));
    buf.consume(n);
    b.remaining -= n;
    if (b.remaining == 0) b.finish();
    return piece;
}

std::string take_buffered(Body::Impl& b) {
    return take_buffered(b, [](std::string_view bytes) { return std::string(bytes); });
}

// Bodies taken whole by take_arrived_shared are held in strings kept per
// thread (at most kKept of them, each for bodies up to kKeptBytes): a string
// is used again once whoever it was handed to has let it go, so that an
// answer relayed whole costs no allocation of its own.
constexpr std::size_t kKept = 32;
constexpr std::size_t kKeptBytes = 16 * 1024;

std::shared_ptr<const std::string> kept_copy(std::string_view bytes) {
    if (bytes.size() > kKeptBytes) return std::make_shared<const std::string>(bytes);
    thread_local std::vector<std::shared_ptr<std::string>> kept;
    thread_local std::size_t next = 0;
    for (std::size_t n = 0; n < kept.size(); ++n) {
        auto& s = kept[next];
        next = next + 1 == kept.size() ? 0 : next + 1;
        if (s.use_count() == 1) {
            s->assign(bytes);
            return s;
        }
    }
    auto s = std::make_shared<std::string>(bytes);
    if (kept.size() < kKept) kept.push_back(s);
    return s;
}

}  // namespace

std::optional<std::string> Body::take_arrived() {
    if (!arrived()) return std::nullopt;
    if (done()) return std::string();
    if (impl_->parser) return std::nullopt;
    return take_buffered(*impl_);
}

std::shared_ptr<const std::string> Body::take_arrived_shared() {
    static const auto empty = std::make_shared<const std::string>();
    if (!arrived()) return nullptr;
    if (done()) return empty;
    if (impl_->parser) return nullptr;
    return take_buffered(*impl_, kept_copy);
}

Task<lib::Result<std::optional<std::string>>> Body::next() {
    if (!impl_ || impl_->done) co_return std::optional<std::string>();
    Impl& b = *impl_;
    if (b.failed) co_return lib::fail(*b.failed);
    if (!b.conn) co_return lib::fail(b.fail("the answer body from " + b.endpoint->where + " was abandoned"));
    if (!b.parser) {
        if (b.remaining == 0) {
            b.finish();
            co_return std::optional<std::string>();
        }
        if (b.conn->buffer.size() > 0) co_return std::optional<std::string>(take_buffered(b));
    } else if (b.conn->buffer.size() > 0 && !b.parser->is_done()) {
        // Bytes of the body that came with an earlier read: parsed here and
        // now, without a trip through the event loop (a small answer that
        // came with its head is taken whole this way).
        std::string piece;
        b.parser->piece = &piece;
        error_code ec;
        const std::size_t used = b.parser->put(b.conn->buffer.data(), ec);
        b.parser->piece = nullptr;
        b.conn->buffer.consume(used);
        if (ec && ec != bhttp::error::need_more)
            co_return lib::fail(b.fail("invalid answer body from " + b.endpoint->where + ": " + ec.message()));
        if (b.parser->is_done()) b.finish();
        if (!piece.empty()) co_return std::optional<std::string>(std::move(piece));
        if (b.done) co_return std::optional<std::string>();
    }
    for (;;) {
        // One read from the connection: at most the buffer's room (a piece).
        std::string piece;
        error_code ec;
        if (b.parser) {
            b.parser->piece = &piece;
            ec = co_await read(*b.conn, *b.parser, false, b.io_timeout);
            b.parser->piece = nullptr;
        } else {
            if (b.deferred) {
                ec = std::exchange(b.deferred, {});
            } else {
                ec = co_await read_bytes(*b.conn, b.io_timeout);
            }
            // The end of the connection before the end of the body.
            if (ec == asio::error::eof) ec = bhttp::error::partial_message;
            if (!ec && b.conn->buffer.size() > 0) piece = take_buffered(b);
        }
        const std::size_t got = piece.size();
        if (ec) {
            if (ec == beast::error::timeout)
                co_return lib::fail(b.fail("the answer body from " + b.endpoint->where + " stalled for " + ms_text(b.io_timeout)));
            if (ec == bhttp::error::partial_message)
                co_return lib::fail(b.fail("reading the answer body from " + b.endpoint->where +
                                           " failed: the connection closed before the end of the body"));
            if (beast_http_error(ec))
                co_return lib::fail(b.fail("invalid answer body from " + b.endpoint->where + ": " + ec.message()));
            if (ec == ssl::error::stream_truncated)
                co_return lib::fail(b.fail("reading the answer body from " + b.endpoint->where +
                                           " failed: the connection ended without TLS close_notify"));
            co_return lib::fail(b.fail("reading the answer body from " + b.endpoint->where + " failed: " + lib::net::error_text(ec)));
        }
        if (b.parser && b.parser->is_done()) b.finish();
        if (got > 0) co_return std::optional<std::string>(std::move(piece));
        if (b.done) co_return std::optional<std::string>();
    }
}

Task<lib::Result<std::string>> Body::read_all(std::size_t limit) {
    std::string out;
    for (;;) {
        auto piece = co_await next();
        if (!piece) co_return piece.failure();
        if (!*piece) co_return out;
        if ((*piece)->size() > limit - out.size()) {
            impl_->fail("answer body larger than " + std::to_string(limit) + " bytes");
            co_return lib::fail("answer body larger than " + std::to_string(limit) + " bytes");
        }
        if (out.empty())
            out = std::move(**piece);
        else
            out += **piece;
    }
}

namespace {

class AnswerStream : public BodyStream {
public:
    explicit AnswerStream(Body body) : body_(std::move(body)) {}
    Task<std::optional<std::string>> next() override {
        auto piece = co_await body_.next();
        if (!piece) throw std::runtime_error(piece.error().message());
        co_return std::move(*piece);
    }
    void cancel() override { body_.abort(); }

private:
    Body body_;
};

// Reads one piece ahead of its reader: the next piece comes from the
// connection while the one just handed over is being written elsewhere. The
// helper task hands each piece over through a one-slot channel, which is safe
// whichever threads run the two sides; on a loop of one thread a piece that is
// already there is taken without suspending. A read error ends the stream with
// BodyCut: the server cuts its answer off without a report.
class AheadStream : public BodyStream {
public:
    explicit AheadStream(Body body) : s_(std::make_shared<Shared>(std::move(body))) {}
    ~AheadStream() override {
        // A read still under way ends with the connection.
        if (s_->fetching.load(std::memory_order_acquire)) s_->body.abort();
    }

    Task<std::optional<std::string>> next() override {
        Shared& s = *s_;
        if (!s.slot) {
            s.ex = co_await asio::this_coro::executor;
            s.slot.emplace(s.ex, 1);
            start(s_);
        }
        Piece piece;
        if (!s.slot->try_receive([&piece](error_code, Piece p) { piece = std::move(p); })) {
            auto [ec, p] = co_await s.slot->async_receive(use_tuple);
            if (ec) throw lib::http::BodyCut(ec.message());
            piece = std::move(p);
        }
        if (piece.error) throw lib::http::BodyCut(*piece.error);
        if (piece.data) start(s_);
        co_return std::move(piece.data);
    }
    void cancel() override { s_->body.abort(); }

private:
    struct Piece {
        std::optional<std::string> data;   // nullopt: the end
        std::optional<std::string> error;  // the read failed
    };
    using Slot = asio::experimental::concurrent_channel<void(error_code, Piece)>;
    struct Shared {
        explicit Shared(Body b) : body(std::move(b)) {}
        Body body;
        std::atomic<bool> fetching{false};
        asio::any_io_executor ex;  // the reader's: the helper task runs there too
        std::optional<Slot> slot;  // made by the first next()
    };

    static void start(const std::shared_ptr<Shared>& s) {
        s->fetching.store(true, std::memory_order_release);
        asio::co_spawn(s->ex, fetch(s), asio::detached);
    }
    static Task<void> fetch(std::shared_ptr<Shared> s) {
        auto got = co_await s->body.next();
        Piece piece;
        if (got)
            piece.data = std::move(*got);
        else
            piece.error = got.error().message();
        s->fetching.store(false, std::memory_order_release);
        // Never full: one piece is fetched only after the last was taken.
        s->slot->try_send(error_code(), std::move(piece));
    }

    std::shared_ptr<Shared> s_;
};

}  // namespace

std::shared_ptr<BodyStream> Body::into_stream(Body body) { return std::make_shared<AnswerStream>(std::move(body)); }
std::shared_ptr<BodyStream> Body::into_stream_ahead(Body body) {
    return std::make_shared<AheadStream>(std::move(body));
}

// ------------------------------------------------------------------ client

Client::Client(Options options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }

const Options& Client::options() const noexcept { return state_->options; }

namespace {

// How one exchange on one connection ended.
struct Exchange {
    std::string error;
    bool nothing_written = false;  // the request never left: safe to send again
    bool no_answer = false;        // sent, but the connection ended before any byte of an answer
};

// Writes the body of `req` after its head; an error text, or empty.
Task<std::string> write_stream_body(Conn& c, Request& req, const Target& t, std::chrono::milliseconds io) {
    BodyStream& src = *req.stream;
    std::uint64_t sent = 0;
    std::string frame;
    for (;;) {
        std::optional<std::string> piece;
        try {
            piece = co_await src.next();
        } catch (const std::exception& e) {
            co_return std::string("the request body source failed: ") + e.what();
        } catch (...) {
            co_return std::string("the request body source failed");
        }
        if (!piece) {
            if (req.stream_length && sent != *req.stream_length)
                co_return "the request body ended after " + std::to_string(sent) + " of its " +
                    std::to_string(*req.stream_length) + " bytes";
            if (!req.stream_length) {
                c.arm(io);
                auto [ec, n] = co_await write(c, asio::buffer(std::string_view("0\r\n\r\n")));
                if (ec) co_return "sending the request to " + t->where + " failed: " + lib::net::error_text(ec);
            }
            co_return std::string();
        }
        if (piece->empty()) continue;
        error_code ec;
        c.arm(io);
        if (req.stream_length) {
            if (piece->size() > *req.stream_length - sent)
                co_return "the request body is longer than its " + std::to_string(*req.stream_length) + " bytes";
            sent += piece->size();
            std::tie(ec, std::ignore) = co_await write(c, asio::buffer(*piece));
        } else {
            frame.clear();
            static constexpr char digits[] = "0123456789abcdef";
            char hex[16];
            int k = 0;
            for (std::size_t v = piece->size(); v > 0; v >>= 4) hex[k++] = digits[v & 15];
            while (k > 0) frame += hex[--k];
            frame += "\r\n";
            std::array<asio::const_buffer, 3> bufs{asio::buffer(frame), asio::buffer(*piece),
                                                   asio::buffer(std::string_view("\r\n"))};
            std::tie(ec, std::ignore) = co_await write(c, bufs);
        }
        if (ec == beast::error::timeout)
            co_return "sending the request to " + t->where + " stalled for " + ms_text(io);
        if (ec) co_return "sending the request to " + t->where + " failed: " + lib::net::error_text(ec);
    }
}

}  // namespace

Task<lib::Result<Response>> Client::send(Request req) const {
    auto target = parse_target(req.url, state_->id);
    if (!target) co_return target.failure();
    const Target& t = *target;
    auto head = request_head(req, t);
    if (!head) co_return head.failure();
    struct HeadBack {
        std::string& head;
        ~HeadBack() { keep_head(std::move(head)); }
    } head_back{*head};
    State& st = *state_;
    const Options& o = st.options;

    auto ex = co_await asio::this_coro::executor;
    auto& pools = pools_of(asio::query(ex, asio::execution::context));
    const bool pooling = o.idle_timeout.count() > 0;
    const std::string& key = t->pool_key;
    bool reusable = pooling;
    for (const auto& f : req.headers)
        if (f.name == "connection" && lib::http::iequals(f.value, "close")) reusable = false;
    const bool head_request = req.method == "HEAD";
    const std::chrono::milliseconds head_limit = o.head_timeout.count() > 0 ? o.head_timeout : o.io_timeout;

    // Cancels an unfinished source on every way out.
    struct SourceGuard {
        std::shared_ptr<BodyStream> src;
        bool finished = false;
        ~SourceGuard() {
            if (src && !finished) src->cancel();
        }
    } guard{req.stream};

    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<Conn> conn;
        if (pooling && attempt == 0) conn = pools.take(key);
        if (!conn) {
            auto opened = co_await st.open(t);
            if (!opened) co_return opened.failure();
            conn = std::move(*opened);
        }
        const bool reused = conn->reused;
        Exchange x;

        // While the request is written and its answer's head awaited, a
        // caller that gives up ends the exchange: a peer that stops reading
        // the request (or never answers) keeps nothing open for nobody.
        HeadWatch watch;
        struct Unwatch {
            PoolService* pools = nullptr;
            HeadWatch& w;
            ~Unwatch() {
                if (pools) pools->unwatch(w);
            }
        } unwatch{nullptr, watch};
        if (req.abandoned) {
            watch.abandoned = &req.abandoned;
            watch.conn = conn.get();
            if (pools.watch(watch, ex)) unwatch.pools = &pools;
        }

        // The head, with a whole body in the same write when it is small.
        {
            std::string_view body = req.stream ? std::string_view() : std::string_view(req.body);
            std::string_view first = body.substr(0, std::min(body.size(), kWriteSlice));
            std::array<asio::const_buffer, 2> bufs{asio::buffer(*head), asio::buffer(first)};
            conn->arm(o.io_timeout);
            // On a plain connection what the socket takes at once leaves
            // here; the rest (or all, over TLS) is written as it drains.
            error_code ec;
            std::size_t n = 0;
            if (!conn->tls) std::tie(ec, n) = lib::net::send_now(conn->plain->socket(), bufs);
            if (conn->tls || (n < asio::buffer_size(bufs) && (!ec || ec == asio::error::would_block))) {
                beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(bufs);
                rest.consume(n);
                auto [rest_ec, rest_n] = co_await write(*conn, rest);
                ec = rest_ec;
                n += rest_n;
            }
            for (std::size_t at = first.size(); !ec && at < body.size(); at += kWriteSlice) {
                conn->arm(o.io_timeout);
                std::tie(ec, std::ignore) = co_await write(*conn, asio::buffer(body.substr(at, kWriteSlice)));
            }
            if (ec) {
                x.nothing_written = n == 0;
                x.error = ec == beast::error::timeout
                              ? "sending the request to " + t->where + " stalled for " + ms_text(o.io_timeout)
                              : "sending the request to " + t->where + " failed: " + lib::net::error_text(ec);
            }
        }
        if (x.error.empty() && req.stream) {
            x.error = co_await write_stream_body(*conn, req, t, o.io_timeout);
            guard.finished = x.error.empty();
        }

        auto impl = spare_impl();
        detail::AnswerHead plain;
        if (x.error.empty()) {
            // The answer's head; interim 1xx answers are passed over.
            for (;;) {
                // The plainest form is read straight from the buffer; any
                // other goes to the general parser, from the same bytes.
                detail::HeadVerdict verdict;
                error_code ec;
                for (;;) {
                    const auto& data = conn->buffer.data();
                    verdict = detail::read_plain_head(
                        std::string_view(static_cast<const char*>(data.data()), data.size()), head_request,
                        o.max_header_bytes, plain);
                    if (verdict != detail::HeadVerdict::NeedMore) break;
                    if (!conn->tls && head_limit.count() == 0) {
                        std::size_t n = 0;
                        std::tie(ec, n) = co_await drain_read(*conn);
                        conn->buffer.commit(n);
                    } else {
                        ec = co_await read_bytes(*conn, head_limit);
                    }
                    if (ec) break;
                }
                if (verdict == detail::HeadVerdict::Done) {
                    conn->buffer.consume(plain.size);
                    impl->parser.reset();
                    break;
                }
                impl->parser.emplace();
                impl->parser->header_limit(o.max_header_bytes);
                impl->parser->pending_limit = std::size_t{o.max_header_bytes} + 65536;
                impl->parser->body_limit(boost::none);
                if (head_request) impl->parser->skip(true);
                bool got_some = conn->buffer.size() > 0;
                if (ec) {
                    // What the general parser makes of the bytes so far and
                    // of that end.
                    if (got_some) {
                        error_code put_ec;
                        conn->buffer.consume(impl->parser->put(conn->buffer.data(), put_ec));
                        if (put_ec && put_ec != bhttp::error::need_more) {
                            ec = put_ec;
                        } else if (ec == asio::error::eof) {
                            ec = {};
                            impl->parser->put_eof(ec);
                        }
                    } else if (ec == asio::error::eof) {
                        ec = bhttp::error::end_of_stream;
                    }
                } else {
                    ec = co_await read(*conn, *impl->parser, true, head_limit);
                    got_some = impl->parser->got_some();
                }
                if (ec) {
                    if (ec == bhttp::error::end_of_stream ||
                        (!got_some && (ec == asio::error::connection_reset || ec == asio::error::eof))) {
                        x.no_answer = true;
                        x.error = t->where + " closed the connection before answering";
                    } else if (ec == beast::error::timeout) {
                        x.error = "no answer from " + t->where + " within " + ms_text(head_limit);
                    } else if (ec == bhttp::error::header_limit) {
                        x.error = "the answer head from " + t->where + " is larger than " +
                                  std::to_string(o.max_header_bytes) + " bytes";
                    } else if (beast_http_error(ec)) {
                        x.error = "invalid answer from " + t->where + ": " + ec.message();
                    } else {
                        x.error = "reading the answer from " + t->where + " failed: " + lib::net::error_text(ec);
                    }
                    break;
                }
                int status = impl->parser->status;
                if (status >= 100 && status < 200 && status != 101) continue;
                break;
            }
        }

        // A small body of declared length that did not come with its head is
        // waited for here, still under the caller's watch, so that the two
        // can leave together.
        if (x.error.empty() && !impl->parser && !conn->tls && plain.body_length <= req.gather_body) {
            while (conn->buffer.size() < plain.body_length) {
                error_code ec = co_await read_bytes(*conn, o.io_timeout);
                if (ec) {
                    impl->deferred = ec;
                    break;
                }
            }
        }

        if (unwatch.pools) {
            pools.unwatch(watch);
            unwatch.pools = nullptr;
        }
        if (watch.fired) {
            // Nobody wants the answer: given up, never sent again.
            conn->close();
            co_return lib::fail(std::string("the caller has gone"));
        }
        if (!x.error.empty()) {
            conn->close();
            bool again = attempt == 0 && reused &&
                         (x.nothing_written || (o.resend_unanswered_idempotent && x.no_answer &&
                                                idempotent(req.method) && !req.stream));
            if (again) continue;
            co_return lib::fail(std::move(x.error));
        }

        Response res;
        if (impl->parser) {
            res.status = impl->parser->status;
            res.reason = std::move(impl->parser->reason);
            res.version = impl->parser->version;
            res.headers = std::move(impl->parser->headers);
        } else {
            res.status = plain.status;
            res.reason = std::move(plain.reason);
            res.version = plain.version;
            res.headers = std::move(plain.headers);
            impl->remaining = plain.body_length;
            impl->keep_alive = plain.keep_alive;
        }

        impl->endpoint = t.endpoint;
        impl->io_timeout = o.io_timeout;
        impl->pool = &pools;
        // A server that announces when it closes idle connections: stop using
        // them a second before that.
        impl->keep_for = o.idle_timeout;
        if (auto hint = keep_alive_hint(res.headers))
            impl->keep_for = *hint <= std::chrono::seconds(1)
                                 ? std::chrono::milliseconds(0)
                                 : std::min<std::chrono::milliseconds>(impl->keep_for, *hint - std::chrono::seconds(1));
        impl->max_idle = o.max_idle_per_host;
        impl->reusable = reusable && res.status != 101;
        impl->conn = std::move(conn);
        if (impl->parser ? impl->parser->is_done() : impl->remaining == 0) impl->finish();
        res.body = Body(std::move(impl));
        co_return std::move(res);
    }
}

Task<lib::Result<Client::Whole>> Client::fetch(Request request, std::size_t body_limit) const {
    auto res = co_await send(std::move(request));
    if (!res) co_return res.failure();
    auto body = co_await res->body.read_all(body_limit);
    if (!body) co_return body.failure();
    co_return Whole{res->status, std::move(res->headers), std::move(*body)};
}

}  // namespace lib::http_client
