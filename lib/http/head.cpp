/*
 * Settles streamed answers first, returning early from each case, so the later branches deal with
 * fixed bodies only.
 */
#include "lib/http/head.hpp"

namespace lib::http {

Head decide_head(Response& res, bool head_request) {
    Head h;
    if (res.status < 200 || res.status > 999) {
        if (res.stream) res.stream->cancel();  // never read
        res = Response(500);
    }
    h.status = res.status;
    const bool no_body_status = h.status == 204 || h.status == 304;
    std::optional<std::uint64_t> given;
    // Read after the replacement above, so a length set on the refused answer does not carry over
    // to the 500.
    if (auto v = res.headers.get("content-length")) given = parse_content_length(*v);

    if (res.stream && (head_request || no_body_status)) {
        res.stream->cancel();  // never read: let it release what it holds
        res.stream.reset();
        res.clear_body();
        if (h.status != 204) h.content_length = given;
        return h;
    }
    if (res.stream) {
        h.body = Head::Body::Stream;
        h.content_length = given;
        return h;
    }
    // Tested before HEAD: a 304 without a valid length announces none, where the HEAD branch would
    // fall back to the body's size.
    if (no_body_status) {
        if (h.status == 304) h.content_length = given;
        return h;
    }
    if (head_request) {
        h.content_length = given ? given : std::optional<std::uint64_t>(res.body_bytes().size());
        return h;
    }
    h.body = Head::Body::Fixed;
    h.content_length = res.body_bytes().size();
    return h;
}

}  // namespace lib::http
