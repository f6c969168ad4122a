#pragma once
// The transport-independent request/response model shared by the HTTP/1.1 and
// HTTP/2 servers, the router, the handlers and the in-process dispatch of
// /batch. Light header: no Asio or Beast beyond the awaitable type.
#include "lib/error/value_or.hpp"
#include "lib/runtime/task.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lib::http {

using lib::runtime::Task;

// Header fields in arrival order. Names are stored lower-case; lookups are
// case-insensitive. A repeated header keeps every value; `get` gives the first.
class Headers {
public:
    struct Field {
        std::string name;
        std::string value;
    };

    std::optional<std::string_view> get(std::string_view name) const;
    // The first value when every byte of it is TAB or 0x20..0x7E, else nullopt
    // (a value with any other byte counts as absent).
    std::optional<std::string_view> get_visible(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    void add(std::string name, std::string value);
    // add() of copies, made straight in the new field.
    void append(std::string_view name, std::string_view value);
    // Replaces every field of that name by one field.
    void set(std::string name, std::string value);
    void remove(std::string_view name);
    // Drops every field for which `pred(field)` is true, in one pass (the
    // others keep their order).
    template <class Pred>
    void remove_if(Pred pred) {
        std::erase_if(fields_, pred);
    }

    const std::vector<Field>& fields() const noexcept { return fields_; }
    std::size_t size() const noexcept { return fields_.size(); }
    auto begin() const noexcept { return fields_.begin(); }
    auto end() const noexcept { return fields_.end(); }

private:
    std::vector<Field> fields_;
};

class BodyReader;

// A request. Its body reaches the handler in one of two forms, as its route
// says (see BodyPolicy): whole in `body`, or as it arrives through
// `body_reader`.
struct Request {
    std::string method;  // as received, e.g. "GET"
    std::string target;  // request-target as received: raw path, then "?" and the raw query if any
    Headers headers;
    std::string body;
    int version = 11;  // 10, 11 or 20 (HTTP/2)

    // Filled by the router: the raw (not percent-decoded) values of the
    // matched route's named and catch-all segments, in pattern order.
    std::vector<std::pair<std::string, std::string>> params;

    // Set by the server while a body is still to come from the client, until
    // something reads it (a route that decodes its body reads it into `body`
    // and clears this). Valid while the handler runs: once it has returned its
    // answer, what was not read is dropped (or the connection closes).
    std::shared_ptr<BodyReader> body_reader;

    // Set by the server: true once the client has gone (the connection closed
    // or was shut down by the client, the HTTP/2 stream was reset). Cheap
    // enough to ask between steps of a long piece of work. Valid while the
    // handler runs; empty for requests made inside the process.
    std::function<bool()> client_gone;

    std::string_view path() const;                // target up to "?"
    std::optional<std::string_view> query() const;  // after the first "?", if any
    std::optional<std::string_view> param(std::string_view name) const;
    // client_gone(), false when it is not set.
    bool gone() const { return client_gone && client_gone(); }
};

// A body produced over time (downloads, proxied answers, event streams).
// Thrown by BodyStream::next() to end a body early on purpose: the server
// cuts the answer off (closes the connection, resets the stream) and reports
// nothing.
class BodyCut : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The next chunk, or nullopt at the end of the body. May suspend until a
    // chunk is ready. Never called again after it gave nullopt or after cancel().
    virtual Task<std::optional<std::string>> next() = 0;
    // The client has gone (connection closed, stream reset) before the end:
    // release what the stream holds. Called at most once; next() is not called after.
    // The server may call it while a next() is suspended (never at the same time
    // as code of the stream runs: both are on the connection's strand); that
    // next() should then finish soon, its result is dropped.
    virtual void cancel() {}
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;                     // used when `stream` and `shared_body` are empty
    std::shared_ptr<BodyStream> stream;   // when set, the body comes from here
    // Bytes that outlive the answer and never change (a file held in memory):
    // when set (and `stream` is not), they are the body and `body` is not
    // used. The servers write them without copying them into the answer.
    std::shared_ptr<const std::string> shared_body;

    // The bytes of a fixed body: `shared_body` when set, else `body`.
    std::string_view body_bytes() const noexcept { return shared_body ? std::string_view(*shared_body) : body; }
    // Drops the fixed body, whichever form it has.
    void clear_body() noexcept {
        shared_body.reset();
        std::string().swap(body);
    }

    Response() = default;
    explicit Response(int s) : status(s) {}
    Response(int s, std::string text_body, std::string content_type);
};

// What servers, routers and layers call: one request in, one answer out.
using Handler = std::function<Task<Response>(Request)>;


// A plain-text answer: `status`, "content-type: text/plain; charset=utf-8",
// the text as body.
Response plain_text(int status, std::string text);

// A value, or the ready answer that takes its place: what a step gives that
// either has what its caller asked for or already knows how the request ends
// (an extractor's refusal, the body decoder's 413/422, the encoder's 406, a
// statement's 403/404/500). The caller returns the answer as it is:
//
//   auto table = lib::http::path_param(req, "table");
//   if (!table) co_return std::move(table).response();
template <class T>
class [[nodiscard]] Outcome : public lib::ValueOr<T, Response> {
public:
    using lib::ValueOr<T, Response>::ValueOr;
    Response& response() & { return this->other(); }
    const Response& response() const& { return this->other(); }
    Response&& response() && { return std::move(*this).other(); }
};

// ------------------------------------------------------------ request bodies

// The largest body a route that decodes its body takes, as received.
inline constexpr std::uint64_t kMaxDecodedBody = std::uint64_t{64} << 20;

// How a route takes its request body.
struct BodyPolicy {
    enum class Kind : std::uint8_t {
        // No body. Whatever the client sends is not read into memory: the
        // server drops a short rest after the answer, or closes the
        // connection after it (HTTP/2: resets the stream).
        None,
        // The whole body in Request::body before the handler runs, at most
        // `limit` bytes as received: 413 at once when the declared length is
        // larger (and no "100 Continue"), 413 as soon as more arrives.
        Decoded,
        // The handler reads Request::body_reader itself, piece by piece, as
        // it forwards them (an upload, a gateway). No limit of the server's.
        Streamed,
    };
    Kind kind = Kind::Decoded;
    std::uint64_t limit = kMaxDecodedBody;  // Decoded only

    static constexpr BodyPolicy none() { return {Kind::None, 0}; }
    static constexpr BodyPolicy decoded(std::uint64_t limit = kMaxDecodedBody) { return {Kind::Decoded, limit}; }
    static constexpr BodyPolicy streamed() { return {Kind::Streamed, 0}; }
};

// The request body as it arrives from the client, for a route that streams it
// (and, through read_all, for one that decodes it). One reader per request;
// one piece is read at a time. Over HTTP/1.1 the socket is read only when a
// piece is asked for (a client that sent "Expect: 100-continue" is told to go
// on at the first ask); over HTTP/2 flow-control window is granted as pieces
// are taken, not ahead of them.
//
//   // a route registered with BodyPolicy::streamed()
//   while (true) {
//       auto piece = co_await req.body_reader->next();
//       if (!piece) co_return std::move(piece).response();  // 400, 408, 431 ...
//       if (!*piece) break;                                  // the end of the body
//       co_await forward(**piece);
//   }
class BodyReader {
public:
    virtual ~BodyReader() = default;

    // The length the client declared ("content-length"), when it did.
    virtual std::optional<std::uint64_t> declared_length() const = 0;

    // The next piece (never empty), nullopt at the end of the body, or the
    // answer that ends the request when the body cannot be had: 408 when no
    // byte arrived within the server's body time-out, 400 when its framing is
    // broken or the client has gone before its end, 431 when chunk
    // extensions or trailers pass the header limit. After a failure every
    // call gives the same answer, and the server closes the connection (or
    // resets the stream) after the answer.
    virtual Task<Outcome<std::optional<std::string>>> next() = 0;

    // The rest of the body in one buffer of at most `limit` bytes, or the
    // answer: next()'s failures; 413 "request body is larger than <limit>
    // bytes" at once when the declared length is larger, or as soon as more
    // arrives; 503 when the memory the server allows for bodies held whole
    // (per connection, per process) is taken. The bytes count against that
    // memory until the handler returns.
    Task<Outcome<std::string>> read_all(std::uint64_t limit);

protected:
    // read_all's accounting: whether `n` more bytes may be held. Servers
    // count them against their bounds; the default takes every byte.
    virtual bool hold(std::size_t n);
};

// `inner` behind `policy`: Decoded reads the whole body into Request::body
// first (its failures are the answer, and the handler does not run); None and
// Streamed give `inner` itself (nothing is read for None: the server drops or
// refuses what the handler leaves; Streamed leaves the reader to the handler).
// A request without a reader (no body, or made inside the process) goes
// through as it is.
Handler with_body(BodyPolicy policy, Handler inner);

// 413, "request body is larger than <limit> bytes".
Response body_too_large(std::uint64_t limit);

// A content-length value: decimal digits with optional blanks (space, TAB)
// around them, at most 19 digits; nullopt for anything else.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// The origin form of an absolute-form request target: its path, then "?" and
// its query when it has one ("http://host:8/a/b?q" gives "/a/b?q", and
// "http://host?q" gives "/?q"). Nothing for a target of any other form (an
// origin-form path, "*", an authority alone) or an absolute form without an
// authority.
std::optional<std::string> origin_form(std::string_view target);

// The request target as routes and handlers see it, from the target a client
// sent (HTTP/1.1 request line or HTTP/2 ":path"): a fragment ("#" and what
// follows) is dropped, as a client never sends one to be served, and an
// absolute form becomes its origin form. Any other target is kept as it is.
std::string request_target(std::string_view target);

// ASCII case-insensitive equality (header names, tokens).
bool iequals(std::string_view a, std::string_view b);

// A header field that can go on the wire: a non-empty token name and a value
// without CR, LF or NUL.
bool sendable_field(std::string_view name, std::string_view value);

// Standard reason phrase, "" for unknown codes.
std::string_view reason_phrase(int status) noexcept;

}  // namespace lib::http
