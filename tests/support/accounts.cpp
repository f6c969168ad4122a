#include "tests/support/accounts.hpp"

#include <openssl/sha.h>

namespace qvn_test {

std::string hex_lower(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string stored_password(std::string_view password, std::string_view secret) {
    std::string joined(password);
    joined += secret;
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), d);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

}  // namespace qvn_test
