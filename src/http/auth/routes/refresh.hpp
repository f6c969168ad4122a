#pragma once
// GET /auth (and HEAD): token renewal, behind check_auth. The new token keeps
// the caller's sub, pua and per; its exp is now + TOKEN_LIFETIME_MS, or the
// query's "exp" when that is earlier (a caller may shorten, never lengthen).
//
// The account is read again: when its `users` row is gone, or its _updated_at
// is no longer the token's pua (every password change moves it), the answer is
// 401 with an empty body, so a changed or deleted account ends its renewal
// chain. Answers in order: 400 "Failed to deserialize query string: ..." for a
// query that does not read as RefreshQuery, 401 without valid claims, the
// account read's 500, 401 for a gone or changed account, 500 for a signing
// failure, then the encoder's 406 and 500.
#include <cstdint>
#include <optional>

#include "lib/error/error.hpp"
#include "lib/http/message.hpp"
#include "lib/http_router/extract.hpp"

namespace quelvaron::http::auth::routes::refresh {

// The query of GET /auth: "exp", an optional unsigned 64-bit number of epoch
// milliseconds: decimal digits with at most one leading "+" (after form
// decoding, so sent as "%2B"), leading zeros allowed. A second "exp" is
// refused ("duplicate field `exp`"); other keys are ignored.
struct RefreshQuery {
    std::optional<std::uint64_t> exp;
    static lib::Result<RefreshQuery> from_query(const lib::http::FormPairs& pairs);
};

lib::http::Task<lib::http::Response> refresh(lib::http::Request req);

}  // namespace quelvaron::http::auth::routes::refresh
