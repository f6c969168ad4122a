// The URL parser on arbitrary bytes: never crashes, every failure carries a
// text, and every URL it accepts serialises to a text that parses again to
// the same URL.
#include "lib/url/url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto u = lib::url::Url::parse(in);
    if (!u) {
        if (u.error().message().empty()) std::abort();
        return 0;
    }
    (void)u->query_pairs();
    auto again = lib::url::Url::parse(u->href());
    if (!again || again->href() != u->href()) std::abort();
    if (again->host() != u->host() || again->port() != u->port() || again->path() != u->path()) std::abort();
    return 0;
}
