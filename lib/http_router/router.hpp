#pragma once
// A path router over the request/response model of lib/http.
//
// Patterns are lists of "/"-separated segments:
//   literal   `/objects`           matches the same raw text
//   named     `/objects/:table`    takes exactly one non-empty segment
//   catch-all `/files/*key`        last segment only: the rest of the path,
//                                  at least one character, slashes included
// Matching works on the raw (still percent-encoded) path of the target and
// does not depend on the order of registration: at every position a literal
// segment beats a named one and a named one beats a catch-all (with
// backtracking, so `/a/b/c` and `/:x/b/d` both find their paths). The path `/`
// is taken only by the pattern `/`; `/files` and `/files/` are different
// patterns. Captured values are stored raw in `Request::params`, in pattern
// order; lib/http_router/extract.hpp percent-decodes them.
//
// Each pattern owns a method table:
//   - a GET handler also answers HEAD (unless HEAD has its own handler): it
//     gets the request as it came and its answer goes back as it is; the
//     server sends GET's head without the body (lib/http/head.hpp);
//   - a method without a handler goes to the table's method fallback, which by
//     default answers 405 with an empty body; every 405 that leaves the table
//     carries an "allow" header naming the table's methods;
//   - a table made with `any` has one handler for every method and never
//     answers 405.
// A path that no pattern takes goes to the router's not-found handler (404,
// empty body). The method fallback and the not-found handler take no body.
//
// Request bodies: each route says how it takes its body (BodyPolicy, default
// decoded up to 64 MiB). Serve the router with ServerSettings::body unset so
// that the server leaves the body to the route.
//
//   lib::http::Router r;
//   r.get("/api/object-id", object_id_handler, lib::http::BodyPolicy::none())
//    .route("PUT", "/batch", batch_handler)          // body decoded, at most 64 MiB
//    .any("/proxies/*path", proxy_handler, lib::http::BodyPolicy::streamed());
//   lib::http::Router auth;
//   auth.get("/auth", refresh).layer(check_auth);
//   r.merge(std::move(auth));
//   lib::http::Handler h = std::move(r).into_handler();
//
// Registration mistakes (a malformed pattern, the same method twice on one
// pattern, two patterns that differ only in capture names) are programming
// errors and throw std::logic_error.
//
// Lifetime: a handler or middleware that is a coroutine lambda must not
// capture anything (the captures live in the lambda object, not in the
// coroutine frame); pass state to a coroutine function by value instead.
#include "lib/http/message.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lib::http {

// Wraps a handler: gets the request and the next handler, answers. It may
// answer without calling `next` (a token check), call it and change the
// answer (CORS), or change the request before passing it on.
using Middleware = std::function<Task<Response>(Request req, Handler next)>;

// `inner` wrapped in `mw`.
Handler apply(Handler inner, Middleware mw);

class Router {
public:
    Router();
    Router(const Router&);
    Router& operator=(const Router&);
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;
    ~Router();

    // Adds `handler` for `method` (exact, case-sensitive, e.g. "GET") on
    // `pattern`. A pattern that is already known gets the method added to its
    // table; its method fallback stays as it was. `body` says how the route
    // takes its request body (lib/http/message.hpp): by default it is decoded,
    // at most 64 MiB, read into Request::body before the handler runs. The
    // body is taken innermost, after every layer: a layer that answers
    // (a token check) reads no body.
    Router& route(std::string_view method, std::string_view pattern, Handler handler, BodyPolicy body = {});
    Router& get(std::string_view pattern, Handler h, BodyPolicy body = {}) {
        return route("GET", pattern, std::move(h), body);
    }
    Router& post(std::string_view pattern, Handler h, BodyPolicy body = {}) {
        return route("POST", pattern, std::move(h), body);
    }
    Router& put(std::string_view pattern, Handler h, BodyPolicy body = {}) {
        return route("PUT", pattern, std::move(h), body);
    }
    Router& patch(std::string_view pattern, Handler h, BodyPolicy body = {}) {
        return route("PATCH", pattern, std::move(h), body);
    }
    Router& del(std::string_view pattern, Handler h, BodyPolicy body = {}) {
        return route("DELETE", pattern, std::move(h), body);
    }

    // One handler for every method on `pattern`; the table never answers 405.
    // The pattern must not have per-method handlers.
    Router& any(std::string_view pattern, Handler handler, BodyPolicy body = {});

    // Adds every route of `other`. A pattern known to both gets one table
    // serving the methods of both, and the method fallback of `other` (the
    // router merged last wins). This router keeps its own not-found handler.
    Router& merge(Router other);

    // Wraps, in `mw`, every handler registered so far: each method handler,
    // each `any` handler, each pattern's method fallback and the not-found
    // handler. Routes added afterwards are not wrapped.
    Router& layer(const Middleware& mw);

    // Replaces the not-found handler (404 with an empty body by default).
    Router& fallback(Handler handler);

    // The patterns in registration order (for diagnostics and tests).
    std::vector<std::string> patterns() const;

    // Dispatches one request. The router must outlive the returned task; use
    // into_handler() for a handle that keeps it alive.
    Task<Response> handle(Request req) const;

    // A cheap, copyable handle on this router, which is no longer changed.
    Handler into_handler() &&;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The "allow" value for the given methods: comma-separated, as registered,
// HEAD right after GET when GET is there.
std::string allow_value(const std::vector<std::string>& methods);

}  // namespace lib::http
