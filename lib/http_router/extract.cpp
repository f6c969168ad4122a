#include "lib/http_router/extract.hpp"

namespace lib::http {

namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the well-formed UTF-8 sequence at `i`, or 0 with `*bad` set to the
// length of its maximal ill-formed prefix (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* bad) noexcept {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        *bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            *bad = k;
            return 0;
        }
        unsigned char d = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) {
            *bad = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            int h = hex_value(text[i + 1]), l = hex_value(text[i + 2]);
            if (h >= 0 && l >= 0) {
                out.push_back(static_cast<char>(h * 16 + l));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
    return out;
}

bool valid_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0, bad = 0;
    while (i < bytes.size()) {
        std::size_t n = utf8_sequence(bytes, i, &bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        std::size_t n = utf8_sequence(bytes, i, &bad);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

Response plain_text(int status, std::string text) {
    return Response(status, std::move(text), "text/plain; charset=utf-8");
}

std::optional<std::string_view> PathParams::get(std::string_view name) const {
    for (const auto& [k, v] : values)
        if (k == name) return std::string_view(v);
    return std::nullopt;
}

namespace {
Extracted<std::string> decode_param(const std::string& name, std::string_view raw) {
    std::string decoded = percent_decode(raw);
    if (!valid_utf8(decoded))
        return plain_text(400,
                          "Invalid URL: path parameter `" + name + "` is not valid UTF-8 after percent-decoding");
    return decoded;
}
}  // namespace

Extracted<PathParams> path_params(const Request& req) {
    PathParams out;
    out.values.reserve(req.params.size());
    for (const auto& [name, raw] : req.params) {
        auto v = decode_param(name, raw);
        if (!v) return std::move(v).rejection();
        out.values.emplace_back(name, std::move(v).value());
    }
    return out;
}

Extracted<std::string> path_param(const Request& req, std::string_view name) {
    for (const auto& [k, raw] : req.params)
        if (k == name) return decode_param(k, raw);
    return plain_text(500, "No path parameter named `" + std::string(name) + "`");
}

FormPairs parse_form(std::string_view text) {
    FormPairs out;
    while (!text.empty()) {
        auto amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        std::string_view k = piece.substr(0, eq);
        std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        out.emplace_back(utf8_lossy(percent_decode(k, true)), utf8_lossy(percent_decode(v, true)));
    }
    return out;
}

FormPairs query_pairs(const Request& req) {
    auto q = req.query();
    return q ? parse_form(*q) : FormPairs{};
}

QueryMap query_map(const Request& req) {
    QueryMap out;
    for (auto& [k, v] : query_pairs(req)) out.insert_or_assign(std::move(k), std::move(v));
    return out;
}

Response query_rejection(std::string_view reason) {
    return plain_text(400, "Failed to deserialize query string: " + std::string(reason));
}

}  // namespace lib::http
