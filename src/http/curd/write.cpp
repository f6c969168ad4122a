// PUT, PATCH and DELETE /objects/:table.
#include <utility>

#include "lib/http_router/extract.hpp"
#include "src/db/statements.hpp"
#include "src/http/auth/claims.hpp"
#include "src/http/curd.hpp"
#include "src/http/from_request.hpp"
#include "src/http/to_response.hpp"

namespace quelvaron::http::curd {

namespace {

// A write that has passed every check before its statements: the collection,
// the decoded body and the caller's permission names.
template <class Body>
struct Admitted {
    std::string table;
    Body body;
    std::vector<std::string> caller;
};

// The checks every write makes, in their order: the collection segment (the
// router's 400), the token (401, the body left unread), the body (500, 422),
// the collection (500, 404), the collection gate (403).
template <class Body>
lib::http::Outcome<Admitted<Body>> admit(const lib::http::Request& req) {
    auto table = lib::http::path_param(req, "table");
    if (!table) return std::move(table).response();
    auto claims = auth::claims::from_headers(req.headers);
    if (!claims) return lib::http::Response(401);
    auto body = from_request::from_request<Body>(req);
    if (!body) return std::move(body).response();
    auto permission = table_permission(*table);
    if (!permission) return std::move(permission).response();
    if (!collection_gate(*permission, claims->per)) return lib::http::Response(403);
    return Admitted<Body>{std::move(*table), std::move(*body), std::move(claims->per)};
}

}  // namespace

lib::http::Task<lib::http::Response> upsert_docs(lib::http::Request req) {
    auto w = admit<std::vector<db::doc::Doc>>(req);
    if (!w) co_return std::move(w).response();
    auto counts = co_await db::upsert(std::move(w->table), std::move(w->body), std::move(w->caller));
    if (!counts) co_return std::move(counts).response();
    co_return to_response::to_response(req.headers, UpsertResult{counts->created, counts->updated});
}

lib::http::Task<lib::http::Response> update_docs(lib::http::Request req) {
    auto w = admit<db::params::PatchParams>(req);
    if (!w) co_return std::move(w).response();
    auto n = co_await db::update(std::move(w->table), std::move(w->body), std::move(w->caller));
    if (!n) co_return std::move(n).response();
    co_return to_response::to_response(req.headers, UpdateResult{*n});
}

lib::http::Task<lib::http::Response> delete_docs(lib::http::Request req) {
    auto w = admit<db::params::DeleteParams>(req);
    if (!w) co_return std::move(w).response();
    auto n = co_await db::delete_(std::move(w->table), std::move(w->body), std::move(w->caller));
    if (!n) co_return std::move(n).response();
    co_return to_response::to_response(req.headers, DeleteResult{*n});
}

}  // namespace quelvaron::http::curd
