// The bearer-token reader on arbitrary bytes: never crashes, and every token
// it accepts gives claims that sign and read back to the same claims.
//
// The first byte picks what the rest is: the "authorization" value itself
// (splitting, base64url, header and signature checks), or a payload (mode 1)
// or a header (mode 2) that the harness signs with the key, so that the claims
// reader and the header reader see well-signed input.
#include "src/http/auth.hpp"
#include "src/http/auth/claims.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/jwt/jws.hpp"
#include "src/db/doc.hpp"

// The cell and the clock the reader uses, without the rest of the service.
lib::OnceCell<quelvaron::http::auth::Keys> quelvaron::http::auth::KEYS;
std::int64_t quelvaron::db::doc::now_millis() { return 1'700'000'000'000; }

namespace {
namespace claims = quelvaron::http::auth::claims;
constexpr std::string_view kSecret = "fuzz-secret";
constexpr std::string_view kPayload = R"({"sub":"admin","exp":1700000000000,"pua":1,"per":["root"]})";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quelvaron::http::auth::KEYS;
    if (!KEYS.is_set()) {
        (void)KEYS.set({lib::digest::HmacSha256Key(kSecret), lib::digest::HmacSha256Key(kSecret)});
    }
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto& key = KEYS.get()->decoding;
    std::string value;
    switch (data[0] % 3) {
        case 0: value = std::string(rest); break;
        case 1: value = "Bearer " + lib::jwt::hs256_sign(key, claims::kHeaderJson, rest); break;
        default: value = "Bearer " + lib::jwt::hs256_sign(key, rest, kPayload); break;
    }
    lib::http::Headers h;
    h.add("authorization", value);
    auto c = claims::from_headers(h);
    if (!c) return 0;
    if (c->exp < 1'700'000'000'000ull) std::abort();
    auto again = claims::issue_token(*c);
    if (!again) std::abort();
    auto back = claims::verify(key, *again, 1'700'000'000'000);
    if (!back || !(*back == *c)) std::abort();
    return 0;
}
