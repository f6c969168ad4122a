#pragma once
// The HTTP/1.1 client: plain and TLS, keep-alive connections pooled per event
// loop, request bodies given whole or streamed, answer bodies streamed piece by
// piece. Everything runs on the caller's executor (a connection's reads and
// writes stay on the loop that awaits them; only name lookups go to the
// blocking pool). Light header: Asio, Beast and OpenSSL stay in client.cpp.
//
//   lib::http_client::Client client;            // cheap to copy; copies share settings and pools
//   lib::http_client::Request req;
//   req.url = "http://127.0.0.1:9000/items?x=1";
//   auto res = co_await client.send(std::move(req));
//   if (!res) ... res.error().message() ...
//   res->status; res->headers;                    // the head
//   while (auto piece = co_await res->body.next()) { if (!*piece) break; ... **piece ... }
//
// Connections: one pool of idle keep-alive connections per execution context
// (event loop) and per client, keyed by scheme, host and port. A connection is
// taken from the pool only on the loop it was opened on, so no socket ever
// changes thread. A pooled connection is tested without a round trip before it
// is used (closed by the peer, or holding unexpected bytes: dropped). A request
// that fails on a reused connection is sent once more on a new connection when
// nothing of it can have been processed: the write failed before any byte of
// it left, or (unless Options::resend_unanswered_idempotent is off) the method
// is idempotent (GET, HEAD, PUT, DELETE, OPTIONS, TRACE), its body is not a
// stream, and the connection ended before any byte of an answer arrived.
// Redirects are not followed.
//
// g++ 12: a Request built with braces inside the co_await expression is
// destroyed twice; build it in a local first.
#include "lib/error/error.hpp"
#include "lib/http/message.hpp"
#include "lib/runtime/task.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace lib::http_client {

using lib::runtime::Task;
using lib::http::BodyStream;
using lib::http::Headers;

struct Options {
    // Name lookup, TCP connect and TLS handshake of a new connection,
    // together. Zero: no limit.
    std::chrono::milliseconds connect_timeout{30'000};
    // The longest wait for progress while a request is written or an answer
    // is read (each write of a piece of the request, each read from the
    // connection). Time spent by the caller between two pieces of the answer
    // body does not count. Zero: no limit (event streams).
    std::chrono::milliseconds io_timeout{0};
    // The longest wait for the answer's head once the request has been
    // written (interim answers included), in place of io_timeout for that
    // read. Lets an event stream bound its opening but not the silences of
    // its body. Zero: io_timeout applies.
    std::chrono::milliseconds head_timeout{0};
    // A pooled connection unused for this long is closed instead of reused
    // (shortened to one second under a "keep-alive: timeout=N" of the server).
    // Zero: no keep-alive pooling, every request opens its own connection.
    std::chrono::milliseconds idle_timeout{90'000};
    // Idle connections kept per scheme, host and port on one event loop.
    std::size_t max_idle_per_host = std::numeric_limits<std::size_t>::max();
    // An idempotent request (without a streamed body) whose reused connection
    // ended before any byte of an answer is sent once more on a new one.
    // false: only a request of which nothing was written is sent again (a
    // gateway that must not repeat what its caller sent once).
    bool resend_unanswered_idempotent = true;
    // Largest answer head (status line and header fields) accepted.
    std::uint32_t max_header_bytes = 64 * 1024;
    // TLS trust for https: PEM certificates (`ca_pem`, or the file `ca_file`)
    // trusted instead of the system's CA store; both empty: the system's
    // store. The certificate chain and the host name (or IP address) of the
    // URL are always verified; TLS 1.2 at least.
    std::string ca_pem;
    std::string ca_file;
};

struct Request {
    std::string method = "GET";
    // "http://" or "https://", the host (a name, an IPv4 address or an IPv6
    // address in brackets), an optional ":port", then the path and query. The
    // path and query go into the request line byte for byte as written (they
    // must already be percent-encoded: no byte below 0x21 or above 0x7E); an
    // empty path is sent as "/"; a fragment is dropped. User-info is refused.
    std::string url;
    // Sent in this order (names lower-case, as Headers keeps them). "host" is
    // added from the URL when absent (the port only when it is not the
    // scheme's default). "content-length" and "transfer-encoding" are the
    // client's own and replaced: it frames the body itself.
    Headers headers;
    // The body when `stream` is unset. Sent with a content-length when it is
    // not empty or the method is not GET, HEAD, DELETE, OPTIONS or TRACE.
    std::string body;
    // A body produced over time: with `stream_length` it is sent with that
    // content-length (a stream that gives more or fewer bytes fails the
    // request and closes the connection), without it chunked. A stream that
    // throws fails the request with its text.
    std::shared_ptr<BodyStream> stream;
    std::optional<std::uint64_t> stream_length;
    // An answer whose body has a declared length of at most this many bytes
    // is read whole before send() returns, still under `abandoned`: its body
    // has then arrived() and can be passed on with its head in one write. A
    // body that breaks off meanwhile still gives its head; reading the body
    // then reports the break as it would have. Plain HTTP answers in their
    // plainest form only (status line, fields, content-length). Zero: none.
    std::size_t gather_body = 0;
    // Asked about once a second while the request is written and the
    // answer's head is awaited, when the request is sent from one of the
    // event loops (lib::runtime::Loops): once it answers true, nobody wants
    // the answer any more, and the request fails with "the caller has gone"
    // and closes its connection (it is never sent again): a peer that stops
    // reading the request holds nothing open once its caller has gone.
    // Costs nothing per request but a link in a list; empty: never asked.
    std::function<bool()> abandoned;
};

// The body of an answer, read piece by piece from its connection. Move-only.
// The connection goes back to the pool once the body has been read to its end
// (when both sides allow keep-alive); a body dropped before its end closes its
// connection. Use it on the loop that sent the request.
class Body {
public:
    struct Impl;

    Body();
    explicit Body(std::unique_ptr<Impl> impl);
    Body(Body&&) noexcept;
    Body& operator=(Body&&) noexcept;
    ~Body();

    // The next piece of the body (never empty), or nullopt at its end. After
    // an error or the end, every further call gives the same again.
    Task<lib::Result<std::optional<std::string>>> next();
    // The rest of the body whole. Fails with "answer body larger than <limit>
    // bytes" as soon as more than `limit` bytes have arrived (the rest is not
    // read; the connection is closed).
    Task<lib::Result<std::string>> read_all(std::size_t limit);
    // True once the end has been read (or there was no body).
    bool done() const noexcept;
    // True when the rest of the body is already here: the end has been read,
    // or the body has a known length and its remaining bytes all sit in the
    // connection's buffer. Reading it then does not wait (a small answer that
    // came with its head can be answered in one piece).
    bool arrived() const noexcept;
    // The rest of the body at once when it has arrived (see arrived()) and
    // can be taken without parsing on a trip through the loop (a body framed
    // by its length); nullopt otherwise (read_all then gives it).
    std::optional<std::string> take_arrived();
    // The same as bytes that never change, for Response::shared_body; null
    // where take_arrived gives nullopt. Small bodies come in strings the
    // client uses again once the answer has let them go: no allocation.
    std::shared_ptr<const std::string> take_arrived_shared();
    // Closes the connection now; a read that is waiting ends with an error.
    void abort() noexcept;

    // Hands the rest of the body over as the body of a server answer: pieces
    // as they arrive; a read error ends the stream with an exception (the
    // server cuts the answer off); cancel() closes the connection.
    static std::shared_ptr<BodyStream> into_stream(Body body);
    // The same, reading one piece ahead: while the server writes a piece to
    // its client, the next one is already read from this connection (a
    // download runs at the pace of the slower side instead of the sum of
    // both). Holds at most one piece more.
    static std::shared_ptr<BodyStream> into_stream_ahead(Body body);

private:
    std::unique_ptr<Impl> impl_;
};

struct Response {
    int status = 0;
    std::string reason;
    int version = 11;  // 10 or 11
    // Every header field in arrival order, repeated ones kept; names lower-case.
    Headers headers;
    Body body;
};

class Client {
public:
    explicit Client(Options options = {});

    // Sends the request and waits for the answer's head (interim 1xx answers
    // are passed over). Fails with a text that names the host and port and
    // what went wrong: an unusable URL or header, the lookup or connect
    // (refused, timed out), the TLS handshake (with the verification error),
    // writing the request, or reading the head (closed early, timed out,
    // malformed, larger than max_header_bytes). A HEAD request, and 204 and
    // 304 answers, have an empty body.
    Task<lib::Result<Response>> send(Request request) const;

    // send, then the body whole (see Body::read_all).
    struct Whole {
        int status = 0;
        Headers headers;
        std::string body;
    };
    Task<lib::Result<Whole>> fetch(Request request, std::size_t body_limit) const;

    const Options& options() const noexcept;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace lib::http_client
