#pragma once
// The document store over HTTP: the /objects routes, the collection map and
// the permission gates. Log target `quelvaron::http::curd`.
//
//   GET    /objects               the collection map
//   GET    /objects/:table/:id    one document (its read permission decides)
//   GET    /objects/:table        a page of the documents the caller may read
//   PUT    /objects/:table        upsert a list of documents
//   PATCH  /objects/:table        change the matching documents
//   DELETE /objects/:table        delete the matching documents
//
// The routes have no token layer: each handler reads the caller's claims
// itself. Reads take anybody (without a valid token the caller holds no
// permission); writes need a valid token and pass the collection gate.
//
// Write routes check, in order: the token (401, the body not read), the body
// (500 when it cannot be read or decompressed, 422 when it does not decode),
// the collection (500 when TABLES is unset, 404 when unknown), the collection
// gate (403), then the statement's own checks (500 "DB not initialized" /
// "DB_NAME not initialized", 422 for a filter that does not translate, 403 for
// the upsert's overwrite check, 500 for the pool and the server). The answer
// is negotiated last, so a write whose "accept" cannot be served has taken
// effect when it is answered 406. Error answers are bare statuses or plain
// text, never compressed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error/error.hpp"
#include "lib/http/message.hpp"
#include "lib/http_router/router.hpp"
#include "lib/once_cell/once_cell.hpp"
#include "lib/record/record.hpp"
#include "src/db/doc.hpp"
#include "src/db/params.hpp"

namespace quelvaron::http::curd {

// The accounts collection and the permission its writes need.
inline constexpr std::string_view kUsers = "users";
inline constexpr std::string_view kWriteUsers = "write_users";

// Collection name to the permission its writes need. Iterates in the order of
// the configuration's map, "users" last unless the configuration names it.
class Tables {
public:
    using Entry = std::pair<std::string, std::string>;

    // Replaces the permission of a known name in place, else appends.
    void insert_or_assign(std::string name, std::string permission);
    // The permission of `name`, or nullptr.
    const std::string* find(std::string_view name) const noexcept;

    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }
    std::size_t size() const noexcept { return entries_.size(); }

private:
    std::vector<Entry> entries_;
};
// Written as one map of text to text, in JSON and in MessagePack.
bool record_write_json(lib::record::JsonOut& o, const Tables& t);
bool record_write_msgpack(lib::record::MsgpackOut& o, const Tables& t);

// Set once by init; only read afterwards.
extern lib::OnceCell<Tables> TABLES;

// The configured collections with "users" mapped to "write_users" (replacing
// a configured entry).
Tables configured_tables();

// The set-up step: the collection map from config::CONFIG, each table created
// in the map's order, one after the other (the first failure is returned
// unchanged and no later table is created), the map stored in TABLES (an
// already set cell is an error), then the six routes.
lib::http::Task<lib::Result<lib::http::Router>> init(lib::http::Router router);
// The six routes on `router`, in their order.
lib::http::Router register_routes(lib::http::Router router);

// The permission string of a collection, or the answer that ends the
// request: 500 (empty) when TABLES is unset, 404 (empty) when the name is
// unknown. The string lives as long as the process.
lib::http::Outcome<std::string_view> table_permission(std::string_view name);

// The collection gate of the writes: the permission is "public", or the
// caller holds it, or the caller holds "root". Exact comparisons.
bool collection_gate(std::string_view permission, const std::vector<std::string>& caller);

// Whether the caller may read the stored password hashes of `users`.
bool reads_passwords(const std::vector<std::string>& caller);
// Whether a collection name names the accounts table: the database folds an
// unquoted name to lower case, so "Users" or "USERS" is the same table as
// "users".
bool names_users(std::string_view name);
// Removes the member "password" from a document of `users`.
void hide_password(db::doc::Doc& d);

// ------------------------------------------------------------------ records

struct Pagination {
    std::uint32_t total_count = 0;
    std::uint32_t total_pages = 0;
    std::uint32_t current_page = 0;
    std::uint32_t items_per_page = 0;
    friend bool operator==(const Pagination&, const Pagination&) = default;
};
LIB_RECORD(Pagination, total_count, total_pages, current_page, items_per_page);

// The answer of the query: JSON {"items":[..],"pagination":{..}}, MessagePack
// [[doc, ..], [total_count, total_pages, current_page, items_per_page]].
struct PageResult {
    std::vector<db::doc::Doc> items;
    Pagination pagination;
};
LIB_RECORD(PageResult, items, pagination);

struct UpsertResult {
    std::uint32_t created_count = 0;
    std::uint32_t updated_count = 0;
};
LIB_RECORD(UpsertResult, created_count, updated_count);

struct UpdateResult {
    std::uint32_t updated_count = 0;
};
LIB_RECORD(UpdateResult, updated_count);

struct DeleteResult {
    std::uint32_t deleted_count = 0;
};
LIB_RECORD(DeleteResult, deleted_count);

// ------------------------------------------------------------------ handlers

lib::http::Task<lib::http::Response> list_tables(lib::http::Request req);
lib::http::Task<lib::http::Response> get_doc(lib::http::Request req);
lib::http::Task<lib::http::Response> query_docs(lib::http::Request req);
lib::http::Task<lib::http::Response> upsert_docs(lib::http::Request req);
lib::http::Task<lib::http::Response> update_docs(lib::http::Request req);
lib::http::Task<lib::http::Response> delete_docs(lib::http::Request req);

}  // namespace quelvaron::http::curd
