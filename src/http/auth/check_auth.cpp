/*
 * Lets a request through to the next handler only when its bearer token verifies; the claims
 * themselves are not passed on.
 */
#include "src/http/auth/check_auth.hpp"

#include <utility>

#include "src/http/auth/claims.hpp"

namespace quelvaron::http::auth::check_auth {

lib::http::Task<lib::http::Response> check_auth(lib::http::Request req, lib::http::Handler next) {
    if (!claims::from_headers(req.headers)) co_return lib::http::Response(401);
    co_return co_await next(std::move(req));
}

}  // namespace quelvaron::http::auth::check_auth
