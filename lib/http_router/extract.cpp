/*
 * Reads path parameters and query values out of a request. Path values are percent-decoded and
 * checked here, and a failure travels back as a finished response inside Outcome. Query parsing is
 * left to lib::text, and a request without a query gives an empty result.
 */
#include "lib/http_router/extract.hpp"

#include "lib/text/utf8.hpp"

namespace lib::http {

std::optional<std::string_view> PathParams::get(std::string_view name) const {
    for (const auto& [k, v] : values)
        if (k == name) return std::string_view(v);
    // The returned view points into values, so it must not outlive this object.
    return std::nullopt;
}

namespace {
Outcome<std::string> decode_param(const std::string& name, std::string_view raw) {
    std::string decoded = lib::text::percent_decode(raw);
    // Checked after decoding, since escapes can hide bad bytes: "%FF" is plain ASCII until it
    // becomes the byte 0xFF, which is not UTF-8.
    if (!lib::text::is_utf8(decoded))
        return plain_text(400,
                          "Invalid URL: path parameter `" + name + "` is not valid UTF-8 after percent-decoding");
    return decoded;
}
}  // namespace

Outcome<PathParams> path_params(const Request& req) {
    PathParams out;
    out.values.reserve(req.params.size());
    for (const auto& [name, raw] : req.params) {
        auto v = decode_param(name, raw);
        // The first bad value ends the loop and discards those already decoded.
        if (!v) return std::move(v).response();
        out.values.emplace_back(name, std::move(v).value());
    }
    return out;
}

// Decodes just the first match, so a malformed value under another name does no harm here, unlike
// in path_params.
Outcome<std::string> path_param(const Request& req, std::string_view name) {
    for (const auto& [k, raw] : req.params)
        if (k == name) return decode_param(k, raw);
    return plain_text(500, "No path parameter named `" + std::string(name) + "`");
}

FormPairs query_pairs(const Request& req) {
    auto q = req.query();
    return q ? lib::text::parse_form(*q) : FormPairs{};
}

QueryMap query_map(const Request& req) {
    auto q = req.query();
    return q ? lib::text::parse_form_map(*q) : QueryMap{};
}

Response query_rejection(std::string_view reason) {
    return plain_text(400, "Failed to deserialize query string: " + std::string(reason));
}

}  // namespace lib::http
