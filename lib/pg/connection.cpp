// One PostgreSQL connection: libpq in non-blocking mode, its socket watched by
// the shared io_context, or by the event loop of the task using it when that
// task runs on one of the runtime's one-thread loops.
#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <list>
#include <unordered_map>

#include "lib/pg/pg.hpp"
#include "lib/runtime/runtime.hpp"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace lib::pg {

namespace {

std::string trim_message(const char* m) {
    std::string s = m ? m : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Where a connection's socket is watched for a task running on `ex`: the
// task's own event loop when it is one of the runtime's one-thread loops, so
// that the task's I/O and its resumption happen on one thread without a
// hand-off; for any other task the shared io_context (the only other context
// sure to outlive the connection).
asio::io_context& home_for(const asio::any_io_executor& ex) {
    asio::io_context* loop = lib::runtime::Loops::find(asio::query(ex, asio::execution::context));
    return loop ? *loop : lib::runtime::io();
}

struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// Parameter arrays for libpq, on the stack for the usual small counts.
struct ParamArrays {
    static constexpr std::size_t kInline = 16;
    std::size_t n = 0;
    Oid types_inline[kInline];
    const char* values_inline[kInline];
    int lengths_inline[kInline];
    int formats_inline[kInline];
    std::vector<Oid> types_heap;
    std::vector<const char*> values_heap;
    std::vector<int> lengths_heap;
    std::vector<int> formats_heap;
    Oid* types = types_inline;
    const char** values = values_inline;
    int* lengths = lengths_inline;
    int* formats = formats_inline;
    std::vector<std::string> text_copies;  // NUL-terminated copies of text-form values

    explicit ParamArrays(std::span<const Param> params) : n(params.size()) {
        if (n > kInline) {
            types_heap.resize(n);
            values_heap.resize(n);
            lengths_heap.resize(n);
            formats_heap.resize(n);
            types = types_heap.data();
            values = values_heap.data();
            lengths = lengths_heap.data();
            formats = formats_heap.data();
        }
        for (std::size_t i = 0; i < n; ++i) {
            const Param& p = params[i];
            types[i] = p.type();
            formats[i] = p.is_binary() ? 1 : 0;
            if (p.is_null()) {
                values[i] = nullptr;
                lengths[i] = 0;
                continue;
            }
            std::string_view b = p.bytes();
            lengths[i] = static_cast<int>(b.size());
            if (p.is_binary()) {
                // A non-null pointer even for zero bytes (an empty text is not NULL).
                values[i] = b.data() ? b.data() : "";
            } else {
                text_copies.emplace_back(b);
                values[i] = text_copies.back().c_str();
            }
        }
    }
    ParamArrays(const ParamArrays&) = delete;
    ParamArrays& operator=(const ParamArrays&) = delete;
};

}  // namespace

struct Connection::Impl {
    struct Cached {
        std::string name;
        std::vector<Oid> types;
        std::list<const std::string*>::iterator lru;
    };

    PGconn* conn = nullptr;
    asio::posix::stream_descriptor sock;  // our own duplicate of libpq's socket
    int libpq_fd = -1;
    Clock::time_point created = Clock::now();
    bool broken = false;
    bool busy = false;
    std::size_t capacity = 256;
    std::unordered_map<std::string, Cached, Hash, Eq> cache;
    std::list<const std::string*> lru;  // least recently used first
    std::uint64_t next_name = 0;
    std::uint64_t prepares = 0;

    explicit Impl(asio::io_context& home) : sock(home) {}
    ~Impl() {
        boost::system::error_code ec;
        sock.close(ec);
        if (conn) PQfinish(conn);
    }

    lib::Result<void> attach() {
        int fd = PQsocket(conn);
        if (fd == libpq_fd && sock.is_open()) return {};
        boost::system::error_code ec;
        sock.close(ec);
        libpq_fd = fd;
        if (fd < 0) return lib::fail("connection has no socket");
        int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (dup < 0) return lib::fail(std::string("dup: ") + std::strerror(errno));
        sock.assign(dup, ec);
        if (ec) {
            ::close(dup);
            return lib::fail(ec.message());
        }
        return {};
    }

    // Moves the socket's watch to where a task on `ex` wants it (home_for).
    // Costs two epoll_ctl calls when the place changes, nothing otherwise.
    lib::Result<void> watch_from(const asio::any_io_executor& ex) {
        asio::io_context& want = home_for(ex);
        if (&asio::query(sock.get_executor(), asio::execution::context) ==
                static_cast<asio::execution_context*>(&want) ||
            !sock.is_open())
            return {};
        const int fd = sock.release();
        asio::posix::stream_descriptor moved(want);
        boost::system::error_code ec;
        moved.assign(fd, ec);
        if (ec) {
            ::close(fd);
            return fail_broken(ec.message());
        }
        sock = std::move(moved);
        return {};
    }

    lib::Failure fail_broken(std::string message) {
        broken = true;
        return lib::fail(std::move(message));
    }

    lib::Failure fail_conn() { return fail_broken(trim_message(PQerrorMessage(conn))); }

    Task<lib::Result<void>> wait(asio::posix::descriptor_base::wait_type type) {
        auto [ec] = co_await sock.async_wait(type, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail_broken(ec.message());
        co_return lib::Result<void>();
    }

    Task<lib::Result<void>> flush() {
        for (;;) {
            int f = PQflush(conn);
            if (f == 0) co_return lib::Result<void>();
            if (f < 0) co_return fail_conn();
            auto w = co_await wait(asio::posix::descriptor_base::wait_write);
            if (!w) co_return w;
        }
    }

    // Reads every result of the statement in flight; the last successful one is kept.
    Task<lib::Result<Rows>> collect() {
        Rows rows;
        std::optional<std::string> error;
        for (;;) {
            while (PQisBusy(conn)) {
                auto w = co_await wait(asio::posix::descriptor_base::wait_read);
                if (!w) co_return w.failure();
                if (!PQconsumeInput(conn)) co_return fail_conn();
            }
            PGresult* r = PQgetResult(conn);
            if (!r) break;
            switch (PQresultStatus(r)) {
                case PGRES_TUPLES_OK:
                case PGRES_COMMAND_OK:
                case PGRES_EMPTY_QUERY:
                    rows = Rows(std::shared_ptr<pg_result>(r, PQclear));
                    break;
                case PGRES_FATAL_ERROR:
                case PGRES_NONFATAL_ERROR: {
                    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
                    if (!error) error = primary ? std::string(primary) : trim_message(PQresultErrorMessage(r));
                    PQclear(r);
                    break;
                }
                default:
                    // COPY and other protocol states this client does not speak.
                    PQclear(r);
                    co_return fail_broken("unsupported result status");
            }
        }
        if (PQstatus(conn) != CONNECTION_OK) co_return fail_conn();
        if (error) co_return lib::fail(std::move(*error));
        co_return rows;
    }

    Task<lib::Result<void>> deallocate(const std::string& name) {
        std::string sql = "DEALLOCATE " + name;
        if (!PQsendQueryParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) co_return fail_conn();
        auto f = co_await flush();
        if (!f) co_return f;
        auto r = co_await collect();
        if (!r) co_return r.failure();
        co_return lib::Result<void>();
    }

    static bool same_types(const std::vector<Oid>& a, const ParamArrays& p) {
        if (a.size() != p.n) return false;
        for (std::size_t i = 0; i < p.n; ++i) {
            if (a[i] != p.types[i]) return false;
        }
        return true;
    }

    Task<lib::Result<Rows>> run(std::string_view sql, std::span<const Param> params, bool cached) {
        if (!conn || broken) co_return lib::fail("connection is broken");
        if (busy) co_return lib::fail("connection is busy");
        if (sql.find('\0') != std::string_view::npos) co_return lib::fail("statement text contains a NUL byte");
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (params[i].holds_nul()) {
                co_return lib::fail("parameter $" + std::to_string(i + 1) + " contains a NUL byte");
            }
        }
        if (params.size() > 65535) co_return lib::fail("too many parameters");
        if (auto w = watch_from(co_await asio::this_coro::executor); !w) co_return w.failure();
        ParamArrays pa(params);
        const int n = static_cast<int>(pa.n);
        busy = true;

        const std::string* name = nullptr;
        if (cached && capacity > 0) {
            auto it = cache.find(sql);
            if (it != cache.end() && same_types(it->second.types, pa)) {
                lru.splice(lru.end(), lru, it->second.lru);
                name = &it->second.name;
            } else if (it == cache.end()) {
                while (cache.size() >= capacity && !lru.empty()) {
                    auto victim = cache.find(*lru.front());
                    std::string old = victim->second.name;
                    lru.pop_front();
                    cache.erase(victim);
                    auto d = co_await deallocate(old);
                    if (!d) co_return d.failure();
                }
                std::string stmt_name = "qvn_s" + std::to_string(++next_name);
                std::string text(sql);
                if (!PQsendPrepare(conn, stmt_name.c_str(), text.c_str(), n, pa.types)) co_return fail_conn();
                ++prepares;
                auto f = co_await flush();
                if (!f) co_return f.failure();
                auto prepared = co_await collect();
                if (!prepared) {
                    if (!broken) busy = false;
                    co_return prepared.failure();
                }
                auto [pos, ok] = cache.emplace(std::move(text), Cached{std::move(stmt_name), {}, {}});
                pos->second.types.assign(pa.types, pa.types + pa.n);
                pos->second.lru = lru.insert(lru.end(), &pos->first);
                name = &pos->second.name;
            }
            // else: same text with other parameter types; run it unnamed below.
        }

        int sent;
        if (name) {
            sent = PQsendQueryPrepared(conn, name->c_str(), n, pa.values, pa.lengths, pa.formats, 0);
        } else {
            std::string text(sql);
            sent = PQsendQueryParams(conn, text.c_str(), n, pa.types, pa.values, pa.lengths, pa.formats, 0);
        }
        if (!sent) co_return fail_conn();
        auto f = co_await flush();
        if (!f) co_return f.failure();
        auto rows = co_await collect();
        if (!broken) busy = false;
        co_return rows;
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

Task<lib::Result<std::unique_ptr<Connection>>> Connection::connect(const Settings& settings, Clock::time_point deadline,
                                                                   std::size_t statement_cache_capacity) {
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (auto& [k, v] : settings.options()) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);

    asio::io_context& home = home_for(co_await asio::this_coro::executor);
    auto impl = std::make_unique<Impl>(home);
    impl->capacity = statement_cache_capacity;
    // The start may resolve a host name: keep it off the I/O threads.
    impl->conn = co_await lib::runtime::run_blocking(
        [&] { return PQconnectStartParams(keys.data(), values.data(), 0); });
    if (!impl->conn) co_return lib::fail("out of memory");
    if (PQstatus(impl->conn) == CONNECTION_BAD) co_return lib::fail(trim_message(PQerrorMessage(impl->conn)));
    // Server notices ("relation ... already exists, skipping") would go to
    // standard error by default; they are not errors of ours.
    PQsetNoticeProcessor(impl->conn, [](void*, const char*) {}, nullptr);

    asio::steady_timer timer(home);
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    for (;;) {
        if (st == PGRES_POLLING_OK) break;
        if (st == PGRES_POLLING_FAILED) co_return lib::fail(trim_message(PQerrorMessage(impl->conn)));
        if (auto a = impl->attach(); !a) co_return a.failure();
        if (Clock::now() >= deadline) co_return lib::fail("connection attempt timed out");
        timer.expires_at(deadline);
        auto type = st == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                                : asio::posix::descriptor_base::wait_write;
        auto which = co_await (impl->sock.async_wait(type, asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (which.index() == 1) co_return lib::fail("connection attempt timed out");
        st = PQconnectPoll(impl->conn);
    }
    if (PQsetnonblocking(impl->conn, 1) != 0) co_return lib::fail(trim_message(PQerrorMessage(impl->conn)));
    if (auto a = impl->attach(); !a) co_return a.failure();
    impl->created = Clock::now();
    co_return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

Task<lib::Result<Rows>> Connection::query(std::string_view sql, std::span<const Param> params) {
    return impl_->run(sql, params, true);
}

Task<lib::Result<Rows>> Connection::query_once(std::string_view sql, std::span<const Param> params) {
    return impl_->run(sql, params, false);
}

Task<lib::Result<Rows>> Connection::query_owned(std::string_view sql, std::vector<Param> params, bool cached) {
    co_return co_await impl_->run(sql, params, cached);
}

bool Connection::reusable() const {
    const Impl& c = *impl_;
    if (!c.conn || c.broken || c.busy) return false;
    return PQstatus(c.conn) == CONNECTION_OK && PQtransactionStatus(c.conn) == PQTRANS_IDLE;
}

bool Connection::healthy() const {
    const Impl& c = *impl_;
    if (!reusable()) return false;
    if (c.libpq_fd < 0 || PQsocket(c.conn) != c.libpq_fd) return false;
    char b;
    ssize_t n = ::recv(c.libpq_fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    // 0: the server closed the connection; data: something arrived while idle
    // (such as a termination notice), so the state is not known.
    if (n >= 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

bool Connection::broken() const noexcept { return impl_->broken; }
bool Connection::busy() const noexcept { return impl_->busy; }
Clock::time_point Connection::created_at() const noexcept { return impl_->created; }
int Connection::backend_pid() const { return impl_->conn ? PQbackendPID(impl_->conn) : 0; }
std::size_t Connection::cached_statements() const noexcept { return impl_->cache.size(); }
std::uint64_t Connection::prepares() const noexcept { return impl_->prepares; }

}  // namespace lib::pg
