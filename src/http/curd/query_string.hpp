#pragma once
// The query string of GET /objects/:table as the query reads it. Light: no
// HTTP or database client headers, so the fuzz harness builds it alone.
#include <string>
#include <string_view>

#include "lib/text/form.hpp"
#include "src/db/params.hpp"

namespace quelvaron::http::curd {

// The paging request read from the query map; no value can fail it: "page"
// and "limit" count only as unsigned 32-bit decimal numbers (one leading "+"
// allowed, leading zeros too), "sort" is kept as it is, "filter" only when
// the whole text reads as one condition. Anything else leaves the field absent.
db::params::PaginationParams pagination_params(const lib::text::FormMap& query);

// Whether the filter or the sort text may reach the top-level member
// "password" of the documents, as the server reads field paths: a first key
// (up to "." or ",") that is "password" or empty (the whole data) once blanks
// are trimmed, or any path holding a double quote, a backslash or a brace
// (array-literal quoting could spell any key). Readers of `users` who may not see the stored password
// hashes may not probe them through the filter or the order either.
bool names_password(const db::params::PaginationParams& pp);

inline constexpr std::string_view kPasswordRefused = "filter or sort on password not allowed";

// {"key": "value", ...}: the query map as the "params: " line shows it.
std::string debug_query(const lib::text::FormMap& query);

}  // namespace quelvaron::http::curd
