// The pool against a real server, with shortened durations.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "lib/pg/pg.hpp"
#include "lib/pg/test_support.hpp"
#include "lib/runtime/runtime.hpp"

namespace {

using lib::pg::Clock;
using lib::pg::Lease;
using lib::pg::Param;
using lib::pg::Pool;
using lib::pg::PoolOptions;
using lib::pg::Settings;
using lib::pg::testing::run;
using lib::pg::testing::run_on_loop;
using lib::pg::testing::settings;
using lib::pg::testing::together;
using lib::runtime::Task;
using namespace std::chrono_literals;

Pool make_pool(PoolOptions o = {}) { return Pool::create(settings(), o); }

// A checkout that tolerates a busy machine (pools with short waits).
Task<Lease> take(Pool& p) {
    for (int i = 0;; ++i) {
        auto l = co_await p.acquire();
        if (l) co_return std::move(*l);
        if (i == 20) throw std::runtime_error("acquire: " + l.error().message());
    }
}

// A checkout in a task of its own; `got` receives its connection's backend pid.
// (State reaches the task as parameters: a coroutine lambda's captures die with the closure.)
void spawn_checkout(Pool& pool, std::atomic<int>& got) {
    lib::runtime::spawn([](Pool& pool, std::atomic<int>& got) -> Task<void> {
        auto l = co_await take(pool);
        got = l->backend_pid();
    }(pool, got));
}

// Waits, at most a second, until `got` is set.
Task<void> until_set(std::atomic<int>& got) {
    for (int i = 0; i < 200 && got == 0; ++i) co_await lib::runtime::sleep(5ms);
}

// Waits on this thread, at most ten seconds, until `cond` holds.
template <class Cond>
bool wait_until(Cond cond) {
    for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(5ms);
    return cond();
}

// Two distinct one-thread loops of the runtime.
std::pair<boost::asio::io_context*, boost::asio::io_context*> two_loops() {
    auto& loops = lib::runtime::Loops::shared(2);
    auto* a = &loops.next();
    auto* b = &loops.next();
    return {a, b};
}

// Checkouts queued behind the holder of a pool's only connection, on loops,
// and the order in which they are served; watched from the test's thread.
struct ServiceOrder {
    explicit ServiceOrder(Clock::duration same_loop_window) : pool(make_pool(options(same_loop_window))) {}
    static PoolOptions options(Clock::duration same_loop_window) {
        PoolOptions o;
        o.max_connections = 1;
        o.acquire_timeout = 40s;
        o.same_loop_window = same_loop_window;
        return o;
    }
    Pool pool;
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::atomic<int> served{0};
    std::mutex mu;
    std::string order;

    // The holder: takes the connection (a shared lease or one of its own)
    // and keeps it until `release`.
    void hold(boost::asio::io_context& loop, bool shared) {
        boost::asio::co_spawn(
            loop,
            [](ServiceOrder& so, bool shared) -> Task<void> {
                // (No co_await inside ?: — g++ 12 mistranslates it.)
                lib::Result<Lease> l = lib::fail("none");
                if (shared) {
                    l = co_await so.pool.acquire_shared();
                } else {
                    l = co_await so.pool.acquire();
                }
                so.holding = l.ok();
                while (!so.release) co_await lib::runtime::sleep(1ms);
            }(*this, shared),
            boost::asio::detached);
    }
    // A checkout noted as `who` once served; it keeps its lease a little.
    void queue(boost::asio::io_context& loop, char who, bool shared) {
        boost::asio::co_spawn(
            loop,
            [](ServiceOrder& so, char who, bool shared) -> Task<void> {
                Lease l;
                if (shared) {
                    auto s = co_await so.pool.acquire_shared();
                    if (s) l = std::move(*s);
                } else {
                    l = co_await take(so.pool);
                }
                {
                    std::lock_guard lock(so.mu);
                    so.order += who;
                }
                co_await lib::runtime::sleep(5ms);
                ++so.served;
            }(*this, who, shared),
            boost::asio::detached);
    }
    std::string result() {
        std::lock_guard lock(mu);
        return order;
    }
};

TEST(PgPool, OpensOnDemandUpToTheMaximumThenTimesOut) {
    run([&]() -> Task<void> {
        PoolOptions o;
        o.acquire_timeout = 500ms;
        auto pool = make_pool(o);
        EXPECT_EQ(pool.stats().open, 0u);  // nothing opened ahead of need
        std::vector<Lease> held;
        std::set<int> pids;
        for (int i = 0; i < 10; ++i) {
            held.push_back(co_await take(pool));
            pids.insert(held.back()->backend_pid());
        }
        EXPECT_EQ(pids.size(), 10u);
        EXPECT_EQ(pool.stats().open, 10u);
        auto start = Clock::now();
        auto eleventh = co_await pool.acquire();
        EXPECT_FALSE(eleventh.ok());
        if (!eleventh) {
            EXPECT_EQ(eleventh.error().message(), "pool timed out while waiting for an open connection");
        }
        EXPECT_GE(Clock::now() - start, 500ms);
        EXPECT_EQ(pool.stats().waiting, 0u);
        EXPECT_EQ(pool.stats().open, 10u);
        // The statement helper answers the same text.
        auto q = co_await pool.query("SELECT 1");
        EXPECT_EQ(q.error().message(), lib::pg::kPoolTimedOut);

        int returned = held.front()->backend_pid();
        held.erase(held.begin());
        auto again = co_await take(pool);
        EXPECT_EQ(again->backend_pid(), returned);
    });
}

TEST(PgPool, WaitingCheckoutGetsAReturnedConnection) {
    run([&]() -> Task<void> {
        PoolOptions o;
        o.max_connections = 2;
        o.acquire_timeout = 10s;
        auto pool = make_pool(o);
        std::vector<Lease> held;
        held.push_back(co_await take(pool));
        held.push_back(co_await take(pool));
        int pid = held[0]->backend_pid();
        std::atomic<int> got{0};
        spawn_checkout(pool, got);
        co_await lib::runtime::sleep(50ms);
        EXPECT_EQ(pool.stats().waiting, 1u);
        held.erase(held.begin());
        co_await until_set(got);
        EXPECT_EQ(got.load(), pid);
        EXPECT_EQ(pool.stats().open, 2u);
    });
}

// A checkout made on an event loop of its own (as a connection of the HTTP
// server runs) resumes on that loop's thread when a task on the runtime
// returns the connection, and stays there through its query.
TEST(PgPool, WaitingCheckoutResumesOnItsOwnEventLoop) {
    boost::asio::io_context loop(1);
    auto work = boost::asio::make_work_guard(loop);
    std::thread loop_thread([&] { loop.run(); });
    const std::thread::id loop_id = loop_thread.get_id();
    run([&]() -> Task<void> {
        PoolOptions o;
        o.max_connections = 1;
        o.acquire_timeout = 10s;
        auto pool = make_pool(o);
        Lease held = co_await take(pool);
        std::atomic<int> where{0};  // 1: on the loop's thread throughout; 2: elsewhere
        boost::asio::co_spawn(
            loop,
            [](Pool& pool, std::atomic<int>& where, std::thread::id loop_id) -> Task<void> {
                auto l = co_await take(pool);
                bool on_loop = std::this_thread::get_id() == loop_id;
                auto rows = co_await l->query("SELECT 1", {});
                on_loop = on_loop && rows.ok() && std::this_thread::get_id() == loop_id;
                where = on_loop ? 1 : 2;
            }(pool, where, loop_id),
            boost::asio::detached);
        for (int i = 0; i < 200 && pool.stats().waiting == 0; ++i) co_await lib::runtime::sleep(5ms);
        EXPECT_EQ(pool.stats().waiting, 1u);
        held.release();
        co_await until_set(where);
        EXPECT_EQ(where.load(), 1);
    });
    work.reset();
    loop_thread.join();
}

// On one of the runtime's one-thread loops a task opens, uses and returns
// connections without any thread of the shared runtime: here none runs at all.
TEST(PgPool, TasksOnAOneThreadLoopNeedNoRuntimeThread) {
    auto pool = make_pool();
    std::promise<std::string> outcome;
    auto done = outcome.get_future();
    lib::runtime::Loops::shared(2).spawn([](Pool& pool, std::promise<std::string>& outcome) -> Task<void> {
        std::string out;
        for (int round = 0; round < 3; ++round) {
            auto l = co_await pool.acquire();
            if (!l) {
                out += "acquire: " + l.error().message() + ";";
                break;
            }
            auto rows = co_await (*l)->query("SELECT $1::int8 * 2", Param::int8(round));
            out += rows ? std::to_string(*(*rows)[0].int8(0)) + ";" : rows.error().message() + ";";
        }
        outcome.set_value(out);
    }(pool, outcome));
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(done.get(), "0;2;4;");
}

// A connection returned on a one-thread loop goes to a checkout waiting on
// that same loop before an older one waiting elsewhere, but only while the
// older one's wait is inside the pool's window.
TEST(PgPool, ReturnedConnectionPrefersAWaiterOnItsOwnLoopWithinTheWindow) {
    struct Case {
        const char* name;
        Clock::duration window;
        Clock::duration hold_after_queueing;
        const char* order;  // which waiter was served first, then second
    };
    const Case cases[] = {
        {"same loop first inside the window", 10s, 0ms, "AB"},
        {"arrival order without a window", 0ms, 0ms, "BA"},
        {"arrival order once the window has passed", 50ms, 300ms, "BA"},
    };
    {
        // The preference never outlasts half a checkout's time-out.
        PoolOptions o;
        o.acquire_timeout = 4ms;
        o.same_loop_window = 5ms;
        EXPECT_EQ(make_pool(o).options().same_loop_window, Clock::duration(2ms));
    }
    auto [loop_a, loop_b] = two_loops();
    ASSERT_NE(loop_a, loop_b);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceOrder so(c.window);
        so.hold(*loop_a, false);
        ASSERT_TRUE(wait_until([&] { return so.holding.load(); }));
        // B queues first, A second.
        so.queue(*loop_b, 'B', false);
        ASSERT_TRUE(wait_until([&] { return so.pool.stats().waiting == 1; }));
        so.queue(*loop_a, 'A', false);
        ASSERT_TRUE(wait_until([&] { return so.pool.stats().waiting == 2; }));
        std::this_thread::sleep_for(20ms + c.hold_after_queueing);  // both suspended
        so.release = true;
        ASSERT_TRUE(wait_until([&] { return so.served.load() == 2; }));
        EXPECT_EQ(so.result(), c.order);
    }
}

// On a one-thread loop, shared leases share one connection (their statements
// pipelined) and exclusive leases have one to themselves; a discarded shared
// connection is closed once its last lease ends.
TEST(PgPool, SharedLeasesOfOneLoopShareAConnectionExclusiveOnesDoNot) {
    run_on_loop([&]() -> Task<void> {
        auto pool = make_pool();
        auto a = co_await pool.acquire_shared();
        auto b = co_await pool.acquire_shared();
        EXPECT_TRUE(a->shared() && b->shared());
        EXPECT_EQ((*a)->backend_pid(), (*b)->backend_pid());
        EXPECT_EQ(pool.stats().open, 1u);
        auto x = co_await pool.acquire();
        EXPECT_FALSE(x->shared());
        EXPECT_NE((*x)->backend_pid(), (*a)->backend_pid());
        auto c = co_await pool.acquire_shared();
        EXPECT_EQ((*c)->backend_pid(), (*a)->backend_pid());
        // Statements of the three leases in flight together, each its own answer.
        std::vector<std::int64_t> got(3);
        lib::pg::Lease* leases[] = {&*a, &*b, &*c};
        co_await together(3, [&](int i) -> Task<void> {
            auto r = co_await (*leases[i])->query("SELECT $1::int8 + 100", Param::int8(i));
            got[i] = r ? *(*r)[0].int8(0) : -1;
        });
        EXPECT_EQ(got, (std::vector<std::int64_t>{100, 101, 102}));
        // Shared leases keep to the connection they were given; an exclusive
        // lease is never shared.
        auto in_tx = co_await (*x)->query("BEGIN");
        EXPECT_TRUE(in_tx.ok());
        auto d = co_await pool.acquire_shared();
        EXPECT_NE((*d)->backend_pid(), (*x)->backend_pid());
        const int shared_pid = (*a)->backend_pid();
        a->discard();
        auto r = co_await (*b)->query("SELECT 1");
        EXPECT_TRUE(r.ok());
        b->release();
        c->release();
        d->release();
        x->release();  // in a transaction: closed
        EXPECT_EQ(pool.stats().open, 0u);
        auto e = co_await pool.acquire_shared();
        EXPECT_NE((*e)->backend_pid(), shared_pid);
    });
}

// A statement that opens a transaction on a shared lease fails, with every
// statement queued behind it on that connection; nothing they did is kept
// and the connection is closed.
TEST(PgPool, ATransactionIsNeverShared) {
    for (const char* opening : {"BEGIN", "start transaction isolation level serializable"}) {
        SCOPED_TRACE(opening);
        std::vector<std::string> got(2);
        run_on_loop([&]() -> Task<void> {
            const auto t = co_await lib::pg::testing::ScratchTable::create("pool_shared_tx");
            // However slow the machine, the second lease joins the first's
            // connection rather than taking another while BEGIN is in flight.
            PoolOptions o;
            o.share_patience = std::chrono::seconds(30);
            auto pool = make_pool(o);
            auto first = co_await pool.acquire_shared();  // the others join its connection
            co_await together(2, [&](int i) -> Task<void> {
                auto l = co_await pool.acquire_shared();
                EXPECT_EQ((*l)->backend_pid(), (*first)->backend_pid());
                // (Built first: g++ 12 mishandles temporaries of ?: inside a co_await.)
                const std::string sql = i == 0 ? std::string(opening) : "INSERT INTO " + t.name + " VALUES ('inside')";
                auto r = co_await (*l)->query(sql);
                got[i] = r ? "ok" : r.error().message();
            });
            first->release();
            EXPECT_EQ(pool.stats().open, 0u);
            const auto kept = co_await t.run("SELECT count(*) FROM " + t.name);
            EXPECT_EQ(kept, "0");
            co_await t.drop();
        });
        const std::string refused(lib::pg::kSharedTransactionRefused);
        EXPECT_EQ(got, (std::vector<std::string>{refused, refused}));
    }
}

// While a checkout waits, a shared lease joins a connection only if it was
// lent less than the same-loop window ago; past that the waiting checkout
// gets the next connection returned, in arrival order.
TEST(PgPool, AWaitingCheckoutIsOvertakenBySharedLeasesOnlyWithinTheWindow) {
    struct Case {
        const char* name;
        Clock::duration window;
        const char* order;  // who was served first: X the waiting checkout, S the later shared one
    };
    const Case cases[] = {
        {"no joining past a waiting checkout without a window", 0ms, "XS"},
        {"joining a connection lent inside the window", 20s, "SX"},
    };
    auto [loop, other_loop] = two_loops();
    ASSERT_NE(loop, other_loop);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceOrder so(c.window);
        so.hold(*loop, true);
        ASSERT_TRUE(wait_until([&] { return so.holding.load(); }));
        // A checkout of its own from another loop waits first, then a shared
        // one on the holder's loop.
        so.queue(*other_loop, 'X', false);
        ASSERT_TRUE(wait_until([&] { return so.pool.stats().waiting == 1; }));
        so.queue(*loop, 'S', true);
        if (c.order[0] == 'X') {
            ASSERT_TRUE(wait_until([&] { return so.pool.stats().waiting == 2; }));
        } else {
            ASSERT_TRUE(wait_until([&] { return so.served.load() == 1; }));
        }
        so.release = true;
        ASSERT_TRUE(wait_until([&] { return so.served.load() == 2; }));
        EXPECT_EQ(so.result(), c.order);
    }
}

// Shared checkouts of one loop that wait for a connection all join the one
// the first of them gets, instead of each waiting for a connection of its own.
TEST(PgPool, WaitingSharedCheckoutsOfALoopJoinTheConnectionLentToIt) {
    auto [loop, other_loop] = two_loops();
    ASSERT_NE(loop, other_loop);
    PoolOptions o;
    o.max_connections = 1;
    o.acquire_timeout = 3s;  // shorter than the test would take without joining
    auto pool = make_pool(o);
    std::promise<int> holder_pid;
    std::promise<void> release;
    boost::asio::co_spawn(
        *other_loop,
        [](Pool& pool, std::promise<int>& pid, std::promise<void>& release) -> Task<void> {
            auto l = co_await pool.acquire();
            pid.set_value(l ? (*l)->backend_pid() : 0);
            auto r = release.get_future();
            while (r.wait_for(0s) != std::future_status::ready) co_await lib::runtime::sleep(1ms);
        }(pool, holder_pid, release),
        boost::asio::detached);
    const int pid = holder_pid.get_future().get();
    ASSERT_NE(pid, 0);
    std::promise<std::vector<int>> outcome;
    auto got = outcome.get_future();
    boost::asio::co_spawn(
        *loop,
        [](Pool& pool, std::promise<std::vector<int>>& outcome) -> Task<void> {
            std::vector<int> pids(3);
            // Each keeps its lease until all three have one.
            co_await together(3, [&](int i) -> Task<void> {
                auto l = co_await pool.acquire_shared();
                pids[i] = l ? (*l)->backend_pid() : -1;
                while (std::count(pids.begin(), pids.end(), 0) > 0 && l) co_await lib::runtime::sleep(1ms);
            });
            outcome.set_value(pids);
        }(pool, outcome),
        boost::asio::detached);
    for (int i = 0; i < 2000 && pool.stats().waiting < 3; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pool.stats().waiting, 3u);
    release.set_value();
    ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(got.get(), (std::vector<int>{pid, pid, pid}));
    EXPECT_EQ(pool.stats().open, 1u);
}

// A shared lease does not join a connection whose oldest statement has run
// for longer than the pool's patience, nor one past its lifetime, while
// another can be had without waiting.
TEST(PgPool, SharedLeasesLeaveSlowAndAgedConnections) {
    run_on_loop([&]() -> Task<void> {
        PoolOptions o;
        o.max_lifetime = 1s;
        auto pool = make_pool(o);
        auto admin = co_await pool.acquire();
        auto locked = co_await (*admin)->query("SELECT pg_advisory_lock(42)");
        EXPECT_TRUE(locked.ok());
        auto a = co_await pool.acquire_shared();
        int blocked = 0;
        co_await together(2, [&](int i) -> Task<void> {
            if (i == 0) {
                // Waits on the lock until it is released below.
                auto r = co_await (*a)->query("SELECT pg_advisory_lock(42), pg_advisory_unlock(42)");
                blocked = r.ok() ? 1 : -1;
                co_return;
            }
            co_await lib::runtime::sleep(20ms);
            auto b = co_await pool.acquire_shared();
            EXPECT_NE((*b)->backend_pid(), (*a)->backend_pid());
            auto c = co_await pool.acquire_shared();  // brisk: joins b
            EXPECT_EQ((*c)->backend_pid(), (*b)->backend_pid());
            auto unlocked = co_await (*admin)->query("SELECT pg_advisory_unlock(42)");
            EXPECT_TRUE(unlocked.ok());
        });
        EXPECT_EQ(blocked, 1);
        const int aged = (*a)->backend_pid();
        co_await lib::runtime::sleep(1100ms);
        auto d = co_await pool.acquire_shared();
        EXPECT_NE((*d)->backend_pid(), aged);
        a->release();  // aged: closed
        admin->release();

    });
}

// A write waiting on another session's lock must not hold up the reads of
// its loop: they take another connection while one is free, however briskly
// the write's connection seemed to move when they came.
TEST(PgPool, SharedReadsDoNotQueueBehindAWrite) {
    run_on_loop([&]() -> Task<void> {
        PoolOptions o;
        o.share_patience = 1h;  // a slow statement alone would not turn them away
        auto pool = make_pool(o);
        auto admin = co_await pool.acquire();
        EXPECT_TRUE((co_await (*admin)->query("SELECT pg_advisory_lock(43)")).ok());
        auto w = co_await pool.acquire_shared(true);
        const int writer = (*w)->backend_pid();
        int written = 0;
        co_await together(2, [&](int i) -> Task<void> {
            if (i == 0) {
                // Stands for a write waiting on a row lock, released below.
                auto r = co_await (*w)->query("SELECT pg_advisory_lock(43), pg_advisory_unlock(43)");
                written = r.ok() ? 1 : -1;
                co_return;
            }
            auto r = co_await pool.acquire_shared();
            EXPECT_NE((*r)->backend_pid(), writer);
            if ((*r)->backend_pid() != writer) {
                auto q = co_await (*r)->query("SELECT 1");
                EXPECT_TRUE(q.ok());
                EXPECT_EQ(written, 0);  // answered while the write still waits
            }
            r->release();
            EXPECT_TRUE((co_await (*admin)->query("SELECT pg_advisory_unlock(43)")).ok());
        });
        EXPECT_EQ(written, 1);
        w->release();
        admin->release();
    });
}

// With no other connection free, a read waits for one rather than join a
// connection a write shares: that write may wait on a lock for good.
TEST(PgPool, ASharedReadWaitsForAConnectionRatherThanJoinAWrite) {
    run_on_loop([&]() -> Task<void> {
        PoolOptions o;
        o.max_connections = 2;
        auto pool = make_pool(o);
        auto admin = co_await pool.acquire();
        EXPECT_TRUE((co_await (*admin)->query("SELECT pg_advisory_lock(44)")).ok());
        auto w = co_await pool.acquire_shared(true);
        const int writer = (*w)->backend_pid();
        const int other = (*admin)->backend_pid();
        int written = 0, read = 0;
        co_await together(3, [&](int i) -> Task<void> {
            if (i == 0) {
                // Kept to the end: whether the write's answer or the admin's
                // comes first is the server's to decide, and the write's
                // connection, returned first, would go to the read.
                auto r = co_await (*w)->query("SELECT pg_advisory_lock(44), pg_advisory_unlock(44)");
                written = r.ok() ? 1 : -1;
            } else if (i == 1) {
                auto r = co_await pool.acquire_shared();
                EXPECT_TRUE(r.ok());
                if (!r) co_return;
                read = (*r)->backend_pid();
                EXPECT_TRUE((co_await (*r)->query("SELECT 1")).ok());
            } else {
                co_await lib::runtime::sleep(50ms);
                EXPECT_EQ(read, 0);  // waits: the only other connection is the admin's
                EXPECT_TRUE((co_await (*admin)->query("SELECT pg_advisory_unlock(44)")).ok());
                admin->release();
            }
        });
        EXPECT_EQ(written, 1);
        EXPECT_NE(read, writer);
        EXPECT_EQ(read, other);
        w->release();
    });
}

// A read queued behind a write of its loop keeps its place when the write is
// given a connection it may not join: it is served before checkouts that
// came after it.
TEST(PgPool, ASharedReadKeepsItsPlaceWhenAWriteOfItsLoopIsServed) {
    run_on_loop([&]() -> Task<void> {
        PoolOptions o;
        o.max_connections = 1;
        auto pool = make_pool(o);
        auto holder = co_await pool.acquire();
        EXPECT_TRUE(holder.ok());
        if (!holder) co_return;
        std::vector<std::string> order;
        co_await together(4, [&](int i) -> Task<void> {
            if (i == 3) {
                while (pool.stats().waiting < 3) co_await lib::runtime::sleep(1ms);
                holder->release();
                co_return;
            }
            // In this order: a write, a read, an exclusive checkout.
            lib::Result<Lease> l = lib::fail(std::string("not taken"));
            if (i == 0) {
                l = co_await pool.acquire_shared(true);
            } else if (i == 1) {
                l = co_await pool.acquire_shared();
            } else {
                l = co_await pool.acquire();
            }
            EXPECT_TRUE(l.ok());
            order.push_back(i == 0 ? "write" : i == 1 ? "read" : "exclusive");
        });
        EXPECT_EQ(order, (std::vector<std::string>{"write", "read", "exclusive"}));
    });
}

TEST(PgPool, CancelledWaitLeavesTheQueueAndTheNextWaiterIsServed) {
    using namespace boost::asio::experimental::awaitable_operators;
    run([&]() -> Task<void> {
        PoolOptions o;
        o.max_connections = 1;
        o.acquire_timeout = 20s;
        auto pool = make_pool(o);
        Lease held = co_await take(pool);
        const int pid = held->backend_pid();
        // A checkout that gives up early: it ends at once, not after its 20 s.
        const auto start = Clock::now();
        auto which = co_await (pool.acquire() || lib::runtime::sleep(50ms));
        EXPECT_EQ(which.index(), 1u);
        EXPECT_LT(Clock::now() - start, 10s);
        EXPECT_EQ(pool.stats().waiting, 0u);
        // The connection goes to the next checkout, not to the one that left.
        std::atomic<int> got{0};
        spawn_checkout(pool, got);
        co_await lib::runtime::sleep(50ms);
        held.release();
        co_await until_set(got);
        EXPECT_EQ(got.load(), pid);
        EXPECT_EQ(pool.stats().open, 1u);
    });
}

TEST(PgPool, ManyConcurrentCallersShareTenConnections) {
    run([&]() -> Task<void> {
        auto pool = make_pool();
        std::atomic<int> done{0}, failed{0};
        std::mutex mu;
        std::set<int> pids;
        struct Shared {
            Pool& pool;
            std::atomic<int>& done;
            std::atomic<int>& failed;
            std::mutex& mu;
            std::set<int>& pids;
        } sh{pool, done, failed, mu, pids};
        for (int i = 0; i < 40; ++i) {
            lib::runtime::spawn([](Shared sh, int i) -> Task<void> {
                auto& [pool, done, failed, mu, pids] = sh;
                auto l = co_await pool.acquire();
                if (!l) {
                    ++failed;
                } else {
                    auto r = co_await (*l)->query("SELECT $1::int8, pg_sleep(0.02)", Param::int8(i));
                    if (!r || *(*r)[0].int8(0) != i) ++failed;
                    std::lock_guard g(mu);
                    pids.insert((*l)->backend_pid());
                }
                ++done;
            }(sh, i));
        }
        for (int i = 0; i < 1000 && done < 40; ++i) co_await lib::runtime::sleep(10ms);
        EXPECT_EQ(done.load(), 40);
        EXPECT_EQ(failed.load(), 0);
        EXPECT_LE(pids.size(), 10u);
        EXPECT_LE(pool.stats().open, 10u);
    });
}

TEST(PgPool, IdleConnectionsAreClosedBySweep) {
    run([&]() -> Task<void> {
        PoolOptions o;
        o.idle_timeout = 100ms;
        o.sweep_interval = 30ms;
        auto pool = make_pool(o);
        int pid;
        {
            auto l = co_await take(pool);
            pid = l->backend_pid();
        }
        EXPECT_EQ(pool.stats().idle, 1u);
        co_await lib::runtime::sleep(300ms);
        EXPECT_EQ(pool.stats().open, 0u);
        EXPECT_EQ(pool.stats().idle, 0u);
        auto l = co_await take(pool);
        EXPECT_NE(l->backend_pid(), pid);
    });
}

TEST(PgPool, AgedConnectionsAreReplaced) {
    run([&]() -> Task<void> {
        PoolOptions o;
        o.max_lifetime = 200ms;
        o.sweep_interval = 1h;  // only checkout and return see the age here
        auto pool = make_pool(o);
        auto first = co_await take(pool);
        int pid = first->backend_pid();
        first.release();
        auto young = co_await take(pool);
        EXPECT_EQ(young->backend_pid(), pid);  // still young: reused
        co_await lib::runtime::sleep(250ms);
        young.release();  // aged on return: closed
        EXPECT_EQ(pool.stats().open, 0u);
        auto next = co_await take(pool);
        EXPECT_NE(next->backend_pid(), pid);
        int pid2 = next->backend_pid();
        next.release();
        EXPECT_EQ(pool.stats().idle, 1u);
        co_await lib::runtime::sleep(250ms);
        auto last = co_await take(pool);  // aged while idle: closed at checkout
        EXPECT_NE(last->backend_pid(), pid2);
        EXPECT_EQ(pool.stats().open, 1u);
    });
}

TEST(PgPool, OldestIdleConnectionFirst) {
    run([&]() -> Task<void> {
        auto pool = make_pool();
        auto a = co_await take(pool);
        auto b = co_await take(pool);
        auto c = co_await take(pool);
        int pa = a->backend_pid(), pb = b->backend_pid(), pc = c->backend_pid();
        b.release();
        c.release();
        a.release();
        auto x = co_await take(pool);
        auto y = co_await take(pool);
        auto z = co_await take(pool);
        EXPECT_EQ(x->backend_pid(), pb);
        EXPECT_EQ(y->backend_pid(), pc);
        EXPECT_EQ(z->backend_pid(), pa);
    });
}

TEST(PgPool, DeadConnectionIsDetectedAtCheckout) {
    run([&]() -> Task<void> {
        auto pool = make_pool();
        int pid;
        {
            auto l = co_await take(pool);
            pid = l->backend_pid();
        }
        {
            auto admin = co_await lib::pg::Connection::connect(settings(), Clock::now() + 10s);
            auto k = co_await (*admin)->query("SELECT pg_terminate_backend($1::int8::int4)", Param::int8(pid));
            EXPECT_TRUE(k.ok());
            for (int i = 0; i < 200; ++i) {
                auto n = co_await (*admin)->query("SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int8",
                                                  Param::int8(pid));
                if (*(*n)[0].int8(0) == 0) break;
                co_await lib::runtime::sleep(10ms);
            }
        }
        auto l = co_await take(pool);
        EXPECT_NE(l->backend_pid(), pid);
        auto r = co_await l->query("SELECT 1");
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(pool.stats().open, 1u);
    });
}

TEST(PgPool, ConnectionsInAnUnknownStateAreNotReused) {
    run([&]() -> Task<void> {
        auto pool = make_pool();
        using namespace boost::asio::experimental::awaitable_operators;
        // A statement interrupted by cancellation.
        {
            auto l = co_await take(pool);
            auto which = co_await (l->query("SELECT pg_sleep(1)") || lib::runtime::sleep(50ms));
            EXPECT_EQ(which.index(), 1u);
            EXPECT_TRUE(l->broken() || l->busy());
        }
        EXPECT_EQ(pool.stats().open, 0u);
        // A transaction left open.
        {
            auto l = co_await take(pool);
            auto b = co_await l->query("BEGIN");
            EXPECT_TRUE(b.ok());
        }
        EXPECT_EQ(pool.stats().open, 0u);
        // Discarded on request.
        {
            auto l = co_await take(pool);
            l.discard();
        }
        EXPECT_EQ(pool.stats().open, 0u);
        // A clean one is kept.
        {
            auto l = co_await take(pool);
            auto r = co_await l->query("SELECT 1");
            EXPECT_TRUE(r.ok());
        }
        EXPECT_EQ(pool.stats().open, 1u);
        EXPECT_EQ(pool.stats().idle, 1u);
    });
}

TEST(PgPool, FailedAttemptsAreRetriedWithinTheWait) {
    // A listener that accepts and closes at once: every attempt fails.
    const auto listener = lib::pg::testing::loopback_socket(true);
    const int fd = listener.fd;
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        while (!stop) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) break;
            ++accepted;
            ::close(c);
        }
    });
    run([&]() -> Task<void> {
        PoolOptions o;
        // Long enough that a loaded machine still makes several attempts
        // (10, 20, 40 ms … apart) before the wait runs out.
        o.acquire_timeout = 3s;
        auto s = Settings::parse("postgresql://u@127.0.0.1:" + std::to_string(listener.port) + "/d");
        auto pool = Pool::create(*s, o);
        auto l = co_await pool.acquire();
        EXPECT_FALSE(l.ok());
        if (!l) {
            EXPECT_EQ(l.error().message(), lib::pg::kPoolTimedOut);
        }
        EXPECT_EQ(pool.stats().open, 0u);
    });
    EXPECT_GE(accepted.load(), 3);
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    acceptor.join();
}

TEST(PgPool, RefusedLoginEndsWithTheTimeout) {
    run([&]() -> Task<void> {
        PoolOptions o;
        o.acquire_timeout = 300ms;
        auto s = Settings::parse(lib::pg::testing::server_uri("no_such_db"));
        auto pool = Pool::create(*s, o);
        auto l = co_await pool.acquire();
        EXPECT_FALSE(l.ok());
        if (!l) {
            EXPECT_EQ(l.error().message(), lib::pg::kPoolTimedOut);
        }
    });
}

}  // namespace
