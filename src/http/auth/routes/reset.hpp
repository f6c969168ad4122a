#pragma once
// PUT /auth: password change of the caller's own account, behind check_auth.
// The body (ResetPayload) is decoded first; then the claims are read again;
// then, in one transaction (db::update_locked), the account row is read under
// a row lock, the old password checked and the row's data rewritten with the
// new hash (nickname and permissions as read, other members dropped) and a
// moved _updated_at. A row deleted meanwhile gives 404 and is never written
// back; a concurrent change of the row is read, not overwritten.
//
// Answers in order: 500/422 from the body decoder, 401 (empty) without valid
// claims, the read's 500 texts, 404 (empty) for a missing row, 500 "user data
// is invalid", 401 "wrong password", 500 "update user failed" when the write
// fails, and 204 with an empty body. Never negotiated (no 406).
#include "lib/http/message.hpp"

namespace quelvaron::http::auth::routes::reset {

lib::http::Task<lib::http::Response> reset(lib::http::Request req);

}  // namespace quelvaron::http::auth::routes::reset
