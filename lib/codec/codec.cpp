#include "lib/codec/codec.hpp"

#include <charconv>
#include <cmath>

#include "lib/debug_fmt/debug_fmt.hpp"

namespace lib::codec {

std::string Error::text() const {
    if (line == 0) return message;
    std::string out = message;
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
    return out;
}

void append_plain_float(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
        return;
    }
    if (d == 0) {
        out += std::signbit(d) ? "-0.0" : "0.0";
        return;
    }
    char sci[40];
    auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    const char* p = sci;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    std::string digits;
    while (p != r.ptr && *p != 'e') {
        if (*p != '.') digits += *p;
        ++p;
    }
    int exp10 = 0;
    std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp10);
    const long len = static_cast<long>(digits.size());
    const long kk = exp10 + 1;
    if (kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (kk >= len) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - len), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits, static_cast<std::size_t>(kk));
    }
}

void Unexpected::append_to(std::string& out) const {
    switch (kind) {
        case Kind::Bool: out += b ? "boolean `true`" : "boolean `false`"; return;
        case Kind::Unsigned:
            out += "integer `";
            out += std::to_string(u);
            out += '`';
            return;
        case Kind::Signed:
            out += "integer `";
            out += std::to_string(i);
            out += '`';
            return;
        case Kind::Float:
            out += "floating point `";
            append_plain_float(out, f);
            out += '`';
            return;
        case Kind::Str:
            out += "string ";
            debug_fmt::append_quoted(out, text);
            return;
        case Kind::Bytes: out += "byte array"; return;
        case Kind::Unit: out += "unit value"; return;
        case Kind::Option: out += "Option value"; return;
        case Kind::NewtypeStruct: out += "newtype struct"; return;
        case Kind::Seq: out += "sequence"; return;
        case Kind::Map: out += "map"; return;
        case Kind::Enum: out += "enum"; return;
        case Kind::UnitVariant: out += "unit variant"; return;
        case Kind::NewtypeVariant: out += "newtype variant"; return;
        case Kind::TupleVariant: out += "tuple variant"; return;
        case Kind::StructVariant: out += "struct variant"; return;
        case Kind::Other: out += text; return;
    }
}

std::string invalid_type(const Unexpected& found, std::string_view expected) {
    std::string out = "invalid type: ";
    found.append_to(out);
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_value(const Unexpected& found, std::string_view expected) {
    std::string out = "invalid value: ";
    found.append_to(out);
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_length(std::uint64_t len, std::string_view expected) {
    std::string out = "invalid length ";
    out += std::to_string(len);
    out += ", expected ";
    out += expected;
    return out;
}

std::string missing_field(std::string_view field) {
    std::string out = "missing field `";
    out += field;
    out += '`';
    return out;
}

std::string duplicate_field(std::string_view field) {
    std::string out = "duplicate field `";
    out += field;
    out += '`';
    return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
    std::string out = "unknown variant `";
    out += name;
    out += "`, ";
    if (variants.empty()) {
        out += "there are no variants";
        return out;
    }
    out += "expected ";
    auto quote = [&](std::string_view v) {
        out += '`';
        out += v;
        out += '`';
    };
    if (variants.size() == 1) {
        quote(variants[0]);
    } else if (variants.size() == 2) {
        quote(variants[0]);
        out += " or ";
        quote(variants[1]);
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (i) out += ", ";
            quote(variants[i]);
        }
    }
    return out;
}

namespace {

inline bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

Utf8Check check_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    auto fail = [&](std::size_t len) {
        Utf8Check c;
        c.ok = false;
        c.valid_up_to = i;
        c.error_len = len;
        return c;
    };
    while (i < n) {
        // ASCII run, eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            __builtin_memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            if (i + 1 >= n) return fail(0);
            if (!cont(p[i + 1])) return fail(1);
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (i + 1 >= n) return fail(0);
            unsigned char c1 = p[i + 1];
            bool ok1 = (c == 0xE0)   ? (c1 >= 0xA0 && c1 <= 0xBF)
                       : (c == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F)
                                     : cont(c1);
            if (!ok1) return fail(1);
            if (i + 2 >= n) return fail(0);
            if (!cont(p[i + 2])) return fail(2);
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (i + 1 >= n) return fail(0);
            unsigned char c1 = p[i + 1];
            bool ok1 = (c == 0xF0)   ? (c1 >= 0x90 && c1 <= 0xBF)
                       : (c == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F)
                                     : cont(c1);
            if (!ok1) return fail(1);
            if (i + 2 >= n) return fail(0);
            if (!cont(p[i + 2])) return fail(2);
            if (i + 3 >= n) return fail(0);
            if (!cont(p[i + 3])) return fail(3);
            i += 4;
        } else {
            return fail(1);
        }
    }
    return Utf8Check{};
}

std::string Utf8Check::describe() const {
    if (error_len != 0) {
        return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
               std::to_string(valid_up_to);
    }
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        Utf8Check c = check_utf8(s);
        if (c.ok) {
            out += s;
            break;
        }
        out.append(s.substr(0, c.valid_up_to));
        out += "\xEF\xBF\xBD";
        std::size_t skip = c.error_len == 0 ? s.size() - c.valid_up_to : c.error_len;
        s.remove_prefix(c.valid_up_to + skip);
    }
    return out;
}

}  // namespace lib::codec
