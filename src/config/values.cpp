/*
 * Builds the map of published variables: each name is read by read_env and then masked where
 * needed by published.
 */
#include "src/config/values.hpp"

#include "lib/text/utf8.hpp"
#include "src/config/mask.hpp"

#include <cstdlib>

namespace quelvaron::config {

namespace {

std::string read_env(const std::string& name) {
    // getenv would stop at a NUL and read a different variable.
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) return {};
    const char* v = std::getenv(name.c_str());
    if (!v) return {};
    std::string value(v);
    if (!lib::text::is_utf8(value)) return {};
    return value;
}

std::string published(const std::string& name, std::string value) {
    // Ignores the value, so even an unset secret shows as MASK.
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
