#include "lib/digest/digest.hpp"

#include <gtest/gtest.h>

namespace d = lib::digest;

TEST(Digest, KnownValues) {
    EXPECT_EQ(d::hex(d::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(d::hex(d::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231, test case 2.
    EXPECT_EQ(d::hex(d::hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(d::hex(d::md5("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(d::base64(d::md5("")), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

TEST(Digest, Base64Padding) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="},
    };
    for (auto [in, out] : cases) EXPECT_EQ(d::base64(in), out) << in;
}
