#pragma once
// PUT /encrypt-passwords: password hashes for a caller with a valid token.
#include <cstddef>
#include <string>
#include <vector>

#include "lib/http/message.hpp"
#include "lib/json/read.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace quelvaron::http::encrypt_passwords {

// Most passwords hashed in one request. Each costs its string and its
// 64-digit hash in memory, and 66 bytes or more of the answer; past the
// bound the request is answered 413 (plain text) and nothing is hashed.
inline constexpr std::size_t kMaxPasswords = std::size_t{1} << 20;

// The list of strings of the body, read like a std::vector<std::string> (the
// same answers for everything that is not a list of strings), but keeping
// at most `kMaxPasswords` of them: `count` is how many the body held.
struct Passwords {
    std::vector<std::string> list;
    std::size_t count = 0;
};
bool record_read_json(lib::json::Reader& r, Passwords& passwords);
bool record_read_msgpack(lib::msgpack::Reader& r, Passwords& passwords);

// The list of strings in the body (JSON or MessagePack) answered, in order, by
// the stored form of each (auth::hash_password). Without a valid token: 401
// with an empty body, the body not read; more than kMaxPasswords strings:
// 413 with a plain-text message; otherwise the decoder's and the encoder's
// answers.
lib::http::Task<lib::http::Response> handler(lib::http::Request req);

}  // namespace quelvaron::http::encrypt_passwords
