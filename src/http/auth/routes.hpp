#pragma once
// The /auth routes, each on a router of its own, merged in this order:
//   POST /auth  sign-in (routes/authorize.hpp), no token needed;
//   GET  /auth  renewal (routes/refresh.hpp), behind check_auth (HEAD too);
//   PUT  /auth  password change (routes/reset.hpp), behind check_auth.
// The router merged last gives the path its method fallback, wrapped in
// check_auth: any other method gets 401 without a valid token, 405 with one.
#include "lib/http_router/router.hpp"

namespace quelvaron::http::auth::routes {

// `router` with the /auth routes merged in. (The name `register` is taken by
// the language.)
lib::http::Router register_routes(lib::http::Router router);

}  // namespace quelvaron::http::auth::routes
