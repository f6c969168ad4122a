#pragma once
// The bearer tokens of the service: the claims they carry, issuing one, and
// reading the caller's claims from the "authorization" header.
//
// A token is a compact JWS: base64url (no "=") of the header
// {"typ":"JWT","alg":"HS256"}, ".", base64url of the claims' compact JSON
// {"sub":..,"exp":..,"pua":..,"per":[..]}, ".", base64url of the HMAC-SHA256 of
// the first two parts under the auth secret. `exp` counts milliseconds.
//
// Reading accepts only HS256 ("none", HS512 and every other "alg" are refused),
// exactly three parts, a valid signature, a payload that is one JSON object
// read as Claims (every member present once, "exp" and "pua" integers without
// fraction or exponent, other members skipped, "aud" refused), and an `exp`
// not before the current millisecond.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/digest/digest.hpp"
#include "lib/error/error.hpp"
#include "lib/http/message.hpp"
#include "lib/record/record.hpp"

namespace quelvaron::http::auth::claims {

// Lifetime of a token issued at sign-in or renewal: one hour.
inline constexpr std::uint64_t TOKEN_LIFETIME_MS = 3'600'000;

// The header every token carries, and its base64url form.
inline constexpr std::string_view kHeaderJson = R"({"typ":"JWT","alg":"HS256"})";
inline constexpr std::string_view kHeaderB64 = "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9";

// The "alg" values a token may name.
inline constexpr std::string_view kAllowedAlgorithms[] = {"HS256"};

struct Claims {
    std::string sub;               // the account id (its `users` row's _id)
    std::uint64_t exp = 0;         // expiry, epoch milliseconds
    std::int64_t pua = 0;          // the row's _updated_at at sign-in
    std::vector<std::string> per;  // the account's permissions at sign-in
    friend bool operator==(const Claims&, const Claims&) = default;
};
LIB_RECORD(Claims, sub, exp, pua, per);

// The answer of sign-in and renewal: JSON {"token":..}, MessagePack [token].
struct TokenResponse {
    std::string token;
};
LIB_RECORD(TokenResponse, token);

// Signs `claims` with KEYS.encoding. Fails only when the keys are not set.
lib::Result<std::string> issue_token(const Claims& claims);
// The same under a given key.
std::string issue_token(const lib::digest::HmacSha256Key& key, const Claims& claims);

// The claims of `token` under `key` at the time `now` (ms), or nothing.
std::optional<Claims> verify(const lib::digest::HmacSha256Key& key, std::string_view token, std::uint64_t now);

// The caller's claims: the first "authorization" header, which must be
// non-empty, TAB or visible ASCII only, and start with exactly "Bearer "; the
// rest, untrimmed, is the token, verified with KEYS.decoding. Never an error,
// never a log line: every failure gives nothing.
std::optional<Claims> from_headers(const lib::http::Headers& headers);

}  // namespace quelvaron::http::auth::claims
