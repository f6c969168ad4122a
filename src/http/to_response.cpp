/*
 * Chooses the format and content coding of an answer from the request's accept headers, then packs
 * a finished body to match. `negotiate` settles both choices or gives a 406, and its `Negotiation`
 * is what `encode` works from. The body must already be serialised in the negotiated format,
 * because `encode` compresses and labels it but does not convert it. No state is kept between
 * calls.
 */
#include "src/http/to_response.hpp"

#include "lib/compress/compress.hpp"

namespace quelvaron::http {

std::string_view media_type(BodyFormat f) noexcept {
    return f == BodyFormat::MessagePack ? "application/x-msgpack" : "application/json";
}

std::string_view token(ContentCoding c) noexcept {
    switch (c) {
        case ContentCoding::Br: return "br";
        case ContentCoding::Lz4: return "lz4";
        case ContentCoding::Gzip: return "gzip";
        case ContentCoding::Deflate: return "deflate";
        case ContentCoding::Identity: return "identity";
    }
    return "identity";
}

}  // namespace quelvaron::http

namespace quelvaron::http::to_response {

namespace {

// A fixed set that does not depend on the locale and, unlike `std::isspace`, accepts negative
// `char` values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<ContentCoding> coding_of(std::string_view item) {
    if (item == "br") return ContentCoding::Br;
    if (item == "lz4") return ContentCoding::Lz4;
    if (item == "gzip") return ContentCoding::Gzip;
    if (item == "deflate") return ContentCoding::Deflate;
    if (item == "identity") return ContentCoding::Identity;
    return std::nullopt;
}

// `Identity` would fall into the default and come out as Deflate, so `encode` handles it before
// calling this.
lib::compress::Coding lib_coding(ContentCoding c) {
    switch (c) {
        case ContentCoding::Br: return lib::compress::Coding::Br;
        case ContentCoding::Lz4: return lib::compress::Coding::Lz4;
        case ContentCoding::Gzip: return lib::compress::Coding::Gzip;
        default: return lib::compress::Coding::Deflate;
    }
}

}  // namespace

// The first supported coding in the client's order wins: `zstd, gzip, br` skips `zstd` and gives
// Gzip. Items are compared whole and in lower case.
std::optional<ContentCoding> pick_encoding(std::string_view accept_encoding) {
    for (;;) {
        auto comma = accept_encoding.find(',');
        if (auto c = coding_of(trim(accept_encoding.substr(0, comma)))) return c;
        if (comma == std::string_view::npos) return std::nullopt;
        accept_encoding.remove_prefix(comma + 1);
    }
}

// The header is compared as one value, not split at commas.
std::optional<BodyFormat> pick_format(std::string_view accept) {
    if (accept == "application/x-msgpack") return BodyFormat::MessagePack;
    if (accept == "application/json" || accept == "*/*") return BodyFormat::Json;
    return std::nullopt;
}

// An absent header falls back to identity or JSON. The coding is checked first, so when neither
// header can be met the answer is the encoding refusal.
lib::http::Outcome<Negotiation> negotiate(const lib::http::Headers& headers) {
    auto coding = pick_encoding(headers.get_visible("accept-encoding").value_or("identity"));
    if (!coding) return lib::http::plain_text(406, std::string(kEncodingRefused));
    auto format = pick_format(headers.get_visible("accept").value_or("application/json"));
    if (!format) return lib::http::plain_text(406, std::string(kAcceptRefused));
    return Negotiation{*format, *coding};
}

// A failed compression returns its 500 before the negotiated headers are added. An uncompressed
// body is labelled too, as `identity`.
lib::http::Response encode(const Negotiation& n, std::string body) {
    lib::http::Response answer(200);
    if (n.coding == ContentCoding::Identity) {
        answer.body = std::move(body);
    } else {
        auto packed = lib::compress::compress(lib_coding(n.coding), body);
        if (!packed) return lib::http::plain_text(500, packed.error().message());
        answer.body = std::move(*packed);
    }
    answer.headers.add("content-type", std::string(media_type(n.format)));
    answer.headers.add("content-encoding", std::string(token(n.coding)));
    return answer;
}

}  // namespace quelvaron::http::to_response
