#pragma once
// The HTTP server: listeners bound from address texts, TLS settings made from
// PEM files, and the serve loop that speaks HTTP/1.1 and HTTP/2 (told apart by
// the client's first bytes; on TLS also offered by ALPN) and hands every request
// to one `Handler`. Light header: the networking and TLS headers stay in the
// .cpp files.
#include "lib/error/error.hpp"
#include "lib/http/message.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace lib::http {

// ---------------------------------------------------------------- listeners

// A bound, listening TCP socket (address reuse on, backlog 1024). Move-only;
// `serve` takes it over. Destroying an unserved listener closes the socket.
class Listener {
public:
    struct Impl;

    Listener();
    explicit Listener(std::unique_ptr<Impl> impl);
    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    ~Listener();

    bool valid() const noexcept { return impl_ != nullptr; }
    // The address the socket is bound to, e.g. "127.0.0.1:7220" or "[::1]:8443"
    // (with the port the system chose when port 0 was asked for).
    std::string local_address() const;
    std::uint16_t port() const;

    Impl* impl() const noexcept { return impl_.get(); }
    std::unique_ptr<Impl> release() noexcept;

private:
    std::unique_ptr<Impl> impl_;
};

// Binds a listener from an address text: a socket address ("1.2.3.4:80",
// "[::1]:80") is used as it is; any other text is split at its last ":" into
// host and port and the host is resolved (on the blocking pool). The first
// resolved address that can be bound wins. Errors: "invalid socket address"
// (no ":"), "invalid port value" (port not a decimal 0..65535), "could not
// resolve to any address" (resolution gave nothing), "failed to lookup address
// information: <resolver text>", else the last address's bind error in the
// system's words (e.g. "Address already in use").
Task<lib::Result<Listener>> bind(std::string addr_text);

// The same for a text that must be a socket address (an IPv4 or IPv6 address,
// ":", a decimal port 0..65535); never resolves. Errors: "invalid socket
// address syntax", else the system's bind error.
lib::Result<Listener> bind_socket_address(std::string_view addr_text);

// True when the text is a socket address in the sense above.
bool is_socket_address(std::string_view addr_text);

// ---------------------------------------------------------------------- TLS

// Server TLS settings: a certificate chain and one private key, ALPN offering
// "h2" then "http/1.1", no client certificates, the TLS library's default
// protocol versions and cipher suites. Cheap to copy (shared).
class TlsConfig {
public:
    // The chain is every CERTIFICATE section of `cert_pem` in order (the
    // server's own certificate first); other sections are passed over, a
    // certificate section that cannot be read is an error, and so is a file
    // without certificates ("no certificate found in the certificate file").
    // The key is the one PKCS#8 ("PRIVATE KEY"), PKCS#1 ("RSA PRIVATE KEY") or
    // SEC1 ("EC PRIVATE KEY") section of `key_pem`; sections of other kinds
    // and sections that cannot be read are passed over; none or more than one
    // usable key gives "private key format not supported". A key that does not
    // match the certificate gives the TLS library's error.
    static lib::Result<TlsConfig> from_pem(std::string_view cert_pem, std::string_view key_pem);

    // Reads both files whole (certificate file first) on the blocking pool,
    // then `from_pem`. A file that cannot be read gives
    // "failed to read from file `<path>`: <system error text>".
    static Task<lib::Result<TlsConfig>> load(std::string cert_path, std::string key_path);

    ssl_ctx_st* native() const noexcept { return ctx_.get(); }

private:
    std::shared_ptr<ssl_ctx_st> ctx_;
};

// ------------------------------------------------------------------- serving

// What the accept loop does after an accept error.
enum class AcceptErrorPolicy {
    // A connection refused, reset or aborted before it was accepted is passed
    // over silently; any other error is logged at ERROR as "accept error: <text>"
    // (see `ServerSettings::log_error`) and the loop pauses 1 second.
    LogAndPause,
    // Any error: pause 50 milliseconds, report nothing.
    QuietPause,
};

// The log target under which the server reports its own errors.
inline constexpr std::string_view kServerLogTarget = "lib::http::server";

struct ServerSettings {
    // How request bodies reach the handler. Set (the default: decoded, at
    // most kMaxDecodedBody bytes as received): every handler is behind
    // with_body(*body, handler), so Request::body holds the whole body. Unset:
    // the handler takes Request::body_reader as its route says (a Router
    // applies the BodyPolicy of each route).
    std::optional<BodyPolicy> body = BodyPolicy::decoded();
    // Largest request head (request line and header fields), HTTP/1.1; a
    // larger one is answered 431 and the connection closes. Chunk extensions
    // and trailer fields count against it too (with the head: 431 and close).
    // For HTTP/2 the same figure bounds the decoded header list.
    std::uint32_t max_header_bytes = 64 * 1024;
    // Bodies held whole in memory (BodyReader::read_all) while their
    // handlers run: at most this much per connection and, all listeners
    // together, per process; a request that would pass either bound is
    // answered 503. (HTTP/1.1 holds one body per connection at most.)
    std::uint64_t max_held_body_bytes_per_connection = std::uint64_t{128} << 20;
    std::uint64_t max_held_body_bytes = std::uint64_t{1} << 30;

    // Time-outs. Each must be at least 1 ms.
    // A request head, from its first byte (on a new connection: from the
    // accept, or from the end of the TLS handshake) to its end: the
    // connection closes.
    std::chrono::milliseconds header_timeout{20'000};
    // An idle connection: HTTP/1.1 between an answer and the first byte of
    // the next request, an HTTP/2 connection without streams (it is sent
    // GOAWAY): the connection closes.
    std::chrono::milliseconds idle_timeout{60'000};
    // A request body that the handler waits for and of which no byte arrives
    // for this long: the reader gives 408 (see BodyReader::next).
    std::chrono::milliseconds body_timeout{60'000};
    // An answer of which no byte leaves for this long while the client should
    // be taking it (a write that makes no progress; HTTP/2: also a stream
    // that waits this long for flow-control window): the connection closes
    // (HTTP/2, window: the stream is reset). Time spent waiting for the next
    // piece of a streamed answer (an event stream between its events) does
    // not count.
    std::chrono::milliseconds send_timeout{60'000};
    // A TLS handshake that does not finish within this ends its connection.
    std::chrono::milliseconds tls_handshake_timeout{10'000};

    // Connections open at once, every listener of the process together; past
    // it a new connection is closed at once. 0: the open-file limit (soft,
    // when serving starts) less a quarter of it, at least 128, left for
    // files, the database pool and outgoing connections.
    std::size_t max_connections = 0;
    // TLS handshakes in progress at once in the process (a connection counts
    // from its first byte to the end of its handshake); past it a new one is
    // closed at once.
    std::size_t max_tls_handshakes = 1024;

    // HTTP/2: streams a client may have open at once.
    std::uint32_t h2_max_concurrent_streams = 128;
    // 0: connections run on the shared runtime. N > 0: connections are spread
    // over N event loops of the server's own, one thread each, shared by every
    // listener that asks for the same N: a connection's reads, handler and
    // writes then stay on one thread. Handlers may still await work of the
    // shared runtime; they resume on their connection's loop.
    unsigned connection_threads = 0;
    // Unset: LogAndPause on plain listeners, QuietPause on TLS listeners.
    std::optional<AcceptErrorPolicy> accept_error_policy;
    // Receives the server's error events (target kServerLogTarget and the
    // message): "accept error: ...", "handler failed: <what>" (answered 500),
    // "answer body failed: <what>" (the answer is cut), "connection task
    // failed: <what>". Unset: they go to the process log (lib::log) at ERROR
    // under kServerLogTarget.
    std::function<void(std::string_view target, std::string_view message)> log_error;
};

// HTTP/2 flow control of request bodies: the window each stream starts with
// and the window of the whole connection. Window is given back as the
// handler takes the data, so these bound what one stream and one connection
// hold of bodies that nobody has read yet.
inline constexpr std::uint32_t kH2StreamWindow = 1u << 20;
inline constexpr std::uint32_t kH2ConnectionWindow = 2u << 20;

// Connections the servers of this process have open now, and TLS handshakes
// in progress among them (all listeners).
std::size_t open_connections() noexcept;
std::size_t tls_handshakes() noexcept;

// Serves `handler` on the listener until the process ends: each accepted
// connection runs in a task of its own on the shared runtime; with `tls` every
// connection first completes a TLS handshake (time-limited). Within a
// connection, HTTP/1.1 requests are answered one after another in order
// (pipelining-safe); HTTP/2 streams run concurrently, each its own task.
// Returns only on a failure that stops accepting for good (the listener is not
// valid), never in normal operation.
Task<lib::Result<void>> serve(Listener listener, Handler handler, std::optional<TlsConfig> tls = std::nullopt,
                              ServerSettings settings = {});

}  // namespace lib::http
