#pragma once
// The response encoder: every handler that answers with a record hands the
// request's headers and the record to `to_response`, which negotiates the body
// format from "accept" and the content coding from "accept-encoding", writes
// the record as JSON or MessagePack, compresses it and builds the answer.
//
//   co_return to_response::to_response(req.headers, result);
//
// Negotiation (the coding is decided first, so when both fail the answer is
// "accept encoding not supported"):
//   - "accept-encoding": the first header, when every byte is TAB or visible
//     ASCII, else "identity"; split at ",", items trimmed; the first item that
//     is exactly "br", "lz4", "gzip", "deflate" or "identity" wins (no quality
//     values, case-sensitive); none: 406 "accept encoding not supported".
//   - "accept": the first header under the same byte rule, else
//     "application/json"; exactly "application/json" or "*/*" gives JSON,
//     exactly "application/x-msgpack" MessagePack; anything else (empty,
//     lists, parameters): 406 "accept not supported".
// The answer: 200, "content-type" the media type, "content-encoding" the
// token (always present, "identity" included), the compressed bytes. A record
// that cannot be written gives a bare 500; a compressor failure a 500 text answer.
#include "lib/error/error.hpp"
#include "lib/http/message.hpp"
#include "lib/record/record.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quelvaron::http {

// Body format of requests and answers; the media type is the "content-type".
enum class BodyFormat { Json, MessagePack };
// Content coding of requests and answers; tokens compared exactly.
enum class ContentCoding { Br, Lz4, Gzip, Deflate, Identity };

// "application/json", "application/x-msgpack".
std::string_view media_type(BodyFormat f) noexcept;
// "br", "lz4", "gzip", "deflate", "identity".
std::string_view token(ContentCoding c) noexcept;

}  // namespace quelvaron::http

namespace quelvaron::http::to_response {

using http::BodyFormat;
using http::ContentCoding;

// Texts of the two 406 answers.
inline constexpr std::string_view kEncodingRefused = "accept encoding not supported";
inline constexpr std::string_view kAcceptRefused = "accept not supported";

// The first acceptable coding of an "accept-encoding" value, or nothing.
std::optional<ContentCoding> pick_encoding(std::string_view accept_encoding);
// The body format for an "accept" value (compared whole), or nothing.
std::optional<BodyFormat> pick_format(std::string_view accept);

struct Negotiation {
    BodyFormat format = BodyFormat::Json;
    ContentCoding coding = ContentCoding::Identity;
};

// The negotiated format and coding, or the finished 406 answer.
lib::http::Outcome<Negotiation> negotiate(const lib::http::Headers& headers);

// Compresses the serialised `body` with the negotiated coding and builds the
// 200 answer; a compressor failure gives 500 with its text.
lib::http::Response encode(const Negotiation& n, std::string body);

// The MessagePack form of `value` with the writer's default settings: records
// as arrays of their field values, maps as maps, a record with merged keys as
// one map.
template <class T>
lib::Result<std::string> to_msgpack(const T& value) {
    return lib::record::to_msgpack(value);
}

// The answer for `value` (a record, a list, a map, a lib::json::Value, ...).
// Never fails: every failure is an answer (406, 500).
template <class T>
lib::http::Response to_response(const lib::http::Headers& headers, const T& value) {
    auto n = negotiate(headers);
    if (!n) return std::move(n).response();
    const Negotiation chosen = *n;
    auto bytes = chosen.format == BodyFormat::MessagePack ? to_msgpack(value) : lib::record::to_json(value);
    if (!bytes) return lib::http::Response(500);
    return encode(chosen, std::move(*bytes));
}

}  // namespace quelvaron::http::to_response
