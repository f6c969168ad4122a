#pragma once
// HTTP/1.1 request framing: the head, then the body as it arrives, over
// Beast's parser, with the checks that keep one request from hiding inside
// another and the bounds that keep a request's meta data small. No I/O: the
// connection feeds it the bytes it has read. Light header.
//
//   H1Parser p(64 * 1024);
//   auto r = p.parse_head(bytes, req);   // NeedMore, Done or Failed (status)
//   ...
//   auto b = p.parse_body(bytes, piece); // body bytes appended to `piece`
//
// The head is refused (400, and the connection closes) when
//   - a field line is folded (obs-fold: a line that starts with a space or a
//     tab), also white space before the first field line;
//   - an HTTP/1.1 request carries no "Host" or more than one;
//   - a Transfer-Encoding is present on an HTTP/1.0 request, or its final
//     coding is not "chunked", or "chunked" comes twice; another coding
//     before "chunked" is answered 501 (not implemented);
//   - Beast refuses it (a bad request line or field, Content-Length beside
//     chunked, differing Content-Length values, ...).
// The head, every chunk extension and every trailer field together count
// against `max_header_bytes` (431); trailer fields are read and dropped.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/message.hpp"

namespace lib::http::detail {

class H1Parser {
public:
    explicit H1Parser(std::uint32_t max_header_bytes);
    ~H1Parser();
    // Ready for the next request (one parser serves a whole connection).
    void reset();
    H1Parser(const H1Parser&) = delete;
    H1Parser& operator=(const H1Parser&) = delete;

    struct Step {
        enum class State : std::uint8_t { NeedMore, Done, Failed };
        State state = State::NeedMore;
        std::size_t consumed = 0;  // bytes of the input taken (drop them)
        int status = 0;            // Failed: the status to answer before closing
    };

    // The head at the start of `in` (request line and fields, filled into
    // `req`). NeedMore consumes nothing: call again with more bytes.
    Step parse_head(std::string_view in, Request& req);

    // After the head: whether a body follows, its declared length, whether
    // the client waits for "100 Continue", whether the connection may stay
    // open after the answer.
    bool has_body() const;
    std::optional<std::uint64_t> declared_length() const;
    bool chunked() const;
    bool expect_continue() const;
    bool keep_alive() const;

    // Body bytes from `in`, appended to `out`; Done at the end of the body.
    // NeedMore: call again with the bytes not consumed and more.
    Step parse_body(std::string_view in, std::string& out);
    bool body_done() const;
    // Body bytes delivered so far.
    std::uint64_t body_received() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace lib::http::detail
