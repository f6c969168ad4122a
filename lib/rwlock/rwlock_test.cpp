/*
 * Tests the lock first on one thread, where the order of events is exact, then under real
 * contention. In the arrival-order and cancellation tests, tasks log a name with "+" once they
 * hold the lock and with "-" just before they let go, and the test compares the log after each
 * round of polling. A task stays parked on a timer until its gate is opened, so the test decides
 * who releases and when. The threaded test counts broken rules in atomics and checks the totals
 * after the last task has finished.
 */
#include "lib/rwlock/rwlock.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "lib/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using lib::rwlock::RwLock;
using lib::rwlock::Task;

// Tasks that take the lock, log it, and hold it until the test opens their gate.
struct Scene {
    asio::io_context ctx;
    RwLock<int> lock{0};
    std::vector<std::string> log;
    std::map<std::string, std::unique_ptr<asio::steady_timer>> gates;

    Task<void> hold(std::string name, bool write) {
        auto& gate = gates[name];
        // Set to max(), the timer does not expire by itself; cancelling it is what ends the wait.
        // The resulting operation_aborted goes into `ec` below, since a throw there would skip the
        // "-" line.
        gate = std::make_unique<asio::steady_timer>(ctx, asio::steady_timer::time_point::max());
        if (write) {
            auto g = co_await lock.write();
            log.push_back(name + "+");
            boost::system::error_code ec;
            co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            log.push_back(name + "-");
        } else {
            auto g = co_await lock.read();
            log.push_back(name + "+");
            boost::system::error_code ec;
            co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            log.push_back(name + "-");
        }
    }
    void start(const std::string& name, bool write) { asio::co_spawn(ctx, hold(name, write), asio::detached); }
    // cancel() ends a wait that has already begun. A gate opened before its task holds the lock
    // has no effect, and the wait started later would not end.
    void open(const std::string& name) { gates.at(name)->cancel(); }
    // What was logged since the last call.
    std::vector<std::string> step() {
        // Returns once nothing is ready to run, so the log shows a settled state. When the last
        // task ends, the context stops and would need restart() to run more.
        ctx.poll();
        return std::exchange(log, {});
    }
};

using Log = std::vector<std::string>;

// Arrival order decides: readers queued together share, a waiting writer
// holds back the readers that come after it.
TEST(RwLock, ServesWaitersInArrivalOrder) {
    Scene s;
    auto w0 = s.lock.try_write();
    ASSERT_TRUE(w0);
    s.start("R1", false);
    s.start("R2", false);
    s.start("W1", true);
    s.start("R3", false);
    s.start("R4", false);
    EXPECT_EQ(s.step(), Log{});
    EXPECT_FALSE(s.lock.try_read());  // queued waiters come first
    w0.reset();
    EXPECT_EQ(s.step(), (Log{"R1+", "R2+"}));
    EXPECT_FALSE(s.lock.try_read());  // a writer waits
    s.open("R1");
    EXPECT_EQ(s.step(), Log{"R1-"});
    // R5 asks while R2 still holds the lock shared, yet it queues behind W1, R3 and R4. R2's
    // release then hands the lock to W1 alone.
    s.start("R5", false);
    s.open("R2");
    EXPECT_EQ(s.step(), (Log{"R2-", "W1+"}));
    s.start("W2", true);
    s.start("R6", false);
    s.open("W1");
    // The queue was R3, R4, R5, W2, R6: the three readers enter together and W2 stops the batch,
    // so R6 waits although it is a reader too.
    EXPECT_EQ(s.step(), (Log{"W1-", "R3+", "R4+", "R5+"}));
    for (auto r : {"R3", "R4", "R5"}) s.open(r);
    EXPECT_EQ(s.step(), (Log{"R3-", "R4-", "R5-", "W2+"}));
    s.open("W2");
    EXPECT_EQ(s.step(), (Log{"W2-", "R6+"}));
    s.open("R6");
    EXPECT_EQ(s.step(), Log{"R6-"});
    EXPECT_TRUE(s.lock.try_write());
}

// A cancelled waiter leaves the queue; a writer leaving the front lets the
// readers behind it share with the readers holding the lock.
TEST(RwLock, CancelledWaiterLeavesTheQueue) {
    Scene s;
    auto r0 = s.lock.try_read();
    ASSERT_TRUE(r0);
    asio::cancellation_signal cancel_w1;
    bool w1_aborted = false;
    asio::co_spawn(
        s.ctx,
        [&]() -> Task<void> {
            try {
                auto g = co_await s.lock.write();
                s.log.push_back("W1+");
            } catch (const boost::system::system_error& e) {
                w1_aborted = e.code() == asio::error::operation_aborted;
            }
        },
        asio::bind_cancellation_slot(cancel_w1.slot(), asio::detached));
    s.start("R1", false);
    EXPECT_EQ(s.step(), Log{});
    // A spawned coroutine reacts to terminal cancellation by default. Until now W1 held back R1,
    // although r0 is a reader; with W1 gone, R1 shares the lock with r0.
    cancel_w1.emit(asio::cancellation_type::terminal);
    EXPECT_EQ(s.step(), Log{"R1+"});
    EXPECT_TRUE(w1_aborted);
    EXPECT_FALSE(s.lock.try_write());
    s.open("R1");
    EXPECT_EQ(s.step(), Log{"R1-"});
    EXPECT_FALSE(s.lock.try_write());  // r0 still holds
    r0.reset();
    EXPECT_TRUE(s.lock.try_write());
}

// Tasks on several one-thread loops and on a two-thread context take the
// lock many times: no reader ever sees a writer inside, no write is lost,
// and every task resumes on its own loop.
TEST(RwLock, ManyThreadsExcludeWritersAndResumeEachWaiterOnItsOwnExecutor) {
    auto& loops = lib::runtime::Loops::shared(4);
    asio::io_context pool_ctx(2);
    auto work = asio::make_work_guard(pool_ctx);
    std::vector<std::thread> pool_threads;
    for (int i = 0; i < 2; ++i) pool_threads.emplace_back([&] { pool_ctx.run(); });

    struct Shared {
        long writes = 0;  // guarded by the lock
    };
    RwLock<Shared> lock;
    std::atomic<int> readers_in{0}, writers_in{0};
    std::atomic<long> writes_done{0};
    std::atomic<int> faults{0}, tasks_left{0};
    std::promise<void> all_done;

    // 300 rounds are a multiple of 5, so each task writes in 60 of them whatever its id, and 48
    // tasks make 2880 writes.
    constexpr int kTasks = 48, kRounds = 300;
    auto task = [&](int id, asio::io_context* own_loop) -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < kRounds; ++i) {
            if ((i + id) % 5 == 0) {
                auto g = co_await lock.write();
                if (own_loop && lib::runtime::Loops::current() != own_loop) ++faults;
                if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) ++faults;
                ++g->writes;
                co_await asio::post(ex, asio::use_awaitable);  // others run meanwhile
                // Lowered while the guard still holds the lock; after the release, the next holder
                // could see the old count and report a false fault.
                writers_in.fetch_sub(1);
                ++writes_done;
            } else {
                auto g = co_await lock.read();
                if (own_loop && lib::runtime::Loops::current() != own_loop) ++faults;
                // Readers and writers both raise their own counter before they look at the other
                // one. If a reader and a writer are let in at the same moment, at least one of
                // them sees the other.
                readers_in.fetch_add(1);
                if (writers_in.load() != 0) ++faults;
                co_await asio::post(ex, asio::use_awaitable);
                readers_in.fetch_sub(1);
            }
        }
        if (tasks_left.fetch_sub(1) == 1) all_done.set_value();
    };
    // Set before the first spawn, because a task may finish while others are still being started.
    tasks_left = kTasks;
    for (int id = 0; id < kTasks; ++id) {
        if (id % 3 == 2) {
            asio::co_spawn(pool_ctx, task(id, nullptr), asio::detached);
        } else {
            auto& loop = loops.next();
            asio::co_spawn(loop, task(id, &loop), asio::detached);
        }
    }
    auto done = all_done.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    work.reset();
    for (auto& t : pool_threads) t.join();
    EXPECT_EQ(faults.load(), 0);
    auto g = lock.try_read();
    ASSERT_TRUE(g);
    EXPECT_EQ((*g)->writes, writes_done.load());
    EXPECT_EQ(writes_done.load(), long(kTasks) * kRounds / 5);
}

}  // namespace
