// Listeners (address rules and error texts) and TLS (PEM files, ALPN, the
// handshake limit).
#include "lib/http/server.hpp"
#include "lib/http/test_util.hpp"
#include "lib/http/tls_internal.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace lib::http;
using namespace lib::http::testing;
using namespace std::chrono_literals;

Handler hello() {
    return [](Request req) -> Task<Response> {
        co_return Response(200, "hello v" + std::to_string(req.version), "text/plain");
    };
}

std::string path(const std::string& name) { return cert_dir() + "/" + name; }

// ------------------------------------------------------------ listeners

TEST(Listener, AddressTextsAndErrors) {
    ensure_runtime();
    struct Case {
        std::string text;
        std::string error;  // empty: binds
    };
    for (const Case& c : std::vector<Case>{
             {"127.0.0.1:0", ""},
             {"localhost:0", ""},
             {"127.0.0.1:abc", "invalid port value"},
             {"localhost:abc", "invalid port value"},
             {"localhost:65536", "invalid port value"},
             {"localhost:-1", "invalid port value"},
             {"localhost:", "invalid port value"},
             {":0", "could not resolve to any address"},
             // The value decides, not the number of digits.
             {"127.0.0.1:0000000", ""},
             {"localhost:000000", ""},
             {"localhost:0065536", "invalid port value"},
             {"localhost:99999999999", "invalid port value"},
         }) {
        auto r = bind_now(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
            EXPECT_NE(r->port(), 0) << c.text;
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error().message(), c.error) << c.text;
        }
    }
    for (std::string bad : {"localhost:80", "0.0.0.0:abc", "0.0.0.0", "1.2.3:80", "[::1]80", "0.0.0.0:65536"}) {
        auto r = bind_socket_address(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message(), "invalid socket address syntax") << bad;
    }
    for (std::string good : {"127.0.0.1:000000", "[::1]:0000000"}) {
        auto r = bind_socket_address(good);
        if (!r && good.front() == '[' && r.error().message() != "invalid socket address syntax") continue;  // no IPv6 here
        ASSERT_TRUE(r.ok()) << good << ": " << r.error().message();
    }
    auto l = bind_socket_address("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->local_address(), "127.0.0.1:" + std::to_string(l->port()));
}

TEST(Listener, PortInUseGivesTheSystemText) {
    ensure_runtime();
    auto first = bind_socket_address("127.0.0.1:0");
    ASSERT_TRUE(first.ok());
    std::string addr = "127.0.0.1:" + std::to_string(first->port());
    auto second = bind_socket_address(addr);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "Address already in use (os error 98)");
    auto third = bind_now(addr);
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.error().message(), "Address already in use (os error 98)");
}

// ------------------------------------------------------------ PEM files

TEST(Pem, PrivateKeyForms) {
    std::string chain = read_file(path("chain.pem"));
    std::string p8 = read_file(path("leaf_pkcs8.key"));
    std::string sec1 = read_file(path("leaf_sec1.key"));
    std::string rsa_cert = read_file(path("rsa.pem"));
    std::string p1 = read_file(path("rsa_pkcs1.key"));
    ASSERT_NE(p8.find("BEGIN PRIVATE KEY"), std::string::npos);
    ASSERT_NE(sec1.find("BEGIN EC PARAMETERS"), std::string::npos);
    ASSERT_NE(sec1.find("BEGIN EC PRIVATE KEY"), std::string::npos);
    ASSERT_NE(p1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);

    EXPECT_TRUE(TlsConfig::from_pem(chain, p8).ok());
    EXPECT_TRUE(TlsConfig::from_pem(chain, sec1).ok()) << "EC PARAMETERS section is passed over";
    EXPECT_TRUE(TlsConfig::from_pem(rsa_cert, p1).ok());
    // A key file that also holds a certificate and junk text.
    EXPECT_TRUE(TlsConfig::from_pem(chain, "junk\n" + read_file(path("leaf.pem")) + p8 + "trailer\n").ok());
    // An unreadable section is passed over too.
    EXPECT_TRUE(TlsConfig::from_pem(chain, "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n" + p8).ok());

    for (const std::string& bad : {std::string(), read_file(path("leaf.pem")), p8 + p8, p8 + p1,
                                   std::string("-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n")}) {
        auto r = TlsConfig::from_pem(chain, bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "private key format not supported");
    }
    // The key must belong to the certificate: the TLS library's error.
    auto mismatch = TlsConfig::from_pem(chain, p1);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_FALSE(mismatch.error().message().empty());
    // A broken certificate section is an error of its own.
    auto broken = TlsConfig::from_pem("-----BEGIN CERTIFICATE-----\n@@@\n-----END CERTIFICATE-----\n", p8);
    ASSERT_FALSE(broken.ok());
    EXPECT_NE(broken.error().message().find("CERTIFICATE"), std::string::npos) << broken.error().message();
}

TEST(Pem, SectionReader) {
    auto s = detail::read_pem_sections(
        "x\n-----BEGIN A-----\nQUJD\r\n-----END A-----\n-----BEGIN B-----\nQQ==\n-----END C-----\n"
        "-----BEGIN D-----\nQ\n-----END D-----\n-----BEGIN E-----\nQUJD\n");
    ASSERT_EQ(s.size(), 4u);
    EXPECT_TRUE(s[0].ok);
    EXPECT_EQ(s[0].label, "A");
    EXPECT_EQ(s[0].der, "ABC");
    EXPECT_FALSE(s[1].ok);  // mismatched end
    EXPECT_FALSE(s[2].ok);  // a lone base64 character
    EXPECT_FALSE(s[3].ok);  // no end line
}

TEST(Pem, UnreadableFilesNameThePath) {
    ensure_runtime();
    auto r = load_tls_now("/nonexistent/cert.pem", path("leaf_pkcs8.key"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to read from file `/nonexistent/cert.pem`: No such file or directory (os error 2)");
    auto k = load_tls_now(path("chain.pem"), cert_dir());
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().message(), "failed to read from file `" + cert_dir() + "`: Is a directory (os error 21)");
    EXPECT_TRUE(load_tls_now(path("chain.pem"), path("leaf_sec1.key")).ok());
}

// ------------------------------------------------------------ TLS serving

TEST(Tls, AlpnPicksH2OrHttp11AndSendsTheChainInOrder) {
    auto tls = TlsConfig::from_pem(read_file(path("chain.pem")), read_file(path("leaf_pkcs8.key")));
    ASSERT_TRUE(tls.ok()) << tls.error().message();
    auto port = start_server(hello(), *tls);
    std::string u = "https://127.0.0.1:" + std::to_string(port) + "/";

    HttpOptions h2;
    h2.version = HttpVersion::H2Alpn;
    h2.ca_file = path("ca.pem");
    h2.certinfo = true;
    auto r = http_request(u, h2);
    EXPECT_EQ(r.curl_code, CURLE_OK) << r.error;
    EXPECT_EQ(r.version, 20);
    EXPECT_EQ(r.body, "hello v20");
    ASSERT_EQ(r.cert_subjects.size(), 2u);
    EXPECT_NE(r.cert_subjects[0].find("localhost"), std::string::npos) << r.cert_subjects[0];
    EXPECT_NE(r.cert_subjects[1].find("Test CA"), std::string::npos) << r.cert_subjects[1];

    HttpOptions h1;
    h1.version = HttpVersion::Http1OnlyAlpn;
    h1.ca_file = path("ca.pem");
    auto r1 = http_request(u, h1);
    EXPECT_EQ(r1.curl_code, CURLE_OK) << r1.error;
    EXPECT_EQ(r1.version, 11);
    EXPECT_EQ(r1.body, "hello v11");
}

TEST(Tls, RsaKeyServes) {
    auto tls = TlsConfig::from_pem(read_file(path("rsa.pem")), read_file(path("rsa_pkcs1.key")));
    ASSERT_TRUE(tls.ok()) << tls.error().message();
    auto port = start_server(hello(), *tls);
    HttpOptions o;
    o.version = HttpVersion::H2Alpn;
    o.ca_file = path("ca.pem");
    auto r = http_request("https://localhost:" + std::to_string(port) + "/", o);
    EXPECT_EQ(r.curl_code, CURLE_OK) << r.error;
    EXPECT_EQ(r.body, "hello v20");
}

TEST(Tls, SilentClientIsDroppedAfterTheHandshakeLimit) {
    // The service's own 10-second limit is checked end to end; here a short
    // limit shows the mechanism.
    auto tls = TlsConfig::from_pem(read_file(path("chain.pem")), read_file(path("leaf_pkcs8.key")));
    ASSERT_TRUE(tls.ok());
    ServerSettings settings;
    settings.tls_handshake_timeout = 1500ms;
    auto port = start_server(hello(), *tls, settings);
    RawClient silent(port);
    ASSERT_TRUE(silent.connected());
    auto start = std::chrono::steady_clock::now();
    // Still open before the limit, closed by the server once it has passed.
    EXPECT_FALSE(silent.wait_closed(500ms));
    EXPECT_TRUE(silent.wait_closed(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);

    // Meanwhile and afterwards the listener serves others.
    HttpOptions o;
    o.version = HttpVersion::H2Alpn;
    o.ca_file = path("ca.pem");
    EXPECT_EQ(http_request("https://127.0.0.1:" + std::to_string(port) + "/", o).status, 200);
}

TEST(Tls, HandshakesPastTheBoundAreClosedAtOnceAndSilentClientsAreNotCounted) {
    auto tls = TlsConfig::from_pem(read_file(path("chain.pem")), read_file(path("leaf_pkcs8.key")));
    ASSERT_TRUE(tls.ok());
    ServerSettings settings;
    settings.max_tls_handshakes = 2;
    settings.tls_handshake_timeout = 60s;
    auto port = start_server(hello(), *tls, settings);
    auto wait_handshakes = [](std::size_t n) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (tls_handshakes() != n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return tls_handshakes() == n;
    };
    // The start of a ClientHello record, and then nothing.
    const std::string record_head("\x16\x03\x01\x01\x00", 5);
    RawClient silent(port);
    auto a = std::make_unique<RawClient>(port);
    a->send(record_head);
    RawClient b(port);
    b.send(record_head);
    ASSERT_TRUE(wait_handshakes(2));
    RawClient over(port);
    over.send(record_head);
    EXPECT_TRUE(over.wait_closed(10s));
    HttpOptions o;
    o.version = HttpVersion::H2Alpn;
    o.ca_file = path("ca.pem");
    EXPECT_NE(http_request("https://127.0.0.1:" + std::to_string(port) + "/", o).status, 200);
    // One stalled handshake goes: the next client is served, the silent one
    // still waits its turn without having been counted.
    a.reset();
    ASSERT_TRUE(wait_handshakes(1));
    EXPECT_EQ(http_request("https://127.0.0.1:" + std::to_string(port) + "/", o).status, 200);
    EXPECT_FALSE(silent.wait_closed(1ms));
}

TEST(Tls, PlainClientOnTlsListenerFailsOnlyItsConnection) {
    auto tls = TlsConfig::from_pem(read_file(path("chain.pem")), read_file(path("leaf_pkcs8.key")));
    ASSERT_TRUE(tls.ok());
    auto port = start_server(hello(), *tls);
    RawClient c(port);
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.wait_closed(5s));
    HttpOptions o;
    o.version = HttpVersion::Http1OnlyAlpn;
    o.ca_file = path("ca.pem");
    EXPECT_EQ(http_request("https://127.0.0.1:" + std::to_string(port) + "/", o).body, "hello v11");
}

}  // namespace
