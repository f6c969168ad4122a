#pragma once
// Request-part extractors for route handlers: percent-decoded path captures
// and the query string. An extractor either gives the value or the finished
// answer that refuses the request (400 with a plain-text reason); a handler
// returns that answer before doing any work:
//
//   auto table = lib::http::path_param(req, "table");
//   if (!table) co_return std::move(table).response();
//   auto q = lib::http::query<RefreshQuery>(req);
//   if (!q) co_return std::move(q).response();
#include "lib/error/error.hpp"
#include "lib/http/message.hpp"
#include "lib/text/form.hpp"

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lib::http {

// ------------------------------------------------------------ path captures

// The route's captures, percent-decoded, in pattern order.
struct PathParams {
    std::vector<std::pair<std::string, std::string>> values;
    std::optional<std::string_view> get(std::string_view name) const;
};

// Every capture of the matched route, percent-decoded. A capture that is not
// valid UTF-8 after decoding refuses the request: 400, plain text
// "Invalid URL: path parameter `<name>` is not valid UTF-8 after percent-decoding".
Outcome<PathParams> path_params(const Request& req);

// One capture, decoded as above. A name the route does not capture is a
// programming error: 500, plain text "No path parameter named `<name>`".
Outcome<std::string> path_param(const Request& req, std::string_view name);

// ------------------------------------------------------------ query string

// Query strings are read as forms (lib::text::parse_form): pairs in order,
// "+" as a blank, escapes decoded, ill-formed UTF-8 replaced. Never fails.
using lib::text::FormPairs;

// The query string of the target as pairs (an absent query reads as empty).
FormPairs query_pairs(const Request& req);

// The query as a map of key to value; a key given more than once keeps its
// last value. Never refuses a request.
using QueryMap = lib::text::FormMap;
QueryMap query_map(const Request& req);

// The refusal of a query string that cannot be read as the route's record:
// 400, plain text "Failed to deserialize query string: " and the reason.
Response query_rejection(std::string_view reason);

// Hook for reading a record from query pairs. Specialise it (the record
// framework does so for every described record), or give the record a static
// `from_query(const FormPairs&) -> lib::Result<T>`. A failure's message is the
// reason in the 400 answer.
template <class T>
struct QueryReader {
    static lib::Result<T> read(const FormPairs& pairs)
        requires requires {
            { T::from_query(pairs) } -> std::convertible_to<lib::Result<T>>;
        }
    {
        return T::from_query(pairs);
    }
};

// The query string read as `T` through `reader` (pairs in, lib::Result<T> out).
template <class T, class Reader>
Outcome<T> query_with(const Request& req, Reader&& reader) {
    lib::Result<T> r = std::forward<Reader>(reader)(query_pairs(req));
    if (!r) return query_rejection(r.error().message());
    return std::move(r).value();
}

// The query string read as `T` through QueryReader<T>.
template <class T>
Outcome<T> query(const Request& req) {
    return query_with<T>(req, [](const FormPairs& p) { return QueryReader<T>::read(p); });
}

}  // namespace lib::http
