/*
 * Changes the data of one stored row without losing a concurrent writer's change. The row lock
 * taken by the SELECT lasts until COMMIT or ROLLBACK, so the read, the caller's change and the
 * UPDATE all work on the same row. Once BEGIN has succeeded, each early exit rolls back before it
 * answers, which ends the lock and leaves the connection fit for reuse.
 */
#include "src/db/locked.hpp"

#include <span>
#include <utility>

#include "lib/json/write.hpp"
#include "lib/log/log.hpp"
#include "lib/pg/pg.hpp"
#include "src/db/db.hpp"

namespace quelvaron::db {

namespace {

// Ends the transaction without its changes. A failure leaves the connection
// inside the transaction, and the pool then closes it instead of reusing it.
Task<void> roll_back(lib::pg::Connection& conn) { (void)co_await conn.query("ROLLBACK"); }

}  // namespace

Task<Outcome<std::int64_t>> update_locked(std::string collection, std::string id, DataChange change,
                                          lib::http::Response write_failed) {
    auto f = frame();
    if (!f) co_return lib::http::plain_text(500, f.error().message());
    const std::string table = std::string(f->db_name) + "." + collection;

    auto lease = co_await f->pool.acquire();
    if (!lease) co_return lib::http::plain_text(500, lease.error().message());
    lib::pg::Connection& conn = **lease;

    if (auto begun = co_await conn.query("BEGIN"); !begun)
        co_return lib::http::plain_text(500, begun.error().message());

    // Refers to `id`, which lives in this coroutine for as long as both statements use it.
    const lib::pg::Param key = lib::pg::Param::text_ref(id);
    auto rows = co_await conn.query("SELECT * FROM " + table + " WHERE _id = $1 FOR UPDATE",
                                    std::span<const lib::pg::Param>(&key, 1));
    if (!rows) {
        co_await roll_back(conn);
        co_return lib::http::plain_text(500, rows.error().message());
    }
    if (rows->empty()) {
        co_await roll_back(conn);
        co_return lib::http::Response(404);
    }
    auto current = row_to_doc((*rows)[0], true);
    if (!current) {
        co_await roll_back(conn);
        co_return lib::http::plain_text(500, current.error().message());
    }

    // Only the returned value is stored; edits that `change` makes to `current` itself are not
    // written.
    auto data = change(*current);
    if (!data) {
        co_await roll_back(conn);
        co_return std::move(data).response();
    }

    // NOW() is the start of the transaction, which may lie before the time stored by a writer this
    // one waited for. If it gives 1000 and the row holds 1005, GREATEST(1000, 1006) stores 1006.
    const std::string sql = "UPDATE " + table +
                            " SET data = $2, _updated_at = GREATEST((EXTRACT(EPOCH FROM NOW()) * 1000)::BIGINT, "
                            "_updated_at + 1) WHERE _id = $1 RETURNING _updated_at";
    // The binary jsonb form starts with a version byte, so it goes in before the JSON text is
    // appended.
    std::string json(1, lib::pg::Param::kJsonbVersion);
    lib::json::write(json, *data);
    const lib::pg::Param params[] = {key, lib::pg::Param::jsonb_binary(std::move(json))};
    QVN_LOG_DEBUG("quelvaron::db", sql);
    auto written = co_await conn.query(sql, params);
    if (!written || written->size() != 1) {
        co_await roll_back(conn);
        co_return write_failed;
    }
    auto updated_at = (*written)[0].int8(0);
    if (!updated_at) {
        co_await roll_back(conn);
        co_return write_failed;
    }
    if (auto committed = co_await conn.query("COMMIT"); !committed) {
        co_await roll_back(conn);
        co_return write_failed;
    }
    co_return *updated_at;
}

}  // namespace quelvaron::db
