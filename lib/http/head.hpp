#pragma once
// The head of an answer, decided once for both protocols: which status goes
// out, whether a body follows (fixed bytes or a stream) and which
// content-length the head announces. The HTTP/1.1 and HTTP/2 writers frame
// what this decides; every answer, streamed ones included, passes here.
//
//   - A status outside 200..999 becomes a bare 500.
//   - HEAD gets the head GET would get, without the body: the handler's own
//     content-length when it is a valid one, else the length of its fixed
//     body; a stream is not read, and its length is announced only when the
//     handler gave one.
//   - 204 and 304 have no body; 304 keeps a valid content-length of the
//     handler's, 204 never announces one.
//   - A fixed body announces its own length (a content-length of the
//     handler's is not used); a stream announces the handler's valid
//     content-length, or none (the writer then frames it as it can).
#include <cstdint>
#include <optional>

#include "lib/http/message.hpp"

namespace lib::http {

struct Head {
    enum class Body : std::uint8_t { None, Fixed, Stream };

    int status = 200;
    Body body = Body::None;
    std::optional<std::uint64_t> content_length;
};

// Decides the head of `res` for a request whose method was HEAD (`head_request`)
// or another, and settles `res` to match: an answer with an invalid status is
// replaced by a bare 500, and a stream that will not be read (HEAD, 204, 304,
// an invalid status) is cancelled and dropped so that it releases what it
// holds.
Head decide_head(Response& res, bool head_request);

}  // namespace lib::http
