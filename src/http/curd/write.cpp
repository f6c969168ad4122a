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
// router's 400), the token (401, the body left unread), the body (read whole
// only then; 500, 422), the collection (500, 404), the collection gate (403).
template <class Body>
lib::http::Task<lib::http::Outcome<Admitted<Body>>> admit(lib::http::Request& req) {
    auto table = lib::http::path_param(req, "table");
    if (!table) co_return std::move(table).response();
    auto claims = auth::claims::from_headers(req.headers);
    if (!claims) co_return lib::http::Response(401);
    auto whole = co_await from_request::read_body(req);
    if (!whole) co_return std::move(whole).response();
    auto body = from_request::from_request<Body>(req.headers, *whole);
    if (!body) co_return std::move(body).response();
    auto permission = table_permission(*table);
    if (!permission) co_return std::move(permission).response();
    if (!collection_gate(*permission, claims->per)) co_return lib::http::Response(403);
    co_return Admitted<Body>{std::move(*table), std::move(*body), std::move(claims->per)};
}

}  // namespace

lib::http::Task<lib::http::Response> upsert_docs(lib::http::Request req) {
    auto w = co_await admit<std::vector<db::doc::Doc>>(req);
    if (!w) co_return std::move(w).response();
    auto counts = co_await db::upsert(std::move(w->table), std::move(w->body), std::move(w->caller));
    if (!counts) co_return std::move(counts).response();
    co_return to_response::to_response(req.headers, UpsertResult{counts->created, counts->updated});
}

namespace {

// PATCH and DELETE: the checks, the one statement, its count in `Result`.
template <class Body, class Result>
lib::http::Task<lib::http::Response> count_changed(
    lib::http::Request req, lib::http::Task<db::Outcome<std::uint32_t>> (*run)(std::string, Body, db::Permissions)) {
    auto w = co_await admit<Body>(req);
    if (!w) co_return std::move(w).response();
    auto n = co_await run(std::move(w->table), std::move(w->body), std::move(w->caller));
    if (!n) co_return std::move(n).response();
    co_return to_response::to_response(req.headers, Result{*n});
}

}  // namespace

lib::http::Task<lib::http::Response> update_docs(lib::http::Request req) {
    return count_changed<db::params::PatchParams, UpdateResult>(std::move(req), db::update);
}

lib::http::Task<lib::http::Response> delete_docs(lib::http::Request req) {
    return count_changed<db::params::DeleteParams, DeleteResult>(std::move(req), db::delete_);
}

}  // namespace quelvaron::http::curd
