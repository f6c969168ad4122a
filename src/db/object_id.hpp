#pragma once
// Object ids: 12 bytes, written as 24 lowercase hexadecimal digits.
//
//   bytes 0..3   whole seconds since the Unix epoch, big-endian
//   bytes 4..8   5 random bytes chosen once per process
//   bytes 9..11  a process-wide counter (started at a random value below
//                2^24, advanced by one per id), low 24 bits, big-endian
//
// One generator serves the whole process (new documents and GET
// /api/object-id share its process value and counter); it may be called from
// any thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace quelvaron::db::object_id {

using ObjectId = std::array<std::uint8_t, 12>;

// A new id from the process-wide generator.
ObjectId new_id();
// The text form of a new id.
std::string new_id_hex();
// The 24-digit lowercase text form.
std::string to_hex(const ObjectId& id);

// A generator with its own process value and counter (the process-wide one
// behind new_id() draws both at first use).
class Generator {
public:
    Generator(std::array<std::uint8_t, 5> process_value, std::uint32_t counter_start);
    // Draws the process value and the counter's start from the system's
    // cryptographically strong random source.
    static Generator from_random();

    // An id for the given time; seconds before the epoch count as 0 and
    // seconds past 2^32 - 1 as 2^32 - 1.
    ObjectId make(std::int64_t unix_seconds);
    // An id for the wall clock's current second.
    ObjectId make();

    const std::array<std::uint8_t, 5>& process_value() const { return process_; }

private:
    std::array<std::uint8_t, 5> process_;
    std::atomic<std::uint64_t> counter_;
};

}  // namespace quelvaron::db::object_id
