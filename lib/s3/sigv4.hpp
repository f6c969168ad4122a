#pragma once
// AWS Signature Version 4 for requests signed in their Authorization header,
// as S3 takes them: the canonical request, the string to sign, the signing key
// derived from the secret, and the header fields that carry the result. Light
// header; pure functions of their inputs (the time is an argument).
#include "lib/http/message.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lib::s3 {

// Static credentials. The secret is only ever used as key material: it never
// appears in a header, a text of this library or an error.
struct Credentials {
    std::string access_key;
    std::string secret_key;
};

// The payload hash of a body that is not hashed (a streamed upload).
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// SigV4's URI encoding: every byte of the UTF-8 text other than A-Z, a-z,
// 0-9, "-", ".", "_" and "~" as "%" and two upper-case hexadecimal digits;
// "/" is kept as it is when `keep_slash` (object keys in paths, copy sources).
std::string uri_encode(std::string_view text, bool keep_slash);

// The canonical query string of (not yet encoded) name/value pairs: each name
// and value URI-encoded, "=" between them (also for an empty value), sorted
// by name, then value, joined with "&". It is also the query to send.
std::string canonical_query(std::vector<std::pair<std::string, std::string>> pairs);

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string amz_date(std::chrono::system_clock::time_point t);

struct Canonical {
    std::string request;         // the canonical request
    std::string signed_headers;  // "host;x-amz-date;..."
};

// The canonical request of a request whose `path` is its encoded path as sent
// (S3 does not encode it a second time), `query` its canonical query and
// `headers` the fields to sign (every one given is signed: names lower-cased,
// values trimmed with inner runs of blanks made one, repeated names joined
// with ","), with the payload hash as sent in x-amz-content-sha256.
Canonical canonical_request(std::string_view method, std::string_view path, std::string_view query,
                            const lib::http::Headers& headers, std::string_view payload_hash);

// "<date>/<region>/<service>/aws4_request".
std::string credential_scope(std::string_view date8, std::string_view region, std::string_view service);

// "AWS4-HMAC-SHA256", the time, the scope and the hex SHA-256 of the canonical
// request, one per line.
std::string string_to_sign(std::string_view amz_date, std::string_view scope, std::string_view canonical_request);

// The hex HMAC of the string to sign under the key derived from the secret,
// the date, the region and the service.
std::string signature(std::string_view secret_key, std::string_view date8, std::string_view region,
                      std::string_view service, std::string_view string_to_sign);

// Signs a request: sets "x-amz-date" and "x-amz-content-sha256", then adds
// "authorization" over every field of `headers` (which must already hold
// "host" and every other field to sign).
void sign(lib::http::Headers& headers, std::string_view method, std::string_view path, std::string_view query,
          std::string_view payload_hash, const Credentials& credentials, std::string_view region,
          std::string_view service, std::chrono::system_clock::time_point now);

}  // namespace lib::s3
