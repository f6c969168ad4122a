#pragma once
// Bytes as text: lower-case hexadecimal, standard base64 (RFC 4648 alphabet,
// "=" padding), and base64url (the URL-safe alphabet "A-Z a-z 0-9 - _")
// without padding, as compact JSON Web Signatures use it.
//
// base64url decoding is strict, so that one byte string has exactly one text:
// only the alphabet, no "=", no length of the form 4k+1, and the unused low
// bits of the last character zero.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/digest/digest.hpp"

namespace lib::digest {

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string hex(std::string_view bytes);
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& d) {
    return hex(bytes(d));
}

std::string base64(std::string_view bytes);
template <std::size_t N>
std::string base64(const std::array<std::uint8_t, N>& d) {
    return base64(bytes(d));
}

// Length of the base64url text for `n` bytes.
constexpr std::size_t base64url_size(std::size_t n) noexcept { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }
// Largest number of bytes a base64url text of `n` characters decodes to.
constexpr std::size_t base64url_decoded_max(std::size_t n) noexcept { return n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1); }

std::string base64url(std::string_view bytes);
// Appends the base64url text of `bytes` to `out`.
void base64url_append(std::string& out, std::string_view bytes);

// Decodes `text` into `out`, which has room for base64url_decoded_max(text.size())
// bytes and does not overlap `text`; the number of bytes written, or nothing for a text that is not strict
// base64url (then `out` may hold garbage).
std::optional<std::size_t> base64url_decode(std::string_view text, char* out) noexcept;
std::optional<std::string> base64url_decode(std::string_view text);

// Standard base64 as PEM bodies carry it, into `out`: padding optional, white
// space skipped. False on any other character, on data after padding, or on a
// dangling single character.
bool base64_decode(std::string_view text, std::string& out);

}  // namespace lib::digest
