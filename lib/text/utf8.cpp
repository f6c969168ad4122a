/*
 * Checks, repairs and decodes UTF-8 through one shared routine, sequence(), which holds the rules
 * for a single sequence. check_utf8 walks the bytes and stops at the first error, utf8_lossy calls
 * it again on what remains after each error, and decode_utf8 reads one code point at a given
 * index.
 */
#include "lib/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace lib::text {

namespace {

inline bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// The sequence starting at p[i] (not ASCII-only fast-pathed): its length when
// well-formed; else 0 with `bad` set to the length of its ill-formed prefix,
// or to 0 when the input ends before the sequence could be completed.
inline std::size_t sequence(const unsigned char* p, std::size_t n, std::size_t i, std::size_t& bad) noexcept {
    const unsigned char c = p[i];
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    // Lead bytes start at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms; those, stray
    // continuation bytes and anything above 0xF4 are errors of one byte.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= n) {
            bad = 0;
            return 0;
        }
        const unsigned char d = p[i + k];
        if (k == 1 ? (d < lo || d > hi) : !cont(d)) {
            // k bytes were good before this one, so `bad` is at least 1 here and 0 stays free to
            // mean cut-off input: E2 82 41 gives 2.
            bad = k;
            return 0;
        }
    }
    return len;
}

}  // namespace

Utf8Check check_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs, eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            // A set top bit in one of the eight bytes marks a non-ASCII byte; the byte order of
            // the word does not matter.
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = sequence(p, n, i, bad);
        if (len == 0) {
            Utf8Check c;
            c.ok = false;
            c.valid_up_to = i;
            c.error_len = bad;
            return c;
        }
        i += len;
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
        const Utf8Check c = check_utf8(s);
        if (c.ok) {
            out += s;
            break;
        }
        out.append(s.substr(0, c.valid_up_to));
        out += "\xEF\xBF\xBD";
        // An error_len of 0 means the rest is one unfinished sequence, so all of it goes. At least
        // one byte is dropped per round, which guarantees that the loop ends.
        const std::size_t skip = c.error_len == 0 ? s.size() - c.valid_up_to : c.error_len;
        s.remove_prefix(c.valid_up_to + skip);
    }
    return out;
}

std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t bad = 0;
    // i must be below text.size(), as sequence() reads p[i] without a check. On failure `cp` keeps
    // its old value.
    const std::size_t len = sequence(p, text.size(), i, bad);
    if (len == 0) return 0;
    static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t v = p[i] & kLeadMask[len];
    // For E2 82 AC, v goes from 0x2 to 0x82 to 0x20AC.
    for (std::size_t k = 1; k < len; ++k) v = (v << 6) | (p[i + k] & 0x3F);
    cp = v;
    return len;
}

}  // namespace lib::text
