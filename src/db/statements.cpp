#include "src/db/statements.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "lib/json/read.hpp"
#include "lib/json/value.hpp"
#include "lib/json/write.hpp"
#include "lib/log/log.hpp"
#include "lib/pg/pg.hpp"
#include "src/db/db.hpp"

namespace quelvaron::db {

namespace {

#define DB_DEBUG(...) QVN_LOG_DEBUG("quelvaron::db", __VA_ARGS__)

bool has(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string placeholder(std::uint32_t n) { return "$" + std::to_string(n); }

// A statement's values as the client sends them.
std::vector<lib::pg::Param> to_pg(const query::Params& params) {
    std::vector<lib::pg::Param> out;
    out.reserve(params.size());
    for (const auto& p : params) {
        struct V {
            std::vector<lib::pg::Param>& out;
            void operator()(const std::string& s) { out.push_back(lib::pg::Param::text_ref(s)); }
            void operator()(std::int64_t i) { out.push_back(lib::pg::Param::int8(i)); }
            void operator()(const lib::json::Value& v) { out.push_back(lib::pg::Param::jsonb(lib::json::to_string(v))); }
            void operator()(const query::TextArray& a) { out.push_back(lib::pg::Param::text_array(a)); }
            void operator()(const query::Int8Array& a) { out.push_back(lib::pg::Param::int8_array(a)); }
            void operator()(const query::Float8Array& a) { out.push_back(lib::pg::Param::float8_array(a)); }
        };
        std::visit(V{out}, p);
    }
    return out;
}

std::string table_name(const Frame& f, std::string_view collection) {
    std::string t(f.db_name);
    t += '.';
    t += collection;
    return t;
}

// A failed statement's answer: the status with the text as a plain-text body,
// or the bare status when there is no text.
lib::http::Response failed(int status, std::string text = {}) {
    if (text.empty()) return lib::http::Response(status);
    return lib::http::plain_text(status, std::move(text));
}

lib::http::Response server_error(const lib::Error& e) { return failed(500, e.message()); }

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Fixed statement texts of a collection, each built the first time this
// thread needs it and reused afterwards, so the single read and the one-document
// upsert allocate no statement text (the connection keeps each prepared under
// the same text). DB_NAME never changes once set. A text is shared: a
// statement that resumes on another thread keeps its own reference.
enum class Fixed : char { Get = 'g', WritePermissions = 'w', InsertOne = 'i', GuardedInsertOne = 'G' };

std::string fixed_text(Fixed kind, const std::string& table) {
    switch (kind) {
        case Fixed::Get: return "SELECT * FROM " + table + " WHERE _id = $1";
        case Fixed::WritePermissions: return "SELECT DISTINCT _write_permission FROM " + table + " WHERE _id = ANY($1)";
        case Fixed::InsertOne: return upsert_sql(table, 1);
        case Fixed::GuardedInsertOne: return guarded_upsert_sql(table, 1);
    }
    return {};
}

std::shared_ptr<const std::string> fixed_sql(const Frame& f, std::string_view collection, Fixed kind) {
    using Cache = std::unordered_map<std::string, std::shared_ptr<const std::string>, TextHash, std::equal_to<>>;
    thread_local Cache cache;
    thread_local std::string key;
    key.assign(1, static_cast<char>(kind));
    key += collection;
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    // Callers name configured collections; a bound keeps odd callers from growing it.
    if (cache.size() >= 256) cache.clear();
    auto sql = std::make_shared<const std::string>(fixed_text(kind, table_name(f, collection)));
    cache.emplace(key, sql);
    return sql;
}

// Appends `clause` to `where` (empty, or "WHERE ..."): "WHERE clause" or
// "where AND (clause)".
std::string join_where(std::string where, std::string_view clause) {
    if (where.empty()) return "WHERE " + std::string(clause);
    where += " AND (";
    where += clause;
    where += ')';
    return where;
}

// The filter's WHERE text (empty without a filter or for an empty translation).
lib::Result<std::string> filter_where(const std::optional<query::Condition>& filter, query::Params& params,
                                      std::uint32_t& counter) {
    if (!filter) return std::string();
    auto sql = query::to_sql(*filter, params, counter);
    if (!sql) return sql;
    if (sql->empty()) return std::string();
    return "WHERE " + *sql;
}

lib::Result<std::uint32_t> count_rows(const lib::pg::Rows& rows) {
    const auto n = rows.size();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(n);
}

}  // namespace

// ---------------------------------------------------------------------------
// Gates and clauses.

bool read_gate(std::string_view read_permission, const Permissions& permissions) {
    if (!permissions) return true;
    return read_permission == "public" || has(*permissions, read_permission) || has(*permissions, "root");
}

std::string read_filter(std::string where, const Permissions& permissions, query::Params& params,
                        std::uint32_t& counter) {
    if (!permissions || has(*permissions, "root")) return where;
    if (permissions->empty()) return join_where(std::move(where), "_read_permission = 'public'");
    const std::uint32_t n = counter++;
    params.emplace_back(query::TextArray(*permissions));
    // The clause carries its own parentheses so that nothing joined after it
    // with AND can bind to one side of the OR alone.
    return join_where(std::move(where),
                      "(_read_permission = 'public' OR _read_permission = ANY(" + placeholder(n) + "))");
}

std::string write_condition(std::string where, const std::vector<std::string>& permissions,
                            query::Params& params, std::uint32_t& counter) {
    const std::uint32_t n = counter++;
    params.emplace_back(query::TextArray(permissions));
    return join_where(std::move(where),
                      "(_write_permission = 'public' OR _write_permission = ANY(" + placeholder(n) + "))");
}

std::uint32_t total_pages(std::uint32_t total, std::uint32_t limit) noexcept {
    if (limit == 0) return 0;
    return total / limit + (total % limit != 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Builders.

lib::Result<ListPlan> plan_list(std::string_view table, const params::PaginationParams& pp,
                                const Permissions& permissions) {
    ListPlan plan;
    plan.page = pp.page.value_or(0) == 0 ? 1 : *pp.page;
    plan.limit = !pp.limit ? 10 : (*pp.limit == 0 ? 1 : *pp.limit);
    plan.offset = (static_cast<std::uint64_t>(plan.page) - 1) * plan.limit;

    std::uint32_t counter = 1;
    auto where = filter_where(pp.filter, plan.params, counter);
    if (!where) return where.failure();
    std::string w = read_filter(std::move(*where), permissions, plan.params, counter);

    std::string order = "_id ASC";
    if (pp.sort) {
        auto s = query::sort_to_sql(*pp.sort);
        if (!s) return s.failure();
        order = std::move(*s);
    }
    plan.count_sql = "SELECT COUNT(*) FROM " + std::string(table) + " " + w;
    // The server takes a BIGINT offset. A larger one lies past every row a
    // table can hold, so the page is empty either way: the text carries the
    // largest BIGINT instead of an offset the server would refuse.
    const std::uint64_t sql_offset =
        std::min<std::uint64_t>(plan.offset, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    plan.page_sql = "SELECT * FROM " + std::string(table) + " " + w + " ORDER BY " + order + " LIMIT " +
                    std::to_string(plan.limit) + " OFFSET " + std::to_string(sql_offset);
    return plan;
}

lib::Result<WritePlan> plan_update(std::string_view table, const params::PatchParams& pp,
                                   const Permissions& permissions) {
    WritePlan plan;
    auto& ps = plan.params;
    // Each key wraps the expression so far in one more jsonb_set, the first
    // key innermost: all the openings go first, then each key's closing in
    // order, so the text grows linearly with the number of keys.
    const auto& keys = pp.patch.data.as_object();
    std::string e;
    for (std::size_t i = 0; i < keys.size(); ++i) e += "jsonb_set(";
    e += "data";
    for (const auto& [key, value] : keys) {
        const auto n = static_cast<std::uint32_t>(ps.size());
        e += ", " + placeholder(n + 1) + ", " + placeholder(n + 2) + ", true)";
        ps.emplace_back(query::TextArray{key});
        ps.emplace_back(value);
    }
    for (const auto& d : pp.delete_) {
        e += " - " + placeholder(static_cast<std::uint32_t>(ps.size() + 1));
        ps.emplace_back(d);
    }
    std::string set = "data = " + e + ", _updated_at = EXTRACT(EPOCH FROM NOW()) * 1000";
    if (pp.patch._read_permission) {
        set += ", _read_permission = " + placeholder(static_cast<std::uint32_t>(ps.size() + 1));
        ps.emplace_back(*pp.patch._read_permission);
    }
    if (pp.patch._write_permission) {
        set += ", _write_permission = " + placeholder(static_cast<std::uint32_t>(ps.size() + 1));
        ps.emplace_back(*pp.patch._write_permission);
    }

    std::uint32_t counter = static_cast<std::uint32_t>(ps.size()) + 1;
    query::Params filter_params;
    auto where = filter_where(pp.filter, filter_params, counter);
    if (!where) return where.failure();
    std::string w = read_filter(std::move(*where), permissions, filter_params, counter);
    if (permissions) w = write_condition(std::move(w), *permissions, filter_params, counter);

    plan.sql = "UPDATE " + std::string(table) + " SET " + set + " " + w + " RETURNING _id;";
    for (auto& p : filter_params) ps.push_back(std::move(p));
    return plan;
}

lib::Result<WritePlan> plan_delete(std::string_view table, const params::DeleteParams& dp,
                                   const Permissions& permissions) {
    WritePlan plan;
    std::uint32_t counter = 1;
    auto where = filter_where(dp.filter, plan.params, counter);
    if (!where) return where.failure();
    std::string w = read_filter(std::move(*where), permissions, plan.params, counter);
    if (permissions) w = write_condition(std::move(w), *permissions, plan.params, counter);
    plan.sql = "DELETE FROM " + std::string(table) + " " + w + " RETURNING _id;";
    return plan;
}

std::string upsert_sql(std::string_view table, std::size_t count) {
    std::string sql = "INSERT INTO ";
    sql += table;
    sql += " (_id, data, _read_permission, _write_permission) VALUES ";
    sql.reserve(sql.size() + count * 30 + 200);
    auto placeholder = [&sql](std::size_t n) {
        char digits[24];
        sql += '$';
        sql.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
    };
    for (std::size_t i = 0; i < count; ++i) {
        sql += i ? ", (" : "(";
        for (std::size_t k = 1; k <= 4; ++k) {
            if (k > 1) sql += ", ";
            placeholder(4 * i + k);
        }
        sql += ')';
    }
    sql +=
        " ON CONFLICT (_id) DO UPDATE SET\n"
        "              data = EXCLUDED.data,\n"
        "              _updated_at = (EXTRACT(EPOCH FROM NOW()) * 1000)::BIGINT\n"
        "            RETURNING (xmax = 0) AS inserted;";
    return sql;
}

std::string guarded_upsert_sql(std::string_view table, std::size_t count) {
    std::string sql = upsert_sql(table, count);
    // The insert's head, then its rows as a VALUES list kept only when the
    // overwrite check passes, then its ON CONFLICT tail.
    const std::size_t values = sql.find(" VALUES ");
    const std::size_t tail = sql.find(" ON CONFLICT ");
    const std::string rows = sql.substr(values + 1, tail - values - 1);
    char ids[24];
    char names[24];
    *std::to_chars(ids, ids + sizeof ids - 1, 4 * count + 1).ptr = '\0';
    *std::to_chars(names, names + sizeof names - 1, 4 * count + 2).ptr = '\0';
    std::string guarded = sql.substr(0, values);
    guarded += " SELECT * FROM (";
    guarded += rows;
    guarded += ") AS v WHERE NOT EXISTS (SELECT 1 FROM ";
    guarded += table;
    guarded += " WHERE _id = ANY($";
    guarded += ids;
    guarded += ") AND (_write_permission IS NULL OR NOT (_write_permission = 'public' OR _write_permission = ANY($";
    guarded += names;
    guarded += "))))";
    guarded += sql.substr(tail);
    return guarded;
}

// ---------------------------------------------------------------------------
// Rows.

namespace {

// The columns of a table row in their own order.
constexpr std::string_view kNames[] = {"_id",         "data",           "_created_at",
                                       "_updated_at", "_read_permission", "_write_permission"};
// Stored documents may nest deeper than request bodies do: the MessagePack
// budget plus the body's own levels.
constexpr std::uint32_t kDataDepth = 2048;

}  // namespace

lib::Result<doc::Doc> row_to_doc(const lib::pg::Row& row, bool by_name) {
    auto fail_at = [](int i, const lib::Error& e) {
        return lib::fail("cannot read column " + std::to_string(i) + " (" + std::string(kNames[i]) +
                         "): " + e.message());
    };
    // A row of `SELECT *` has the table's columns in their own order: read
    // by position once the names are seen to match (no search per column).
    if (by_name && row.named(kNames)) by_name = false;
    auto text = [&](int i) { return by_name ? row.text(kNames[i]) : row.text(i); };
    auto int8 = [&](int i) { return by_name ? row.int8(kNames[i]) : row.int8(i); };

    doc::Doc d;
    {
        auto v = text(0);
        if (!v) return fail_at(0, v.error());
        d._id = std::string(*v);
    }
    {
        auto v = by_name ? row.jsonb(kNames[1]) : row.jsonb(1);
        if (!v) return fail_at(1, v.error());
        lib::json::Reader jr(*v, kDataDepth);
        if (!jr.read_value(d.data) || !jr.end()) return fail_at(1, lib::Error(jr.take_error().text()));
    }
    for (int i : {2, 3}) {
        auto v = int8(i);
        if (!v) return fail_at(i, v.error());
        (i == 2 ? d._created_at : d._updated_at) = *v;
    }
    for (int i : {4, 5}) {
        auto v = text(i);
        if (!v) return fail_at(i, v.error());
        (i == 4 ? d._read_permission : d._write_permission) = std::string(*v);
    }
    return d;
}

namespace {

// The text of an integer column as write_i64 writes its value: the server's
// own text of a BIGINT, INTEGER or SMALLINT (what Row::int8 reads).
std::optional<std::string_view> integer_text(const lib::pg::Rows& rows, std::size_t i, int column) {
    const lib::pg::Oid t = rows.column_type(column);
    if (t != lib::pg::oid::kInt8 && t != lib::pg::oid::kInt4 && t != lib::pg::oid::kInt2) return std::nullopt;
    auto v = rows[i].text(column);
    if (!v || v->empty()) return std::nullopt;
    return *v;
}

}  // namespace

bool row_to_json(const lib::pg::Rows& rows, std::size_t i, std::string& out) {
    const lib::pg::Row row = rows[i];
    if (!row.named(kNames)) return false;
    const auto id = row.text(0);
    const auto data = row.jsonb(1);
    const auto created = integer_text(rows, i, 2);
    const auto updated = integer_text(rows, i, 3);
    const auto read = row.text(4);
    const auto write = row.text(5);
    if (!id || !data || !created || !updated || !read || !write) return false;
    const std::size_t start = out.size();
    out.reserve(start + data->size() + id->size() + read->size() + write->size() + 128);
    out += "{\"_id\":";
    lib::json::write_string(out, *id);
    // The members of `data` stand in its place: "{...}" becomes ",...", and
    // "{}" or null leave nothing; any other value cannot be flattened.
    const std::size_t at = out.size();
    if (!lib::json::rewrite(out, *data, kDataDepth)) {
        out.resize(start);
        return false;
    }
    if (out[at] == '{' && out.size() - at > 2) {
        out[at] = ',';
        out.pop_back();
    } else if (out[at] == '{' || std::string_view(out).substr(at) == "null") {
        out.resize(at);
    } else {
        out.resize(start);
        return false;
    }
    out += ",\"_created_at\":";
    out += *created;
    out += ",\"_updated_at\":";
    out += *updated;
    out += ",\"_read_permission\":";
    lib::json::write_string(out, *read);
    out += ",\"_write_permission\":";
    lib::json::write_string(out, *write);
    out += '}';
    return true;
}

std::vector<std::string> doc_ids(const std::vector<doc::Doc>& docs) {
    std::vector<std::string> ids;
    ids.reserve(docs.size());
    for (const auto& d : docs) ids.push_back(d._id);
    return ids;
}

std::string stored_id(std::string_view id) {
    // Past the first kIdChars characters of the UTF-8 text.
    std::size_t end = 0;
    for (std::size_t chars = 0; end < id.size() && chars < kIdChars; ++chars) {
        ++end;
        while (end < id.size() && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) ++end;
    }
    if (end == id.size() || id.find_first_not_of(' ', end) != std::string_view::npos) return std::string(id);
    return std::string(id.substr(0, end));
}

lib::Result<std::vector<std::string>> first_column_strings(const lib::pg::Rows& rows) {
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const auto row : rows) {
        auto v = row.text(0);
        if (!v) return v.failure();
        out.emplace_back(*v);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Operations.

Task<Outcome<std::int64_t>> count(std::string collection) {
    auto f = frame();
    if (!f) co_return server_error(f.error());
    auto& fr = *f;
    const std::string sql = "SELECT COUNT(*) FROM " + table_name(fr, collection);
    auto lease = co_await fr.pool.acquire_shared();
    if (!lease) co_return server_error(lease.error());
    auto rows = co_await (*lease)->query(sql);
    if (!rows) co_return server_error(rows.error());
    if (rows->size() != 1) co_return failed(500, "count returned " + std::to_string(rows->size()) + " rows");
    auto n = (*rows)[0].int8(0);
    if (!n) co_return server_error(n.error());
    co_return *n;
}

namespace {

// The document with that id: as a doc::Doc, or (DocOrJson) as the body of its
// JSON answer where the stored text can be written straight. One coroutine
// for both, so that neither waits in a second one.
template <class Out>
Task<Outcome<Out>> get_as(std::string collection, std::string id, Permissions permissions) {
    auto f = frame();
    if (!f) co_return server_error(f.error());
    auto& fr = *f;
    const auto sql = fixed_sql(fr, collection, Fixed::Get);
    auto lease = co_await fr.pool.acquire_shared();
    if (!lease) co_return server_error(lease.error());
    const lib::pg::Param p = lib::pg::Param::text_ref(id);
    auto rows = co_await (*lease)->read(*sql, std::span<const lib::pg::Param>(&p, 1));
    lease->release();
    if (!rows) co_return server_error(rows.error());
    if (rows->empty()) co_return failed(404);
    if constexpr (std::is_same_v<Out, DocOrJson>) {
        std::string json;
        if (row_to_json(*rows, 0, json)) {
            // Written, so every column read: the permission is there.
            if (!read_gate(*(*rows)[0].text(4), permissions)) co_return failed(403);
            co_return Out(std::move(json));
        }
    }
    auto d = row_to_doc((*rows)[0], true);
    if (!d) co_return server_error(d.error());
    if (!read_gate(d->_read_permission, permissions)) co_return failed(403);
    co_return Out(std::move(*d));
}

}  // namespace

Task<Outcome<doc::Doc>> get(std::string collection, std::string id, Permissions permissions) {
    return get_as<doc::Doc>(std::move(collection), std::move(id), std::move(permissions));
}

Task<Outcome<DocOrJson>> get_json(std::string collection, std::string id, Permissions permissions) {
    return get_as<DocOrJson>(std::move(collection), std::move(id), std::move(permissions));
}

Task<Outcome<Page>> list(std::string collection, params::PaginationParams pp, Permissions permissions) {
    auto f = frame();
    if (!f) co_return server_error(f.error());
    auto& fr = *f;
    auto plan = plan_list(table_name(fr, collection), pp, permissions);
    if (!plan) co_return failed(422, plan.error().message());
    const auto args = to_pg(plan->params);

    auto lease = co_await fr.pool.acquire_shared();
    if (!lease) co_return server_error(lease.error());
    DB_DEBUG("args: ", lib::pg::debug_list(args));
    DB_DEBUG("total_sql: ", plan->count_sql);
    auto counted = co_await (*lease)->read(plan->count_sql, args);
    if (!counted) co_return server_error(counted.error());
    if (counted->size() != 1) co_return failed(500, "count returned " + std::to_string(counted->size()) + " rows");
    auto total64 = (*counted)[0].int8(0);
    if (!total64) co_return server_error(total64.error());
    // More rows than the figures can carry: report the largest figure.
    const std::uint32_t total = *total64 <= 0 ? 0
                                : static_cast<std::uint64_t>(*total64) > std::numeric_limits<std::uint32_t>::max()
                                    ? std::numeric_limits<std::uint32_t>::max()
                                    : static_cast<std::uint32_t>(*total64);
    Page page;
    if (total == 0) {
        lease->release();
    } else {
        DB_DEBUG("query_sql: ", plan->page_sql);
        // A write that joined the connection while the count ran may wait on
        // a row lock: the page goes on a connection no write shares instead
        // of queueing behind it. (The two statements never shared a
        // snapshot: each runs on its own.)
        if (lease->behind_a_write()) {
            lease->release();
            lease = co_await fr.pool.acquire_shared();
            if (!lease) co_return server_error(lease.error());
        }
        auto rows = co_await (*lease)->read(plan->page_sql, args);
        // The rows are the result's own: the connection serves the next
        // caller while they are read.
        lease->release();
        if (!rows) co_return server_error(rows.error());
        page.items.reserve(rows->size());
        for (const auto row : *rows) {
            auto d = row_to_doc(row, false);
            if (!d) co_return server_error(d.error());
            page.items.push_back(std::move(*d));
        }
    }
    page.total_count = total;
    page.total_pages = total_pages(total, plan->limit);
    page.current_page = plan->page;
    page.items_per_page = plan->limit;
    co_return page;
}

namespace {

// The overwrite check on its own: nothing when every stored row among the
// documents' ids may be overwritten by a caller holding `permissions`, else
// the answer (403, or 500 for a failed statement).
Task<std::optional<lib::http::Response>> overwrite_refused(lib::pg::Connection& conn, const Frame& fr,
                                                           std::string_view collection,
                                                           const std::vector<std::string>& ids,
                                                           const std::vector<std::string>& permissions) {
    const lib::pg::Param p = lib::pg::Param::text_array(ids);
    const auto check = fixed_sql(fr, collection, Fixed::WritePermissions);
    auto rows = co_await conn.query(*check, std::span<const lib::pg::Param>(&p, 1));
    if (!rows) co_return server_error(rows.error());
    // A stored NULL permission names nobody: nobody may overwrite that row.
    for (const auto row : *rows) {
        if (row.is_null(0)) co_return failed(403);
    }
    auto values = first_column_strings(*rows);
    if (!values) co_return server_error(values.error());
    for (const auto& v : *values) {
        if (v != "public" && !has(permissions, v)) co_return failed(403);
    }
    co_return std::nullopt;
}

}  // namespace

Task<Outcome<UpsertCounts>> upsert(std::string collection, std::vector<doc::Doc> docs, Permissions permissions) {
    auto f = frame();
    if (!f) co_return server_error(f.error());
    auto& fr = *f;
    if (docs.empty()) co_return UpsertCounts{};

    auto lease = co_await fr.pool.acquire_shared(true);
    if (!lease) co_return server_error(lease.error());

    std::vector<lib::pg::Param> args;
    args.reserve(docs.size() * 4 + 2);
    for (const auto& d : docs) {
        args.push_back(lib::pg::Param::text_ref(d._id));
        std::string json(1, lib::pg::Param::kJsonbVersion);
        lib::json::write(json, d.data);
        args.push_back(lib::pg::Param::jsonb_binary(std::move(json)));
        args.push_back(lib::pg::Param::text_ref(d._read_permission));
        args.push_back(lib::pg::Param::text_ref(d._write_permission));
    }
    // The log shows the insert; with caller permissions it runs guarded by
    // the overwrite check, both in one statement and one round trip.
    const bool one = docs.size() == 1;
    const auto fixed = one ? fixed_sql(fr, collection, permissions ? Fixed::GuardedInsertOne : Fixed::InsertOne)
                           : nullptr;
    // The insert as the log shows it: without the guard of the overwrite check.
    std::string many;
    std::shared_ptr<const std::string> plain_one;
    if (!one) {
        many = upsert_sql(table_name(fr, collection), docs.size());
    } else if (permissions) {
        plain_one = fixed_sql(fr, collection, Fixed::InsertOne);
    }
    const std::string& insert_text = one ? (permissions ? *plain_one : *fixed) : many;
    // Without caller permissions the insert is the only statement: logged
    // before it runs. With them it is logged once the overwrite check has let
    // it through, so that a refused request logs no insert.
    if (!permissions) DB_DEBUG(insert_text);
    const std::string guarded = !one && permissions ? guarded_upsert_sql(table_name(fr, collection), docs.size())
                                                    : std::string();
    const std::string& sql = one ? *fixed : (permissions ? guarded : many);
    // The overwrite check looks for the rows the insert will meet: each id
    // as the key column stores it, so that an id with blanks past a full key
    // is checked as the document it overwrites.
    auto ids = permissions ? doc_ids(docs) : std::vector<std::string>();
    for (auto& id : ids) id = stored_id(id);
    if (permissions) {
        args.push_back(lib::pg::Param::text_array(ids));
        args.push_back(lib::pg::Param::text_array(*permissions));
    }
    auto rows = co_await (*lease)->query(sql, args);
    if (permissions && (!rows || rows->empty())) {
        // No row written: the check alone says why, as it would have before
        // the insert (its refusal or its failure first, else the insert's failure).
        auto refused = co_await overwrite_refused(**lease, fr, collection, ids, *permissions);
        if (refused) co_return std::move(*refused);
        if (rows) co_return failed(403);
    }
    if (permissions) DB_DEBUG(insert_text);
    lease->release();
    if (!rows) co_return server_error(rows.error());
    UpsertCounts counts;
    for (const auto row : *rows) {
        auto inserted = row.boolean(0);
        if (!inserted) co_return server_error(inserted.error());
        if (*inserted) ++counts.created;
    }
    auto n = count_rows(*rows);
    counts.updated = *n - counts.created;
    co_return counts;
}

namespace {

// The tail of update and delete: log the statement (and its values when
// asked), run it on one connection and count the returned ids.
Task<Outcome<std::uint32_t>> run_write(Frame fr, WritePlan plan, bool log_values) {
    const auto args = to_pg(plan.params);
    DB_DEBUG(plan.sql);
    if (log_values) DB_DEBUG(lib::pg::debug_list(args));
    auto lease = co_await fr.pool.acquire_shared(true);
    if (!lease) co_return server_error(lease.error());
    auto rows = co_await (*lease)->query(plan.sql, args);
    lease->release();
    if (!rows) co_return server_error(rows.error());
    co_return *count_rows(*rows);
}

}  // namespace

Task<Outcome<std::uint32_t>> update(std::string collection, params::PatchParams pp, Permissions permissions) {
    auto f = frame();
    if (!f) co_return server_error(f.error());
    auto plan = plan_update(table_name(*f, collection), pp, permissions);
    if (!plan) co_return failed(422, plan.error().message());
    co_return co_await run_write(*f, std::move(*plan), true);
}

Task<Outcome<std::uint32_t>> delete_(std::string collection, params::DeleteParams dp, Permissions permissions) {
    auto f = frame();
    if (!f) co_return server_error(f.error());
    auto plan = plan_delete(table_name(*f, collection), dp, permissions);
    if (!plan) co_return failed(422, plan.error().message());
    co_return co_await run_write(*f, std::move(*plan), false);
}

}  // namespace quelvaron::db
