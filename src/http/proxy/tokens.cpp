#include "src/http/proxy/tokens.hpp"

#include <utility>

#include "lib/http_client/client.hpp"
#include "lib/json/read.hpp"
#include "lib/json/write.hpp"
#include "lib/runtime/runtime.hpp"
#include "lib/url/url.hpp"

namespace quelvaron::http::proxy {

lib::rwlock::RwLock<TokenMap> TOKENS;

namespace {

// One client for every fetch: it keeps no connection (each fetch opens its
// own), only the TLS settings, whose CA store is loaded once.
const lib::http_client::Client& token_client() {
    static const lib::http_client::Client client([] {
        lib::http_client::Options o;
        o.connect_timeout = kFetchTimeout;
        o.io_timeout = kFetchTimeout;
        o.idle_timeout = std::chrono::milliseconds(0);
        return o;
    }());
    return client;
}

lib::Failure token_error() { return lib::fail(std::string(kTokenError)); }

}  // namespace

bool sendable_authorization(std::string_view value) noexcept {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

std::string token_url(const config::Proxy& proxy) { return proxy.url + proxy.auth_path.value_or("/auth"); }

std::string token_body(const std::string& username, const std::string& password) {
    std::string out = "{\"password\":";
    lib::json::write_string(out, password);
    out += ",\"username\":";
    lib::json::write_string(out, username);
    out += '}';
    return out;
}

lib::runtime::Task<lib::Result<std::string>> get_token(std::string name, config::Proxy proxy) {
    if (!proxy.username || !proxy.password) co_return token_error();

    lib::http_client::Request req;
    req.method = "POST";
    req.url = token_url(proxy);
    // As the URL parses: a path holding spaces or other characters that a
    // request line takes only percent-encoded goes out encoded.
    if (auto parsed = lib::url::Url::parse(req.url)) req.url = parsed->href();
    req.headers.add("content-type", "application/json");
    req.body = token_body(*proxy.username, *proxy.password);
    auto res = co_await token_client().send(std::move(req));
    if (!res || res->status != 200) co_return token_error();
    auto body = co_await res->body.read_all(kMaxTokenAnswer);
    if (!body) co_return token_error();
    auto json = lib::json::parse(*body);
    if (!json || !json->is_object()) co_return token_error();
    const lib::json::Value* token = json->as_object().find("token");
    if (!token || !token->is_string()) co_return token_error();
    std::string value = token->as_string();
    {
        auto w = co_await TOKENS.write();
        w->insert_or_assign(name, value);
    }
    co_return value;
}

lib::runtime::Task<void> refresh_tokens() { co_await refresh_tokens(std::chrono::seconds(60)); }

lib::runtime::Task<void> refresh_tokens(std::chrono::steady_clock::duration pause) {
    for (;;) {
        // The configuration never changes once stored: each pass walks it as it is.
        if (const config::Config* config = config::CONFIG.get()) {
            for (const auto& [name, proxy] : config->proxies) {
                // A failure leaves the previous token in place; nobody is told.
                auto fetched = co_await get_token(name, proxy);
                (void)fetched;
            }
        }
        co_await lib::runtime::sleep(pause);
    }
}

}  // namespace quelvaron::http::proxy
