#pragma once
// The document statements: count, get, list, upsert, update and delete.
//
// Every operation borrows one pooled connection for its statements and gives
// its result or a ready HTTP answer that the caller returns as it is. Values
// from callers are always bound parameters; only DB_NAME, the collection name,
// fixed column names and checked field paths enter statement text. The pure builders below produce the statement texts and parameter
// lists without touching the database.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/error/error.hpp"
#include "lib/http/message.hpp"
#include "src/db/db.hpp"
#include "src/db/doc.hpp"
#include "src/db/params.hpp"
#include "src/db/query.hpp"

namespace lib::pg {
class Row;
class Rows;
}  // namespace lib::pg

namespace quelvaron::db {

// The caller's permission names; nullopt: no permission test at all (the
// accounts code calls the statements so).
using Permissions = std::optional<std::vector<std::string>>;

// A result, or the HTTP answer of a failed operation: 403 or 404 bare, 422
// and 500 with the reason as plain text.
using lib::http::Outcome;

// One page of a listing with its figures.
struct Page {
    std::vector<doc::Doc> items;
    std::uint32_t total_count = 0;
    std::uint32_t total_pages = 0;
    std::uint32_t current_page = 0;
    std::uint32_t items_per_page = 0;
};

struct UpsertCounts {
    std::uint32_t created = 0;
    std::uint32_t updated = 0;
    friend bool operator==(const UpsertCounts&, const UpsertCounts&) = default;
};

// ---------------------------------------------------------------------------
// Operations.

Task<Outcome<std::int64_t>> count(std::string collection);
// The document with that id: 404 when missing, 403 when the caller may not read it.
Task<Outcome<doc::Doc>> get(std::string collection, std::string id, Permissions permissions);
// The same document as the body of its JSON answer (the bytes
// doc::Doc::serialize_json gives), written straight from the stored text;
// the document itself where that text takes the full reading.
using DocOrJson = std::variant<doc::Doc, std::string>;
Task<Outcome<DocOrJson>> get_json(std::string collection, std::string id, Permissions permissions);
Task<Outcome<Page>> list(std::string collection, params::PaginationParams params, Permissions permissions);
Task<Outcome<UpsertCounts>> upsert(std::string collection, std::vector<doc::Doc> docs, Permissions permissions);
// The number of changed rows.
Task<Outcome<std::uint32_t>> update(std::string collection, params::PatchParams params, Permissions permissions);
// The number of deleted rows. (`delete` is a keyword, hence the underscore.)
Task<Outcome<std::uint32_t>> delete_(std::string collection, params::DeleteParams params, Permissions permissions);

// A table row as a document: columns read by name ("_id", "data", ...) or by
// position 0..5. The error text names the column that could not be read.
lib::Result<doc::Doc> row_to_doc(const lib::pg::Row& row, bool by_name);
// The JSON form of the document of row `i`, a row of `SELECT *`: the bytes
// doc::Doc::serialize_json gives for row_to_doc's document, written without
// reading `data` into a value. False (`out` as it was) where the row takes
// the full reading: other columns or column types, a column that cannot be
// read, `data` neither an object nor null, or a text lib::json::rewrite
// leaves to the reader.
bool row_to_json(const lib::pg::Rows& rows, std::size_t i, std::string& out);
// The ids of the documents, in order.
std::vector<std::string> doc_ids(const std::vector<doc::Doc>& docs);
// The key under which the key column stores `id`: the server cuts an id
// longer than the column whose excess is only blanks (" ") to its first
// kIdChars characters; every other id is stored as it is, or refused.
std::string stored_id(std::string_view id);
// Column 0 of every row as text; NULL or another type is an error.
lib::Result<std::vector<std::string>> first_column_strings(const lib::pg::Rows& rows);

// The document read gate: "public", one of the caller's names, or "root".
// Without permissions every document passes.
bool read_gate(std::string_view read_permission, const Permissions& permissions);

// ---------------------------------------------------------------------------
// Pure builders.

// `where` is empty or starts with "WHERE ". Adds the clause that hides rows the
// caller may not read; binds the caller's names (when it needs them) at `counter`.
std::string read_filter(std::string where, const Permissions& permissions, query::Params& params,
                        std::uint32_t& counter);
// Adds the clause that keeps only rows the caller may write ("public" or one of
// the caller's names; no exemption for "root"; NULL never matches).
std::string write_condition(std::string where, const std::vector<std::string>& permissions,
                            query::Params& params, std::uint32_t& counter);

struct ListPlan {
    std::string count_sql;
    std::string page_sql;
    query::Params params;
    std::uint32_t page = 1;
    std::uint32_t limit = 10;
    std::uint64_t offset = 0;  // exact; the page text caps it at the largest BIGINT
};
// `table` is DB_NAME + "." + collection. Errors are translation texts (422).
lib::Result<ListPlan> plan_list(std::string_view table, const params::PaginationParams& params,
                                const Permissions& permissions);

struct WritePlan {
    std::string sql;
    query::Params params;
};
lib::Result<WritePlan> plan_update(std::string_view table, const params::PatchParams& params,
                                   const Permissions& permissions);
lib::Result<WritePlan> plan_delete(std::string_view table, const params::DeleteParams& params,
                                   const Permissions& permissions);
// The insert text for `count` documents (placeholders only).
std::string upsert_sql(std::string_view table, std::size_t count);
// The same insert that writes nothing when the overwrite check fails: its
// rows are kept only while no stored row among the ids bound at 4*count+1 has
// a write permission other than "public" or one of the names bound at
// 4*count+2 (a NULL permission refuses). Its values come first, numbered as
// in `upsert_sql`.
std::string guarded_upsert_sql(std::string_view table, std::size_t count);

// Figures of a listing.
std::uint32_t total_pages(std::uint32_t total, std::uint32_t limit) noexcept;

}  // namespace quelvaron::db
