// The request-body decoder on arbitrary bodies under every content coding and
// both formats: never crashes, always either decodes or answers 413, 422 or
// 500 with a text; a decoded list is answered again by the encoder.
// The first byte picks the headers.
#include "src/http/from_request.hpp"
#include "src/http/to_response.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* codings[] = {nullptr, "gzip", "deflate", "br", "lz4", "identity", "GZIP", "gzip, br"};
    static const char* accept_encodings[] = {"identity", "gzip", "deflate", "lz4"};
    lib::http::Headers h;
    if (const char* c = codings[data[0] & 7]) h.add("content-encoding", c);
    if (data[0] & 8) h.add("content-type", "application/x-msgpack; charset=utf-8");
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    auto check_error = [](const lib::http::Response& r) {
        if (r.status != 413 && r.status != 422 && r.status != 500) std::abort();
        if (r.body.empty() || r.headers.get("content-type") != "text/plain; charset=utf-8") std::abort();
    };
    if (data[0] & 16) {
        auto v = quelvaron::http::from_request::from_request<lib::json::Value>(h, body);
        if (!v.ok()) check_error(v.response());
        return 0;
    }
    auto list = quelvaron::http::from_request::from_request<std::vector<std::string>>(h, body);
    if (!list.ok()) {
        check_error(list.response());
        return 0;
    }
    lib::http::Headers answer_headers;
    answer_headers.add("accept", (data[0] & 32) ? "application/x-msgpack" : "*/*");
    answer_headers.add("accept-encoding", accept_encodings[(data[0] >> 6) & 3]);
    auto answer = quelvaron::http::to_response::to_response(answer_headers, *list);
    if (answer.status != 200) std::abort();
    // The answer decodes to the same list.
    lib::http::Headers back_headers;
    back_headers.add("content-encoding", std::string(*answer.headers.get("content-encoding")));
    back_headers.add("content-type", std::string(*answer.headers.get("content-type")));
    auto back = quelvaron::http::from_request::from_request<std::vector<std::string>>(back_headers, answer.body);
    if (!back.ok() || *back != *list) std::abort();
    return 0;
}
