#pragma once
// GET /values: the current values of the environment variables that the
// configuration file lists under `values`, as a map from name to value.
// Secrets never leave: QVN_AUTH_SECRET and QVN_AUTH_DEFAULT_PASSWORD are
// answered with MASK, QVN_DB_URI and QVN_S3_URI with their password masked.
#include "lib/http/message.hpp"

#include <map>
#include <span>
#include <string>

namespace quelvaron::config {

// Name to value; one entry per distinct name. Clients must not rely on the
// order of the entries.
using Values = std::map<std::string, std::string>;

// Reads each named variable now. A variable that is unset, whose value is not
// valid UTF-8, or whose name cannot name one (empty, holding "=" or NUL) gives
// the empty text. Secrets are masked as above. Never fails.
Values env_values(std::span<const std::string> names);

// The answer for `names` under the request's "accept" and "accept-encoding":
// a JSON object or MessagePack map of strings.
lib::http::Response values_answer(const lib::http::Headers& headers, std::span<const std::string> names);

// The GET /values handler: the names listed in CONFIG's `values`, read from
// the environment at each request; only the request's headers are looked at.
// Without a stored configuration (before start-up stored it): 500 with a text.
lib::http::Task<lib::http::Response> get_values(lib::http::Request request);

}  // namespace quelvaron::config
