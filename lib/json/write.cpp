#include "lib/json/write.hpp"

#include "lib/codec/out_buffer.hpp"
#include "lib/json/read.hpp"
#include "lib/text/utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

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
    // The usual string has nothing to escape: appended as it is.
    std::size_t i = 0;
    for (; s.size() - i >= 8; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (escape_hits(w)) break;
    }
    while (i < s.size() && kEscapes[static_cast<unsigned char>(s[i])] == 0) ++i;
    if (i == s.size()) {
        out.reserve(out.size() + s.size() + 2);
        out += '"';
        out += s;
        out += '"';
        return;
    }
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

namespace lib::json {

namespace {

// One member of an object being rewritten: its key (written without an
// escape, so as it reads) and where `"key":value` landed in the output.
struct Slot {
    std::string_view key;
    std::size_t from;
    std::size_t to;
};
// The members of the open objects, and the room for moving one object's
// members into key order; kept by the thread between texts.
thread_local std::vector<Slot> t_slots;
thread_local std::string t_moved;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first byte of a word loaded from memory is its lowest.
static_assert(std::endian::native == std::endian::little);

// The rewriter scans the text itself and copies what is already in the
// writer's form: strings whose escapes are the writer's own, numbers whose
// text the writer would give back. A number in any other form goes through
// the reader's number and the writer; anything else unusual (another escape,
// a syntax error, a nesting beyond the budget) stops it, and the caller
// falls back to the full reader.
class Rewriter {
public:
    Rewriter(std::string& out, Cursor& c, std::string_view in, std::uint32_t depth)
        : out_(out), c_(c), p_(in.data()), end_(in.data() + in.size()), depth_(depth) {}
    ~Rewriter() { slots_.clear(); }

    bool whole() {
        if (!value()) return false;
        skip_ws();
        return p_ == end_;
    }

private:
    void skip_ws() {
        constexpr std::uint64_t kSpace = (1ULL << ' ') | (1ULL << '\n') | (1ULL << '\t') | (1ULL << '\r');
        while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' && ((kSpace >> *p_) & 1) != 0) ++p_;
    }
    bool take(char c) {
        skip_ws();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    // Byte order of keys, the first byte compared on its own.
    static bool before(std::string_view a, std::string_view b) {
        if (!a.empty() && !b.empty() && a[0] != b[0]) {
            return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
        }
        return a < b;
    }
    std::size_t at() const { return static_cast<std::size_t>(c_.p() - out_.data()); }

    bool value() {
        skip_ws();
        if (p_ == end_) return false;
        switch (*p_) {
            case 'n': return word("null", 4);
            case 't': return word("true", 4);
            case 'f': return word("false", 5);
            case '"': {
                std::string_view s;
                bool escaped;
                if (!string(s, escaped)) return false;
                c_.room(s.size());
                c_.put(s.data(), s.size());
                return true;
            }
            case '[': return array();
            case '{': return object();
            default: return number();
        }
    }

    bool word(const char* w, std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
        p_ += n;
        c_.room(n);
        c_.put(w, n);
        return true;
    }

    // At the opening quote: the string with its quotes, as the writer would
    // write it; `escaped` when it holds an escape.
    [[gnu::always_inline]] bool string(std::string_view& s, bool& escaped) {
        const char* start = p_++;
        std::uint64_t seen = 0;
        escaped = false;
        for (;;) {
            // To the next quotation mark, reverse solidus or control byte:
            // eight bytes at a time, the first hit being a true one.
            for (;;) {
                if (end_ - p_ >= 8) {
                    std::uint64_t w;
                    std::memcpy(&w, p_, 8);
                    if (const std::uint64_t hits = escape_hits(w)) {
                        const int n = __builtin_ctzll(hits) >> 3;
                        seen |= w & ((std::uint64_t{1} << (8 * n)) - 1);
                        p_ += n;
                        break;
                    }
                    seen |= w;
                    p_ += 8;
                    continue;
                }
                while (p_ != end_ && kEscapes[static_cast<unsigned char>(*p_)] == 0) {
                    seen |= static_cast<unsigned char>(*p_++);
                }
                if (p_ == end_) return false;
                break;
            }
            const auto ch = static_cast<unsigned char>(*p_);
            if (ch == '"') break;
            if (ch < 0x20) return false;
            if (!escape()) return false;
            escaped = true;
        }
        ++p_;
        s = std::string_view(start, static_cast<std::size_t>(p_ - start));
        // Escapes are ASCII in both forms, so the text checks as the read string would.
        return (seen & 0x8080808080808080ULL) == 0 || lib::text::is_utf8(s);
    }

    // At a reverse solidus: passes an escape the writer would write itself.
    bool escape() {
        if (end_ - p_ < 2) return false;
        const char e = p_[1];
        if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
            p_ += 2;
            return true;
        }
        // \u00XX in lower case for a byte below 0x20 that has no short form.
        static constexpr char kHex[] = "0123456789abcdef";
        if (e != 'u' || end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0' || (p_[4] != '0' && p_[4] != '1')) return false;
        const char* h = std::char_traits<char>::find(kHex, 16, p_[5]);
        if (h == nullptr) return false;
        const auto byte = static_cast<unsigned char>((p_[4] - '0') * 16 + (h - kHex));
        if (kEscapes[byte] != 'u') return false;
        p_ += 6;
        return true;
    }

    bool number() {
        const char* start = p_;
        const char* q = p_;
        const bool negative = q != end_ && *q == '-';
        if (negative) ++q;
        const char* int_start = q;
        if (q == end_ || !is_digit(*q)) return false;
        if (*q == '0') {
            ++q;
        } else {
            while (q != end_ && is_digit(*q)) ++q;
        }
        const std::size_t int_len = static_cast<std::size_t>(q - int_start);
        const char* frac_start = nullptr;
        std::size_t frac_len = 0;
        if (q != end_ && *q == '.') {
            frac_start = ++q;
            while (q != end_ && is_digit(*q)) ++q;
            frac_len = static_cast<std::size_t>(q - frac_start);
        }
        const bool exponent = q != end_ && (*q == 'e' || *q == 'E');
        bool copy = false;
        if (!exponent && !(q != end_ && is_digit(*q)) && (frac_start == nullptr || frac_len != 0)) {
            if (frac_start == nullptr) {
                // An integer: the reader keeps it whole within 18 digits;
                // the writer drops the sign of -0.
                copy = int_len <= 18 && !(negative && *int_start == '0');
            } else {
                copy = float_copies(int_start, int_len, frac_start, frac_len);
            }
        }
        if (copy) {
            const auto n = static_cast<std::size_t>(q - start);
            c_.room(n);
            c_.put(start, n);
            p_ = q;
            return true;
        }
        // Any other form: the reader's number, then the writer's form of it.
        Reader r(std::string_view(start, static_cast<std::size_t>(end_ - start)));
        Number n;
        if (!r.parse_number(n)) return false;
        p_ = start + r.index();
        c_.room(64);
        switch (n.kind) {
            case Number::Kind::Unsigned: c_.p() = std::to_chars(c_.p(), c_.p() + 24, n.u).ptr; break;
            case Number::Kind::Signed: c_.p() = std::to_chars(c_.p(), c_.p() + 24, n.i).ptr; break;
            case Number::Kind::Float:
                if (std::isfinite(n.f)) c_.p() += float_chars(c_.p(), n.f);
                else c_.put("null", 4);
                break;
        }
        return true;
    }

    // Whether a number written with a fraction and no exponent is already in
    // the writer's float form. It is when it has at most 15 significant
    // digits (such a decimal is the shortest that reads back as its double,
    // so those are the writer's digits), no trailing zero after the point but
    // a lone one, and a magnitude the writer lays out without an exponent
    // (at most four zeros after the point before the first digit).
    static bool float_copies(const char* int_start, std::size_t int_len, const char* frac, std::size_t frac_len) {
        if (frac[frac_len - 1] == '0') {
            // "I.0": the integer part must say it all, and be all but zero ("0.0" is the writer's too).
            return frac_len == 1 && int_len <= 15;
        }
        if (*int_start != '0') return int_len + frac_len <= 15;
        std::size_t zeros = 0;
        while (zeros < frac_len && frac[zeros] == '0') ++zeros;
        return zeros <= 4 && frac_len - zeros <= 15;
    }

    bool array() {
        if (--depth_ == 0) return false;
        ++p_;
        c_.room(1);
        c_.put('[');
        skip_ws();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
        } else {
            for (;;) {
                if (!value()) return false;
                skip_ws();
                if (p_ == end_) return false;
                const char ch = *p_++;
                c_.room(1);
                if (ch == ']') break;
                if (ch != ',') return false;
                c_.put(',');
            }
        }
        ++depth_;
        c_.room(1);
        c_.put(']');
        return true;
    }

    bool object() {
        if (--depth_ == 0) return false;
        ++p_;
        c_.room(1);
        c_.put('{');
        const std::size_t base = slots_.size();
        bool sorted = true;
        skip_ws();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
        } else {
            for (;;) {
                skip_ws();
                if (p_ == end_ || *p_ != '"') return false;
                std::string_view key;
                bool escaped;
                if (!string(key, escaped) || escaped) return false;
                const std::string_view name(key.data() + 1, key.size() - 2);
                if (slots_.size() > base && sorted) {
                    if (!before(slots_.back().key, name)) {
                        if (name == slots_.back().key) return false;
                        sorted = false;
                    }
                }
                const std::size_t from = at();
                c_.room(key.size() + 1);
                c_.put(key.data(), key.size());
                c_.put(':');
                if (!take(':') || !value()) return false;
                slots_.push_back(Slot{name, from, at()});
                skip_ws();
                if (p_ == end_) return false;
                const char ch = *p_++;
                if (ch == '}') break;
                if (ch != ',') return false;
                c_.room(1);
                c_.put(',');
            }
        }
        if (!sorted && !into_key_order(base)) return false;
        slots_.resize(base);
        ++depth_;
        c_.room(1);
        c_.put('}');
        return true;
    }

    // Moves the members written from slots_[base] on into key order; false
    // on two equal keys (the full reader keeps the later one).
    bool into_key_order(std::size_t base) {
        const auto first = slots_.begin() + static_cast<std::ptrdiff_t>(base);
        const std::size_t from = first->from;
        const std::size_t to = slots_.back().to;
        if (slots_.end() - first <= 32) {
            // The usual small object: insertion sort.
            for (auto s = first + 1; s < slots_.end(); ++s) {
                const Slot v = *s;
                auto t = s;
                for (; t > first && before(v.key, (t - 1)->key); --t) *t = *(t - 1);
                *t = v;
            }
        } else {
            std::sort(first, slots_.end(), [](const Slot& a, const Slot& b) { return before(a.key, b.key); });
        }
        for (auto s = first + 1; s < slots_.end(); ++s)
            if (s->key == (s - 1)->key) return false;
        moved_.assign(out_.data() + from, to - from);
        char* w = out_.data() + from;
        for (auto s = first; s < slots_.end(); ++s) {
            if (s != first) *w++ = ',';
            std::memcpy(w, moved_.data() + (s->from - from), s->to - s->from);
            w += s->to - s->from;
        }
        return true;
    }

    std::string& out_;
    Cursor& c_;
    const char* p_;
    const char* end_;
    std::uint32_t depth_;
    std::vector<Slot>& slots_ = t_slots;
    std::string& moved_ = t_moved;
};

}  // namespace

bool rewrite(std::string& out, std::string_view text, std::uint32_t depth_budget) {
    const std::size_t start = out.size();
    bool ok;
    {
        Cursor c(out, text.size() + 16);
        Rewriter w(out, c, text, depth_budget);
        ok = w.whole();
    }
    if (!ok) out.resize(start);
    return ok;
}

}  // namespace lib::json
