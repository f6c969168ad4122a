// Server TLS settings from PEM text: our own PEM section reader, the
// certificate chain and the one private key, ALPN selection.
#include "lib/digest/digest.hpp"
#include "lib/digest/encoding.hpp"
#include "lib/http/server.hpp"
#include "lib/http/tls_internal.hpp"
#include "lib/os/os.hpp"
#include "lib/runtime/runtime.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

namespace lib::http {

namespace detail {

namespace {

std::string_view trim_line(std::string_view l) {
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    return l;
}


}  // namespace

std::vector<PemSection> read_pem_sections(std::string_view text) {
    std::vector<PemSection> out;
    std::size_t pos = 0;
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kEnd = "-----END ";
    constexpr std::string_view kDashes = "-----";
    PemSection* open = nullptr;
    std::string body;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        line = trim_line(line);
        if (!open) {
            if (line.starts_with(kBegin) && line.ends_with(kDashes) && line.size() >= kBegin.size() + kDashes.size()) {
                out.push_back(PemSection{std::string(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size())), {}, false, {}});
                open = &out.back();
                body.clear();
            }
            continue;  // text outside sections is ignored
        }
        if (line.starts_with(kEnd)) {
            std::string_view label = line.substr(kEnd.size());
            if (label.ends_with(kDashes)) label.remove_suffix(kDashes.size());
            if (label != open->label) {
                open->error = "PEM section `" + open->label + "` ends with a mismatched END line";
            } else if (!lib::digest::base64_decode(body, open->der)) {
                open->error = "PEM section `" + open->label + "` holds invalid base64";
            } else {
                open->ok = true;
            }
            open = nullptr;
            continue;
        }
        if (line.find(':') != std::string_view::npos) {
            // Legacy encapsulated headers ("Proc-Type: 4,ENCRYPTED"): an encrypted
            // section that we cannot read; keep scanning to its END line.
            body.append("!");
            continue;
        }
        body.append(line);
    }
    if (open) open->error = "PEM section `" + open->label + "` has no END line";
    return out;
}

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PkeyPtr parse_key(const PemSection& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.der.data());
    long len = static_cast<long>(s.der.size());
    if (s.label == "PRIVATE KEY") {
        PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
        if (!p8) return PkeyPtr(nullptr, EVP_PKEY_free);
        EVP_PKEY* k = EVP_PKCS82PKEY(p8);
        PKCS8_PRIV_KEY_INFO_free(p8);
        return PkeyPtr(k, EVP_PKEY_free);
    }
    if (s.label == "RSA PRIVATE KEY") return PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len), EVP_PKEY_free);
    if (s.label == "EC PRIVATE KEY") return PkeyPtr(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len), EVP_PKEY_free);
    return PkeyPtr(nullptr, EVP_PKEY_free);
}

constexpr unsigned char kAlpnServer[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
    // Our preference order: h2, then http/1.1, whichever the client offers.
    unsigned char* sel = nullptr;
    unsigned char sel_len = 0;
    int r = SSL_select_next_proto(&sel, &sel_len, kAlpnServer, sizeof kAlpnServer, in, inlen);
    if (r != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
    *out = sel;
    *outlen = sel_len;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

}  // namespace detail

lib::Result<TlsConfig> TlsConfig::from_pem(std::string_view cert_pem, std::string_view key_pem) {
    using namespace detail;
    ERR_clear_error();

    std::vector<X509Ptr> chain;
    for (const auto& s : read_pem_sections(cert_pem)) {
        if (s.label != "CERTIFICATE") continue;  // other kinds are passed over
        if (!s.ok) return lib::fail(s.error);
        const auto* p = reinterpret_cast<const unsigned char*>(s.der.data());
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(s.der.size()));
        if (!x) return lib::fail("invalid certificate: " + lib::digest::openssl_error_text("cannot be decoded"));
        chain.emplace_back(x, X509_free);
    }
    if (chain.empty()) return lib::fail("no certificate found in the certificate file");

    std::vector<PkeyPtr> keys;
    for (const auto& s : read_pem_sections(key_pem)) {
        if (!s.ok) continue;
        auto k = parse_key(s);
        if (k) keys.push_back(std::move(k));
    }
    ERR_clear_error();
    if (keys.size() != 1) return lib::fail("private key format not supported");

    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx) return lib::fail(lib::digest::openssl_error_text("cannot create a TLS context"));
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    if (SSL_CTX_use_certificate(ctx.get(), chain[0].get()) != 1)
        return lib::fail(lib::digest::openssl_error_text("the certificate was refused"));
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (SSL_CTX_add1_chain_cert(ctx.get(), chain[i].get()) != 1)
            return lib::fail(lib::digest::openssl_error_text("a chain certificate was refused"));
    if (SSL_CTX_use_PrivateKey(ctx.get(), keys[0].get()) != 1)
        return lib::fail(lib::digest::openssl_error_text("the private key was refused"));
    if (SSL_CTX_check_private_key(ctx.get()) != 1)
        return lib::fail(lib::digest::openssl_error_text("the private key does not match the certificate"));
    SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);

    TlsConfig cfg;
    cfg.ctx_ = std::move(ctx);
    return cfg;
}

Task<lib::Result<TlsConfig>> TlsConfig::load(std::string cert_path, std::string key_path) {
    auto files = co_await lib::runtime::run_blocking([&]() -> lib::Result<std::pair<std::string, std::string>> {
        auto read = [](const std::string& path) -> lib::Result<std::string> {
            auto data = lib::os::read_file(path);
            if (!data) return lib::fail("failed to read from file `" + path + "`: " + data.error().message());
            return data;
        };
        auto cert = read(cert_path);
        if (!cert) return cert.failure();
        auto key = read(key_path);
        if (!key) return key.failure();
        return std::pair{std::move(*cert), std::move(*key)};
    });
    if (!files) co_return files.failure();
    co_return from_pem(files->first, files->second);
}

}  // namespace lib::http
