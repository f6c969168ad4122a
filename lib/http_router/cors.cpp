#include "lib/http_router/cors.hpp"

#include <memory>

namespace lib::http {

namespace {

struct Prepared {
    std::string allow_origin, allow_methods, allow_headers, vary;
};

Task<Response> cors_call(std::shared_ptr<const Prepared> p, Request req, Handler next) {
    if (req.method == "OPTIONS") {
        Response res(200);
        res.headers.add("access-control-allow-origin", p->allow_origin);
        res.headers.add("access-control-allow-methods", p->allow_methods);
        res.headers.add("access-control-allow-headers", p->allow_headers);
        res.headers.add("vary", p->vary);
        co_return res;
    }
    Response res = co_await next(std::move(req));
    res.headers.add("vary", p->vary);
    res.headers.set("access-control-allow-origin", p->allow_origin);
    co_return res;
}

}  // namespace

std::string CorsPolicy::vary_value() const {
    std::string out;
    for (const auto& v : vary) {
        if (!out.empty()) out += ", ";
        out += v;
    }
    return out;
}

Middleware cors(CorsPolicy policy) {
    auto p = std::make_shared<const Prepared>(
        Prepared{policy.allow_origin, policy.allow_methods, policy.allow_headers, policy.vary_value()});
    return [p](Request req, Handler next) { return cors_call(p, std::move(req), std::move(next)); };
}

}  // namespace lib::http
