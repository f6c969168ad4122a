#pragma once
// GET /values: the published settings (config::env_values) of the names the
// configuration file lists under `values`, read from the environment at each
// request, as a map from name to value through the response encoder.
#include "lib/http/message.hpp"

#include <span>
#include <string>

namespace quelvaron::http::values {

// The answer for `names` under the request's "accept" and "accept-encoding":
// a JSON object or MessagePack map of strings.
lib::http::Response answer(const lib::http::Headers& headers, std::span<const std::string> names);

// The handler: the names listed in config::CONFIG; only the request's headers
// are looked at. Without a stored configuration (before start-up stored it):
// 500 with a text.
lib::http::Task<lib::http::Response> handler(lib::http::Request request);

}  // namespace quelvaron::http::values
