// The glob compiler and matcher on arbitrary bytes: the input is a pattern,
// a NUL, and a path. Never crashes; every refusal carries a text; a leading
// "!" inverts the answer; a path written with its characters escaped
// matches itself and nothing longer.
#include "lib/glob/glob.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = in.find('\0');
    const std::string_view pattern = in.substr(0, nul);
    const std::string_view path = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

    auto g = lib::glob::Glob::compile(pattern);
    if (!g) {
        if (g.error().message().empty()) std::abort();
    } else {
        const bool m = g->matches(path);
        auto neg = lib::glob::Glob::compile("!" + std::string(pattern));
        if (!neg || neg->matches(path) == m) std::abort();
    }

    // Every ASCII character escaped; other bytes as they are (they are never
    // syntax, and a backslash before them would split a UTF-8 sequence).
    std::string literal;
    for (char c : path) {
        if (static_cast<unsigned char>(c) < 0x80) literal += '\\';
        literal += c;
    }
    auto lit = lib::glob::Glob::compile(literal);
    if (!lit || !lit->matches(path) || lit->matches(std::string(path) + "x")) std::abort();
    return 0;
}
