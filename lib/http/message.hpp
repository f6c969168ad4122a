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
    // Replaces every field of that name by one field.
    void set(std::string name, std::string value);
    void remove(std::string_view name);

    const std::vector<Field>& fields() const noexcept { return fields_; }
    std::size_t size() const noexcept { return fields_.size(); }
    auto begin() const noexcept { return fields_.begin(); }
    auto end() const noexcept { return fields_.end(); }

private:
    std::vector<Field> fields_;
};

// A request, its body read whole before the handler runs.
struct Request {
    std::string method;  // as received, e.g. "GET"
    std::string target;  // request-target as received: raw path, then "?" and the raw query if any
    Headers headers;
    std::string body;
    int version = 11;  // 10, 11 or 20 (HTTP/2)

    // Filled by the router: the raw (not percent-decoded) values of the
    // matched route's named and catch-all segments, in pattern order.
    std::vector<std::pair<std::string, std::string>> params;

    std::string_view path() const;                // target up to "?"
    std::optional<std::string_view> query() const;  // after the first "?", if any
    std::optional<std::string_view> param(std::string_view name) const;
};

// A body produced over time (downloads, proxied answers, event streams).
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

// A content-length value: decimal digits with optional blanks (space, TAB)
// around them, at most 19 digits; nullopt for anything else.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// ASCII case-insensitive equality (header names, tokens).
bool iequals(std::string_view a, std::string_view b);

// A header field that can go on the wire: a non-empty token name and a value
// without CR, LF or NUL.
bool sendable_field(std::string_view name, std::string_view value);

// Standard reason phrase, "" for unknown codes.
std::string_view reason_phrase(int status) noexcept;

}  // namespace lib::http
