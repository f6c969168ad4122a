/*
 * Checks text by decoding one code point after another; a decoded length of zero means malformed,
 * and empty text passes.
 */
#include "src/config/utf8.hpp"

#include "lib/debug_fmt/debug_fmt.hpp"

namespace quelvaron::config {

bool valid_utf8(std::string_view s) {
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = lib::debug_fmt::decode_utf8(s, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

}  // namespace quelvaron::config
