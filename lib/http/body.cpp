// Request bodies as routes take them: BodyReader::read_all and with_body.
// A library of its own (lib_http_body) because it is made of coroutines,
// which the fuzzing build's compiler cannot build, while the message model
// is fuzzed.
#include "lib/http/message.hpp"

#include <algorithm>

namespace lib::http {

Response body_too_large(std::uint64_t limit) {
    return plain_text(413, "request body is larger than " + std::to_string(limit) + " bytes");
}

bool BodyReader::hold(std::size_t) { return true; }

Task<Outcome<std::string>> BodyReader::read_all(std::uint64_t limit) {
    auto declared = declared_length();
    if (declared && *declared > limit) co_return body_too_large(limit);
    std::string all;
    // A declared length is a promise, not bytes: reserve a part of it at most.
    if (declared) all.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*declared, 1u << 20)));
    while (true) {
        auto piece = co_await next();
        if (!piece) co_return std::move(piece).response();
        if (!*piece) break;
        const std::string& bytes = **piece;
        if (bytes.size() > limit - all.size()) co_return body_too_large(limit);
        if (!hold(bytes.size()))
            co_return plain_text(503, "too much request body data is held in memory at the moment; try again later");
        all += bytes;
    }
    co_return all;
}

namespace {

Task<Response> read_then(std::uint64_t limit, std::shared_ptr<const Handler> inner, Request req) {
    std::shared_ptr<BodyReader> reader = std::move(req.body_reader);
    auto all = co_await reader->read_all(limit);
    if (!all) co_return std::move(all).response();
    req.body = std::move(*all);
    co_return co_await (*inner)(std::move(req));
}

}  // namespace

Handler with_body(BodyPolicy policy, Handler inner) {
    // None and Streamed read nothing here: the handler itself stays the
    // route's handler, without a layer (and a move of the request) of ours.
    if (policy.kind != BodyPolicy::Kind::Decoded) return inner;
    // Requests without a body (most) go straight through, without a frame of their own.
    auto shared = std::make_shared<const Handler>(std::move(inner));
    return [limit = policy.limit, shared = std::move(shared)](Request req) -> Task<Response> {
        if (!req.body_reader) return (*shared)(std::move(req));
        return read_then(limit, shared, std::move(req));
    };
}

}  // namespace lib::http
