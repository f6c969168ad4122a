/*
 * Checks that a cell keeps the first value stored in it, with calls in sequence and with eight
 * threads racing.
 */
#include "lib/once_cell/once_cell.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(OnceCell, FirstSetWinsAndLaterSetsFail) {
    lib::OnceCell<std::string> cell;
    EXPECT_EQ(cell.get(), nullptr);
    ASSERT_TRUE(cell.set("first").ok());
    auto again = cell.set("second");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "AlreadyInitializedError");
    EXPECT_EQ(*cell.get(), "first");
}

TEST(OnceCell, ConcurrentSetsLetExactlyOneSucceed) {
    lib::OnceCell<int> cell;
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            auto r = cell.set(i);
            if (r.ok()) {
                wins++;
            } else {
                // Which text a loser gets depends on timing: InitializingError while the winner is
                // still storing its value, AlreadyInitializedError once it is stored.
                EXPECT_TRUE(r.error().message() == "AlreadyInitializedError" ||
                            r.error().message() == "InitializingError");
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
    // The joins come first, so the winner's store has finished.
    EXPECT_NE(cell.get(), nullptr);
}

}  // namespace
