// The query string of the document query on arbitrary bytes: the form reader,
// the paging rules, the filter reader and the translation of what it accepts
// never crash; "page" and "limit" are taken only from plain decimal texts; a
// translated filter binds one value per placeholder it wrote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/text/form.hpp"
#include "src/http/curd/query_string.hpp"

namespace {

// Whether `text` is what a taken page or limit may be: "+"? digits, equal to n.
bool plain_number(const std::string& text, std::uint32_t n) {
    std::string_view t = text;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return false;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > 0xFFFFFFFFull) return false;
    }
    return v == n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    using namespace quelvaron;
    const lib::text::FormMap query = lib::text::parse_form_map(in);
    if (http::curd::debug_query(query).empty()) std::abort();
    const db::params::PaginationParams pp = http::curd::pagination_params(query);
    if (pp.debug().empty()) std::abort();
    const bool password = http::curd::names_password(pp);
    if (!pp.filter && !pp.sort && password) std::abort();
    if (pp.page && !plain_number(query.at("page"), *pp.page)) std::abort();
    if (pp.limit && !plain_number(query.at("limit"), *pp.limit)) std::abort();
    if (pp.filter) {
        db::query::Params params;
        std::uint32_t counter = 1;
        auto sql = db::query::to_sql(*pp.filter, params, counter);
        if (sql && counter != params.size() + 1) std::abort();
        if (!sql && sql.error().message().empty()) std::abort();
    }
    if (pp.sort) {
        auto order = db::query::sort_to_sql(*pp.sort);
        if (order && order->empty()) std::abort();
    }
    return 0;
}
