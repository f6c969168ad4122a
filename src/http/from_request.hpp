#pragma once
// The request-body decoder: every handler that takes a record in its body
// turns the body into that record here.
//
//   auto list = from_request::from_request<std::vector<std::string>>(req.headers, req.body);
//   if (!list) co_return std::move(list).response();   // 413, 422 or 500, ready to send
//   use(*list);
//
// In order:
//   1. The first "content-encoding", when present, not empty and all TAB or
//      visible ASCII, selects a decompressor by its whole value, exactly:
//      "br", "lz4" (one LZ4 frame), "gzip" (one member), "deflate" (raw).
//      Every other value, or none, leaves the body as it is.
//   2. A body longer than kMaxBody, or one that decompresses to more than
//      kMaxBody, gives 413 with a text; a body that cannot be decompressed
//      gives 500 with the decompressor's text.
//   3. The first "content-type" (same byte rule) starting with the 21 bytes
//      "application/x-msgpack" makes the body MessagePack; anything else JSON.
//   4. The record's reader; a failure gives 422 with the reader's text.
// Every error answer is a text answer ("text/plain; charset=utf-8").
#include "lib/codec/codec.hpp"
#include "lib/http/message.hpp"
#include "lib/record/record.hpp"
#include "src/http/to_response.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quelvaron::http::from_request {

using http::BodyFormat;
using http::ContentCoding;

// Largest request body taken, as received and after decompression.
inline constexpr std::size_t kMaxBody = std::size_t{64} << 20;

// The coding named by the request's "content-encoding"; Identity when the
// body is to be taken as it is.
ContentCoding request_coding(const lib::http::Headers& headers);
// The format named by the request's "content-type".
BodyFormat request_format(const lib::http::Headers& headers);

// Steps 1 and 2: on success `bytes` views the bytes to read (the body itself,
// or `storage` holding its decompressed form) and nothing is returned; else
// the 413 or 500 answer.
std::optional<lib::http::Response> undo_coding(const lib::http::Headers& headers, std::string_view body,
                                               std::string& storage, std::string_view& bytes);

// The 422 answer for a reader's error: its text as the body.
lib::http::Response unprocessable(const lib::codec::Error& error);
lib::http::Response unprocessable(std::string text);

// Decodes the body as a T (a record, a list, a map, a lib::json::Value, ...).
// `body` is only read: an unencoded body is parsed in place, a compressed one
// is decompressed once into a buffer of its own.
template <class T>
lib::http::Outcome<T> from_request(const lib::http::Headers& headers, std::string_view body) {
    std::string storage;
    std::string_view bytes;
    if (auto answer = undo_coding(headers, body, storage, bytes)) return std::move(*answer);
    auto r = request_format(headers) == BodyFormat::MessagePack ? lib::record::from_msgpack<T>(bytes)
                                                                : lib::record::from_json<T>(bytes);
    if (!r) return unprocessable(r.error().message());
    return std::move(*r);
}

// The whole request body of a route that reads it itself, after its own
// first checks (at most the server's bound for bodies held whole), or the
// answer that ends the request when it cannot be had. A request without a
// reader (no body, or made inside the process) gives its `body`.
lib::http::Task<lib::http::Outcome<std::string>> read_body(lib::http::Request& req);

template <class T>
lib::http::Outcome<T> from_request(const lib::http::Request& request) {
    return from_request<T>(request.headers, request.body);
}

}  // namespace quelvaron::http::from_request
