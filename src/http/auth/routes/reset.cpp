/*
 * Replaces the caller's password hash. The handler decodes the body and the claims, then hands
 * db::update_locked a callback that checks the old password and builds the new row data, so check
 * and change work on the same read of the row.
 */
#include "src/http/auth/routes/reset.hpp"

#include <string>
#include <utility>

#include "src/db/locked.hpp"
#include "src/http/auth.hpp"
#include "src/http/auth/claims.hpp"
#include "src/http/auth/user.hpp"
#include "src/http/from_request.hpp"

namespace quelvaron::http::auth::routes::reset {

lib::http::Task<lib::http::Response> reset(lib::http::Request req) {
    auto payload = from_request::from_request<ResetPayload>(req);
    if (!payload) co_return std::move(payload).response();
    auto caller = claims::from_headers(req.headers);
    if (!caller) co_return lib::http::Response(401);

    // The callback holds this by reference; payload lives in the coroutine frame and so outlasts
    // the awaited update.
    const ResetPayload& p = *payload;
    // Bound to locals first: g++ 12 destroys some temporaries of a co_await
    // expression twice.
    db::DataChange change = [&p](db::doc::Doc& row) -> db::Outcome<lib::json::Value> {
        // The data is moved out of the row; the callback's return value is its replacement, or the
        // response that refuses the change.
        auto account = user::user_from_value(std::move(row.data));
        if (!account) return lib::http::plain_text(500, "user data is invalid");
        if (!password_matches(p.old_password, account->password)) return lib::http::plain_text(401, "wrong password");
        account->password = hash_password(p.new_password);
        auto data = user::user_to_value(std::move(*account));
        if (!data) return lib::http::plain_text(500, "user data is invalid");
        return std::move(*data);
    };
    lib::http::Response write_failed = lib::http::plain_text(500, "update user failed");
    std::string users(user::kUsers);
    // The row is chosen by the token's sub, as the body names no account.
    auto changed = co_await db::update_locked(std::move(users), std::move(caller->sub), std::move(change),
                                              std::move(write_failed));
    if (!changed) co_return std::move(changed).response();
    // No new token is sent: the moved _updated_at no longer equals the old token's pua, so the
    // caller must sign in again before renewing.
    co_return lib::http::Response(204);
}

}  // namespace quelvaron::http::auth::routes::reset
