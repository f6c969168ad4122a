#pragma once
// The accounts of the end-to-end tests: the two secrets that base_env() gives
// the service, and the stored form of a password, computed here with OpenSSL
// alone (independently of the service's own code).
#include <string>
#include <string_view>

namespace qvn_test {

inline const std::string kAuthSecret = "test-auth-secret";
inline const std::string kAdminPassword = "test-admin-pw";

// Lower-case hexadecimal, two digits per byte.
std::string hex_lower(std::string_view bytes);

// Lower-case hex SHA-256 of the password followed by the secret.
std::string stored_password(std::string_view password, std::string_view secret = kAuthSecret);

}  // namespace qvn_test
