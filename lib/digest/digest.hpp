#pragma once
// SHA-256, HMAC-SHA-256 and MD5 over bytes, and the hexadecimal and base64
// texts they are usually written as. Light header.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lib::digest {

using Sha256 = std::array<std::uint8_t, 32>;
using Md5 = std::array<std::uint8_t, 16>;

Sha256 sha256(std::string_view data);
Sha256 hmac_sha256(std::string_view key, std::string_view data);
Md5 md5(std::string_view data);

// Lower-case hexadecimal, two digits per byte.
std::string hex(std::string_view bytes);
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
    return hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string base64(std::string_view bytes);
template <std::size_t N>
std::string base64(const std::array<std::uint8_t, N>& bytes) {
    return base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

// The bytes of a digest as a key or as data for a further digest.
template <std::size_t N>
std::string_view bytes(const std::array<std::uint8_t, N>& d) {
    return std::string_view(reinterpret_cast<const char*>(d.data()), N);
}

}  // namespace lib::digest
