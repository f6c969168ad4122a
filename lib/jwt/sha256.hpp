#pragma once
// SHA-256 and HMAC-SHA256 (RFC 2104) on OpenSSL's SHA-256, and a comparison
// whose time does not depend on where two byte strings differ.
//
// An HmacSha256Key keeps the hash states after the key's inner and outer
// blocks, so a MAC costs two copies of a small state and the message's blocks:
// no allocation, no key schedule per call.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace lib::jwt {

using Digest = std::array<unsigned char, 32>;

class Sha256 {
public:
    Sha256() noexcept;
    Sha256& update(std::string_view bytes) noexcept;
    Digest finish() noexcept;

    // OpenSSL's SHA256_CTX, kept opaque so that this header needs no OpenSSL header.
    struct State {
        alignas(8) unsigned char bytes[112];
    };

private:
    friend class HmacSha256Key;
    State state_;
};

// The digest of the bytes of `a` followed by those of `b`.
Digest sha256(std::string_view a, std::string_view b = {}) noexcept;

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string to_hex(const Digest& d);

class HmacSha256Key {
public:
    explicit HmacSha256Key(std::string_view key) noexcept;
    // HMAC-SHA256 of the bytes of `a` followed by those of `b`.
    Digest mac(std::string_view a, std::string_view b = {}) const noexcept;

private:
    Sha256::State inner_;
    Sha256::State outer_;
};

// Whether `a` and `b` hold the same bytes. The lengths are compared first
// (they are not secret); equal lengths are compared in constant time.
bool equal_constant_time(std::string_view a, std::string_view b) noexcept;

}  // namespace lib::jwt
