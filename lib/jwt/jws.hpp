#pragma once
// Compact JSON Web Signatures (RFC 7515) signed with HS256: the three
// base64url parts "header.payload.signature", the signature being the
// HMAC-SHA256 of the ASCII text "header.payload". The hash, the MAC key and
// base64url are lib/digest's.
//
// Which algorithms a caller accepts, and what it requires of the payload, are
// the caller's rules: this layer splits a token, checks its signature and reads
// the header's "alg".
#include <optional>
#include <string>
#include <string_view>

#include "lib/digest/digest.hpp"

namespace lib::jwt {

// The parts of a compact token, still base64url-encoded.
struct Compact {
    std::string_view header;
    std::string_view payload;
    std::string_view signature;
    // "header.payload": the signed bytes.
    std::string_view signing_input;
};

// Exactly three parts separated by "."; nothing for any other number of parts.
std::optional<Compact> split(std::string_view token) noexcept;

// Whether the signature part is the strict base64url text of the HMAC-SHA256
// of the signing input under `key` (compared in constant time).
bool hs256_valid(const lib::digest::HmacSha256Key& key, const Compact& token) noexcept;

// The compact token for an already serialised header and payload.
std::string hs256_sign(const lib::digest::HmacSha256Key& key, std::string_view header_json, std::string_view payload_json);
// The same with the header already in its base64url form.
std::string hs256_sign_encoded(const lib::digest::HmacSha256Key& key, std::string_view header_b64, std::string_view payload_json);

// The "alg" of a JOSE header: the header must be one JSON object whose "alg"
// member is a string and whose "typ", when present and not null, is a string;
// other members are not examined. Nothing when it is not such a header.
std::optional<std::string> header_alg(std::string_view header_json);

// Whether the JSON text starts, after white space, with "{" (the claims and
// the header of a token are objects, never the array form a record reader
// would also take).
bool starts_object(std::string_view json) noexcept;

}  // namespace lib::jwt
