/*
 * Brings the database up at start-up and hands out what statements need afterwards. Start-up waits
 * for the server, derives the schema-qualified name prefix and the client settings from one URI,
 * and then fills the two process-wide cells. `frame` reads those cells, so statements work only
 * after `init` has succeeded; before that they get an error result. Table creation shows the path
 * of a statement: frame, SQL text, leased connection, query.
 */
#include "src/db/db.hpp"

#include "lib/text/form.hpp"
#include "lib/url/url.hpp"
#include "src/config/env.hpp"
#include "src/config/mask.hpp"
#include "src/config/wait_for_host.hpp"

namespace quelvaron::db {

namespace {
constexpr std::uint16_t kDefaultPort = 5432;
}  // namespace

// Works on the raw text rather than on a parsed URL, so the kept pairs stay exactly as written.
// With "a=1&schema=x&&b=2" the pieces are a=1, schema=x, an empty one and b=2, and the new query
// is "a=1&b=2".
std::string without_schema_pairs(std::string_view uri) {
    std::size_t q = uri.find('?');
    if (q == std::string_view::npos) return std::string(uri);
    std::size_t hash = uri.find('#', q);
    std::string_view query = uri.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
    std::string kept;
    while (true) {
        std::size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        if (!piece.empty()) {
            std::string_view key = piece.substr(0, piece.find('='));
            // Just the key is decoded, and only for the comparison: "%73chema=x" is dropped as
            // well, while a kept piece is appended undecoded.
            auto decoded = lib::text::parse_form(key);
            bool schema = !decoded.empty() && decoded.front().first == "schema";
            if (!schema) {
                if (!kept.empty()) kept += '&';
                kept += piece;
            }
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    std::string out(uri.substr(0, q));
    if (!kept.empty()) out += "?" + kept;
    // A "#" part ends the query and is put back unchanged.
    if (hash != std::string_view::npos) out += uri.substr(hash);
    return out;
}

namespace {

// DB_NAME from the URI: the path without its leading "/" (escapes as written),
// ".", the first "schema" query value (form-decoded) or "public".
lib::Result<std::string> db_name_of(std::string_view db_uri) {
    auto url = lib::url::Url::parse(db_uri);
    if (!url) return url.failure();
    std::string_view path = url->path();
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string schema = "public";
    // The first pair wins: "/app?schema=s1&schema=s2" gives "app.s1".
    for (auto& [k, v] : url->query_pairs()) {
        if (k == "schema") {
            schema = v;
            break;
        }
    }
    return std::string(path) + "." + schema;
}

}  // namespace

lib::Result<Setup> prepare(std::string_view db_uri) {
    // The name has to come from the full URI, as the schema pair is gone from connection_uri.
    auto name = db_name_of(db_uri);
    if (!name) return name.failure();
    Setup s;
    s.db_name = std::move(*name);
    s.connection_uri = without_schema_pairs(db_uri);
    auto settings = lib::pg::Settings::parse(s.connection_uri);
    // The client quotes the part it refuses, which may be the password or the
    // whole URI: this text goes to the operator, so the secrets are masked.
    if (!settings) return lib::fail(config::mask_uri_secrets_in(settings.error().message(), s.connection_uri));
    s.settings = std::move(*settings);
    return s;
}

Task<lib::Result<void>> init(std::string_view db_uri, lib::pg::PoolOptions options) {
    if (auto w = co_await config::wait_for_host(db_uri, kDefaultPort); !w) co_return w;
    auto setup = prepare(db_uri);
    if (!setup) co_return setup.failure();
    // DB_NAME is stored before POOL, and `frame` looks at POOL first, so a caller that finds the
    // pool also finds the name.
    if (auto r = DB_NAME.set(std::move(setup->db_name)); !r) co_return r;
    // Opens no connection: the first statement does.
    auto pool = lib::pg::Pool::create(std::move(setup->settings), options);
    co_return POOL.set(std::move(pool));
}

Task<lib::Result<void>> init() {
    auto env = config::ENV.get();
    if (!env) co_return env.failure();
    // The Env lives in its cell for the rest of the process.
    co_return co_await init((*env)->db_uri);
}

lib::Result<Frame> frame() {
    const lib::pg::Pool* pool = POOL.get();
    if (!pool) return lib::fail(std::string(kDbNotInitialized));
    const std::string* name = DB_NAME.get();
    if (!name) return lib::fail(std::string(kDbNameNotInitialized));
    // The frame holds its own Pool object but just a view of the name, which stays valid because
    // the cell is never destroyed.
    return Frame{*pool, *name};
}

std::string create_table_sql(std::string_view db_name, std::string_view table) {
    std::string sql = "CREATE TABLE IF NOT EXISTS ";
    sql += db_name;
    sql += '.';
    sql += table;
    sql +=
        " (\n"
        "                _id VARCHAR(";
    // 24 characters fit the hexadecimal text of a 12-byte object id exactly.
    sql += std::to_string(kIdChars);
    sql +=
        ") PRIMARY KEY,\n"
        "                data JSONB NOT NULL,\n"
        "                _created_at BIGINT DEFAULT (EXTRACT(EPOCH FROM NOW()) * 1000)::BIGINT,\n"
        "                _updated_at BIGINT DEFAULT (EXTRACT(EPOCH FROM NOW()) * 1000)::BIGINT,\n"
        "                _read_permission TEXT,\n"
        "                _write_permission TEXT\n"
        "            );";
    return sql;
}

Task<lib::Result<void>> create_table(std::string_view table) {
    auto f = frame();
    if (!f) co_return f.failure();
    std::string sql = create_table_sql(f->db_name, table);
    auto lease = co_await f->pool.acquire();
    if (!lease) co_return lease.failure();
    // A one-off statement: nothing to keep prepared.
    auto r = co_await (*lease)->query_once(sql);
    if (!r) co_return r.failure();
    co_return lib::Result<void>();
}

}  // namespace quelvaron::db
