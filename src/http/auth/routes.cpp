/*
 * Gives each /auth method a small router of its own and merges the three into the router passed
 * in.
 */
#include "src/http/auth/routes.hpp"

#include <utility>

#include "src/http/auth/check_auth.hpp"
#include "src/http/auth/routes/authorize.hpp"
#include "src/http/auth/routes/refresh.hpp"
#include "src/http/auth/routes/reset.hpp"

namespace quelvaron::http::auth::routes {

lib::http::Router register_routes(lib::http::Router router) {
    lib::http::Router sign_in;
    sign_in.post("/auth", authorize::authorize);
    lib::http::Router renew;
    // The layer goes on before the merge, so it wraps this route and not sign-in, which has to
    // work without a token.
    renew.get("/auth", refresh::refresh).layer(check_auth::check_auth);
    lib::http::Router change;
    change.put("/auth", reset::reset).layer(check_auth::check_auth);
    router.merge(std::move(sign_in));
    router.merge(std::move(renew));
    router.merge(std::move(change));
    return router;
}

}  // namespace quelvaron::http::auth::routes
