#include "lib/jwt/jws.hpp"

#include <array>

#include "lib/jwt/base64url.hpp"
#include "lib/record/record.hpp"

namespace lib::jwt {

namespace {

struct Header {
    std::string alg;
    std::optional<std::string> typ;
};
LIB_RECORD(Header, alg, typ);

constexpr std::size_t kSignatureText = base64url_size(std::tuple_size_v<Digest>);

}  // namespace

std::optional<Compact> split(std::string_view token) noexcept {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = token.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    if (token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    Compact c;
    c.header = token.substr(0, first);
    c.payload = token.substr(first + 1, second - first - 1);
    c.signature = token.substr(second + 1);
    c.signing_input = token.substr(0, second);
    return c;
}

bool hs256_valid(const HmacSha256Key& key, const Compact& token) noexcept {
    if (token.signature.size() != kSignatureText) return false;
    std::array<char, base64url_decoded_max(kSignatureText)> given;
    auto n = base64url_decode(token.signature, given.data());
    if (!n || *n != std::tuple_size_v<Digest>) return false;
    const Digest expected = key.mac(token.signing_input);
    return equal_constant_time(std::string_view(given.data(), *n),
                               std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size()));
}

std::string hs256_sign_encoded(const HmacSha256Key& key, std::string_view header_b64, std::string_view payload_json) {
    std::string out;
    out.reserve(header_b64.size() + base64url_size(payload_json.size()) + kSignatureText + 2);
    out += header_b64;
    out += '.';
    base64url_append(out, payload_json);
    const Digest sig = key.mac(out);
    out += '.';
    base64url_append(out, std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
    return out;
}

std::string hs256_sign(const HmacSha256Key& key, std::string_view header_json, std::string_view payload_json) {
    return hs256_sign_encoded(key, base64url_encode(header_json), payload_json);
}

bool starts_object(std::string_view json) noexcept {
    for (char c : json) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        return c == '{';
    }
    return false;
}

std::optional<std::string> header_alg(std::string_view header_json) {
    if (!starts_object(header_json)) return std::nullopt;
    auto h = lib::record::from_json<Header>(header_json);
    if (!h) return std::nullopt;
    return std::move(h->alg);
}

}  // namespace lib::jwt
