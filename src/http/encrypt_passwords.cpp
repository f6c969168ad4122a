#include "src/http/encrypt_passwords.hpp"

#include <string>
#include <utility>
#include <vector>

#include "src/http/auth.hpp"
#include "src/http/auth/claims.hpp"
#include "src/http/from_request.hpp"
#include "src/http/to_response.hpp"

namespace quelvaron::http::encrypt_passwords {

lib::http::Task<lib::http::Response> handler(lib::http::Request req) {
    if (!auth::claims::from_headers(req.headers)) co_return lib::http::Response(401);
    auto passwords = from_request::from_request<std::vector<std::string>>(req.headers, req.body);
    if (!passwords) co_return std::move(passwords).response();
    std::vector<std::string> hashes;
    hashes.reserve(passwords->size());
    for (auto& p : *passwords) hashes.push_back(auth::hash_password(std::move(p)));
    co_return to_response::to_response(req.headers, hashes);
}

}  // namespace quelvaron::http::encrypt_passwords
