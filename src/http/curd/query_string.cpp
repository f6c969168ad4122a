/*
 * Turns the query map of a list request into paging parameters and tells whether their sort or
 * filter could touch the password member. pagination_params comes first, and names_password then
 * examines its result, so the filter is judged as parsed conditions and not as raw text.
 * debug_query only renders the map for the log.
 */
#include "src/http/curd/query_string.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "lib/debug_fmt/debug_fmt.hpp"
#include "lib/text/number.hpp"

namespace quelvaron::http::curd {

namespace {

std::optional<std::uint32_t> read_u32(const lib::text::FormMap& query, const char* key) {
    auto it = query.find(key);
    if (it == query.end()) return std::nullopt;
    // The bound makes the cast below lossless: 4294967295 is accepted, 4294967296 leaves the field
    // absent.
    auto n = lib::text::parse_unsigned(it->second, std::numeric_limits<std::uint32_t>::max());
    if (!n) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Only the first key counts: " password .x" is cut to " password ", trimmed and matched, while
// "profile.password" stops at "profile" and does not match.
bool reaches_password(std::string_view path) {
    if (path.find_first_of("\"\\{}") != std::string_view::npos) return true;
    std::string_view first = path.substr(0, path.find_first_of(".,"));
    while (!first.empty() && blank(first.front())) first.remove_prefix(1);
    while (!first.empty() && blank(first.back())) first.remove_suffix(1);
    // An empty first key is the whole data (or what the server cannot read).
    return first.empty() || first == "password";
}

}  // namespace

bool names_password(const db::params::PaginationParams& pp) {
    if (pp.sort) {
        std::string_view rest = *pp.sort;
        while (!rest.empty()) {
            // Both signs separate pieces: "+name-password" gives an empty piece, then "name", then
            // "password", which matches.
            const auto cut = rest.find_first_of("+-");
            // Empty pieces name nothing: the order skips them.
            if (cut != 0 && reaches_password(rest.substr(0, cut))) return true;
            // The last piece has no sign after it. Without this break, npos + 1 would wrap to 0,
            // nothing would be removed and the loop would not end.
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 1);
        }
    }
    if (!pp.filter) return false;
    // Conditions nest as deep as the reader allows: walked without recursion.
    std::vector<const db::query::Condition*> todo{&*pp.filter};
    while (!todo.empty()) {
        const db::query::Condition* c = todo.back();
        todo.pop_back();
        // Only a comparison carries a field to test; any other operator just adds its children to
        // the stack. One match anywhere in the tree is enough, even under a branch that could not
        // decide the result.
        if (db::query::is_comparison(c->op())) {
            if (reaches_password(c->field())) return true;
        } else {
            for (const auto& child : c->children()) todo.push_back(&child);
        }
    }
    return false;
}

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
