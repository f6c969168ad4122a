// from_request::read_body, a coroutine: kept out of from_request.cpp, which
// the decoder's fuzzer builds with a compiler that cannot compile coroutines
// under its sanitizers.
#include <string>
#include <utility>

#include "src/http/from_request.hpp"

namespace quelvaron::http::from_request {

lib::http::Task<lib::http::Outcome<std::string>> read_body(lib::http::Request& req) {
    if (!req.body_reader) co_return std::move(req.body);
    auto reader = std::move(req.body_reader);
    co_return co_await reader->read_all(lib::http::kMaxDecodedBody);
}

}  // namespace quelvaron::http::from_request
