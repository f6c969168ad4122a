#pragma once
// Accounts and bearer tokens: the token keys, the password hash, the request
// records of sign-in and password change, and the set-up step that the HTTP
// start runs for this route family.
//
// Tokens are compact JWS signed with HS256 under the raw bytes of the auth
// secret (src/http/auth/claims.hpp); accounts are the documents of the
// collection `users` (src/http/auth/user.hpp); POST, GET and PUT /auth are in
// src/http/auth/routes.hpp.
#include <optional>
#include <string>
#include <string_view>

#include "lib/digest/digest.hpp"
#include "lib/error/error.hpp"
#include "lib/http/message.hpp"
#include "lib/http_router/router.hpp"
#include "lib/once_cell/once_cell.hpp"
#include "lib/record/record.hpp"

namespace quelvaron::http::auth {

// The signing and the verification key, both from the bytes of the secret.
struct Keys {
    lib::digest::HmacSha256Key encoding;
    lib::digest::HmacSha256Key decoding;
};

// Set by init_keys before any route is served; never changed afterwards.
extern lib::OnceCell<Keys> KEYS;

// Builds both keys from the bytes of Env.auth_secret and stores them in KEYS,
// unless KEYS already holds keys (the first ones stay). Never fails: when the
// settings cannot be read the cell stays empty, and then no token is issued or
// accepted.
void init_keys();

// The stored form of a password: lower-case hexadecimal SHA-256 of the
// password's bytes followed by the bytes of Env.auth_secret (no salt, no
// separator; the secret is the same for every account).
std::string hash_password(std::string password);
// The same over a given secret.
std::string hash_password(std::string_view password, std::string_view secret);
// Whether `password` hashes to `stored`, compared in constant time.
bool password_matches(std::string_view password, std::string_view stored);

inline constexpr std::string_view kUsernameExpected = "username must not be empty";
inline constexpr std::string_view kPasswordExpected = "the length of password must be greater than or equal to 6";

// Field checks, run as each string is read: the reader's refusal text, or nothing.
std::optional<std::string> validate_username(const std::string& username);
// At least 6 bytes (not characters).
std::optional<std::string> validate_password(const std::string& password);

// Body of POST /auth.
struct AuthPayload {
    std::string username;
    std::string password;
};
LIB_RECORD(AuthPayload, username, password);
constexpr auto record_options(const AuthPayload*) {
    using lib::record::field;
    return lib::record::options(field<&AuthPayload::username>.check(validate_username),
                                field<&AuthPayload::password>.check(validate_password));
}

// Body of PUT /auth.
struct ResetPayload {
    std::string old_password;
    std::string new_password;
};
LIB_RECORD(ResetPayload, old_password, new_password);
constexpr auto record_options(const ResetPayload*) {
    using lib::record::field;
    return lib::record::options(field<&ResetPayload::old_password>.check(validate_password),
                                field<&ResetPayload::new_password>.check(validate_password));
}

// The set-up step: init_keys, then the accounts table and the initial account
// (user::init_default_user, whose error is returned unchanged and drops the
// router), then the /auth routes (routes::register_routes).
lib::http::Task<lib::Result<lib::http::Router>> init(lib::http::Router router);

}  // namespace quelvaron::http::auth
