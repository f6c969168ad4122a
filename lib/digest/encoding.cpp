/*
 * Turns bytes into hexadecimal and base64 text, and base64 text back into bytes. Both base64
 * encoders share one routine that differs only in alphabet and padding. The two decoders are
 * separate on purpose: the base64url one works on groups of four through a lookup table and
 * refuses non-canonical text, while the standard one goes character by character so that it can
 * skip white space and accept missing padding.
 */
#include "lib/digest/encoding.hpp"

#include <array>
#include <cstdint>

namespace lib::digest {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of each base64url character, 64 for a character outside the alphabet.
constexpr std::array<std::uint8_t, 256> kValues = [] {
    std::array<std::uint8_t, 256> t{};
    // Valid values are 0 to 63, so 64 sets a bit no valid value has. The decoder can OR a whole
    // group together and test that one bit.
    t.fill(64);
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64url[i])] = i;
    return t;
}();

// Appends the text of `bytes` in the 64-character `alphabet`, with "=" up to
// a multiple of four characters when `pad`.
void append_base64(std::string& out, std::string_view bytes, const char* alphabet, bool pad) {
    const std::size_t start = out.size();
    const std::size_t tail = bytes.size() % 3;
    // Sized once, so the writes below need no checks. Four bytes with padding give 6 characters
    // plus 3 - 1 = 2 signs, 8 in all.
    out.resize(start + base64url_size(bytes.size()) + (pad && tail != 0 ? 3 - tail : 0));
    char* o = out.data() + start;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    for (; n >= 3; n -= 3, p += 3) {
        // Three bytes form 24 bits, read as four 6-bit indexes: "foo" is 0x666f6f, giving 25, 38,
        // 61, 47, or "Zm9v".
        const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = alphabet[(v >> 6) & 63];
        *o++ = alphabet[v & 63];
    }
    // Eight bits fill one character and two bits of the next, whose low four bits stay zero: "f"
    // gives 25 and 32, "Zg".
    if (n == 1) {
        *o++ = alphabet[p[0] >> 2];
        *o++ = alphabet[(p[0] & 3) << 4];
        if (pad) {
            *o++ = '=';
            *o++ = '=';
        }
    } else if (n == 2) {
        // Sixteen bits split as 6, 6 and 4, with two zero bits at the end: "fo" gives 25, 38, 60,
        // "Zm8".
        const std::uint32_t v = (std::uint32_t{p[0]} << 8) | p[1];
        *o++ = alphabet[v >> 10];
        *o++ = alphabet[(v >> 4) & 63];
        *o++ = alphabet[(v & 15) << 2];
        if (pad) *o++ = '=';
    }
}

}  // namespace

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Without the cast, a byte above 0x7f could be negative where char is signed and would
        // index outside the digits.
        const auto c = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = kDigits[c >> 4];
        out[2 * i + 1] = kDigits[c & 15];
    }
    return out;
}

std::string base64(std::string_view bytes) {
    std::string out;
    append_base64(out, bytes, kBase64, true);
    return out;
}

void base64url_append(std::string& out, std::string_view bytes) { append_base64(out, bytes, kBase64url, false); }

std::string base64url(std::string_view bytes) {
    std::string out;
    base64url_append(out, bytes);
    return out;
}

std::optional<std::size_t> base64url_decode(std::string_view text, char* out) noexcept {
    // The text and the output never overlap: with that said, the compiler need
    // not reload the text after every byte written.
    const unsigned char* __restrict p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size();
    // A single leftover character holds six bits, too few for a byte.
    if (n % 4 == 1) return std::nullopt;
    char* __restrict o = out;
    for (; n >= 4; n -= 4, p += 4) {
        const std::uint32_t a = kValues[p[0]], b = kValues[p[1]], c = kValues[p[2]], d = kValues[p[3]];
        if ((a | b | c | d) & 64) return std::nullopt;
        const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        *o++ = static_cast<char>(v >> 16);
        *o++ = static_cast<char>(v >> 8);
        *o++ = static_cast<char>(v);
    }
    if (n == 2) {
        const std::uint32_t a = kValues[p[0]], b = kValues[p[1]];
        // Two characters carry 12 bits for one byte, so the low four must be zero. "Zg" ends in 32
        // and passes; "Zh" ends in 33 and is refused, otherwise both would decode to "f".
        if (((a | b) & 64) || (b & 15) != 0) return std::nullopt;
        *o++ = static_cast<char>((a << 2) | (b >> 4));
    } else if (n == 3) {
        const std::uint32_t a = kValues[p[0]], b = kValues[p[1]], c = kValues[p[2]];
        // Three characters carry 18 bits for two bytes, leaving two that must be zero: "8" is 60
        // and passes, "9" is 61 and is refused.
        if (((a | b | c) & 64) || (c & 3) != 0) return std::nullopt;
        const std::uint32_t v = (a << 10) | (b << 4) | (c >> 2);
        *o++ = static_cast<char>(v >> 8);
        *o++ = static_cast<char>(v);
    }
    return static_cast<std::size_t>(o - out);
}

std::optional<std::string> base64url_decode(std::string_view text) {
    // The pointer overload does not check for room, so the string must have its full size before
    // the call.
    std::string out(base64url_decoded_max(text.size()), '\0');
    auto n = base64url_decode(text, out.data());
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
}

namespace {

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// acc collects six bits per character and gives up a byte once eight are waiting. For "Zm8=", "Z"
// leaves 6 bits, "m" makes 12 and emits "f", "8" makes 10 and emits "o", and the last two bits are
// dropped. When it returns false, out may already hold the bytes decoded so far.
bool base64_decode(std::string_view text, std::string& out) {
    out.clear();
    std::uint32_t acc = 0;
    int bits = 0;
    int pad = 0;
    for (unsigned char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++pad;
            continue;
        }
        if (pad) return false;
        int v = base64_value(c);
        if (v < 0) return false;
        // Old bits may shift out of the top without harm, as only the lowest `bits` bits are still
        // unread.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    if (bits >= 6) return false;  // one character left over: not base64
    // The count of "=" is bounded but not compared with the text's length, since padding is
    // optional.
    return pad <= 2;
}

}  // namespace lib::digest
