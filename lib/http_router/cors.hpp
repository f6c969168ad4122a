#pragma once
// A CORS (Cross-Origin Resource Sharing) middleware.
//
// Every OPTIONS request is answered by the middleware itself, whatever its
// path and headers (no "access-control-request-method" needed): 200, empty
// body, "access-control-allow-origin", "access-control-allow-methods",
// "access-control-allow-headers" and "vary". The wrapped handler never sees
// it. Every other request goes on; whatever comes back, every status
// included, gets the "vary" value appended after any "vary" it already
// carries and "access-control-allow-origin" set, replacing any value it had.
// No credentials, exposed headers, maximum age or private-network headers
// are ever sent.
#include "lib/http_router/router.hpp"

#include <string>
#include <vector>

namespace lib::http {

struct CorsPolicy {
    std::string allow_origin = "*";
    std::string allow_methods = "*";
    std::string allow_headers = "*";
    // Sent as one "vary" value, the names joined by ", ".
    std::vector<std::string> vary = {"origin", "access-control-request-method", "access-control-request-headers"};

    std::string vary_value() const;
};

Middleware cors(CorsPolicy policy);

// `inner` behind the policy: the same answers as apply(inner, cors(policy)),
// without copying `inner` for every request. For the outermost layer.
Handler with_cors(Handler inner, CorsPolicy policy);

}  // namespace lib::http
