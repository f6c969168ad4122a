#pragma once
// The query string of GET /objects/:table as the query reads it. Light: no
// HTTP or database client headers, so the fuzz harness builds it alone.
#include <string>

#include "lib/text/form.hpp"
#include "src/db/params.hpp"

namespace quelvaron::http::curd {

// The paging request read from the query map; no value can fail it: "page"
// and "limit" count only as unsigned 32-bit decimal numbers (one leading "+"
// allowed, leading zeros too), "sort" is kept as it is, "filter" only when
// the whole text reads as one condition. Anything else leaves the field absent.
db::params::PaginationParams pagination_params(const lib::text::FormMap& query);

// {"key": "value", ...}: the query map as the "params: " line shows it.
std::string debug_query(const lib::text::FormMap& query);

}  // namespace quelvaron::http::curd
