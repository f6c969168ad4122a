/*
 * Issues a fresh token from a still valid one. The old claims are reused and only exp is replaced,
 * after the users row has been read again to confirm that the account has not changed since
 * sign-in.
 */
#include "src/http/auth/routes/refresh.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "lib/codec/codec.hpp"
#include "lib/text/number.hpp"
#include "src/db/doc.hpp"
#include "src/db/statements.hpp"
#include "src/http/auth/claims.hpp"
#include "src/http/auth/user.hpp"
#include "src/http/to_response.hpp"

namespace quelvaron::http::auth::routes::refresh {

namespace {

// An unsigned 64-bit decimal number, or the reason it is not one.
lib::Result<std::uint64_t> parse_u64(std::string_view text) {
    lib::text::DecimalError why{};
    if (auto n = lib::text::parse_unsigned(text, UINT64_MAX, &why)) return *n;
    return lib::fail(std::string(lib::text::describe(why)));
}

}  // namespace

lib::Result<RefreshQuery> RefreshQuery::from_query(const lib::http::FormPairs& pairs) {
    RefreshQuery q;
    for (const auto& [key, value] : pairs) {
        if (key != "exp") continue;
        // q.exp doubles as the "already seen" mark. It is tested before the value is parsed, so
        // "exp=5&exp=x" is reported as a duplicate, not as a bad number.
        if (q.exp) return lib::fail(lib::codec::duplicate_field("exp"));
        auto n = parse_u64(value);
        if (!n) return n.failure();
        q.exp = *n;
    }
    return q;
}

lib::http::Task<lib::http::Response> refresh(lib::http::Request req) {
    auto query = lib::http::query<RefreshQuery>(req);
    if (!query) co_return std::move(query).response();
    // check_auth verified this token against an earlier clock reading; it may have expired since,
    // so an empty result is still possible here.
    auto caller = claims::from_headers(req.headers);
    if (!caller) co_return lib::http::Response(401);

    auto row = co_await db::get(std::string(user::kUsers), caller->sub, std::nullopt);
    if (!row) {
        // A missing row means the token's account is gone, which is answered as an authentication
        // failure; other read errors keep their own response.
        if (row.response().status == 404) co_return lib::http::Response(401);
        co_return std::move(row).response();
    }
    if (row->_updated_at != caller->pua) co_return lib::http::Response(401);

    const std::uint64_t limit = static_cast<std::uint64_t>(db::doc::now_millis()) + claims::TOKEN_LIFETIME_MS;
    // With now = 1,000,000 the limit is 4,600,000: exp=9,000,000 is cut to the limit, while
    // exp=2,000,000 is kept. There is no lower bound, so a past value gives a token that verify
    // refuses at once.
    caller->exp = query->exp ? std::min(*query->exp, limit) : limit;
    auto token = claims::issue_token(*caller);
    if (!token) co_return lib::http::plain_text(500, token.error().message());
    co_return to_response::to_response(req.headers, claims::TokenResponse{std::move(*token)});
}

}  // namespace quelvaron::http::auth::routes::refresh
