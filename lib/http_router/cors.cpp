/*
 * Turns a CorsPolicy into header strings once, answers OPTIONS requests from them and adds headers
 * to the answers of other requests. Both entry points rely on options_answer and decorate and
 * differ in how they reach the inner handler: cors is handed it with each call, while with_cors
 * keeps it beside the prepared strings. Requests share those strings through a pointer to const,
 * so they only read them.
 */
#include "lib/http_router/cors.hpp"

#include <memory>
#include <string_view>

namespace lib::http {

namespace {

struct Prepared {
    std::string allow_origin, allow_methods, allow_headers, vary;
};

Prepared prepare(const CorsPolicy& policy) {
    return Prepared{policy.allow_origin, policy.allow_methods, policy.allow_headers, policy.vary_value()};
}

Response options_answer(const Prepared& p) {
    Response res(200);
    res.headers.add("access-control-allow-origin", p.allow_origin);
    res.headers.add("access-control-allow-methods", p.allow_methods);
    res.headers.add("access-control-allow-headers", p.allow_headers);
    res.headers.add("vary", p.vary);
    return res;
}

void decorate(Response& res, const Prepared& p) {
    using namespace std::string_view_literals;
    constexpr auto kOrigin = "access-control-allow-origin"sv;
    // An origin of the answer's own is seldom there to be replaced.
    const bool had_origin = res.headers.contains(kOrigin);
    res.headers.add("vary", p.vary);
    if (had_origin)
        res.headers.set(std::string(kOrigin), p.allow_origin);
    else
        res.headers.add(std::string(kOrigin), p.allow_origin);
}

// Taking the shared_ptr by value lets the coroutine frame keep the strings alive across the
// co_await, even if the middleware object is destroyed first.
Task<Response> cors_call(std::shared_ptr<const Prepared> p, Request req, Handler next) {
    if (req.method == "OPTIONS") co_return options_answer(*p);
    Response res = co_await next(std::move(req));
    decorate(res, *p);
    co_return res;
}

struct Wrapped {
    Prepared p;
    Handler inner;
};

Task<Response> wrapped_call(std::shared_ptr<const Wrapped> w, Request req) {
    if (req.method == "OPTIONS") co_return options_answer(w->p);
    Response res = co_await w->inner(std::move(req));
    decorate(res, w->p);
    co_return res;
}

}  // namespace

std::string CorsPolicy::vary_value() const {
    std::string out;
    for (const auto& v : vary) {
        // The separator waits until out has text: {"a", "b"} gives "a, b", and an empty list gives
        // an empty string.
        if (!out.empty()) out += ", ";
        out += v;
    }
    return out;
}

Middleware cors(CorsPolicy policy) {
    auto p = std::make_shared<const Prepared>(prepare(policy));
    return [p](Request req, Handler next) { return cors_call(p, std::move(req), std::move(next)); };
}

Handler with_cors(Handler inner, CorsPolicy policy) {
    auto w = std::make_shared<const Wrapped>(Wrapped{prepare(policy), std::move(inner)});
    return [w](Request req) { return wrapped_call(w, std::move(req)); };
}

}  // namespace lib::http
