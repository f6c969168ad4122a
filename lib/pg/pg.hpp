#pragma once
// An asynchronous PostgreSQL client on libpq, driven by the shared runtime's
// io_context or, for a task on one of the runtime's one-thread loops, by that
// loop (the task's statements then never leave its thread), and a connection
// pool over it.
//
// Every statement goes through the extended query protocol with explicit
// parameter types (OIDs) and lengths; the simple-query protocol is never used,
// so a parameter can never become statement text. Parameters are sent in
// binary form (text values as their bytes, arrays in the server's binary array
// layout), results are read in text form through typed getters.
//
// Light header: neither Asio nor libpq-fe.h is included here.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error/error.hpp"
#include "lib/runtime/task.hpp"

struct pg_result;  // libpq's PGresult

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lib::pg {

using lib::runtime::Task;

using Oid = std::uint32_t;
using Clock = std::chrono::steady_clock;

// Type OIDs of the built-in types this client writes and reads.
namespace oid {
inline constexpr Oid kBool = 16;
inline constexpr Oid kInt8 = 20;
inline constexpr Oid kInt2 = 21;
inline constexpr Oid kInt4 = 23;
inline constexpr Oid kText = 25;
inline constexpr Oid kJson = 114;
inline constexpr Oid kFloat4 = 700;
inline constexpr Oid kFloat8 = 701;
inline constexpr Oid kTextArray = 1009;
inline constexpr Oid kVarchar = 1043;
inline constexpr Oid kInt8Array = 1016;
inline constexpr Oid kFloat8Array = 1022;
inline constexpr Oid kJsonb = 3802;
}  // namespace oid

// ---------------------------------------------------------------------------
// Parameters

// One bound value: its type OID, its bytes and whether they are the binary or
// the text form. Build them with the factories.
class Param {
public:
    // SQL NULL of the given type.
    static Param null(Oid type);
    // TEXT. `text` copies; `text_ref` borrows the bytes, which must stay alive
    // until the statement has completed.
    static Param text(std::string value);
    static Param text_ref(std::string_view value);
    static Param int8(std::int64_t value);
    static Param float8(double value);
    static Param boolean(bool value);
    // JSONB from its JSON text (the caller's writer produced it).
    static Param jsonb(std::string json_text);
    // JSONB in its binary form: the format version byte 1, then the JSON
    // text, so a writer can fill one buffer without a copy.
    static constexpr char kJsonbVersion = '\1';
    static Param jsonb_binary(std::string bytes);
    // One-dimensional arrays in binary form; elements never need quoting, so
    // an element holding , { } " \ or spaces stays one element.
    static Param text_array(std::span<const std::string> values);
    static Param text_array(std::span<const std::string_view> values);
    static Param text_array(std::initializer_list<std::string_view> values);
    static Param int8_array(std::span<const std::int64_t> values);
    static Param float8_array(std::span<const double> values);
    // Any other type in its text input form (the server parses it).
    static Param text_form(Oid type, std::string text);

    Oid type() const noexcept { return type_; }
    bool is_null() const noexcept { return null_; }
    bool is_binary() const noexcept { return binary_; }
    // The bytes sent for this value (empty for NULL).
    std::string_view bytes() const noexcept { return view_ ? *view_ : std::string_view(owned_); }
    // True when a text value (or an element of a text array) holds a NUL byte:
    // such a value is refused before anything is sent.
    bool holds_nul() const noexcept { return holds_nul_; }

    // Debug form for logs, e.g. "\"abc\"", "42", "1.5", "true", "Json({\"a\":1})",
    // "[\"a\", \"b\"]", "NULL".
    std::string debug() const;

    Param(const Param&) = default;
    Param& operator=(const Param&) = default;
    Param(Param&&) noexcept = default;
    Param& operator=(Param&&) noexcept = default;

private:
    Param() = default;
    Oid type_ = 0;
    bool binary_ = true;
    bool null_ = false;
    bool holds_nul_ = false;
    std::string owned_;
    std::optional<std::string_view> view_;  // set for borrowed bytes
};

// The debug form of a parameter list: "[" + each debug form joined by ", " + "]".
std::string debug_list(std::span<const Param> params);

// Binary array layout (one dimension, lower bound 1, no NULL elements).
std::string encode_text_array(std::span<const std::string_view> values);
std::string encode_int8_array(std::span<const std::int64_t> values);
std::string encode_float8_array(std::span<const double> values);

// A parameter list from values (no braced list: see Connection::query).
template <class... Ps>
std::vector<Param> pack(Ps&&... params) {
    std::vector<Param> v;
    v.reserve(sizeof...(Ps));
    (v.push_back(std::forward<Ps>(params)), ...);
    return v;
}

// ---------------------------------------------------------------------------
// Results

class Rows;

// One row of a result, a view: valid while its Rows lives. Columns are read
// by position (0-based) or by exact column name. Every getter fails with a
// text on a missing column, a NULL value or a value that does not parse.
class Row {
public:
    bool is_null(int column) const;
    lib::Result<bool> is_null(std::string_view column) const;

    lib::Result<std::string_view> text(int column) const;
    lib::Result<std::string_view> text(std::string_view column) const;
    // NULL gives nullopt instead of an error.
    lib::Result<std::optional<std::string_view>> opt_text(int column) const;
    lib::Result<std::optional<std::string_view>> opt_text(std::string_view column) const;
    // BIGINT (also INTEGER and SMALLINT).
    lib::Result<std::int64_t> int8(int column) const;
    lib::Result<std::int64_t> int8(std::string_view column) const;
    // DOUBLE PRECISION (also REAL and NUMERIC within double range).
    lib::Result<double> float8(int column) const;
    lib::Result<double> float8(std::string_view column) const;
    lib::Result<bool> boolean(int column) const;
    lib::Result<bool> boolean(std::string_view column) const;
    // JSON or JSONB: the value's JSON text as the server writes it.
    lib::Result<std::string_view> jsonb(int column) const;
    lib::Result<std::string_view> jsonb(std::string_view column) const;

    // True when the row has exactly these columns, named so, in this order.
    bool named(std::span<const std::string_view> columns) const noexcept;

private:
    friend class Rows;
    Row(const pg_result* res, int row) : res_(res), row_(row) {}
    lib::Result<int> index(std::string_view column) const;
    lib::Result<std::string_view> raw(int column) const;
    const pg_result* res_;
    int row_;
};

// The rows of one statement (empty for a statement without rows).
class Rows {
public:
    Rows() = default;
    explicit Rows(std::shared_ptr<pg_result> res);

    std::size_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }
    int columns() const noexcept;
    std::string_view column_name(int column) const;
    Oid column_type(int column) const;
    // Position of the column with exactly this name, or -1.
    int column(std::string_view name) const noexcept;
    // Rows the server reports as changed by INSERT, UPDATE or DELETE (or returned by SELECT).
    std::uint64_t affected() const noexcept;

    Row operator[](std::size_t i) const { return Row(res_.get(), static_cast<int>(i)); }

    class iterator {
    public:
        iterator(const Rows* rows, std::size_t i) : rows_(rows), i_(i) {}
        Row operator*() const { return (*rows_)[i_]; }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const iterator& o) const { return i_ == o.i_; }

    private:
        const Rows* rows_;
        std::size_t i_;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }

private:
    std::shared_ptr<pg_result> res_;
};

// ---------------------------------------------------------------------------
// Connections

// Connection settings parsed from a URI ("postgresql://user:pw@host:port/db?opt=v")
// or a key=value string by libpq's own parser, which refuses options it does not
// know. TLS is always off (sslmode=disable, gssencmode=disable), whatever the URI says.
class Settings {
public:
    static lib::Result<Settings> parse(std::string_view uri);
    // The options handed to libpq, in order (keys and values).
    const std::vector<std::pair<std::string, std::string>>& options() const noexcept { return options_; }
    // The value of one option, if set.
    std::optional<std::string_view> get(std::string_view key) const;

private:
    std::vector<std::pair<std::string, std::string>> options_;
};

// One server connection, in libpq's pipeline mode: each statement is sent at
// once with its own Sync (so it runs in a transaction of its own unless the
// caller opened one) and the results come back in order. Used by one task at
// a time, or by several tasks of the one-thread loop watching its socket
// together (a shared lease of the pool): their statements are then on the wire
// together and one read serves them all, each task getting its own outcome.
class Connection {
public:
    // Opens a connection without blocking the runtime; gives up at `deadline`
    // with "connection attempt timed out". Server and libpq errors carry their text.
    static Task<lib::Result<std::unique_ptr<Connection>>> connect(const Settings& settings,
                                                                  Clock::time_point deadline,
                                                                  std::size_t statement_cache_capacity = 256);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one statement as a prepared statement cached on this connection under
    // its text: the first use sends Parse (and the parameter types of that first
    // call) ahead of Bind/Execute, later uses only Bind/Execute. The error text is
    // the server's message (or libpq's for a broken connection, given to every
    // statement in flight). Refused before sending: a NUL byte in the statement
    // text or in a text parameter; a statement from another thread while others
    // are in flight ("connection is busy"). A caller cancelled while it waits
    // gets "statement interrupted"; its statement's outcome is dropped when it
    // comes and the connection stays busy until then.
    //
    // `params` (and borrowed bytes in them) must stay alive until the statement
    // completes. The variadic forms take their parameters by value:
    //     co_await conn.query("SELECT $1::text, $2::int8", Param::text(s), Param::int8(n));
    // (g++ 12 cannot keep a braced list alive across co_await, so there is no
    // initializer-list form.)
    Task<lib::Result<Rows>> query(std::string_view sql, std::span<const Param> params);
    Task<lib::Result<Rows>> query(std::string_view sql) { return query(sql, std::span<const Param>()); }
    template <class... Ps>
        requires(sizeof...(Ps) > 0 && (std::is_same_v<std::remove_cvref_t<Ps>, Param> && ...))
    Task<lib::Result<Rows>> query(std::string_view sql, Ps&&... params) {
        return query_owned(sql, pack(std::forward<Ps>(params)...), true);
    }
    // The same for a statement that only reads (a SELECT without side
    // effects): once prepared here it may share one Sync with the reads
    // queued next to it (one transaction on the server, one flush each way);
    // when another of them fails it is sent again on its own. Its outcome is
    // what `query` would give.
    Task<lib::Result<Rows>> read(std::string_view sql, std::span<const Param> params);
    // The same through the unnamed statement: nothing is cached (one-off statements).
    Task<lib::Result<Rows>> query_once(std::string_view sql, std::span<const Param> params);
    Task<lib::Result<Rows>> query_once(std::string_view sql) { return query_once(sql, std::span<const Param>()); }
    template <class... Ps>
        requires(sizeof...(Ps) > 0 && (std::is_same_v<std::remove_cvref_t<Ps>, Param> && ...))
    Task<lib::Result<Rows>> query_once(std::string_view sql, Ps&&... params) {
        return query_owned(sql, pack(std::forward<Ps>(params)...), false);
    }
    // Runs with a parameter list it owns.
    Task<lib::Result<Rows>> query_owned(std::string_view sql, std::vector<Param> params, bool cached = true);

    // Test without a round trip: the connection is open, idle, not marked broken,
    // has no unread bytes and its socket has not been closed by the peer.
    bool healthy() const;
    // The same without looking at the socket: open, idle outside a transaction,
    // not broken, no statement running. Checked when a lease ends.
    bool reusable() const;
    // True once an I/O failure happened (or a shared connection was asked to
    // open a transaction).
    bool broken() const noexcept;
    // True while a statement is in flight (also one whose caller gave up).
    bool busy() const noexcept;
    // When the oldest statement still in flight was sent; time_point::max()
    // when none is.
    Clock::time_point busy_since() const noexcept;
    // The event loop (or the shared io_context) watching the socket.
    boost::asio::io_context* home() const noexcept;
    // Set by the pool while the connection is lent to several tasks at once:
    // a statement that opens a transaction (BEGIN, START TRANSACTION) then
    // fails, breaks the connection and fails every statement queued behind it
    // (they ran inside that transaction, which is rolled back when the
    // connection closes): a transaction is never shared.
    void set_shared(bool shared) noexcept;

    Clock::time_point created_at() const noexcept;
    int backend_pid() const;
    std::size_t cached_statements() const noexcept;
    // Parse messages sent so far (prepared statements created).
    std::uint64_t prepares() const noexcept;

    struct Impl;

private:
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Pool

struct PoolOptions {
    std::size_t max_connections = 10;
    // Longest wait of one checkout, from its start, including opening a connection.
    Clock::duration acquire_timeout = std::chrono::seconds(30);
    // An idle connection is closed after this long unused.
    Clock::duration idle_timeout = std::chrono::seconds(600);
    // A connection is closed (and replaced on demand) once this old.
    Clock::duration max_lifetime = std::chrono::seconds(1800);
    // Interval of the background sweep for idle and aged connections.
    Clock::duration sweep_interval = std::chrono::seconds(30);
    // Pause after a failed connection attempt, doubling up to the maximum.
    Clock::duration retry_delay = std::chrono::milliseconds(10);
    Clock::duration retry_delay_max = std::chrono::seconds(1);
    std::size_t statement_cache_capacity = 256;
    // A connection returned on one of the runtime's one-thread loops goes to
    // the longest-waiting checkout of that same loop (no other thread woken,
    // the connection's socket stays where it is) rather than to the
    // longest-waiting checkout overall, unless that one has waited this long.
    // Zero: strict arrival order.
    Clock::duration same_loop_window = std::chrono::milliseconds(5);
    // Shared checkouts (Pool::acquire_shared) of the tasks of one one-thread
    // loop share a connection, their statements pipelined; once this many
    // leases share one, or once its oldest statement in flight has run this
    // long (slow statements queued behind each other would wait where another
    // server process could run them), the next shared checkout takes another
    // free connection if one is there without waiting, and shares anyway if not.
    std::size_t share_depth = 8;
    Clock::duration share_patience = std::chrono::milliseconds(1);
};

// The error text of a statement that would open a transaction on a connection
// several tasks share, and of every statement queued behind it.
inline constexpr std::string_view kSharedTransactionRefused = "a transaction cannot be opened on a shared connection";

// The error text of a checkout that got no usable connection in time.
inline constexpr std::string_view kPoolTimedOut = "pool timed out while waiting for an open connection";

class Lease;

// A pool of connections, opened on demand up to `max_connections`, no minimum
// of idle ones. A checkout tests the connection it takes from the pool
// (Connection::healthy), hands out the one that has waited longest first (one
// already watched by the caller's loop before the others, so that sockets
// stay on their loop) and waits for a free one up to `acquire_timeout` (in
// arrival order, bent only by `same_loop_window`), retrying failed connection
// attempts meanwhile (their errors are not reported: the checkout ends with
// kPoolTimedOut). Shared checkouts of one loop's tasks may share a connection
// taken from the pool this way. A copyable handle.
class Pool {
public:
    // Builds the pool and starts its sweep on the shared runtime; opens no connection.
    static Pool create(Settings settings, PoolOptions options = {});

    // A connection for this task alone until the lease ends: for transactions
    // and anything else that spans statements or sets session state.
    Task<lib::Result<Lease>> acquire();
    // A lease for statements that each stand on their own (no BEGIN, no SET):
    // on one of the runtime's one-thread loops it may share its connection
    // with other shared leases of that loop's tasks, their statements
    // pipelined on the one connection; the statements of one lease still run
    // on that one connection, in order. While any checkout waits, no lease
    // joins a shared connection, so shared connections drain and go back to
    // the pool in turn. Elsewhere it is a lease of its own, as `acquire`.
    // Must be used and ended on the loop it was taken on. `writes`: its
    // statements may wait on row locks (INSERT, UPDATE, DELETE); while such a
    // lease holds a shared connection, leases that only read do not join it
    // (they wait for another connection if need be), and other leases that
    // write join it only when no other connection is free: nothing queues
    // behind a write held up by another session's lock that need not.
    Task<lib::Result<Lease>> acquire_shared(bool writes = false);

    // Shared checkout, one statement, return.
    Task<lib::Result<Rows>> query(std::string_view sql, std::span<const Param> params);
    Task<lib::Result<Rows>> query(std::string_view sql) { return query(sql, std::span<const Param>()); }
    template <class... Ps>
        requires(sizeof...(Ps) > 0 && (std::is_same_v<std::remove_cvref_t<Ps>, Param> && ...))
    Task<lib::Result<Rows>> query(std::string_view sql, Ps&&... params) {
        return query_owned(sql, pack(std::forward<Ps>(params)...));
    }
    Task<lib::Result<Rows>> query_owned(std::string_view sql, std::vector<Param> params);

    struct Stats {
        std::size_t open = 0;     // connections open or being opened
        std::size_t idle = 0;     // connections waiting in the pool
        std::size_t waiting = 0;  // checkouts waiting
    };
    Stats stats() const;
    const PoolOptions& options() const;
    const Settings& settings() const;

    struct State;
    struct Share;

private:
    explicit Pool(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// A checked-out connection. Returned to the pool when the lease ends (a shared
// one when the last lease sharing it ends), unless the connection is broken,
// busy (a statement was interrupted) or discarded; then it is closed and its
// place freed. A returned connection (or a freed place) goes straight to the
// checkout that has waited longest, which runs on the returning thread until
// it next suspends: end a lease outside any lock that other tasks take.
class Lease {
public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    Connection& operator*() const noexcept { return *conn_; }
    Connection* operator->() const noexcept { return conn_; }
    explicit operator bool() const noexcept { return conn_ != nullptr; }
    // True when other leases may share the connection.
    bool shared() const noexcept { return share_ != nullptr; }

    // Closes the connection instead of returning it (a shared one once the
    // last lease sharing it ends; no lease joins it meanwhile).
    void discard();
    // Returns (or closes) the connection now.
    void release();
    // True when another lease sharing the connection writes: a statement sent
    // now queues behind that write, which may wait on a row lock another
    // session holds, for as long as that session likes.
    bool behind_a_write() const noexcept;

private:
    friend class Pool;
    friend struct Pool::State;
    Lease(std::shared_ptr<Pool::State> pool, std::unique_ptr<Connection> conn)
        : pool_(std::move(pool)), owned_(std::move(conn)), conn_(owned_.get()) {}
    Lease(std::shared_ptr<Pool::State> pool, Pool::Share* share, Connection* conn)
        : pool_(std::move(pool)), share_(share), conn_(conn) {}
    void mark_writer();
    std::shared_ptr<Pool::State> pool_;
    std::unique_ptr<Connection> owned_;  // a lease of its own
    Pool::Share* share_ = nullptr;       // a shared one
    Connection* conn_ = nullptr;
    bool writer_ = false;  // counted among its share's writers
};

}  // namespace lib::pg
