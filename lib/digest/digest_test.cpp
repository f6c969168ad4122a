/*
 * Checks the hashes, the MACs and the comparison in two ways: against published vectors, and
 * against OpenSSL's own one-shot functions on generated input. Lengths are chosen around the
 * 64-byte block, where buffering and padding change course. The tests also cover what incremental
 * use relies on: the way input is cut into pieces must not change the digest, and a copied hasher
 * must be independent of its source.
 */
#include "lib/digest/digest.hpp"

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lib/digest/encoding.hpp"

namespace d = lib::digest;

namespace {

// The view refers to the caller's buffer without copying, so the buffer must outlive it.
std::string_view raw(const unsigned char* p, std::size_t n) { return std::string_view(reinterpret_cast<const char*>(p), n); }

}  // namespace

TEST(Digest, KnownValues) {
    EXPECT_EQ(d::hex(d::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(d::hex(d::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231, test case 2.
    EXPECT_EQ(d::hex(d::hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(d::hex(d::md5("")), "d41d8cd98f00b204e9800998ecf8427e");
    // The same 16 bytes as above in another notation; 16 is one more than a multiple of three,
    // hence the two "=".
    EXPECT_EQ(d::base64(d::md5("")), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

TEST(Sha256, StandardVectors) {
    EXPECT_EQ(d::hex(d::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(d::hex(d::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(d::hex(d::sha256("ab", "c")), d::hex(d::sha256("abc")));
    // Joined lengths on both sides of the block boundaries, against OpenSSL's one-shot digest.
    for (std::size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
        // Padding adds at least nine bytes, a marker and an eight-byte length. So 55 bytes still
        // fit one block (55 + 9 = 64) while 56 need a second, and 119 and 120 straddle the next
        // boundary in the same way.
        std::string s(n, 'x');
        // Splits at 0 and n leave one of the two arguments empty.
        for (std::size_t split : {std::size_t{0}, n / 2, n}) {
            unsigned char ref[32];
            SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), ref);
            EXPECT_EQ(d::bytes(d::sha256(std::string_view(s).substr(0, split), std::string_view(s).substr(split))),
                      raw(ref, 32))
                << n << " " << split;
        }
    }
}

TEST(Sha256, HasherTakesPiecesAndCopiesItsState) {
    std::string s(300, '\0');
    // A fixed seed keeps the input the same from run to run.
    std::mt19937 rng(5);
    for (auto& c : s) c = static_cast<char>(rng());
    const d::Sha256Digest whole = d::sha256(s);
    // One byte at a time, and pieces of every size up to two blocks.
    d::Sha256Hasher bytewise;
    for (char c : s) bytewise.update(std::string_view(&c, 1));
    EXPECT_EQ(bytewise.finish(), whole);
    for (std::size_t piece = 1; piece <= 128; ++piece) {
        d::Sha256Hasher h;
        // substr clamps the last piece: with 128 the pieces are 128, 128 and 44 bytes.
        for (std::size_t at = 0; at < s.size(); at += piece) h.update(std::string_view(s).substr(at, piece));
        EXPECT_EQ(h.finish(), whole) << piece;
    }
    // A copy continues from the state it was copied from; the original is untouched.
    d::Sha256Hasher prefix;
    // 100 bytes is one full block and 36 buffered bytes, so the copy must carry over the partial
    // block as well as the hash state.
    prefix.update(std::string_view(s).substr(0, 100));
    d::Sha256Hasher copy = prefix;
    EXPECT_EQ(copy.update(std::string_view(s).substr(100)).finish(), whole);
    // Runs after the copy was finished, so a buffer shared between the two would show up here as a
    // wrong digest.
    EXPECT_EQ(prefix.update("x").finish(), d::sha256(std::string_view(s).substr(0, 100), "x"));
}

TEST(HmacSha256, Rfc4231AndOpenSsl) {
    // RFC 4231 test cases 1, 2 and 6 (a key longer than the block).
    EXPECT_EQ(d::hex(d::HmacSha256Key(std::string(20, '\x0b')).mac("Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(d::hex(d::HmacSha256Key("Jefe").mac("what do ya want ", "for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // The 131-byte key takes the branch that hashes the key first; the shorter keys above are
    // padded with zeros instead.
    EXPECT_EQ(d::hex(d::HmacSha256Key(std::string(131, '\xaa')).mac("Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    EXPECT_EQ(d::hex(d::hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    std::mt19937 rng(11);
    // 64 is the longest key used directly and 65 the shortest one that is hashed.
    for (std::size_t klen : {0u, 1u, 32u, 63u, 64u, 65u, 200u}) {
        std::string key(klen, '\0');
        for (auto& c : key) c = static_cast<char>(rng());
        // One key object serves the five messages below, so a mac() that altered the stored states
        // would fail from the second message on.
        d::HmacSha256Key k(key);
        for (std::size_t mlen : {0u, 1u, 55u, 64u, 150u}) {
            std::string msg(mlen, '\0');
            for (auto& c : msg) c = static_cast<char>(rng());
            unsigned char ref[32];
            unsigned int len = 0;
            HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
                 msg.size(), ref, &len);
            // len was set by HMAC, so the reference is compared at the length OpenSSL reported.
            EXPECT_EQ(d::hex(k.mac(msg)), d::hex(raw(ref, len)));
            EXPECT_EQ(d::hex(d::hmac_sha256(key, msg)), d::hex(raw(ref, len)));
        }
    }
}

TEST(ConstantTimeEqual, ComparesLengthAndBytes) {
    EXPECT_TRUE(d::equal_constant_time("", ""));
    EXPECT_TRUE(d::equal_constant_time("abc", "abc"));
    EXPECT_FALSE(d::equal_constant_time("abc", "abd"));
    // The shorter text is a prefix of the longer, so only the length check can tell them apart.
    EXPECT_FALSE(d::equal_constant_time("abc", "abcd"));
    EXPECT_FALSE(d::equal_constant_time("ABC", "abc"));
}
