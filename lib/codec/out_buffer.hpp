#pragma once
// A string used as a raw output buffer while one value is written: room is
// made in advance, bytes are stored through a cursor, and the string is cut to
// the written length when the buffer goes. Growing doubles only the part
// written through this buffer, so appending to a long string never copies and
// clears all of it again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace lib::codec {

class OutBuffer {
public:
    OutBuffer(std::string& s, std::size_t initial) : s_(s), len_(s.size()) {
        s_.resize(len_ + initial);
        p_ = s_.data() + len_;
        end_ = s_.data() + s_.size();
    }
    ~OutBuffer() { s_.resize(static_cast<std::size_t>(p_ - s_.data())); }
    OutBuffer(const OutBuffer&) = delete;
    OutBuffer& operator=(const OutBuffer&) = delete;

    // Makes room for n more bytes and answers where they go.
    [[gnu::always_inline]] char* room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) [[unlikely]] grow(n);
        return p_;
    }
    void advance(std::size_t n) noexcept { p_ += n; }
    // Stores after room() was made for them.
    void put(char c) { *p_++ = c; }
    [[gnu::always_inline]] void put(const char* d, std::size_t n) {
        if (n <= 16) {
            // Short runs: two overlapping 8-byte moves or bytes, no call.
            if (n >= 8) {
                std::uint64_t a, b;
                std::memcpy(&a, d, 8);
                std::memcpy(&b, d + n - 8, 8);
                std::memcpy(p_, &a, 8);
                std::memcpy(p_ + n - 8, &b, 8);
            } else {
                for (std::size_t i = 0; i < n; ++i) p_[i] = d[i];
            }
        } else {
            std::memcpy(p_, d, n);
        }
        p_ += n;
    }
    char*& p() { return p_; }

private:
    [[gnu::noinline]] void grow(std::size_t n) {
        std::size_t used = static_cast<std::size_t>(p_ - s_.data());
        std::size_t want = len_ + 2 * (s_.size() - len_);
        if (want < used + n) want = used + n;
        s_.resize(want);
        p_ = s_.data() + used;
        end_ = s_.data() + s_.size();
    }

    std::string& s_;
    std::size_t len_;
    char* p_;
    char* end_;
};

}  // namespace lib::codec
