#include "src/db/object_id.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace {

using quelvaron::db::object_id::Generator;
using quelvaron::db::object_id::ObjectId;
using quelvaron::db::object_id::to_hex;

std::uint32_t counter_of(const ObjectId& id) { return (id[9] << 16) | (id[10] << 8) | id[11]; }
std::uint32_t seconds_of(const ObjectId& id) {
    return (std::uint32_t{id[0]} << 24) | (id[1] << 16) | (id[2] << 8) | id[3];
}

TEST(ObjectId, LayoutOfTimeProcessValueAndCounter) {
    Generator g({0xA1, 0xB2, 0xC3, 0xD4, 0xE5}, 0x0000FE);
    EXPECT_EQ(to_hex(g.make(0x01020304)), "01020304a1b2c3d4e50000fe");
    EXPECT_EQ(to_hex(g.make(0x01020304)), "01020304a1b2c3d4e50000ff");
    EXPECT_EQ(to_hex(g.make(0x01020305)), "01020305a1b2c3d4e5000100");
    // Times outside 32 bits are clamped.
    EXPECT_EQ(to_hex(g.make(-5)).substr(0, 8), "00000000");
    EXPECT_EQ(to_hex(g.make(0x1'0000'0001ll)).substr(0, 8), "ffffffff");
}

TEST(ObjectId, CounterWrapsAfterFFFFFF) {
    Generator g({1, 2, 3, 4, 5}, 0xFFFFFE);
    EXPECT_EQ(to_hex(g.make(1)).substr(18), "fffffe");
    EXPECT_EQ(to_hex(g.make(1)).substr(18), "ffffff");
    EXPECT_EQ(to_hex(g.make(1)).substr(18), "000000");
    EXPECT_EQ(to_hex(g.make(1)).substr(18), "000001");
    // A start value above 24 bits keeps only the low 24.
    Generator h({1, 2, 3, 4, 5}, 0x12345678);
    EXPECT_EQ(counter_of(h.make(1)), 0x345678u);
}

TEST(ObjectId, ProcessGeneratorSharesValueAndCounter) {
    auto now = [] {
        return static_cast<std::uint32_t>(
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    };
    std::uint32_t before = now();
    ObjectId a = quelvaron::db::object_id::new_id();
    ObjectId b = quelvaron::db::object_id::new_id();
    std::uint32_t after = now();
    EXPECT_TRUE(std::equal(a.begin() + 4, a.begin() + 9, b.begin() + 4));
    EXPECT_EQ((counter_of(a) + 1) & 0xFFFFFF, counter_of(b));
    EXPECT_LE(before, seconds_of(a));
    EXPECT_LE(seconds_of(a), seconds_of(b));
    EXPECT_LE(seconds_of(b), after);

    // Two generators drawn from the random source differ (5 + 3 random bytes).
    Generator x = Generator::from_random(), y = Generator::from_random();
    EXPECT_NE(to_hex(x.make(0)), to_hex(y.make(0)));
}

TEST(ObjectId, ConcurrentIdsAreDistinct) {
    constexpr int kThreads = 4, kEach = 5000;
    std::vector<std::vector<std::string>> out(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&out, t] {
            for (int i = 0; i < kEach; ++i) out[t].push_back(quelvaron::db::object_id::new_id_hex());
        });
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (auto& v : out) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
