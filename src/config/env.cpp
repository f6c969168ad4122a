/*
 * Builds an Env from a variable lookup, prints it with secrets masked, and keeps one for the whole
 * process. from_env only adapts getenv; the rules sit in from_lookup, so another source gets the
 * same treatment. EnvCell::get and EnvCell::set share one once_flag, so whichever runs first fixes
 * the content for good, and set has to come before any get.
 */
#include "src/config/env.hpp"

#include <cstdlib>
#include <stdexcept>

#include "lib/debug_fmt/debug_fmt.hpp"
#include "lib/text/utf8.hpp"
#include "src/config/mask.hpp"

namespace quelvaron::config {

namespace {

// Callers pass the filtered lookup, so a value that is not valid UTF-8 is reported as "is not
// set".
lib::Result<std::string> required(const Env::Lookup& lookup, const char* name, bool allow_empty) {
    auto v = lookup(name);
    if (!v) return lib::fail(std::string("required environment variable ") + name + " is not set");
    // An empty signing secret would let anyone mint valid tokens.
    if (!allow_empty && v->empty()) return lib::fail(std::string("required environment variable ") + name + " is empty");
    return std::move(*v);
}

}  // namespace

lib::Result<Env> Env::from_lookup(const Lookup& raw) {
    // Present but not valid UTF-8 counts as unset.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
        auto v = raw(name);
        if (v && !lib::text::is_utf8(*v)) return std::nullopt;
        return v;
    };
    // The default replaces only an unset variable: QVN_HTTP_PORT="" gives "", not "7220".
    auto text = [&](const char* name, std::string_view def) {
        auto v = lookup(name);
        return v ? std::move(*v) : std::string(def);
    };
    Env e;
    e.http_port = text("QVN_HTTP_PORT", DEFAULT_HTTP_PORT);
    e.https_port = text("QVN_HTTPS_PORT", DEFAULT_HTTPS_PORT);
    e.db_uri = text("QVN_DB_URI", DEFAULT_DB_URI);
    e.s3_uri = text("QVN_S3_URI", DEFAULT_S3_URI);
    // Stops at the first failure: with both required variables missing, the error names only this
    // one.
    auto secret = required(lookup, "QVN_AUTH_SECRET", false);
    if (!secret) return std::move(secret).failure();
    e.auth_secret = std::move(*secret);
    auto password = required(lookup, "QVN_AUTH_DEFAULT_PASSWORD", true);
    if (!password) return std::move(password).failure();
    e.auth_default_password = std::move(*password);
    e.config_path = text("QVN_CONFIG_PATH", DEFAULT_CONFIG_PATH);
    e.www_path = text("QVN_WWW_PATH", DEFAULT_WWW_PATH);
    auto https = lookup("QVN_USE_HTTPS");
    // An exact comparison: "TRUE", "1" and an unset variable all give false.
    e.use_https = https && *https == "true";
    e.https_cert_path = text("QVN_HTTPS_CERT_PATH", DEFAULT_HTTPS_CERT_PATH);
    e.https_key_path = text("QVN_HTTPS_KEY_PATH", DEFAULT_HTTPS_KEY_PATH);
    return e;
}

lib::Result<Env> Env::from_env() {
    return from_lookup([](const char* name) -> std::optional<std::string> {
        // The returned pointer refers to the environment's own storage, which a later setenv may
        // change, so the text is copied at once.
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    });
}

void Env::write_debug(lib::debug_fmt::Writer& w) const {
    w.begin_record("Env");
    w.field("http_port");
    w.quoted(http_port);
    w.field("https_port");
    w.quoted(https_port);
    w.field("db_uri");
    w.quoted(mask_uri_password(db_uri));
    w.field("s3_uri");
    w.quoted(mask_uri_password(s3_uri));
    w.field("auth_secret");
    w.word(MASK);
    w.field("auth_default_password");
    w.word(MASK);
    w.field("config_path");
    w.quoted(config_path);
    w.field("www_path");
    w.quoted(www_path);
    w.field("use_https");
    w.boolean(use_https);
    w.field("https_cert_path");
    w.quoted(https_cert_path);
    w.field("https_key_path");
    w.quoted(https_key_path);
    w.end();
}

std::string Env::debug_string() const {
    lib::debug_fmt::Writer w;
    write_debug(w);
    return w.take();
}

lib::Result<const Env*> EnvCell::get() {
    // A failure is stored, not thrown: an exception leaving call_once would keep the flag unset
    // and make the next call read again. Afterwards exactly one of value_ and error_ is filled.
    std::call_once(once_, [this] {
        auto e = Env::from_env();
        if (e) {
            value_.emplace(std::move(*e));
        } else {
            error_.emplace(std::move(e).error());
        }
    });
    // The pointer stays valid as long as the cell, because nothing refills value_ after the
    // once_flag is spent.
    if (value_) return &*value_;
    return lib::fail(*error_);
}

lib::Result<void> EnvCell::set(Env env) {
    // Becomes true only if this call ran the lambda, which tells filling the cell from finding it
    // used.
    bool done = false;
    std::call_once(once_, [&] {
        value_.emplace(std::move(env));
        done = true;
    });
    if (!done) return lib::fail("AlreadyInitializedError");
    return {};
}

const Env& env() {
    auto e = ENV.get();
    if (!e) throw std::runtime_error(e.error().report());
    return **e;
}

}  // namespace quelvaron::config
