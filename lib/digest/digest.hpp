#pragma once
// SHA-256 (one-shot and incremental), HMAC-SHA-256 (RFC 2104) and MD5 over
// bytes, on OpenSSL, and a comparison whose time does not depend on where two
// byte strings differ. Light header: no OpenSSL header comes with it. The
// texts digests are written as are in lib/digest/encoding.hpp.
//
// An HmacSha256Key keeps the hash states after the key's inner and outer
// blocks, so a MAC under it costs two copies of a small state and the
// message's blocks: no allocation, no key schedule per call. hmac_sha256
// builds such a key for one MAC.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lib::digest {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Md5Digest = std::array<std::uint8_t, 16>;

// SHA-256 over bytes given in pieces. Copying a hasher copies its state, so a
// common prefix can be hashed once and continued in several ways.
class Sha256Hasher {
public:
    Sha256Hasher() noexcept;
    Sha256Hasher& update(std::string_view bytes) noexcept;
    // The digest of everything given so far; the hasher is then spent.
    Sha256Digest finish() noexcept;

private:
    // OpenSSL's SHA256_CTX, kept opaque so that this header needs no OpenSSL header.
    struct State {
        alignas(8) unsigned char bytes[112];
    };
    State state_;
};

// The SHA-256 of the bytes of `a` followed by those of `b`.
Sha256Digest sha256(std::string_view a, std::string_view b = {}) noexcept;

class HmacSha256Key {
public:
    explicit HmacSha256Key(std::string_view key) noexcept;
    // HMAC-SHA-256 of the bytes of `a` followed by those of `b`.
    Sha256Digest mac(std::string_view a, std::string_view b = {}) const noexcept;

private:
    Sha256Hasher inner_;
    Sha256Hasher outer_;
};

// HMAC-SHA-256 of `data` under `key`, for a key used once; a key that signs
// again and again is an HmacSha256Key.
Sha256Digest hmac_sha256(std::string_view key, std::string_view data) noexcept;

Md5Digest md5(std::string_view data) noexcept;

// The bytes of a digest, as a key or as data for a further digest.
template <std::size_t N>
std::string_view bytes(const std::array<std::uint8_t, N>& d) noexcept {
    return std::string_view(reinterpret_cast<const char*>(d.data()), N);
}

// Whether `a` and `b` hold the same bytes. The lengths are compared first
// (they are not secret); equal lengths are compared in constant time.
bool equal_constant_time(std::string_view a, std::string_view b) noexcept;

// The text of the oldest error OpenSSL has queued on this thread, or
// `fallback` when there is none; the queue is emptied.
std::string openssl_error_text(std::string_view fallback);

}  // namespace lib::digest
