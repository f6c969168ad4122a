#pragma once
// The token check in front of GET and PUT /auth (and of the 405 that /auth
// gives other methods): without valid claims in the "authorization" header the
// request is answered 401 with an empty body before anything of it is read;
// otherwise it goes on unchanged (the handler reads the claims again).
#include "lib/http/message.hpp"

namespace quelvaron::http::auth::check_auth {

lib::http::Task<lib::http::Response> check_auth(lib::http::Request req, lib::http::Handler next);

}  // namespace quelvaron::http::auth::check_auth
