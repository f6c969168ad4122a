#pragma once
// POST /auth: sign-in. The body (AuthPayload, JSON or MessagePack) names the
// account and its password; the answer is a TokenResponse whose token carries
// the account's id, its row's _updated_at and its permissions, valid for
// TOKEN_LIFETIME_MS. In order: 500/422 from the body decoder, the account read
// (500 texts, 404 with an empty body for an unknown user), 500 "user data
// error", 401 "wrong password", 500 for a signing failure, then the encoder's
// 406 and 500. Nothing is written, nothing is logged.
#include "lib/http/message.hpp"

namespace quelvaron::http::auth::routes::authorize {

lib::http::Task<lib::http::Response> authorize(lib::http::Request req);

}  // namespace quelvaron::http::auth::routes::authorize
