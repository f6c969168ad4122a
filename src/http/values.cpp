/*
 * The handler first checks that a configuration is stored; `answer` then looks the names up and
 * leaves the choice of format, the compression and the 406 answers to the encoder.
 */
#include "src/http/values.hpp"

#include "src/config/config.hpp"
#include "src/config/values.hpp"
#include "src/http/to_response.hpp"

namespace quelvaron::http::values {

lib::http::Response answer(const lib::http::Headers& headers, std::span<const std::string> names) {
    return to_response::to_response(headers, config::env_values(names));
}

lib::http::Task<lib::http::Response> handler(lib::http::Request request) {
    const config::Config* config = config::CONFIG.get();
    if (!config) co_return lib::http::plain_text(500, "configuration is not loaded");
    co_return answer(request.headers, config->values);
}

}  // namespace quelvaron::http::values
