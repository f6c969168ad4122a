/*
 * Splits, checks and builds compact HS256 tokens, whose signature covers the text "header.payload"
 * exactly as it is transmitted. To check a token, split gives the parts and hs256_valid compares
 * the signature; header_alg separately reads the algorithm from header JSON that is already
 * decoded. Signing goes the other way, appending each part to one string.
 */
#include "lib/jwt/jws.hpp"

#include <array>

#include "lib/digest/encoding.hpp"
#include "lib/record/record.hpp"

namespace lib::jwt {

namespace {

namespace digest = lib::digest;

struct Header {
    std::string alg;
    std::optional<std::string> typ;
};
LIB_RECORD(Header, alg, typ);

constexpr std::size_t kSignatureText = digest::base64url_size(std::tuple_size_v<digest::Sha256Digest>);

}  // namespace

// Accepts exactly two dots; the parts may be empty. For "a.b.c" the dots are at 1 and 3, and
// signing_input is "a.b".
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

// Does not look at the header's alg; a caller that depends on it has to read it through
// header_alg.
bool hs256_valid(const digest::HmacSha256Key& key, const Compact& token) noexcept {
    // Comes before the decoding because `given` has room only for a signature of this length.
    if (token.signature.size() != kSignatureText) return false;
    std::array<char, digest::base64url_decoded_max(kSignatureText)> given;
    auto n = digest::base64url_decode(token.signature, given.data());
    if (!n || *n != std::tuple_size_v<digest::Sha256Digest>) return false;
    const digest::Sha256Digest expected = key.mac(token.signing_input);
    // An ordinary comparison could stop at the first differing byte and so show through its timing
    // how much matched.
    return digest::equal_constant_time(std::string_view(given.data(), *n), digest::bytes(expected));
}

// header_b64 must already be encoded; it is copied in as it stands.
std::string hs256_sign_encoded(const digest::HmacSha256Key& key, std::string_view header_b64, std::string_view payload_json) {
    std::string out;
    out.reserve(header_b64.size() + digest::base64url_size(payload_json.size()) + kSignatureText + 2);
    out += header_b64;
    out += '.';
    digest::base64url_append(out, payload_json);
    // Taken before the second dot is added, while `out` holds exactly the signing input.
    const digest::Sha256Digest sig = key.mac(out);
    out += '.';
    digest::base64url_append(out, digest::bytes(sig));
    return out;
}

std::string hs256_sign(const digest::HmacSha256Key& key, std::string_view header_json, std::string_view payload_json) {
    return hs256_sign_encoded(key, digest::base64url(header_json), payload_json);
}

// Skips only the four JSON white space characters; empty or blank text gives false.
bool starts_object(std::string_view json) noexcept {
    for (char c : json) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        return c == '{';
    }
    return false;
}

std::optional<std::string> header_alg(std::string_view header_json) {
    // Text that is not an object is turned away before the record reader sees it.
    if (!starts_object(header_json)) return std::nullopt;
    auto h = lib::record::from_json<Header>(header_json);
    if (!h) return std::nullopt;
    return std::move(h->alg);
}

}  // namespace lib::jwt
