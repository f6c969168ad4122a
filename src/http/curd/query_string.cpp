#include "src/http/curd/query_string.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "lib/debug_fmt/debug_fmt.hpp"
#include "lib/text/number.hpp"

namespace quelvaron::http::curd {

namespace {

std::optional<std::uint32_t> read_u32(const lib::text::FormMap& query, const char* key) {
    auto it = query.find(key);
    if (it == query.end()) return std::nullopt;
    auto n = lib::text::parse_unsigned(it->second, std::numeric_limits<std::uint32_t>::max());
    if (!n) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

}  // namespace

db::params::PaginationParams pagination_params(const lib::text::FormMap& query) {
    db::params::PaginationParams pp;
    pp.page = read_u32(query, "page");
    pp.limit = read_u32(query, "limit");
    if (auto it = query.find("sort"); it != query.end()) pp.sort = it->second;
    if (auto it = query.find("filter"); it != query.end()) {
        // An unreadable filter is no error: the query runs without one.
        if (auto c = db::query::Condition::from_json_text(it->second)) pp.filter = std::move(*c);
    }
    return pp;
}

std::string debug_query(const lib::text::FormMap& query) {
    lib::debug_fmt::Writer w(lib::debug_fmt::Style::Compact);
    w.begin_map();
    for (const auto& [k, v] : query) {
        w.key(k);
        w.quoted(v);
    }
    w.end();
    return w.take();
}

}  // namespace quelvaron::http::curd
