// One PostgreSQL connection: libpq in non-blocking mode, its socket watched by
// the shared io_context, or by the event loop of the task using it when that
// task runs on one of the runtime's one-thread loops.
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <unordered_map>
#include <variant>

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
                if (text_copies.empty()) text_copies.reserve(n);  // no reallocation: values[] points into them
                text_copies.emplace_back(b);
                values[i] = text_copies.back().c_str();
            }
        }
    }
    ParamArrays(const ParamArrays&) = delete;
    ParamArrays& operator=(const ParamArrays&) = delete;
};

// The outcome of one Parse sent ahead of the statements that use its name.
struct Prepare {
    enum class State { pending, ready, failed };
    State state = State::pending;
    std::string error;  // the server's text when it failed
};

struct Entry;

// A caller's place in the pipeline, in the caller's coroutine frame: its
// outcome once its results have been read, and its handler while it waits.
struct Slot {
    std::optional<lib::Result<Rows>> result;
    std::optional<asio::any_completion_handler<void()>> handler;
    asio::any_io_executor executor;
    Entry* entry = nullptr;  // its queued statement, until it has an outcome or leaves
    bool interrupted = false;
};

// One statement queued and not yet answered, in send order. It ends with its
// own Sync, so that the server runs it in a transaction of its own and a
// failure never reaches the statements before or after it; except a read
// (its caller says so) of a statement already prepared here, sent right
// before another such read: it shares the Sync of the reads after it (one
// flush, one answer of the server for all of them). A read skipped there
// after another one's failure is sent again.
struct Entry {
    Slot* slot = nullptr;  // null: nobody waits (a DEALLOCATE, or a caller that left)
    bool internal = false;  // a DEALLOCATE: read by whoever reads the statement before it
    // Until sent (until answered for a read): the caller's statement (its
    // frame keeps them alive while the caller waits).
    std::string_view sql;
    std::span<const Param> params;
    bool cached = true;
    bool read = false;       // only reads: may share a Sync, sent again when skipped
    bool synced = true;      // sent with a Sync of its own
    bool answered = false;   // a result (or a failure) of the statement has been read
    bool skipped = false;    // skipped after another statement's failure
    bool sent = false;
    Clock::time_point sent_at;
    std::shared_ptr<Prepare> prepare;  // the group starts with this Parse
    std::shared_ptr<Prepare> depends;  // runs a statement whose Parse was still pending when sent
    bool parsed = false;               // the Parse's result has been read
    bool opened_transaction = false;
    Rows rows;
    std::optional<std::string> error;
};

constexpr std::string_view kInterrupted = "statement interrupted";

bool opens_transaction(const PGresult* r) {
    const char* tag = PQcmdStatus(const_cast<PGresult*>(r));
    return tag && (std::strcmp(tag, "BEGIN") == 0 || std::strcmp(tag, "START TRANSACTION") == 0);
}

}  // namespace

// The connection runs in libpq's pipeline mode. Statements are queued as they
// come (each with its own Sync) and their results read in order: one waiting
// caller at a time, the reader, waits on the socket and hands every result it
// reads to the caller it belongs to. Alone, a caller reads its own result;
// tasks of one loop sharing the connection have their statements on the wire
// together and one read serves them all.
struct Connection::Impl {
    struct Cached {
        std::string name;
        std::vector<Oid> types;
        std::list<const std::string*>::iterator lru;
        std::shared_ptr<Prepare> prepare;
    };

    PGconn* conn = nullptr;
    asio::posix::stream_descriptor sock;  // our own duplicate of libpq's socket
    asio::io_context* home = nullptr;     // where `sock` is watched
    int libpq_fd = -1;
    Clock::time_point created = Clock::now();
    bool broken = false;
    bool shared = false;  // lent to several tasks of one loop
    std::size_t capacity = 256;
    std::unordered_map<std::string, Cached, Hash, Eq> cache;
    std::list<const std::string*> lru;  // least recently used first
    std::uint64_t next_name = 0;
    std::uint64_t prepares = 0;

    std::deque<Entry> inflight;  // references stay valid at both ends
    bool reading = false;        // a caller waits on the socket for everyone
    bool read_only_wait = false; // ... for input alone
    bool poked = false;          // its wait was cut short to look at the output again
    bool output_pending = false; // libpq holds bytes the socket did not take yet
    std::size_t unsent = 0;      // statements at the back of `inflight` not yet handed to libpq
    bool transmit_posted = false;
    bool answer_since_send = true;  // a statement was answered since the last transmit
    std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);  // for the posted transmit

    explicit Impl(asio::io_context& h) : sock(h), home(&h) {}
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

    // Watches the socket from `want`, registered anew (two epoll_ctl calls).
    lib::Result<void> rewatch(asio::io_context& want) {
        const int fd = sock.release();
        asio::posix::stream_descriptor moved(want);
        boost::system::error_code ec;
        moved.assign(fd, ec);
        if (ec) {
            ::close(fd);
            return fail_all(ec.message());
        }
        sock = std::move(moved);
        home = &want;
        return {};
    }
    lib::Result<void> rewatch() { return rewatch(*home); }

    // Moves the socket's watch to where a task on `ex` wants it (home_for);
    // nothing when it is there already. Only while nobody waits on it.
    lib::Result<void> watch_from(const asio::any_io_executor& ex) {
        asio::io_context& want = home_for(ex);
        if (home == &want || !sock.is_open()) return {};
        return rewatch(want);
    }

    // Resumes a waiting caller, later, on its own executor.
    static void wake(Slot& s) {
        if (!s.handler) return;
        auto h = std::move(*s.handler);
        s.handler.reset();
        asio::post(s.executor, std::move(h));
    }

    // A caller stops waiting: its statement's outcome will be dropped. (Sent
    // first if it was still queued: its text lives in the caller's frame.)
    void leave(Slot& s) {
        if (s.entry && !s.entry->sent) (void)transmit(true);
        if (s.entry) s.entry->slot = nullptr;
        s.entry = nullptr;
    }

    static void settle(Entry& e, lib::Result<Rows> outcome) {
        if (!e.slot) return;
        Slot& s = *e.slot;
        s.result.emplace(std::move(outcome));
        s.entry = nullptr;
        e.slot = nullptr;
        wake(s);
    }

    // The connection is unusable: every statement in flight fails with `message`.
    lib::Failure fail_all(std::string message) {
        broken = true;
        for (auto& e : inflight) settle(e, lib::fail(message));
        inflight.clear();
        unsent = 0;
        output_pending = false;
        if (poked || reading) {
            // A reader waiting on the socket finds the connection broken.
            poked = true;
            boost::system::error_code ec;
            sock.cancel(ec);
        }
        return lib::fail(std::move(message));
    }

    lib::Failure fail_conn() { return fail_all(trim_message(PQerrorMessage(conn))); }

    static bool same_types(const std::vector<Oid>& a, const ParamArrays& p) {
        if (a.size() != p.n) return false;
        for (std::size_t i = 0; i < p.n; ++i) {
            if (a[i] != p.types[i]) return false;
        }
        return true;
    }

    // Drops the cache entry whose Parse `p` failed (unless it was evicted meanwhile).
    void uncache(const Prepare* p) {
        for (auto it = cache.begin(); it != cache.end(); ++it) {
            if (it->second.prepare.get() == p) {
                lru.erase(it->second.lru);
                cache.erase(it);
                return;
            }
        }
    }

    // Hands one statement and its Sync to libpq; a DEALLOCATE of a statement
    // evicted from the cache is left in `evicted`.
    // Whether `e` is a read of a statement prepared here and known to the
    // server: one that can share a Sync with the reads next to it.
    bool groupable(const Entry& e) const {
        if (!e.read || !e.cached || capacity == 0) return false;
        auto it = cache.find(e.sql);
        if (it == cache.end() || it->second.prepare->state != Prepare::State::ready) return false;
        const auto& types = it->second.types;
        if (types.size() != e.params.size()) return false;
        for (std::size_t i = 0; i < types.size(); ++i) {
            if (types[i] != e.params[i].type()) return false;
        }
        return true;
    }

    // `sync`: end it with a Sync (else the next statement's Sync serves it too).
    lib::Result<void> encode(Entry& e, std::vector<std::string>& evicted, bool sync = true) {
        ParamArrays pa(e.params);
        const int n = static_cast<int>(pa.n);
        const std::string* name = nullptr;
        if (e.cached && capacity > 0) {
            auto it = cache.find(e.sql);
            if (it != cache.end() && same_types(it->second.types, pa)) {
                lru.splice(lru.end(), lru, it->second.lru);
                name = &it->second.name;
                if (it->second.prepare->state != Prepare::State::ready) e.depends = it->second.prepare;
            } else if (it == cache.end()) {
                while (cache.size() >= capacity && !lru.empty()) {
                    auto victim = cache.find(*lru.front());
                    evicted.push_back(std::move(victim->second.name));
                    lru.pop_front();
                    cache.erase(victim);
                }
                std::string stmt_name = "qvn_s" + std::to_string(++next_name);
                std::string text(e.sql);
                if (!PQsendPrepare(conn, stmt_name.c_str(), text.c_str(), n, pa.types)) return fail_conn();
                ++prepares;
                e.prepare = std::make_shared<Prepare>();
                auto [pos, ok] = cache.emplace(std::move(text), Cached{std::move(stmt_name), {}, {}, e.prepare});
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
            std::string text(e.sql);
            sent = PQsendQueryParams(conn, text.c_str(), n, pa.types, pa.values, pa.lengths, pa.formats, 0);
        }
        // The Sync also hands the bytes to the socket.
        if (!sent || (sync && !PQpipelineSync(conn))) return fail_conn();
        e.sent = true;
        e.synced = sync;
        if (!e.read) {
            e.sql = {};
            e.params = {};
        }
        return {};
    }

    void cork(bool on) {
        const int v = on ? 1 : 0;
        ::setsockopt(libpq_fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
    }

    // Sends every queued statement. Several go out corked: one segment, one
    // wake-up of the server, however many statements.
    lib::Result<void> transmit(bool at_once = false) {
        if (broken || unsent == 0) return {};
        // While a batch is on the wire and none of its answers has come in,
        // later statements gather behind it and go out together with the
        // next answer (complete_front sends them): a shared connection under
        // load then carries a few large batches instead of many small ones,
        // and the server wakes once per batch, yet it has the next batch as
        // soon as it has answered one statement (slow statements keep it
        // busy). `at_once` sends them regardless (a caller leaving).
        if (!at_once && inflight.size() > unsent && !answer_since_send) return {};
        answer_since_send = false;
        const auto first = inflight.end() - static_cast<std::ptrdiff_t>(unsent);
        // Reads next to each other share one Sync; every Sync flushes.
        std::size_t syncs = 0;
        for (auto it = first; it != inflight.end(); ++it) {
            it->synced = !(groupable(*it) && it + 1 != inflight.end() && groupable(*(it + 1)));
            if (it->synced) ++syncs;
        }
        const bool corked = syncs > 1;
        if (corked) cork(true);
        std::vector<std::string> evicted;
        const auto now = Clock::now();
        for (auto it = first; it != inflight.end(); ++it) {
            it->sent_at = now;
            if (auto r = encode(*it, evicted, it->synced); !r) return r;
        }
        unsent = 0;
        // After the statements queued before: those using the names have run.
        for (const auto& name : evicted) {
            const std::string sql = "DEALLOCATE " + name;
            if (!PQsendQueryParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) ||
                !PQpipelineSync(conn))
                return fail_conn();
            Entry& d = inflight.emplace_back();
            d.internal = true;
            d.sent = true;
            d.sent_at = now;
        }
        if (corked) cork(false);
        const int f = PQflush(conn);
        if (f < 0) return fail_conn();
        if (f == 1 && !output_pending) {
            output_pending = true;
            if (reading && read_only_wait && !poked) {
                // The reader waits for input alone: have it watch the output too.
                poked = true;
                boost::system::error_code ec;
                sock.cancel(ec);
            }
        }
        return {};
    }

    // Queues one statement; `slot` receives its outcome. From a task of the
    // loop watching the socket, sent with every statement queued in the same
    // turn of the loop, once the tasks that turn resumed have run (one send,
    // one answer of the server for all of them); from anywhere else (the
    // connection is then idle), at once.
    lib::Result<void> send(std::string_view sql, std::span<const Param> params, bool cached, bool read, Slot& slot) {
        Entry& e = inflight.emplace_back();
        e.slot = &slot;
        e.sql = sql;
        e.params = params;
        e.cached = cached;
        e.read = read;
        slot.entry = &e;
        ++unsent;
        if (inflight.size() == 1 && lib::runtime::Loops::current() != home) return transmit();
        post_transmit();
        return {};
    }

    void post_transmit() {
        if (!transmit_posted) {
            transmit_posted = true;
            asio::post(*home, [alive = std::weak_ptr<Impl*>(self)] {
                if (auto p = alive.lock()) {
                    (*p)->transmit_posted = false;
                    (void)(*p)->transmit();
                }
            });
        }
    }

    // Queues a read skipped after another statement's failure once more.
    void send_again(Entry& skipped) {
        Entry& e = inflight.emplace_back();
        e.slot = skipped.slot;
        e.sql = skipped.sql;
        e.params = skipped.params;
        e.cached = skipped.cached;
        e.read = true;
        e.slot->entry = &e;
        skipped.slot = nullptr;
        ++unsent;
        post_transmit();
    }

    // The statement at the front has all its results.
    void complete_front() {
        if (Entry& f = inflight.front(); f.read && f.skipped && f.slot) send_again(f);
        Entry e = std::move(inflight.front());
        inflight.pop_front();
        answer_since_send = true;
        if (unsent > 0) post_transmit();
        if (e.error && e.depends && e.depends->state == Prepare::State::failed) e.error = e.depends->error;
        if (e.opened_transaction) {
            // Statements queued behind it ran inside that transaction; it is
            // rolled back when the connection closes, and they all fail.
            settle(e, lib::fail(std::string(kSharedTransactionRefused)));
            fail_all(std::string(kSharedTransactionRefused));
            return;
        }
        if (e.error) {
            settle(e, lib::fail(std::move(*e.error)));
        } else {
            settle(e, std::move(e.rows));
        }
    }

    // Reads every result already received, without waiting.
    void deliver() {
        bool ended = false;  // the last thing read was the end of one statement's results
        while (!inflight.empty() && inflight.front().sent && !broken) {
            if (PQisBusy(conn)) break;
            PGresult* r = PQgetResult(conn);
            Entry& e = inflight.front();
            if (!r) {
                if (ended) {
                    // libpq has nothing more for a statement still queued here.
                    fail_all("result stream out of step with the statements sent");
                    return;
                }
                ended = true;
                // A read sharing a later Sync ends with its own results.
                if (!e.synced && e.answered) complete_front();
                continue;
            }
            ended = false;
            const bool parse = e.prepare && !e.parsed;
            switch (PQresultStatus(r)) {
                case PGRES_PIPELINE_SYNC:
                    PQclear(r);
                    complete_front();
                    break;
                case PGRES_TUPLES_OK:
                case PGRES_COMMAND_OK:
                case PGRES_EMPTY_QUERY:
                    if (parse) {
                        e.parsed = true;
                        e.prepare->state = Prepare::State::ready;
                        PQclear(r);
                    } else {
                        if (shared && opens_transaction(r)) e.opened_transaction = true;
                        e.rows = Rows(std::shared_ptr<pg_result>(r, PQclear));
                        e.answered = true;
                    }
                    break;
                case PGRES_FATAL_ERROR:
                case PGRES_NONFATAL_ERROR: {
                    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
                    std::string text = primary ? std::string(primary) : trim_message(PQresultErrorMessage(r));
                    PQclear(r);
                    if (parse) {
                        e.parsed = true;
                        e.prepare->state = Prepare::State::failed;
                        e.prepare->error = text;
                        uncache(e.prepare.get());
                    }
                    if (!e.error) e.error = std::move(text);
                    if (!parse) e.answered = true;
                    break;
                }
                case PGRES_PIPELINE_ABORTED:
                    // Skipped after the failed Parse of its own group, or
                    // after the failure of a read sharing its Sync. Only the
                    // second may be sent again: a statement whose own Parse
                    // failed keeps the server's text (sent again, it would
                    // fail the same way, for ever).
                    PQclear(r);
                    if (!e.error) {
                        e.error = "statement skipped after an earlier failure";
                        e.skipped = true;
                    }
                    e.answered = true;
                    break;
                default:
                    // COPY and other protocol states this client does not speak.
                    PQclear(r);
                    fail_all("unsupported result status");
                    return;
            }
        }
        if (!broken && PQstatus(conn) != CONNECTION_OK) fail_conn();
    }

    void consume() {
        if (!PQconsumeInput(conn)) fail_conn();
    }

    // Hands the reader's place to a caller still waiting.
    void hand_over() {
        if (reading) return;
        for (auto& e : inflight) {
            if (e.slot && e.slot->handler) {
                wake(*e.slot);
                return;
            }
        }
    }

    using Wait = asio::posix::descriptor_base::wait_type;
    Task<boost::system::error_code> wait(Wait type) {
        auto [ec] = co_await sock.async_wait(type, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    // Waits on the socket and reads until `mine` has its outcome, handing
    // every other caller's outcome over on the way. (A wait on the socket
    // also reports bytes a read left behind: each one re-arms the watch.)
    Task<void> lead(Slot& mine) {
        // Done with `mine` (and a DEALLOCATE right behind it), or nothing left to read.
        auto finished = [&] { return broken || inflight.empty() || (mine.result && !inflight.front().internal); };
        reading = true;
        for (;;) {
            deliver();
            if (finished()) break;
            if (output_pending) {
                const int f = PQflush(conn);
                if (f < 0) {
                    fail_conn();
                    break;
                }
                output_pending = f == 1;
                // A flush that could not send everything has read what came meanwhile.
                deliver();
                if (finished()) break;
            }
            bool readable = true;
            boost::system::error_code ec;
            if (output_pending) {
                // The server may be waiting for us to read before it reads more.
                read_only_wait = false;
                auto which = co_await (wait(Wait::wait_read) || wait(Wait::wait_write));
                readable = which.index() == 0;
                ec = std::visit([](auto e) { return e; }, which);
            } else {
                read_only_wait = true;
                ec = co_await wait(Wait::wait_read);
                read_only_wait = false;
            }
            if (ec == asio::error::operation_aborted && poked) {
                poked = false;
                continue;
            }
            if (ec == asio::error::operation_aborted) {
                // This caller was cancelled; its statement's outcome will be dropped.
                leave(mine);
                mine.interrupted = true;
                break;
            }
            if (ec) {
                fail_all(ec.message());
                break;
            }
            if (readable) consume();
        }
        poked = false;
        reading = false;
        hand_over();
    }

    Task<void> suspend(Slot& slot) {
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
            [this, &slot](auto handler) {
                slot.executor = asio::get_associated_executor(handler);
                auto cs = asio::get_associated_cancellation_slot(handler);
                if (cs.is_connected()) {
                    cs.assign([this, &slot](asio::cancellation_type) {
                        if (!slot.handler) return;  // already woken
                        leave(slot);
                        slot.interrupted = true;
                        wake(slot);
                    });
                }
                slot.handler.emplace(std::move(handler));
            },
            asio::use_awaitable);
        // Our cancellation handler refers to `slot`: remove it before the slot goes.
        auto cs = (co_await asio::this_coro::cancellation_state).slot();
        if (cs.is_connected()) cs.clear();
    }

    Task<lib::Result<Rows>> outcome(Slot& slot) {
        for (;;) {
            if (slot.result) co_return std::move(*slot.result);
            // (Not inside the condition: g++ 12 mistranslates a co_await there.)
            const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
            if (slot.interrupted || cancelled != asio::cancellation_type::none) {
                leave(slot);
                hand_over();
                co_return lib::fail(std::string(kInterrupted));
            }
            if (!reading) {
                co_await lead(slot);
            } else {
                co_await suspend(slot);
            }
        }
    }

    Task<lib::Result<Rows>> run(std::string_view sql, std::span<const Param> params, bool cached, bool read = false) {
        if (!conn || broken) co_return lib::fail("connection is broken");
        if (sql.find('\0') != std::string_view::npos) co_return lib::fail("statement text contains a NUL byte");
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (params[i].holds_nul()) {
                co_return lib::fail("parameter $" + std::to_string(i + 1) + " contains a NUL byte");
            }
        }
        if (params.size() > 65535) co_return lib::fail("too many parameters");
        if (!inflight.empty()) {
            // Only tasks of the one-thread loop watching the socket may join
            // statements in flight: everything here then runs on that thread.
            if (lib::runtime::Loops::current() != home) co_return lib::fail("connection is busy");
        } else if (auto w = watch_from(co_await asio::this_coro::executor); !w) {
            co_return w.failure();
        }
        Slot slot;
        if (auto s = send(sql, params, cached, read, slot); !s) co_return s.failure();
        co_return co_await outcome(slot);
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
    if (PQsetnonblocking(impl->conn, 1) != 0 || !PQenterPipelineMode(impl->conn))
        co_return lib::fail(trim_message(PQerrorMessage(impl->conn)));
    if (auto a = impl->attach(); !a) co_return a.failure();
    // Watched afresh, for input alone: the writes of the start-up left the
    // socket watched for output too, and every acknowledgement from the
    // server would wake the loop.
    if (auto w = impl->rewatch(); !w) co_return w.failure();
    impl->created = Clock::now();
    co_return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

Task<lib::Result<Rows>> Connection::query(std::string_view sql, std::span<const Param> params) {
    return impl_->run(sql, params, true);
}

Task<lib::Result<Rows>> Connection::read(std::string_view sql, std::span<const Param> params) {
    return impl_->run(sql, params, true, true);
}

Task<lib::Result<Rows>> Connection::query_once(std::string_view sql, std::span<const Param> params) {
    return impl_->run(sql, params, false);
}

Task<lib::Result<Rows>> Connection::query_owned(std::string_view sql, std::vector<Param> params, bool cached) {
    co_return co_await impl_->run(sql, params, cached);
}

bool Connection::reusable() const {
    const Impl& c = *impl_;
    // (A queued transmit refers to the connection from its loop: never pooled with one.)
    if (!c.conn || c.broken || !c.inflight.empty() || c.transmit_posted) return false;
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
bool Connection::busy() const noexcept { return !impl_->inflight.empty(); }
boost::asio::io_context* Connection::home() const noexcept { return impl_->home; }
Clock::time_point Connection::busy_since() const noexcept {
    const auto& q = impl_->inflight;
    return q.empty() || !q.front().sent ? Clock::time_point::max() : q.front().sent_at;
}
void Connection::set_shared(bool shared) noexcept { impl_->shared = shared; }
Clock::time_point Connection::created_at() const noexcept { return impl_->created; }
int Connection::backend_pid() const { return impl_->conn ? PQbackendPID(impl_->conn) : 0; }
std::size_t Connection::cached_statements() const noexcept { return impl_->cache.size(); }
std::uint64_t Connection::prepares() const noexcept { return impl_->prepares; }

}  // namespace lib::pg
