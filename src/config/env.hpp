#pragma once
// The deployment settings, read once from QVN_* environment variables.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error/error.hpp"

namespace lib::debug_fmt {
class Writer;
}

namespace quelvaron::config {

struct Env {
    std::string http_port;              // QVN_HTTP_PORT, "7220"
    std::string https_port;             // QVN_HTTPS_PORT, "7221"
    std::string db_uri;                 // QVN_DB_URI
    std::string s3_uri;                 // QVN_S3_URI
    std::string auth_secret;            // QVN_AUTH_SECRET, required
    std::string auth_default_password;  // QVN_AUTH_DEFAULT_PASSWORD, required
    std::string config_path;            // QVN_CONFIG_PATH
    std::string www_path;               // QVN_WWW_PATH
    bool use_https = false;             // QVN_USE_HTTPS == "true"
    std::string https_cert_path;        // QVN_HTTPS_CERT_PATH
    std::string https_key_path;         // QVN_HTTPS_KEY_PATH

    // A variable counts as set when present and valid UTF-8; set but empty
    // gives the empty text. The two secrets are required and must not be empty.
    static lib::Result<Env> from_env();
    // The same rules over another source of variables (nullopt: absent).
    using Lookup = std::function<std::optional<std::string>(const char* name)>;
    static lib::Result<Env> from_lookup(const Lookup& lookup);

    // The printed form (no trailing newline): 13 lines, secrets as MASK and
    // URI passwords masked.
    std::string debug_string() const;
    void write_debug(lib::debug_fmt::Writer& w) const;

    friend bool operator==(const Env&, const Env&) = default;
};

inline constexpr std::string_view DEFAULT_HTTP_PORT = "7220";
inline constexpr std::string_view DEFAULT_HTTPS_PORT = "7221";
inline constexpr std::string_view DEFAULT_DB_URI = "postgres://127.0.0.1:5432/quelvaron";
inline constexpr std::string_view DEFAULT_S3_URI = "http://127.0.0.1:9090";
inline constexpr std::string_view DEFAULT_CONFIG_PATH = "/usr/local/share/quelvaron/config.toml";
inline constexpr std::string_view DEFAULT_WWW_PATH = "/usr/local/share/quelvaron/www";
inline constexpr std::string_view DEFAULT_HTTPS_CERT_PATH = "/usr/local/share/quelvaron/self_signed_certs/cert.pem";
inline constexpr std::string_view DEFAULT_HTTPS_KEY_PATH = "/usr/local/share/quelvaron/self_signed_certs/key.pem";

// The process-wide settings. The first access reads the environment (once,
// also when threads race); a failed first read is remembered and returned to
// every later access, and no Env is ever stored.
class EnvCell {
public:
    EnvCell() = default;
    EnvCell(const EnvCell&) = delete;
    EnvCell& operator=(const EnvCell&) = delete;

    // The settings, read on first access.
    lib::Result<const Env*> get();
    // Fills the cell with `env` instead of the environment (tests); fails when
    // already filled or failed.
    lib::Result<void> set(Env env);

private:
    std::once_flag once_;
    std::optional<Env> value_;
    std::optional<lib::Error> error_;
};

inline EnvCell ENV;

// Shorthand for code that runs after start-up has read the settings: the
// stored Env. Throws std::runtime_error with the error's text when the
// settings cannot be read.
const Env& env();

}  // namespace quelvaron::config
