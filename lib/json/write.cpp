#include "lib/json/write.hpp"

#include "lib/codec/out_buffer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace lib::json {

namespace {

// 0: unchanged; 'u': \u00XX; other: the letter after the reverse solidus.
constexpr std::array<char, 256> make_escapes() {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}
constexpr std::array<char, 256> kEscapes = make_escapes();

std::size_t float_chars(char* out, double d);

// The output cursor of the writer.
using Cursor = lib::codec::OutBuffer;

// Whether any of the 8 bytes is '"', '\\' or below 0x20.
inline bool needs_escape8(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::uint64_t q = w ^ (ones * '"');
    std::uint64_t b = w ^ (ones * '\\');
    std::uint64_t hit = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w);
    return (hit & highs) != 0;
}

void put_string(Cursor& c, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    c.room(s.size() + 2);
    c.put('"');
    const char* p = s.data();
    const char* end = p + s.size();
    for (;;) {
        const char* run = p;
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (needs_escape8(w)) break;
            p += 8;
        }
        while (p != end && kEscapes[static_cast<unsigned char>(*p)] == 0) ++p;
        c.put(run, static_cast<std::size_t>(p - run));
        if (p == end) break;
        char e = kEscapes[static_cast<unsigned char>(*p)];
        // Room for this escape and the rest of the string unescaped.
        c.room(6 + static_cast<std::size_t>(end - p) + 1);
        if (e == 'u') {
            char buf[6] = {'\\', 'u', '0', '0', kHex[(static_cast<unsigned char>(*p) >> 4) & 0xF],
                           kHex[static_cast<unsigned char>(*p) & 0xF]};
            c.put(buf, 6);
        } else {
            char buf[2] = {'\\', e};
            c.put(buf, 2);
        }
        ++p;
    }
    c.put('"');
}

inline std::uint64_t escape_hits(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::uint64_t q = w ^ (ones * '"');
    std::uint64_t b = w ^ (ones * '\\');
    return (((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w)) & highs;
}

// Strings of up to 15 bytes without anything to escape, the usual keys and
// short values, are copied as one 16-byte block. A std::string's bytes are
// readable 16 at a time up to that length: in its inline buffer, or in a heap
// buffer that is larger than the inline one. Bytes past the end are ignored
// (the carry of the test runs towards them only) and overwritten afterwards.
const bool kInline16 = std::string().capacity() == 15;

void put_std_string(Cursor& c, const std::string& s) {
    const std::size_t n = s.size();
    if (n < 16 && kInline16) {
        c.room(18);
        std::uint64_t a, b;
        std::memcpy(&a, s.data(), 8);
        std::memcpy(&b, s.data() + 8, 8);
        const std::uint64_t mask_a = n >= 8 ? ~0ULL : ((1ULL << (8 * n)) - 1);
        const std::uint64_t mask_b = n <= 8 ? 0 : ((1ULL << (8 * (n - 8))) - 1);
        if (((escape_hits(a) & mask_a) | (escape_hits(b) & mask_b)) == 0) {
            char* p = c.p();
            p[0] = '"';
            std::memcpy(p + 1, &a, 8);
            std::memcpy(p + 9, &b, 8);
            p[n + 1] = '"';
            c.p() = p + n + 2;
            return;
        }
    }
    put_string(c, s);
}

void put_value(Cursor& c, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            c.room(4);
            c.put("null", 4);
            return;
        case Value::Kind::Bool:
            c.room(5);
            if (v.as_bool()) c.put("true", 4);
            else c.put("false", 5);
            return;
        case Value::Kind::Unsigned: {
            c.room(24);
            auto r = std::to_chars(c.p(), c.p() + 24, v.as_unsigned());
            c.p() = r.ptr;
            return;
        }
        case Value::Kind::Signed: {
            c.room(24);
            auto r = std::to_chars(c.p(), c.p() + 24, v.as_signed());
            c.p() = r.ptr;
            return;
        }
        case Value::Kind::Float:
            c.room(64);
            c.p() += float_chars(c.p(), v.as_float());
            return;
        case Value::Kind::String: put_std_string(c, v.as_string()); return;
        case Value::Kind::Array: {
            const auto& a = v.as_array();
            c.room(2);
            c.put('[');
            bool first = true;
            for (const auto& e : a) {
                if (!first) {
                    c.room(1);
                    c.put(',');
                }
                first = false;
                put_value(c, e);
            }
            c.room(1);
            c.put(']');
            return;
        }
        case Value::Kind::Object: {
            const auto& o = v.as_object();
            c.room(2);
            c.put('{');
            bool first = true;
            for (const auto& m : o) {
                if (!first) {
                    c.room(1);
                    c.put(',');
                }
                first = false;
                put_std_string(c, m.key);
                c.room(1);
                c.put(':');
                put_value(c, m.value);
            }
            c.room(1);
            c.put('}');
            return;
        }
    }
}

}  // namespace

void write(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Array:
        case Value::Kind::Object: {
            Cursor c(out, 256);
            put_value(c, v);
            return;
        }
        case Value::Kind::Null: write_null(out); return;
        case Value::Kind::Bool: write_bool(out, v.as_bool()); return;
        case Value::Kind::Unsigned: write_u64(out, v.as_unsigned()); return;
        case Value::Kind::Signed: write_i64(out, v.as_signed()); return;
        case Value::Kind::Float: write_float(out, v.as_float()); return;
        case Value::Kind::String: write_string(out, v.as_string()); return;
    }
}

std::string to_string(const Value& v) {
    std::string out;
    {
        // Room for a typical document at once; grown by doubling.
        Cursor c(out, v.is_object() || v.is_array() ? 1024 : 64);
        put_value(c, v);
    }
    return out;
}

void write_string(std::string& out, std::string_view s) {
    Cursor c(out, s.size() + 2);
    put_string(c, s);
}

void write_u64(std::string& out, std::uint64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void write_i64(std::string& out, std::int64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

namespace {

// Writes the form of format_float into buf (64 bytes); returns the length.
std::size_t float_chars(char* out, double d) {
    std::size_t n = 0;
    if (d == 0) {
        const char* z = std::signbit(d) ? "-0.0" : "0.0";
        std::size_t len = std::strlen(z);
        std::memcpy(out, z, len);
        return len;
    }
    // Shortest round-trip digits in scientific form: d[.ddd]e[+-]XX.
    char sci[40];
    auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    const char* p = sci;
    const char* end = r.ptr;
    if (*p == '-') {
        out[n++] = '-';
        ++p;
    }
    char digits[20];
    int len = 0;
    while (p != end && *p != 'e') {
        if (*p != '.') digits[len++] = *p;
        ++p;
    }
    int exp10 = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, exp10);
    const int kk = exp10 + 1;  // 10^(kk-1) <= |d| < 10^kk
    const int k = kk - len;    // |d| = digits * 10^k
    char* buf = out + n;
    int m = 0;
    if (k >= 0 && kk <= 16) {
        std::memcpy(buf, digits, static_cast<std::size_t>(len));
        m = len;
        for (int i = 0; i < k; ++i) buf[m++] = '0';
        buf[m++] = '.';
        buf[m++] = '0';
    } else if (kk > 0 && kk <= 16) {
        std::memcpy(buf, digits, static_cast<std::size_t>(kk));
        m = kk;
        buf[m++] = '.';
        std::memcpy(buf + m, digits + kk, static_cast<std::size_t>(len - kk));
        m += len - kk;
    } else if (kk > -5 && kk <= 0) {
        buf[m++] = '0';
        buf[m++] = '.';
        for (int i = 0; i < -kk; ++i) buf[m++] = '0';
        std::memcpy(buf + m, digits, static_cast<std::size_t>(len));
        m += len;
    } else {
        buf[m++] = digits[0];
        if (len > 1) {
            buf[m++] = '.';
            std::memcpy(buf + m, digits + 1, static_cast<std::size_t>(len - 1));
            m += len - 1;
        }
        buf[m++] = 'e';
        auto er = std::to_chars(buf + m, buf + 40, kk - 1);
        m = static_cast<int>(er.ptr - buf);
    }
    return n + static_cast<std::size_t>(m);
}

}  // namespace

void format_float(std::string& out, double d) {
    char buf[64];
    out.append(buf, float_chars(buf, d));
}

void write_float(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out.append("null", 4);
        return;
    }
    format_float(out, d);
}

}  // namespace lib::json
