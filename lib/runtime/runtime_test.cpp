/*
 * Checks the main task's result and the thread it hands blocking work to, then that a set of three
 * loops keeps each task on one thread. Values seen inside a loop come back to the test thread
 * through a promise.
 */
#include "lib/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

namespace {

using lib::runtime::Task;

TEST(Runtime, RunsMainTaskWithSleepAndBlockingWork) {
    int status = lib::runtime::run_main([]() -> Task<int> {
        auto caller = std::this_thread::get_id();
        co_await lib::runtime::sleep(std::chrono::milliseconds(5));
        std::thread::id where;
        // The lambda captures only references, so passing it as a temporary respects the rule
        // given at run_blocking.
        int v = co_await lib::runtime::run_blocking([&] {
            where = std::this_thread::get_id();
            return 41;
        });
        // Holds whichever worker runs the task, because pool threads are separate from the
        // workers.
        EXPECT_NE(where, caller);
        co_return v + 1;
    });
    EXPECT_EQ(status, 42);
}

// A set of one-thread loops: each loop runs its tasks on one thread of its
// own, knows itself as the current loop there, and is found from its context.
TEST(RuntimeLoops, EachLoopRunsOnAThreadOfItsOwnAndKnowsItself) {
    auto& loops = lib::runtime::Loops::shared(3);
    EXPECT_EQ(&loops, &lib::runtime::Loops::shared(3));
    EXPECT_EQ(loops.size(), 3u);
    EXPECT_EQ(lib::runtime::Loops::current(), nullptr);
    EXPECT_EQ(lib::runtime::Loops::find(lib::runtime::io()), nullptr);
    std::set<boost::asio::io_context*> seen;
    std::set<std::thread::id> threads;
    // Three successive next() calls on three loops reach each loop once, wherever the counter
    // stood before.
    for (int i = 0; i < 3; ++i) {
        boost::asio::io_context& loop = loops.next();
        seen.insert(&loop);
        EXPECT_EQ(lib::runtime::Loops::find(loop), &loop);
        std::promise<std::pair<boost::asio::io_context*, std::thread::id>> where;
        auto got = where.get_future();
        // The task sleeps in between: it resumes on the same thread.
        auto task = [](std::promise<std::pair<boost::asio::io_context*, std::thread::id>>& where) -> Task<void> {
            const auto first = std::this_thread::get_id();
            co_await lib::runtime::sleep(std::chrono::milliseconds(2));
            where.set_value({lib::runtime::Loops::current(),
                             std::this_thread::get_id() == first ? first : std::thread::id()});
        };
        boost::asio::co_spawn(loop, task(where), boost::asio::detached);
        // The time limit turns a loop that never runs its task into a failure instead of a hang.
        ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto [current, thread] = got.get();
        EXPECT_EQ(current, &loop);
        // The task sends a default id if it resumed on another thread after sleeping.
        EXPECT_NE(thread, std::thread::id());
        EXPECT_NE(thread, std::this_thread::get_id());
        threads.insert(thread);
    }
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(threads.size(), 3u);
}

}  // namespace
