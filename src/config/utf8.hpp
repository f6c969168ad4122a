#pragma once
#include <string_view>

namespace quelvaron::config {

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool valid_utf8(std::string_view s);

}  // namespace quelvaron::config
