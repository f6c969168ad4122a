// The SHA-256 state functions are marked deprecated in OpenSSL 3 in favour of
// EVP, whose contexts cannot be copied without allocating; HMAC keeps two
// precomputed states and copies them per call, so the plain state API is used.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "lib/jwt/sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace lib::jwt {

namespace {

// State only reserves raw bytes, so a context that outgrew them must stop the build, not overrun
// the buffer.
static_assert(sizeof(SHA256_CTX) <= sizeof(Sha256::State::bytes));
static_assert(alignof(SHA256_CTX) <= 8);

SHA256_CTX* ctx(Sha256::State& s) noexcept { return reinterpret_cast<SHA256_CTX*>(s.bytes); }

}  // namespace

Sha256::Sha256() noexcept { SHA256_Init(ctx(state_)); }

// An empty view may hold a null pointer, so it never reaches OpenSSL.
Sha256& Sha256::update(std::string_view bytes) noexcept {
    if (!bytes.empty()) SHA256_Update(ctx(state_), bytes.data(), bytes.size());
    return *this;
}

// Finalising uses up the state and nothing restarts it, so call this once per object.
Digest Sha256::finish() noexcept {
    Digest d;
    SHA256_Final(d.data(), ctx(state_));
    return d;
}

Digest sha256(std::string_view a, std::string_view b) noexcept { return Sha256().update(a).update(b).finish(); }

std::string to_hex(const Digest& d) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(d.size() * 2, '\0');
    for (std::size_t i = 0; i < d.size(); ++i) {
        // Byte 0xaf gives 10 and 15, hence "af".
        out[2 * i] = kDigits[d[i] >> 4];
        out[2 * i + 1] = kDigits[d[i] & 15];
    }
    return out;
}

// A key over 64 bytes is replaced by its 32-byte digest; a shorter one keeps the zero padding of
// `block`. Each pad fills exactly one hash block, so mac() can resume from the stored states.
HmacSha256Key::HmacSha256Key(std::string_view key) noexcept {
    constexpr std::size_t kBlock = SHA256_CBLOCK;
    unsigned char block[kBlock] = {};
    if (key.size() > kBlock) {
        const Digest d = sha256(key);
        std::memcpy(block, d.data(), d.size());
    } else if (!key.empty()) {
        std::memcpy(block, key.data(), key.size());
    }
    unsigned char pad[kBlock];
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
    SHA256_Init(ctx(inner_));
    SHA256_Update(ctx(inner_), pad, kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
    SHA256_Init(ctx(outer_));
    SHA256_Update(ctx(outer_), pad, kBlock);
    // A plain memset before return could be optimised away, leaving key bytes on the stack.
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
}

// Works on a copy of each state, so the key stays unchanged between calls. The inner digest is the
// message of the outer hash.
Digest HmacSha256Key::mac(std::string_view a, std::string_view b) const noexcept {
    Sha256::State s = inner_;
    if (!a.empty()) SHA256_Update(ctx(s), a.data(), a.size());
    if (!b.empty()) SHA256_Update(ctx(s), b.data(), b.size());
    Digest inner;
    SHA256_Final(inner.data(), ctx(s));
    s = outer_;
    SHA256_Update(ctx(s), inner.data(), inner.size());
    Digest out;
    SHA256_Final(out.data(), ctx(s));
    return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    // Two empty views are equal without handing possibly null pointers to CRYPTO_memcmp.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lib::jwt
