#include "src/http/auth/claims.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "lib/digest/encoding.hpp"
#include "lib/jwt/jws.hpp"
#include "src/db/doc.hpp"
#include "src/http/auth.hpp"

namespace quelvaron::http::auth::claims {

namespace detail {

// Marks that a payload carries "aud": no audience is configured, so such a
// token is refused whatever the value.
struct AudiencePresent {
    bool present = false;
};
bool record_read_json(lib::json::Reader& r, AudiencePresent& a) {
    a.present = true;
    return r.ignore_value();
}

// What a token's payload is read as: the claims, and whether "aud" is there.
struct Payload {
    std::string sub;
    std::uint64_t exp = 0;
    std::int64_t pua = 0;
    std::vector<std::string> per;
    AudiencePresent aud;
};
LIB_RECORD(Payload, sub, exp, pua, per, aud);
constexpr auto record_options(const Payload*) {
    return lib::record::options(lib::record::field<&Payload::aud>.defaulted());
}

}  // namespace detail

namespace {

using detail::Payload;

bool algorithm_allowed(std::string_view alg) {
    for (auto a : kAllowedAlgorithms)
        if (a == alg) return true;
    return false;
}

// Decoded parts up to this size stay on the stack.
constexpr std::size_t kInline = 1024;

// Decodes a base64url part, on the stack when it is small.
class DecodedPart {
public:
    bool decode(std::string_view text) {
        const std::size_t max = lib::digest::base64url_decoded_max(text.size());
        char* out = inline_.data();
        if (max > inline_.size()) {
            heap_ = std::make_unique<char[]>(max);
            out = heap_.get();
        }
        auto n = lib::digest::base64url_decode(text, out);
        if (!n) return false;
        view_ = std::string_view(out, *n);
        return true;
    }
    std::string_view view() const { return view_; }

private:
    std::array<char, kInline> inline_;
    std::unique_ptr<char[]> heap_;
    std::string_view view_;
};

bool header_ok(std::string_view header_b64) {
    // Tokens of this service carry the one fixed header.
    if (header_b64 == kHeaderB64) return true;
    DecodedPart header;
    if (!header.decode(header_b64)) return false;
    auto alg = lib::jwt::header_alg(header.view());
    return alg && algorithm_allowed(*alg);
}

}  // namespace

std::string issue_token(const lib::digest::HmacSha256Key& key, const Claims& claims) {
    // Writing a Claims value cannot fail.
    auto payload = lib::record::to_json(claims);
    return lib::jwt::hs256_sign_encoded(key, kHeaderB64, payload ? *payload : std::string());
}

lib::Result<std::string> issue_token(const Claims& claims) {
    const Keys* keys = KEYS.get();
    if (!keys) return lib::fail("token keys are not set");
    return issue_token(keys->encoding, claims);
}

std::optional<Claims> verify(const lib::digest::HmacSha256Key& key, std::string_view token, std::uint64_t now) {
    auto parts = lib::jwt::split(token);
    if (!parts || !header_ok(parts->header) || !lib::jwt::hs256_valid(key, *parts)) return std::nullopt;
    DecodedPart payload;
    if (!payload.decode(parts->payload) || !lib::jwt::starts_object(payload.view())) return std::nullopt;
    lib::json::Reader r(payload.view());
    Payload p;
    // Room for every permission at once (the list has fewer elements than the
    // payload has commas, plus one), so reading it never grows the list again.
    const std::string_view text = payload.view();
    p.per.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1);
    if (!lib::record::read(r, p) || !r.end() || p.aud.present) return std::nullopt;
    if (now > p.exp) return std::nullopt;
    return Claims{std::move(p.sub), p.exp, p.pua, std::move(p.per)};
}

std::optional<Claims> from_headers(const lib::http::Headers& headers) {
    // The value must be TAB or visible ASCII only. That needs no pass of its
    // own: after the fixed prefix, a token is accepted only when its parts are
    // the fixed header or strict base64url, joined by dots, so an accepted
    // value never holds another byte.
    auto value = headers.get("authorization");
    if (!value) return std::nullopt;
    constexpr std::string_view kPrefix = "Bearer ";
    if (!value->starts_with(kPrefix)) return std::nullopt;
    const Keys* keys = KEYS.get();
    if (!keys) return std::nullopt;
    return verify(keys->decoding, value->substr(kPrefix.size()), static_cast<std::uint64_t>(db::doc::now_millis()));
}

}  // namespace quelvaron::http::auth::claims
