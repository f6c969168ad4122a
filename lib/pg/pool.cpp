// The connection pool: connections opened on demand up to a maximum, handed
// out oldest-idle first (one already watched by the caller's loop before the
// others), waiters served in arrival order (a returned connection may stay on
// its loop for a few milliseconds' grace), connections shared by the tasks of
// one loop, a background sweep for idle and aged connections.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/pg/pg.hpp"
#include "lib/runtime/runtime.hpp"

namespace asio = boost::asio;

namespace lib::pg {

namespace {

// Resumes a suspended checkout on the executor it runs on.
struct Resume {
    asio::any_completion_handler<void()> handler;
    asio::any_io_executor executor;
    void operator()() && { std::move(handler)(); }
};

// Checkouts whose wait is over, resumed once the pool's lock is released.
// A checkout resumes on its own executor: the runtime, or the event loop of
// the connection that asked (a coroutine must never continue on a thread of
// another loop). When the thread that ends the wait runs that executor (the
// usual case: a connection handed over by a task on the same executor), it
// resumes there at once and no other thread is woken; nested hand-overs
// beyond a small depth are queued instead, keeping the stack flat.
// (A deque: a vector would copy-wrap its elements when it grows.)
using Resumes = std::deque<Resume>;
thread_local int resume_depth = 0;

void post_resume(Resume r) {
    auto ex = r.executor;
    asio::post(ex, [r = std::move(r)]() mutable { std::move(r)(); });
}

void resume_all(Resumes& resumes) {
    for (auto& r : resumes) {
        if (resume_depth < 2) {
            ++resume_depth;
            auto ex = r.executor;
            asio::dispatch(ex, [r = std::move(r)]() mutable { std::move(r)(); });
            --resume_depth;
        } else {
            post_resume(std::move(r));
        }
    }
    resumes.clear();
}

}  // namespace

struct LoopShares;

// A connection lent to several tasks of one loop at once.
struct Pool::Share {
    std::unique_ptr<Connection> conn;
    LoopShares* loop = nullptr;
    Clock::time_point lent_at;
    std::size_t holders = 0;     // leases sharing it
    std::size_t writers = 0;     // of them, leases whose statements may wait on row locks
    bool discard = false;        // close it when the last lease ends; no lease joins it
    bool return_posted = false;  // a check that returns it once unused is queued
};

// The connections lent to the tasks of one loop. Touched only on that loop's
// thread, without a lock.
struct LoopShares {
    asio::io_context* loop = nullptr;
    std::vector<std::unique_ptr<Pool::Share>> shares;
};

struct Pool::State : std::enable_shared_from_this<Pool::State> {
    struct Idle {
        std::unique_ptr<Connection> conn;
        Clock::time_point since;
    };
    // A checkout waiting for a connection or a free place. Every field is
    // guarded by `mu`.
    struct Waiter {
        Clock::time_point since;
        Clock::time_point deadline;
        bool served = false;               // given a connection or a place
        bool over = false;                 // served, or its time ran out
        std::unique_ptr<Connection> conn;  // given connection; null with `served`: a free place
        const LoopShares* loop = nullptr;  // a shared checkout of this loop
        bool writes = false;               // of a lease that writes (joins a share with writers)
        bool join = false;                 // served by a connection lent to its loop meanwhile
        // Set while the checkout is suspended. (Emplaced: this handler type
        // must not be move-assigned.)
        std::optional<Resume> resume;
    };

    Settings settings;
    PoolOptions options;
    mutable std::mutex mu;
    std::deque<Idle> idle;  // front: waited longest
    std::size_t open = 0;   // open or being opened
    std::deque<std::shared_ptr<Waiter>> waiters;
    bool deadline_loop = false;  // the task that ends overdue waits is running

    // Read without the lock by shared checkouts: whether a checkout waits,
    // and whether a connection could be had without waiting. Written with
    // `mu` held, by `Locked`.
    std::atomic<bool> any_waiting{false};
    std::atomic<bool> any_free{true};

    // The lock on `mu`; publishes the two flags above when it ends.
    struct Locked {
        explicit Locked(State& s) : s(s), lock(s.mu) {}
        ~Locked() {
            s.any_waiting.store(!s.waiters.empty(), std::memory_order_relaxed);
            s.any_free.store(!s.idle.empty() || s.open < s.options.max_connections, std::memory_order_relaxed);
        }
        State& s;
        std::lock_guard<std::mutex> lock;
    };

    static constexpr std::size_t kMaxLoops = 256;
    // Filled in order under `mu`, never emptied: found without the lock.
    std::array<std::atomic<LoopShares*>, kMaxLoops> loop_shares{};
    std::vector<std::unique_ptr<LoopShares>> loop_shares_owned;

    bool expired(const Connection& c, Clock::time_point now) const {
        return now - c.created_at() >= options.max_lifetime;
    }

    // Hands free connections and free places to waiting checkouts. Called with `mu` held.
    void wake_locked(Resumes& resumes) {
        while (!waiters.empty()) {
            std::unique_ptr<Connection> give;
            if (!idle.empty()) {
                give = std::move(idle.front().conn);
                idle.pop_front();
            } else if (open < options.max_connections) {
                ++open;
            } else {
                return;
            }
            serve_locked(std::move(give), resumes);
        }
    }

    static void end_wait_locked(Waiter& w, Resumes& resumes) {
        w.over = true;
        if (w.resume) {
            resumes.push_back(std::move(*w.resume));
            w.resume.reset();
        }
    }

    void serve_locked(std::unique_ptr<Connection> give, Resumes& resumes, std::size_t which = 0) {
        auto w = std::move(waiters[which]);
        waiters.erase(waiters.begin() + static_cast<std::ptrdiff_t>(which));
        w->served = true;
        w->conn = std::move(give);
        end_wait_locked(*w, resumes);
    }

    // A connection whose place is freed (closed outside the lock by the caller).
    void drop_locked(Resumes& resumes) {
        --open;
        wake_locked(resumes);
    }

    // Frees the place of a connection that is gone.
    void drop() {
        Resumes resumes;
        {
            Locked lock(*this);
            drop_locked(resumes);
        }
        resume_all(resumes);
    }

    void give_back(std::unique_ptr<Connection> conn) {
        if (!conn) return;
        auto now = Clock::now();
        bool keep = conn->reusable() && !expired(*conn, now);
        if (!keep) {
            conn.reset();
            drop();
            return;
        }
        Resumes resumes;
        {
            Locked lock(*this);
            if (!waiters.empty()) {
                serve_locked(std::move(conn), resumes, pick_locked(now));
            } else {
                idle.push_back(Idle{std::move(conn), now});
            }
        }
        resume_all(resumes);
    }

    // The waiter a returned connection goes to: the longest-waiting one,
    // unless the returning thread is a one-thread loop with a suspended
    // waiter of its own near the front and the longest-waiting one is still
    // inside the window. Called with `mu` held.
    std::size_t pick_locked(Clock::time_point now) const {
        static constexpr std::size_t kLook = 64;
        const asio::io_context* here = lib::runtime::Loops::current();
        if (!here || now - waiters.front()->since >= options.same_loop_window) return 0;
        const auto* ctx = static_cast<const asio::execution_context*>(here);
        const std::size_t n = std::min(waiters.size(), kLook);
        for (std::size_t i = 0; i < n; ++i) {
            const Waiter& w = *waiters[i];
            if (w.resume && &asio::query(w.resume->executor, asio::execution::context) == ctx) return i;
        }
        return 0;
    }

    void sweep() {
        auto now = Clock::now();
        std::vector<std::unique_ptr<Connection>> closing;
        Resumes resumes;
        {
            Locked lock(*this);
            for (auto it = idle.begin(); it != idle.end();) {
                if (now - it->since >= options.idle_timeout || expired(*it->conn, now)) {
                    closing.push_back(std::move(it->conn));
                    it = idle.erase(it);
                    --open;
                } else {
                    ++it;
                }
            }
            wake_locked(resumes);
        }
        closing.clear();
        resume_all(resumes);
    }

    // Takes the idle connection that has waited longest among those watched by
    // the calling thread's loop, else the one that has waited longest (tested
    // by the caller, outside the lock); with none, reserves a place to open one
    // when there is room, else queues a waiter (when `queue`).
    struct Take {
        std::unique_ptr<Connection> conn;
        Clock::time_point since;
        bool place = false;
        std::shared_ptr<Waiter> waiter;
        bool start_deadline_loop = false;  // spawned by the caller, outside the lock
    };
    Take take(Clock::time_point deadline, bool queue, const LoopShares* loop, bool writes) {
        Take t;
        Locked lock(*this);
        if (!idle.empty()) {
            auto it = idle.begin();
            if (const asio::io_context* here = lib::runtime::Loops::current()) {
                auto mine = std::find_if(idle.begin(), idle.end(), [here](const Idle& i) { return i.conn->home() == here; });
                if (mine != idle.end()) it = mine;
            }
            t.conn = std::move(it->conn);
            t.since = it->since;
            idle.erase(it);
        } else if (open < options.max_connections) {
            ++open;
            t.place = true;
        } else if (queue) {
            t.waiter = std::make_shared<Waiter>();
            t.waiter->since = Clock::now();
            t.waiter->deadline = deadline;
            t.waiter->loop = loop;
            t.waiter->writes = writes;
            waiters.push_back(t.waiter);
            if (!deadline_loop) {
                deadline_loop = true;
                t.start_deadline_loop = true;
            }
        }
        return t;
    }

    // One task per pool, running while checkouts wait: wakes each waiter whose
    // time is up (it finds itself not served). One timer for all waiters
    // instead of one per wait.
    static Task<void> end_overdue_waits(std::shared_ptr<State> self) {
        for (;;) {
            Clock::time_point next;
            Resumes resumes;
            bool done = false;
            {
                Locked lock(*self);
                auto now = Clock::now();
                next = Clock::time_point::max();
                for (auto it = self->waiters.begin(); it != self->waiters.end();) {
                    if ((*it)->deadline <= now) {
                        end_wait_locked(**it, resumes);
                        it = self->waiters.erase(it);
                    } else {
                        next = std::min(next, (*it)->deadline);
                        ++it;
                    }
                }
                if (self->waiters.empty()) {
                    self->deadline_loop = false;
                    done = true;
                }
            }
            resume_all(resumes);
            if (done) co_return;
            // Capped: a checkout that queues again after a failed attempt keeps
            // its earlier deadline.
            co_await lib::runtime::sleep(std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(50)));
        }
    }

    // The test at checkout: no round trip.
    bool usable(const Connection& c, Clock::time_point idle_since) const {
        auto now = Clock::now();
        return !expired(c, now) && now - idle_since < options.idle_timeout && c.healthy();
    }

    // Closes a connection taken from the pool and frees its place.
    void discard(std::unique_ptr<Connection> conn) {
        conn.reset();
        drop();
    }

    // The shares of the loop `here` (null when every slot is taken).
    LoopShares* shares_of(asio::io_context* here) {
        for (auto& slot : loop_shares) {
            LoopShares* p = slot.load(std::memory_order_acquire);
            if (!p) break;
            if (p->loop == here) return p;
        }
        std::lock_guard lock(mu);
        for (auto& slot : loop_shares) {
            LoopShares* p = slot.load(std::memory_order_relaxed);
            if (p && p->loop == here) return p;
            if (!p) {
                auto owned = std::make_unique<LoopShares>();
                owned->loop = here;
                p = owned.get();
                loop_shares_owned.push_back(std::move(owned));
                slot.store(p, std::memory_order_release);
                return p;
            }
        }
        return nullptr;
    }

    // Whether statements on `sh` move along: no lease sharing it writes and
    // its oldest statement in flight was sent less than `share_patience` ago.
    bool brisk(const Share& sh, Clock::time_point now) const {
        if (sh.writers > 0) return false;
        const auto since = sh.conn->busy_since();
        return since > now || now - since < options.share_patience;
    }

    // The shared connection a new lease of `ls` joins, of those still open to
    // joining: not discarded, broken or aged, and, while a checkout waits, lent
    // less than the same-loop window ago (so that it drains and goes back to
    // the pool), and for a lease that only reads, not shared by one that
    // writes: a write may wait on a row lock another session holds, for as
    // long as that session likes, and whatever is pipelined behind it waits as
    // long (a read waits for a connection of its own instead; leases that
    // write may queue behind each other). The least shared of the brisk ones,
    // else the least shared. `brisk_out`: whether it is brisk.
    Share* joinable(LoopShares& ls, Clock::time_point now, bool writes, bool& brisk_out) const {
        Share* best = nullptr;
        bool best_brisk = false;
        const bool waiting = any_waiting.load(std::memory_order_relaxed);
        for (auto& sh : ls.shares) {
            if (sh->discard || sh->conn->broken() || expired(*sh->conn, now)) continue;
            if (!writes && sh->writers > 0) continue;
            if (waiting && now - sh->lent_at >= options.same_loop_window) continue;
            const bool b = brisk(*sh, now);
            if (!best || (b && !best_brisk) || (b == best_brisk && sh->holders < best->holders)) {
                best = sh.get();
                best_brisk = b;
            }
        }
        brisk_out = best_brisk;
        return best;
    }

    // Lends a checked-out connection to the tasks of `ls`; the first lease,
    // counted among the share's writers when it `writes`. Other shared
    // checkouts of that loop still waiting join it, but for reads when it
    // writes: they keep their place in the queue.
    Lease share(LoopShares& ls, std::unique_ptr<Connection> conn, bool writes) {
        conn->set_shared(true);
        auto sh = std::make_unique<Share>();
        sh->conn = std::move(conn);
        sh->loop = &ls;
        sh->lent_at = Clock::now();
        sh->holders = 1;
        Share* p = sh.get();
        ls.shares.push_back(std::move(sh));
        Lease lease(shared_from_this(), p, p->conn.get());
        if (writes) lease.mark_writer();
        Resumes resumes;
        {
            Locked lock(*this);
            for (auto it = waiters.begin(); it != waiters.end();) {
                if ((*it)->loop == &ls && (!writes || (*it)->writes)) {
                    (*it)->served = true;
                    (*it)->join = true;
                    end_wait_locked(**it, resumes);
                    it = waiters.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Queued, not run here: the caller goes on with its lease first.
        for (auto& r : resumes) post_resume(std::move(r));
        return lease;
    }

    // A shared lease ends, on its loop's thread. An unused shared connection
    // stays lent until the tasks this loop turn resumes have run (a caller
    // that comes straight back joins it without a trip through the pool),
    // and goes back at once when a checkout waits.
    void leave(Share* sh) {
        if (--sh->holders > 0) return;
        if (sh->discard || any_waiting.load(std::memory_order_relaxed) || !sh->conn->reusable()) {
            // (A checkout waits: it gets this connection now.)
            unshare(sh);
            return;
        }
        if (sh->return_posted) return;
        sh->return_posted = true;
        LoopShares* ls = sh->loop;
        asio::post(*ls->loop, [self = shared_from_this(), ls, sh] {
            // `sh` is only compared until it is found still lent.
            auto it = std::find_if(ls->shares.begin(), ls->shares.end(), [sh](auto& p) { return p.get() == sh; });
            if (it == ls->shares.end()) return;
            sh->return_posted = false;
            if (sh->holders == 0) self->unshare(sh);
        });
    }

    // Takes a shared connection back from its loop: returned to the pool, or
    // closed when discarded (give_back closes a broken or busy one).
    void unshare(Share* sh) {
        auto& shares = sh->loop->shares;
        auto it = std::find_if(shares.begin(), shares.end(), [sh](auto& p) { return p.get() == sh; });
        std::unique_ptr<Connection> conn = std::move(sh->conn);
        const bool close = sh->discard;
        shares.erase(it);
        conn->set_shared(false);
        if (close) {
            discard(std::move(conn));
        } else {
            give_back(std::move(conn));
        }
    }

    Task<lib::Result<std::unique_ptr<Connection>>> checkout(bool wait, const LoopShares* loop = nullptr,
                                                            std::optional<Clock::time_point> until = std::nullopt,
                                                            bool writes = false);

    // Suspends the checkout until its wait is over (at once when it already is).
    // A cancelled checkout ends its wait unserved (and leaves the list).
    Task<void> wait(const std::shared_ptr<Waiter>& w) {
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
            [this, &w](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto ex = asio::get_associated_executor(handler, lib::runtime::io().get_executor());
                Resume r{asio::any_completion_handler<void()>(std::move(handler)), asio::any_io_executor(ex)};
                {
                    Locked lock(*this);
                    if (!w->over) {
                        w->resume.emplace(std::move(r));
                        if (slot.is_connected()) {
                            slot.assign([self = shared_from_this(), w](asio::cancellation_type) { self->cancel(w); });
                        }
                        return;
                    }
                }
                post_resume(std::move(r));
            },
            asio::use_awaitable);
    }

    void cancel(const std::shared_ptr<Waiter>& w) {
        std::optional<Resume> r;
        {
            Locked lock(*this);
            if (w->over) return;
            w->over = true;
            auto it = std::find(waiters.begin(), waiters.end(), w);
            if (it != waiters.end()) waiters.erase(it);
            if (w->resume) {
                r.emplace(std::move(*w->resume));
                w->resume.reset();
            }
        }
        // Never inline: the canceller may be in the middle of its own work.
        if (r) post_resume(std::move(*r));
    }

    // Ends a wait: what the waiter was given, if anything. A waiter that was
    // not served leaves the list.
    struct Outcome {
        bool served = false;
        std::unique_ptr<Connection> conn;
        bool join = false;
    };
    Outcome finish_wait(const std::shared_ptr<Waiter>& w) {
        Locked lock(*this);
        if (w->served) return Outcome{true, std::move(w->conn), w->join};
        auto it = std::find(waiters.begin(), waiters.end(), w);
        if (it != waiters.end()) waiters.erase(it);
        return Outcome{};
    }

    // A checkout that gives up after being served returns what it got.
    void abandon(const std::shared_ptr<Waiter>& w) {
        auto o = finish_wait(w);
        if (!o.served || o.join) return;
        if (o.conn) {
            give_back(std::move(o.conn));
        } else {
            drop();
        }
    }
};

namespace {

// Leaves the waiter list on every way out of a wait (a cancelled checkout included).
struct WaitGuard {
    Pool::State* state;
    std::shared_ptr<Pool::State::Waiter> waiter;
    ~WaitGuard() {
        if (waiter) state->abandon(waiter);
    }
};

// Frees a reserved place unless a connection took it.
struct PlaceGuard {
    Pool::State* state;
    bool armed = true;
    ~PlaceGuard() {
        if (armed) state->drop();
    }
};

Task<void> sweep_loop(std::weak_ptr<Pool::State> weak, Clock::duration interval) {
    for (;;) {
        co_await lib::runtime::sleep(interval);
        auto s = weak.lock();
        if (!s) co_return;
        s->sweep();
    }
}

}  // namespace

Pool Pool::create(Settings settings, PoolOptions options) {
    auto s = std::make_shared<State>();
    s->settings = std::move(settings);
    if (options.max_connections == 0) options.max_connections = 1;
    // The same-loop preference must never be what makes a wait run out.
    options.same_loop_window = std::min(options.same_loop_window, options.acquire_timeout / 2);
    s->options = options;
    lib::runtime::spawn(sweep_loop(s, options.sweep_interval));
    return Pool(std::move(s));
}

// A connection checked out: tested, or newly opened. Without `wait`, only
// one that can be had at once (an idle one or room to open one; a failed
// attempt is not retried): none gives a null connection. A shared checkout of
// `loop` that waits also ends, with a null connection, when a connection it
// may join is lent to its loop meanwhile (one lent for a write: only when the
// checkout `writes` too). `until`: the end of a wait that began earlier.
Task<lib::Result<std::unique_ptr<Connection>>> Pool::State::checkout(bool wait, const LoopShares* loop,
                                                                     std::optional<Clock::time_point> until,
                                                                     bool writes) {
    const auto deadline = until ? *until : Clock::now() + options.acquire_timeout;
    auto delay = options.retry_delay;

    for (;;) {
        auto t = take(deadline, wait, loop, writes);
        if (t.start_deadline_loop) lib::runtime::spawn(State::end_overdue_waits(shared_from_this()));
        std::unique_ptr<Connection> conn = std::move(t.conn);
        bool place = t.place;

        if (conn) {
            if (usable(*conn, t.since)) co_return std::move(conn);
            discard(std::move(conn));
            continue;
        }

        if (t.waiter) {
            WaitGuard guard{this, t.waiter};
            if (Clock::now() < deadline) co_await this->wait(t.waiter);
            auto o = finish_wait(t.waiter);
            guard.waiter.reset();
            if (!o.served) co_return lib::fail(std::string(kPoolTimedOut));
            if (o.join) co_return std::unique_ptr<Connection>();
            if (o.conn) {
                // Handed over straight from a return, or from the idle list.
                if (usable(*o.conn, Clock::now())) co_return std::move(o.conn);
                // Gone bad meanwhile: close it and open another in its place.
                o.conn.reset();
            }
            place = true;
        }

        if (!place) co_return std::unique_ptr<Connection>();
        {
            PlaceGuard pg{this};
            auto c = co_await Connection::connect(settings, deadline, options.statement_cache_capacity);
            if (c) {
                pg.armed = false;
                co_return std::move(*c);
            }
            // Attempts fail quietly; the checkout ends with the time-out.
        }
        if (!wait) co_return std::unique_ptr<Connection>();
        if (Clock::now() >= deadline) co_return lib::fail(std::string(kPoolTimedOut));
        auto pause = std::min<Clock::duration>(delay, deadline - Clock::now());
        co_await lib::runtime::sleep(pause);
        delay = std::min(delay * 2, options.retry_delay_max);
    }
}

Task<lib::Result<Lease>> Pool::acquire() {
    auto c = co_await state_->checkout(true);
    if (!c) co_return c.failure();
    co_return Lease(state_, std::move(*c));
}

Task<lib::Result<Lease>> Pool::acquire_shared(bool writes) {
    State& s = *state_;
    asio::io_context* here = lib::runtime::Loops::current();
    LoopShares* ls = here ? s.shares_of(here) : nullptr;
    if (!ls) co_return co_await acquire();
    bool tried = false;  // a connection was looked for without waiting, in vain
    const auto deadline = Clock::now() + s.options.acquire_timeout;
    for (;;) {
        bool brisk = false;
        if (Pool::Share* sh = s.joinable(*ls, Clock::now(), writes, brisk)) {
            if (tried || (brisk && sh->holders < s.options.share_depth) ||
                !s.any_free.load(std::memory_order_relaxed)) {
                ++sh->holders;
                Lease lease(state_, sh, sh->conn.get());
                if (writes) lease.mark_writer();
                co_return lease;
            }
            auto c = co_await s.checkout(false);
            if (!c) co_return c.failure();
            if (*c) co_return s.share(*ls, std::move(*c), writes);
            tried = true;
            continue;
        }
        auto c = co_await s.checkout(true, ls, deadline, writes);
        if (!c) co_return c.failure();
        if (*c) co_return s.share(*ls, std::move(*c), writes);
        // A connection was lent to this loop while it waited: join it.
    }
}

Task<lib::Result<Rows>> Pool::query(std::string_view sql, std::span<const Param> params) {
    auto lease = co_await acquire_shared();
    if (!lease) co_return lease.failure();
    co_return co_await (*lease)->query(sql, params);
}

Task<lib::Result<Rows>> Pool::query_owned(std::string_view sql, std::vector<Param> params) {
    co_return co_await query(sql, params);
}

Pool::Stats Pool::stats() const {
    std::lock_guard lock(state_->mu);
    return Stats{state_->open, state_->idle.size(), state_->waiters.size()};
}

const PoolOptions& Pool::options() const { return state_->options; }
const Settings& Pool::settings() const { return state_->settings; }

// ---------------------------------------------------------------------------
// Lease

Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)),
      owned_(std::move(other.owned_)),
      share_(std::exchange(other.share_, nullptr)),
      conn_(std::exchange(other.conn_, nullptr)),
      writer_(std::exchange(other.writer_, false)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        owned_ = std::move(other.owned_);
        share_ = std::exchange(other.share_, nullptr);
        conn_ = std::exchange(other.conn_, nullptr);
        writer_ = std::exchange(other.writer_, false);
    }
    return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
    if (pool_) {
        if (share_) {
            if (writer_) --share_->writers;
            pool_->leave(share_);
        } else if (owned_) {
            pool_->give_back(std::move(owned_));
        }
    }
    owned_.reset();
    share_ = nullptr;
    conn_ = nullptr;
    writer_ = false;
    pool_.reset();
}

bool Lease::behind_a_write() const noexcept { return share_ && share_->writers > (writer_ ? 1u : 0u); }

void Lease::mark_writer() {
    if (share_ && !writer_) {
        writer_ = true;
        ++share_->writers;
    }
}

void Lease::discard() {
    if (share_) share_->discard = true;
    if (owned_) {
        owned_.reset();
        if (pool_) pool_->drop();
    }
    release();
}

}  // namespace lib::pg
