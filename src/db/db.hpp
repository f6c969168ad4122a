#pragma once
// The database set-up: the process-wide cells DB_NAME and POOL, the statement
// frame every statement runs in, and the collection tables.
//
// DB_NAME is "<database>.<schema>", written in front of every table name
// (`DB_NAME.collection`). POOL is the connection pool over the server named by
// the database URI. Both are written once by `init` during start-up and only
// read afterwards.
#include <string>
#include <string_view>

#include "lib/error/error.hpp"
#include "lib/once_cell/once_cell.hpp"
#include "lib/pg/pg.hpp"
#include "lib/runtime/task.hpp"

namespace quelvaron::db {

using lib::runtime::Task;

inline constexpr std::string_view kDbNotInitialized = "DB not initialized";
inline constexpr std::string_view kDbNameNotInitialized = "DB_NAME not initialized";

// Never destroyed: the pool's connections belong to the runtime, which ends
// with the process; there is no shutdown step that closes them.
inline lib::OnceCell<std::string>& DB_NAME = *new lib::OnceCell<std::string>();
inline lib::OnceCell<lib::pg::Pool>& POOL = *new lib::OnceCell<lib::pg::Pool>();

// What the set-up derives from the database URI, before anything is stored.
struct Setup {
    std::string db_name;             // database "." schema
    std::string connection_uri;      // the URI without its "schema" query pairs
    lib::pg::Settings settings;      // connection_uri as the client reads it (no TLS)
};

// Parses the URI (the URL parser's error), takes the database name from its
// path with every leading "/" removed (escapes kept as written) and the schema
// from the first "schema" query pair (form-decoded; "public" when none), and
// hands the URI without its "schema" pairs to the client's settings parser
// (its error text when it refuses them).
lib::Result<Setup> prepare(std::string_view db_uri);

// The URI text with every query pair whose key is "schema" removed, the other
// pairs in their order; a query left empty loses its "?".
std::string without_schema_pairs(std::string_view uri);

// The start-up step: `init` over config::ENV's db_uri (the settings' error
// when they cannot be read).
Task<lib::Result<void>> init();
// The start-up step over `db_uri`: waits for the database host
// (config::wait_for_host, default port 5432), then `prepare`, stores DB_NAME,
// builds the pool (no connection is opened) and stores POOL. An already set
// cell fails with the cell's error. `db_uri` must stay valid until it completes.
Task<lib::Result<void>> init(std::string_view db_uri, lib::pg::PoolOptions options = {});

// The statement frame: the pool and DB_NAME, or "DB not initialized" /
// "DB_NAME not initialized" (answered 500 by the statements).
struct Frame {
    lib::pg::Pool pool;
    std::string_view db_name;
};
lib::Result<Frame> frame();

// The key column `_id` holds at most this many characters.
inline constexpr std::size_t kIdChars = 24;

// "CREATE TABLE IF NOT EXISTS <db_name>.<table> (...)": the layout of every
// collection table.
std::string create_table_sql(std::string_view db_name, std::string_view table);

// Creates the collection table when it is missing. Errors: the two frame
// texts, the pool's error text, the server's error text.
Task<lib::Result<void>> create_table(std::string_view table);

}  // namespace quelvaron::db
