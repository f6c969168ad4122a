#pragma once
// The head of an answer in its plainest and most common form, read without
// the general parser: status line, header fields, and a body framed by its
// Content-Length (or none). Anything else (interim answers, chunked or
// close-delimited bodies, Upgrade, folded or unusual lines, a head larger
// than the limit) is left to the general parser, which then reads the same
// bytes from the start. Light header.
#include "lib/http/message.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lib::http_client::detail {

struct AnswerHead {
    int status = 0;
    std::string reason;
    int version = 11;  // 10 or 11
    lib::http::Headers headers;  // in arrival order, names lower-case, values without surrounding blanks
    std::size_t size = 0;        // bytes of the head, its closing empty line included
    std::uint64_t body_length = 0;  // 0 also for an answer without a body (HEAD, 204, 304)
    bool keep_alive = false;     // the connection may serve another request after this answer
};

enum class HeadVerdict {
    Done,      // `out` holds the head
    NeedMore,  // no end of the head yet within the limit
    Other,     // not this form: the general parser decides
};

// Reads the head at the start of `in`. `head_request`: the answer to a HEAD
// request (no body whatever its fields say). `max_bytes`: the largest head
// taken; a longer one is Other.
HeadVerdict read_plain_head(std::string_view in, bool head_request, std::size_t max_bytes, AnswerHead& out);

}  // namespace lib::http_client::detail
