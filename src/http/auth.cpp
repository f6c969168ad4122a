#include "src/http/auth.hpp"

#include <utility>

#include "lib/digest/digest.hpp"
#include "lib/digest/encoding.hpp"
#include "src/config/env.hpp"
#include "src/http/auth/routes.hpp"
#include "src/http/auth/user.hpp"

namespace quelvaron::http::auth {

lib::OnceCell<Keys> KEYS;

void init_keys() {
    auto env = config::ENV.get();
    if (!env) return;
    const std::string_view secret = (*env)->auth_secret;
    // A second call, or one racing with another, keeps the keys stored first.
    (void)KEYS.set(Keys{lib::digest::HmacSha256Key(secret), lib::digest::HmacSha256Key(secret)});
}

std::string hash_password(std::string_view password, std::string_view secret) {
    return lib::digest::hex(lib::digest::sha256(password, secret));
}

namespace {

// The auth secret; nullptr only when the settings cannot be read, which start-up rules out.
const std::string* secret() {
    auto env = config::ENV.get();
    return env ? &(*env)->auth_secret : nullptr;
}

}  // namespace

std::string hash_password(std::string password) {
    const std::string* s = secret();
    return hash_password(password, s ? std::string_view(*s) : std::string_view());
}

bool password_matches(std::string_view password, std::string_view stored) {
    const std::string* s = secret();
    // Without the secret no stored hash can be checked: nothing matches.
    return s != nullptr && lib::digest::equal_constant_time(hash_password(password, *s), stored);
}

std::optional<std::string> validate_username(const std::string& username) {
    if (!username.empty()) return std::nullopt;
    return lib::record::invalid_string(username, kUsernameExpected);
}

std::optional<std::string> validate_password(const std::string& password) {
    if (password.size() >= 6) return std::nullopt;
    return lib::record::invalid_string(password, kPasswordExpected);
}

lib::http::Task<lib::Result<lib::http::Router>> init(lib::http::Router router) {
    init_keys();
    auto user = co_await user::init_default_user();
    if (!user) co_return std::move(user).failure();
    co_return routes::register_routes(std::move(router));
}

}  // namespace quelvaron::http::auth
