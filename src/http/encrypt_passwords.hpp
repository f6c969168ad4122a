#pragma once
// PUT /encrypt-passwords: password hashes for a caller with a valid token.
#include "lib/http/message.hpp"

namespace quelvaron::http::encrypt_passwords {

// The list of strings in the body (JSON or MessagePack) answered, in order, by
// the stored form of each (auth::hash_password). Without a valid token: 401
// with an empty body, the body not read; otherwise the decoder's and the
// encoder's answers.
lib::http::Task<lib::http::Response> handler(lib::http::Request req);

}  // namespace quelvaron::http::encrypt_passwords
