// What a MessagePack container header alone makes the readers allocate. This
// executable counts every allocation made through operator new while a read
// runs: a header that declares four billion elements in front of a large body
// must not turn into one huge reservation (or one per nesting level).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "lib/msgpack/msgpack.hpp"
#include "lib/record/record.hpp"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_largest{0};
std::atomic<std::size_t> g_total{0};

}  // namespace

void* operator new(std::size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) {
        g_total.fetch_add(n, std::memory_order_relaxed);
        std::size_t seen = g_largest.load(std::memory_order_relaxed);
        while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
        }
    }
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
// Out of line, so that the compiler does not pair the free() with a new
// expression it has inlined.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace rec {
// About the size of a stored document: several texts side by side.
struct Wide {
    std::string a, b, c, d, e;
};
LIB_RECORD(Wide, a, b, c, d, e);
}  // namespace rec

namespace {

struct Allocations {
    std::size_t largest = 0;
    std::size_t total = 0;
};

template <class F>
Allocations counted(F&& read) {
    g_largest = 0;
    g_total = 0;
    g_counting = true;
    read();
    g_counting = false;
    return {g_largest.load(), g_total.load()};
}

TEST(MsgpackReserve, DeclaredLengthsDoNotAllocateAhead) {
    // 1 MiB of filler after the headers: room enough for a million one-byte
    // elements, which the old reservation took at face value.
    const std::string filler(std::size_t{1} << 20, '\xc0');
    const std::string array32 = "\xdd\xff\xff\xff\xff";
    const std::string map32 = "\xdf\xff\xff\xff\xff";
    const std::string reserved = "\xc1";  // fails the read at once
    std::string nested;
    for (int i = 0; i < 100; ++i) nested += array32;

    struct Case {
        const char* what;
        std::string bytes;
        std::function<bool(std::string_view)> read;
    };
    const std::vector<Case> cases = {
        {"list of texts", array32 + "\xc0" + filler,
         [](std::string_view b) { return lib::record::from_msgpack<std::vector<std::string>>(b).ok(); }},
        {"list of records", array32 + "\xc0" + filler,
         [](std::string_view b) { return lib::record::from_msgpack<std::vector<rec::Wide>>(b).ok(); }},
        {"list of lists", nested + reserved + filler,
         [](std::string_view b) {
             return lib::record::from_msgpack<std::vector<std::vector<std::vector<std::string>>>>(b).ok();
         }},
        {"JSON value: array", array32 + reserved + filler,
         [](std::string_view b) { return lib::msgpack::parse(b).ok(); }},
        {"JSON value: map", map32 + reserved + filler, [](std::string_view b) { return lib::msgpack::parse(b).ok(); }},
        {"JSON value: nested arrays", nested + reserved + filler,
         [](std::string_view b) { return lib::msgpack::parse(b).ok(); }},
    };
    for (const auto& c : cases) {
        bool ok = true;
        auto a = counted([&] { ok = c.read(c.bytes); });
        EXPECT_FALSE(ok) << c.what;
        EXPECT_LE(a.largest, std::size_t{256} << 10) << c.what;
        EXPECT_LE(a.total, std::size_t{16} << 20) << c.what;
    }
}

}  // namespace
