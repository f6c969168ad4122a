/*
 * Exchanges a user name and password for a signed token. The users row is read by name, its stored
 * hash is compared with the given password, and the claims are then filled from that same row, so
 * later token checks need no database read.
 */
#include "src/http/auth/routes/authorize.hpp"

#include <optional>
#include <string>
#include <utility>

#include "src/db/doc.hpp"
#include "src/db/statements.hpp"
#include "src/http/auth.hpp"
#include "src/http/auth/claims.hpp"
#include "src/http/auth/user.hpp"
#include "src/http/from_request.hpp"
#include "src/http/to_response.hpp"

namespace quelvaron::http::auth::routes::authorize {

lib::http::Task<lib::http::Response> authorize(lib::http::Request req) {
    auto payload = from_request::from_request<AuthPayload>(req);
    if (!payload) co_return std::move(payload).response();

    auto row = co_await db::get(std::string(user::kUsers), payload->username, std::nullopt);
    if (!row) co_return std::move(row).response();
    // Only data is moved out of the row; _id and _updated_at stay intact for the claims below.
    auto account = user::user_from_value(std::move(row->data));
    if (!account) co_return lib::http::plain_text(500, "user data error");
    if (!password_matches(payload->password, account->password)) co_return lib::http::plain_text(401, "wrong password");

    // With now = 1,000,000 ms the token expires at 4,600,000. The _updated_at stored as pua is
    // what renewal compares with the row.
    claims::Claims c{std::move(row->_id),
                     static_cast<std::uint64_t>(db::doc::now_millis()) + claims::TOKEN_LIFETIME_MS,
                     row->_updated_at, std::move(account->permissions)};
    auto token = claims::issue_token(c);
    if (!token) co_return lib::http::plain_text(500, token.error().message());
    co_return to_response::to_response(req.headers, claims::TokenResponse{std::move(*token)});
}

}  // namespace quelvaron::http::auth::routes::authorize
