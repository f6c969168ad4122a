/*
 * Makes 12-byte ids that several threads can draw at once without a lock. A single generator,
 * built at first use, takes its process value and counter start from the system's random source;
 * an id then joins the clock's second, that fixed value and the next count. Because the seconds
 * come first in big-endian order, ids from later seconds sort after earlier ones, as bytes and as
 * hex text.
 */
#include "src/db/object_id.hpp"

#include "lib/digest/encoding.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <random>

namespace quelvaron::db::object_id {

namespace {

// Fills `out` from the kernel's random source (getrandom), falling back to
// std::random_device when the call is not available.
void fill_random(std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::getrandom(out + done, n - done, 0);
        // getrandom may deliver fewer bytes than asked, so the loop goes on from `done`; a call
        // broken off by a signal (EINTR) is repeated.
        if (r > 0) {
            done += static_cast<std::size_t>(r);
        } else if (r < 0 && errno != EINTR) {
            std::random_device rd;
            for (; done < n; ++done) out[done] = static_cast<std::uint8_t>(rd());
        }
    }
}

Generator& process_generator() {
    static Generator g = Generator::from_random();
    return g;
}

}  // namespace

Generator::Generator(std::array<std::uint8_t, 5> process_value, std::uint32_t counter_start)
    : process_(process_value), counter_(counter_start & 0xFFFFFFu) {}

Generator Generator::from_random() {
    std::array<std::uint8_t, 5> p{};
    fill_random(p.data(), p.size());
    std::array<std::uint8_t, 3> c{};
    fill_random(c.data(), c.size());
    // Bytes 01 02 03 give 0x010203. The object is built straight in the caller's place, since its
    // atomic member rules out a copy or move.
    return Generator(p, (std::uint32_t{c[0]} << 16) | (std::uint32_t{c[1]} << 8) | c[2]);
}

ObjectId Generator::make(std::int64_t unix_seconds) {
    std::uint32_t secs = unix_seconds < 0                  ? 0u
                         : unix_seconds > 0xFFFFFFFFll     ? 0xFFFFFFFFu
                                                           : static_cast<std::uint32_t>(unix_seconds);
    // fetch_add gives each caller a different count; relaxed order is enough, as no other data
    // depends on it. Just the low 24 bits are written below, so 0xFFFFFF is followed by 0.
    std::uint64_t count = counter_.fetch_add(1, std::memory_order_relaxed);
    ObjectId id{};
    id[0] = static_cast<std::uint8_t>(secs >> 24);
    id[1] = static_cast<std::uint8_t>(secs >> 16);
    id[2] = static_cast<std::uint8_t>(secs >> 8);
    id[3] = static_cast<std::uint8_t>(secs);
    for (std::size_t i = 0; i < 5; ++i) id[4 + i] = process_[i];
    id[9] = static_cast<std::uint8_t>(count >> 16);
    id[10] = static_cast<std::uint8_t>(count >> 8);
    id[11] = static_cast<std::uint8_t>(count);
    return id;
}

ObjectId Generator::make() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(now).count();
    return make(static_cast<std::int64_t>(secs));
}

ObjectId new_id() { return process_generator().make(); }

std::string new_id_hex() { return to_hex(new_id()); }

std::string to_hex(const ObjectId& id) { return lib::digest::hex(id); }

}  // namespace quelvaron::db::object_id
