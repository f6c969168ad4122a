// The SHA-256 state functions are marked deprecated in OpenSSL 3 in favour of
// EVP, whose contexts cannot be copied without allocating; an HMAC key keeps
// two precomputed states and copies them per call, so the plain state API is used.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "lib/digest/digest.hpp"

#include <openssl/err.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

namespace lib::digest {

namespace {

template <class State>
SHA256_CTX* ctx(State& s) noexcept {
    // SHA256_CTX is built in place inside the opaque buffer, so these checks stop the build if
    // OpenSSL's struct outgrows the buffer or needs stricter alignment.
    static_assert(sizeof(SHA256_CTX) <= sizeof(s.bytes));
    static_assert(alignof(SHA256_CTX) <= alignof(State));
    return reinterpret_cast<SHA256_CTX*>(s.bytes);
}

}  // namespace

Sha256Hasher::Sha256Hasher() noexcept { SHA256_Init(ctx(state_)); }

Sha256Hasher& Sha256Hasher::update(std::string_view bytes) noexcept {
    // An empty view may have a null data(), so it never reaches OpenSSL.
    if (!bytes.empty()) SHA256_Update(ctx(state_), bytes.data(), bytes.size());
    return *this;
}

Sha256Digest Sha256Hasher::finish() noexcept {
    Sha256Digest d;
    SHA256_Final(d.data(), ctx(state_));
    return d;
}

Sha256Digest sha256(std::string_view a, std::string_view b) noexcept {
    return Sha256Hasher().update(a).update(b).finish();
}

// Brings the key to exactly one 64-byte block. A 131-byte key is replaced by its 32-byte digest
// followed by 32 zeros, a 64-byte key is used as it is, and a shorter one keeps the zeros already
// in the block.
HmacSha256Key::HmacSha256Key(std::string_view key) noexcept {
    constexpr std::size_t kBlock = SHA256_CBLOCK;
    unsigned char block[kBlock] = {};
    if (key.size() > kBlock) {
        const Sha256Digest d = sha256(key);
        std::memcpy(block, d.data(), d.size());
    } else if (!key.empty()) {
        std::memcpy(block, key.data(), key.size());
    }
    char pad[kBlock];
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<char>(block[i] ^ 0x36);
    // Each pad fills a whole block, so both stored states stand at a block boundary and mac() can
    // resume from them.
    inner_.update(std::string_view(pad, kBlock));
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<char>(block[i] ^ 0x5c);
    outer_.update(std::string_view(pad, kBlock));
    // A plain memset just before the return could be optimised away as a dead store.
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
}

Sha256Digest HmacSha256Key::mac(std::string_view a, std::string_view b) const noexcept {
    // Works on copies, because finish() spends a hasher; the stored states stay as they were and
    // the key can serve further calls.
    Sha256Hasher inner = inner_;
    const Sha256Digest inner_digest = inner.update(a).update(b).finish();
    Sha256Hasher outer = outer_;
    return outer.update(bytes(inner_digest)).finish();
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) noexcept {
    return HmacSha256Key(key).mac(data);
}

Md5Digest md5(std::string_view data) noexcept {
    Md5Digest out;
    unsigned int n = 0;
    ::EVP_Digest(data.data(), data.size(), out.data(), &n, ::EVP_md5(), nullptr);
    return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) noexcept {
    // CRYPTO_memcmp takes one length for both sides, so unequal sizes must be settled first.
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string openssl_error_text(std::string_view fallback) {
    // Taken before the queue is cleared, which would discard it.
    const unsigned long e = ::ERR_get_error();
    ::ERR_clear_error();
    if (e == 0) return std::string(fallback);
    char buf[256];
    ::ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

}  // namespace lib::digest
