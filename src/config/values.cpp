#include "src/config/values.hpp"

#include "src/config/config.hpp"
#include "src/config/mask.hpp"
#include "src/http/to_response.hpp"

#include <cstdlib>

namespace quelvaron::config {

namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            return false;
        }
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xbf) return false;
        i += len;
    }
    return true;
}

std::string read_env(const std::string& name) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) return {};
    const char* v = std::getenv(name.c_str());
    if (!v) return {};
    std::string value(v);
    if (!valid_utf8(value)) return {};
    return value;
}

std::string published(const std::string& name, std::string value) {
    if (name == "QVN_AUTH_SECRET" || name == "QVN_AUTH_DEFAULT_PASSWORD") return std::string(MASK);
    if (name == "QVN_DB_URI" || name == "QVN_S3_URI") return mask_uri_password(value);
    return value;
}

}  // namespace

Values env_values(std::span<const std::string> names) {
    Values out;
    for (const auto& name : names) out.insert_or_assign(name, published(name, read_env(name)));
    return out;
}

}  // namespace quelvaron::config

namespace quelvaron::config {

lib::http::Response values_answer(const lib::http::Headers& headers, std::span<const std::string> names) {
    return http::to_response::to_response(headers, env_values(names));
}

lib::http::Task<lib::http::Response> get_values(lib::http::Request request) {
    const Config* config = CONFIG.get();
    if (!config) co_return http::text_answer(500, "configuration is not loaded");
    co_return values_answer(request.headers, config->values);
}

}  // namespace quelvaron::config
