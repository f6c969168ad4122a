/*
 * Encodes values as MessagePack bytes appended to a string. A set of small helpers writes a marker
 * with its number or length at a given address and returns the size used. The single-item calls
 * run them on a stack array and append the result, while a whole JSON value is walked recursively
 * and written straight into the output's own room. Both routes draw on one nesting budget, the
 * writer's depth counter.
 */
#include "lib/msgpack/write.hpp"

#include "lib/codec/out_buffer.hpp"

#include <bit>
#include <cstring>

namespace lib::msgpack {

namespace {

// The header and number forms, written at `p` (room for kMaxHead bytes);
// each returns the number of bytes written. Shared by the Writer's calls and
// the value writer below.
constexpr std::size_t kMaxHead = 9;

// Fills from the last byte back to the first, so the number ends up big-endian right after the
// marker: v = 300 in 2 bytes puts 0x2c at p[2], then 0x01 at p[1], and returns 3. Bits beyond the
// given width are dropped, so the width must be chosen to fit first.
inline std::size_t put_be_at(char* p, std::uint8_t marker, std::uint64_t v, int bytes) {
    p[0] = static_cast<char>(marker);
    for (int k = bytes; k >= 1; --k) {
        p[k] = static_cast<char>(v & 0xff);
        v >>= 8;
    }
    return static_cast<std::size_t>(bytes + 1);
}

inline std::size_t uint_at(char* p, std::uint64_t v) {
    if (v < 128) {
        p[0] = static_cast<char>(v);
        return 1;
    }
    if (v < 256) return put_be_at(p, 0xcc, v, 1);
    if (v < 65536) return put_be_at(p, 0xcd, v, 2);
    if (v < 4294967296ull) return put_be_at(p, 0xce, v, 4);
    return put_be_at(p, 0xcf, v, 8);
}

inline std::size_t sint_at(char* p, std::int64_t v) {
    if (v >= 0) return uint_at(p, static_cast<std::uint64_t>(v));
    // The conversion keeps the two's complement bits, so the low bytes are already the narrower
    // signed form: -33 becomes d0 df. From -32 to -1 the low byte alone is the whole item, as in
    // e0 for -32.
    auto u = static_cast<std::uint64_t>(v);
    if (v >= -32) {
        p[0] = static_cast<char>(u & 0xff);
        return 1;
    }
    if (v >= -128) return put_be_at(p, 0xd0, u, 1);
    if (v >= -32768) return put_be_at(p, 0xd1, u, 2);
    if (v >= -2147483648ll) return put_be_at(p, 0xd2, u, 4);
    return put_be_at(p, 0xd3, u, 8);
}

inline std::size_t f64_at(char* p, double v) { return put_be_at(p, 0xcb, std::bit_cast<std::uint64_t>(v), 8); }

inline std::size_t str_head_at(char* p, std::size_t n) {
    if (n < 32) {
        p[0] = static_cast<char>(0xa0 | n);
        return 1;
    }
    if (n < 256) return put_be_at(p, 0xd9, n, 1);
    if (n < 65536) return put_be_at(p, 0xda, n, 2);
    return put_be_at(p, 0xdb, n, 4);
}

// Bin has no form with the length inside the marker, so even empty data takes two bytes, c4 00.
inline std::size_t bin_head_at(char* p, std::size_t n) {
    if (n < 256) return put_be_at(p, 0xc4, n, 1);
    if (n < 65536) return put_be_at(p, 0xc5, n, 2);
    return put_be_at(p, 0xc6, n, 4);
}

inline std::size_t array_head_at(char* p, std::uint32_t n) {
    if (n < 16) {
        p[0] = static_cast<char>(0x90 | n);
        return 1;
    }
    if (n < 65536) return put_be_at(p, 0xdc, n, 2);
    return put_be_at(p, 0xdd, n, 4);
}

inline std::size_t map_head_at(char* p, std::uint32_t n) {
    if (n < 16) {
        p[0] = static_cast<char>(0x80 | n);
        return 1;
    }
    if (n < 65536) return put_be_at(p, 0xde, n, 2);
    return put_be_at(p, 0xdf, n, 4);
}

// The output of one value: room is made ahead, cut to length at the end.
struct Raw : lib::codec::OutBuffer {
    explicit Raw(std::string& s) : OutBuffer(s, 256) {}
};

void put_str(Raw& w, std::string_view s) {
    // The header's size is not known yet, so room is asked for the longest one; only the bytes
    // really used are then counted.
    char* p = w.room(kMaxHead + s.size());
    std::size_t h = str_head_at(p, s.size());
    std::memcpy(p + h, s.data(), s.size());
    w.advance(h + s.size());
}

bool put_value(Raw& w, const json::Value& v, std::uint32_t& depth) {
    switch (v.kind()) {
        case json::Value::Kind::Null:
            *w.room(1) = static_cast<char>(0xc0);
            w.advance(1);
            return true;
        case json::Value::Kind::Bool:
            *w.room(1) = static_cast<char>(v.as_bool() ? 0xc3 : 0xc2);
            w.advance(1);
            return true;
        case json::Value::Kind::Unsigned: w.advance(uint_at(w.room(kMaxHead), v.as_unsigned())); return true;
        case json::Value::Kind::Signed: w.advance(sint_at(w.room(kMaxHead), v.as_signed())); return true;
        case json::Value::Kind::Float: w.advance(f64_at(w.room(kMaxHead), v.as_float())); return true;
        case json::Value::Kind::String: put_str(w, v.as_string()); return true;
        case json::Value::Kind::Array: {
            // The level is taken before the header is written, and an empty array takes one too. A
            // budget of 1024 lets 1023 containers be open at once; the next brings the counter to
            // 0 and fails.
            if (--depth == 0) return false;
            const auto& a = v.as_array();
            w.advance(array_head_at(w.room(kMaxHead), static_cast<std::uint32_t>(a.size())));
            for (const auto& e : a) {
                if (!put_value(w, e, depth)) return false;
            }
            ++depth;
            return true;
        }
        case json::Value::Kind::Object: {
            if (--depth == 0) return false;
            const auto& o = v.as_object();
            w.advance(map_head_at(w.room(kMaxHead), static_cast<std::uint32_t>(o.size())));
            for (const auto& m : o) {
                // Keys are written directly as strings, so they take no level.
                put_str(w, m.key);
                if (!put_value(w, m.value, depth)) return false;
            }
            ++depth;
            return true;
        }
    }
    return true;
}

}  // namespace

void Writer::uint(std::uint64_t v) {
    char b[kMaxHead];
    // The helper fills b while the arguments are evaluated, so the bytes are in place before
    // append copies them.
    out_->append(b, uint_at(b, v));
}

void Writer::sint(std::int64_t v) {
    char b[kMaxHead];
    out_->append(b, sint_at(b, v));
}

void Writer::f64(double v) {
    char b[kMaxHead];
    out_->append(b, f64_at(b, v));
}

void Writer::str(std::string_view s) {
    char b[kMaxHead];
    out_->append(b, str_head_at(b, s.size()));
    out_->append(s);
}

void Writer::bin(std::string_view s) {
    char b[kMaxHead];
    out_->append(b, bin_head_at(b, s.size()));
    out_->append(s);
}

void Writer::array_header(std::uint32_t n) {
    char b[kMaxHead];
    out_->append(b, array_head_at(b, n));
}

// Here n counts pairs, so the caller must follow with n keys, each directly before its value.
void Writer::map_header(std::uint32_t n) {
    char b[kMaxHead];
    out_->append(b, map_head_at(b, n));
}

bool Writer::value(const json::Value& v) {
    Raw w(*out_);
    // The counter is passed by reference, so levels held through enter() also count against this
    // value.
    return put_value(w, v, depth_);
}

Result<std::string> to_bytes(const json::Value& v) {
    std::string out;
    Writer w(out);
    if (!w.value(v)) return lib::fail("depth limit exceeded");
    return out;
}

}  // namespace lib::msgpack
