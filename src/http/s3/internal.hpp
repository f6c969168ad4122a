#pragma once
// Shared by the /files handlers (not part of the module's interface).
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/message.hpp"
#include "lib/s3/s3.hpp"

namespace quelvaron::http::s3 {

inline constexpr const char* kTarget = "quelvaron::http::s3";

// The first value of an answer header, as text.
std::optional<std::string> header_value(const lib::http::Headers& headers, std::string_view name);

// A GET route's answer to a store or cell failure: TRACE "Failed to get
// file: " and the text, 404 with an empty body.
lib::http::Response not_found(const lib::Error& error);
// A write route's answer to a store or cell failure: ERROR `what` and the
// text, 500 with an empty body.
lib::http::Response failed(std::string_view what, const lib::Error& error);

// The token and permission gate of a write route whose permission is checked
// after its body: 0 when the caller may write, else 401 (no valid token) or
// 403, decided from the headers alone.
int write_refusal(const lib::http::Headers& headers);

// The listing page of `prefix` as an answer: 200 "text/html", or 404 after
// the TRACE event.
lib::http::Task<lib::http::Response> listing_answer(std::string prefix);

}  // namespace quelvaron::http::s3
