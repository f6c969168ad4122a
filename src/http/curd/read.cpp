// GET /objects, GET /objects/:table/:id and GET /objects/:table.
#include <utility>
#include <variant>

#include "lib/http_router/extract.hpp"
#include "lib/log/log.hpp"
#include "src/db/statements.hpp"
#include "src/http/auth/claims.hpp"
#include "src/http/curd.hpp"
#include "src/http/curd/query_string.hpp"
#include "src/http/to_response.hpp"

namespace quelvaron::http::curd {

namespace {

constexpr const char* kTarget = "quelvaron::http::curd";

// The caller's permission names: those of a valid token, else none.
std::vector<std::string> caller_permissions(const lib::http::Headers& headers) {
    auto claims = auth::claims::from_headers(headers);
    return claims ? std::move(claims->per) : std::vector<std::string>{};
}

}  // namespace

// Reads no claims, so the map in the answer does not depend on who asks.
lib::http::Task<lib::http::Response> list_tables(lib::http::Request req) {
    const Tables* tables = TABLES.get();
    if (!tables) co_return lib::http::Response(500);
    co_return to_response::to_response(req.headers, *tables);
}

lib::http::Task<lib::http::Response> get_doc(lib::http::Request req) {
    auto table = lib::http::path_param(req, "table");
    if (!table) co_return std::move(table).response();
    auto id = lib::http::path_param(req, "id");
    if (!id) co_return std::move(id).response();
    std::vector<std::string> caller = caller_permissions(req.headers);
    // Only the existence of the collection matters here. The permission found is dropped, because
    // it governs writes, while reading is decided by the document's own read permission.
    if (auto known = table_permission(*table); !known) co_return std::move(known).response();

    // Worked out before the database calls, which move the table name and the caller's list away.
    const bool hide = names_users(*table) && !reads_passwords(caller);
    // A JSON answer without a member to hide is written straight from the
    // stored text.
    const auto chosen = to_response::negotiate(req.headers);
    // When negotiation fails, the request takes the general path below, and to_response deals with
    // the same headers there.
    if (!hide && chosen && chosen->format == BodyFormat::Json) {
        auto got = co_await db::get_json(std::move(*table), std::move(*id), std::move(caller));
        if (!got) co_return std::move(got).response();
        // get_json yields either ready JSON text, which needs only the encoding already chosen, or
        // a parsed document, which goes through the full encoder.
        if (auto* json = std::get_if<std::string>(&*got)) co_return to_response::encode(*chosen, std::move(*json));
        co_return to_response::to_response(req.headers, std::get<db::doc::Doc>(*got));
    }
    auto d = co_await db::get(std::move(*table), std::move(*id), std::move(caller));
    if (!d) co_return std::move(d).response();
    // Has to happen before encoding. This is why a caller who may not see the hashes never takes
    // the stored-text path above: that text would still contain the member.
    if (hide) hide_password(*d);
    co_return to_response::to_response(req.headers, *d);
}

lib::http::Task<lib::http::Response> query_docs(lib::http::Request req) {
    auto table = lib::http::path_param(req, "table");
    if (!table) co_return std::move(table).response();
    const lib::http::QueryMap query = lib::http::query_map(req);
    QVN_LOG_DEBUG(kTarget, "params: ", debug_query(query));
    db::params::PaginationParams pp = pagination_params(query);
    QVN_LOG_DEBUG(kTarget, "pp: ", pp.debug());
    std::vector<std::string> caller = caller_permissions(req.headers);
    if (auto known = table_permission(*table); !known) co_return std::move(known).response();

    // Both inputs are moved into the query further down, so the decision is made and kept here.
    const bool hide = names_users(*table) && !reads_passwords(caller);
    // Hiding the member in the answer is not enough: a filter on it would still show through the
    // matches and the total count, and a sort through the order. A sort of "-password" ends here
    // with 422, "-name" goes on.
    if (hide && names_password(pp)) co_return lib::http::plain_text(422, std::string(kPasswordRefused));
    auto page = co_await db::list(std::move(*table), std::move(pp), std::move(caller));
    if (!page) co_return std::move(page).response();
    // Only the items are moved out of the page; its counts are plain numbers and can still be read
    // on the next line.
    PageResult result{std::move(page->items),
                      Pagination{page->total_count, page->total_pages, page->current_page, page->items_per_page}};
    if (hide) {
        // Changes the documents in place before they are encoded, so the items still agree with
        // the pagination counts.
        for (auto& d : result.items) hide_password(d);
    }
    co_return to_response::to_response(req.headers, result);
}

}  // namespace quelvaron::http::curd
