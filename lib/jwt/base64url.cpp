/*
 * Converts between bytes and unpadded base64url text through two tables, one for each direction.
 * Both directions work on whole groups of three bytes and four characters, then treat the one or
 * two bytes left over separately. Decoding is strict: padding, white space and non-zero spare bits
 * are refused, so a byte sequence has just one accepted text. The string-returning forms wrap the
 * ones that write into the caller's storage.
 */
#include "lib/jwt/base64url.hpp"

#include <array>
#include <cstdint>

namespace lib::jwt {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of each character, 64 for a character outside the alphabet.
constexpr std::array<std::uint8_t, 256> kValues = [] {
    std::array<std::uint8_t, 256> t{};
    // 64 is the first value with bit 6 set, and real values stop at 63, so the decoder can OR
    // several lookups and test that one bit.
    t.fill(64);
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}();

}  // namespace

// Grows the string first and then writes through a raw pointer. `bytes` must not view `out`
// itself, since the resize may move its storage.
void base64url_append(std::string& out, std::string_view bytes) {
    const std::size_t start = out.size();
    out.resize(start + base64url_size(bytes.size()));
    char* o = out.data() + start;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    for (; n >= 3; n -= 3, p += 3) {
        // "Man" is 0x4d616e, which splits into 19, 22, 5 and 46 and gives "TWFu".
        const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    // One byte gives two characters and two bytes give three, with the spare low bits zero: "M"
    // becomes "TQ".
    if (n == 1) {
        *o++ = kAlphabet[p[0] >> 2];
        *o++ = kAlphabet[(p[0] & 3) << 4];
    } else if (n == 2) {
        const std::uint32_t v = (std::uint32_t{p[0]} << 8) | p[1];
        *o++ = kAlphabet[v >> 10];
        *o++ = kAlphabet[(v >> 4) & 63];
        *o++ = kAlphabet[(v & 15) << 2];
    }
}

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    base64url_append(out, bytes);
    return out;
}

std::optional<std::size_t> base64url_decode(std::string_view text, char* out) noexcept {
    // The text and the output never overlap: with that said, the compiler need
    // not reload the text after every byte written.
    const unsigned char* __restrict p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size();
    // A single leftover character carries six bits, too few for a byte.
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
        // The low four bits of the second character belong to no byte. "TQ" decodes to "M", but
        // "TR" is refused, as it would be a second spelling of it.
        if (((a | b) & 64) || (b & 15) != 0) return std::nullopt;
        *o++ = static_cast<char>((a << 2) | (b >> 4));
    } else if (n == 3) {
        const std::uint32_t a = kValues[p[0]], b = kValues[p[1]], c = kValues[p[2]];
        if (((a | b | c) & 64) || (c & 3) != 0) return std::nullopt;
        const std::uint32_t v = (a << 10) | (b << 4) | (c >> 2);
        *o++ = static_cast<char>(v >> 8);
        *o++ = static_cast<char>(v);
    }
    return static_cast<std::size_t>(o - out);
}

std::optional<std::string> base64url_decode(std::string_view text) {
    // Sized for the longest result, then cut to the count the decoder returns.
    std::string out(base64url_decoded_max(text.size()), '\0');
    auto n = base64url_decode(text, out.data());
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
}

}  // namespace lib::jwt
