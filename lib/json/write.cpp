#include "lib/json/write.hpp"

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

void write_value(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: out.append("null", 4); return;
        case Value::Kind::Bool: write_bool(out, v.as_bool()); return;
        case Value::Kind::Unsigned: write_u64(out, v.as_unsigned()); return;
        case Value::Kind::Signed: write_i64(out, v.as_signed()); return;
        case Value::Kind::Float: write_float(out, v.as_float()); return;
        case Value::Kind::String: write_string(out, v.as_string()); return;
        case Value::Kind::Array: {
            const auto& a = v.as_array();
            out.push_back('[');
            bool first = true;
            for (const auto& e : a) {
                if (!first) out.push_back(',');
                first = false;
                write_value(out, e);
            }
            out.push_back(']');
            return;
        }
        case Value::Kind::Object: {
            const auto& o = v.as_object();
            out.push_back('{');
            bool first = true;
            for (const auto& m : o) {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, m.key);
                out.push_back(':');
                write_value(out, m.value);
            }
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

void write(std::string& out, const Value& v) { write_value(out, v); }

std::string to_string(const Value& v) {
    std::string out;
    out.reserve(128);
    write_value(out, v);
    return out;
}

void write_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const char* p = s.data();
    const char* end = p + s.size();
    const char* run = p;
    while (p != end) {
        char e = kEscapes[static_cast<unsigned char>(*p)];
        if (e == 0) {
            ++p;
            continue;
        }
        out.append(run, static_cast<std::size_t>(p - run));
        if (e == 'u') {
            char buf[6] = {'\\', 'u', '0', '0', kHex[(static_cast<unsigned char>(*p) >> 4) & 0xF],
                           kHex[static_cast<unsigned char>(*p) & 0xF]};
            out.append(buf, 6);
        } else {
            char buf[2] = {'\\', e};
            out.append(buf, 2);
        }
        ++p;
        run = p;
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out.push_back('"');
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

void format_float(std::string& out, double d) {
    if (d == 0) {
        out.append(std::signbit(d) ? "-0.0" : "0.0");
        return;
    }
    // Shortest round-trip digits in scientific form: d[.ddd]e[+-]XX.
    char sci[40];
    auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    const char* p = sci;
    const char* end = r.ptr;
    if (*p == '-') {
        out.push_back('-');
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
    char buf[64];
    int n = 0;
    if (k >= 0 && kk <= 16) {
        std::memcpy(buf, digits, static_cast<std::size_t>(len));
        n = len;
        for (int i = 0; i < k; ++i) buf[n++] = '0';
        buf[n++] = '.';
        buf[n++] = '0';
    } else if (kk > 0 && kk <= 16) {
        std::memcpy(buf, digits, static_cast<std::size_t>(kk));
        n = kk;
        buf[n++] = '.';
        std::memcpy(buf + n, digits + kk, static_cast<std::size_t>(len - kk));
        n += len - kk;
    } else if (kk > -5 && kk <= 0) {
        buf[n++] = '0';
        buf[n++] = '.';
        for (int i = 0; i < -kk; ++i) buf[n++] = '0';
        std::memcpy(buf + n, digits, static_cast<std::size_t>(len));
        n += len;
    } else {
        buf[n++] = digits[0];
        if (len > 1) {
            buf[n++] = '.';
            std::memcpy(buf + n, digits + 1, static_cast<std::size_t>(len - 1));
            n += len - 1;
        }
        buf[n++] = 'e';
        auto er = std::to_chars(buf + n, buf + sizeof buf, kk - 1);
        n = static_cast<int>(er.ptr - buf);
    }
    out.append(buf, static_cast<std::size_t>(n));
}

void write_float(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out.append("null", 4);
        return;
    }
    format_float(out, d);
}

}  // namespace lib::json
