#include "lib/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using lib::runtime::Task;

TEST(Runtime, RunsMainTaskWithSleepAndBlockingWork) {
    int status = lib::runtime::run_main([]() -> Task<int> {
        auto caller = std::this_thread::get_id();
        co_await lib::runtime::sleep(std::chrono::milliseconds(5));
        std::thread::id where;
        int v = co_await lib::runtime::run_blocking([&] {
            where = std::this_thread::get_id();
            return 41;
        });
        EXPECT_NE(where, caller);
        co_return v + 1;
    });
    EXPECT_EQ(status, 42);
}

}  // namespace
