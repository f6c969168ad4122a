/*
 * Gets a request body ready for a record's reader and words the refusals. undo_coding asks
 * request_coding which decompressor applies, then leaves a view of the plain bytes; request_format
 * picks the reader for them, and unprocessable turns that reader's error into an answer. No state
 * is kept between calls, so the caller supplies the buffer behind the view.
 */
#include "src/http/from_request.hpp"

#include "lib/compress/compress.hpp"

namespace quelvaron::http::from_request {

namespace {
constexpr std::string_view kMsgpackType = "application/x-msgpack";
}  // namespace

ContentCoding request_coding(const lib::http::Headers& headers) {
    auto v = headers.get_visible("content-encoding");
    if (!v) return ContentCoding::Identity;
    // Case counts and lists are not split: "GZIP" or "gzip, br" ends as Identity.
    if (*v == "br") return ContentCoding::Br;
    if (*v == "lz4") return ContentCoding::Lz4;
    if (*v == "gzip") return ContentCoding::Gzip;
    if (*v == "deflate") return ContentCoding::Deflate;
    return ContentCoding::Identity;
}

BodyFormat request_format(const lib::http::Headers& headers) {
    auto v = headers.get_visible("content-type");
    // substr stops at the end of a shorter value, so it cannot throw here; "application/x-msgpack;
    // charset=utf-8" still matches.
    if (v && v->substr(0, kMsgpackType.size()) == kMsgpackType) return BodyFormat::MessagePack;
    return BodyFormat::Json;
}

std::optional<lib::http::Response> undo_coding(const lib::http::Headers& headers, std::string_view body,
                                               std::string& storage, std::string_view& bytes) {
    // Exactly 67108864 bytes pass; one more is refused before any decompression.
    if (body.size() > kMaxBody)
        return lib::http::plain_text(413, "request body is larger than " + std::to_string(kMaxBody) + " bytes");
    lib::compress::Coding coding;
    switch (request_coding(headers)) {
        case ContentCoding::Br: coding = lib::compress::Coding::Br; break;
        case ContentCoding::Lz4: coding = lib::compress::Coding::Lz4; break;
        case ContentCoding::Gzip: coding = lib::compress::Coding::Gzip; break;
        case ContentCoding::Deflate: coding = lib::compress::Coding::Deflate; break;
        default:
            bytes = body;
            return std::nullopt;
    }
    auto r = lib::compress::decompress(coding, body, kMaxBody);
    if (!r) {
        auto e = std::move(r).error();
        return lib::http::plain_text(e.kind == lib::compress::ErrorKind::TooLarge ? 413 : 500, std::move(e.message));
    }
    storage = std::move(r).value();
    // Set after the move because it points into storage, which must outlive it unchanged.
    bytes = storage;
    return std::nullopt;
}

lib::http::Response unprocessable(std::string text) { return lib::http::plain_text(422, std::move(text)); }

lib::http::Response unprocessable(const lib::codec::Error& error) { return lib::http::plain_text(422, error.text()); }

}  // namespace quelvaron::http::from_request
