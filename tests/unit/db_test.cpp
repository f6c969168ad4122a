// The database set-up: DB_NAME and the client's URI from the database URI,
// the process-wide cells, the statement frame and the collection tables.
//
// The cells are write-once per process; CTest runs every test in a process of
// its own. Run by hand, a test that finds them already set skips itself.
#include <gtest/gtest.h>

#include "lib/runtime/runtime.hpp"
#include "src/config/env.hpp"
#include "src/db/db.hpp"
#include "src/db/statements.hpp"
#include "tests/support/answers.hpp"
#include "tests/support/servers.hpp"

// g++ 12 reports a false mismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using qvn_test::Answer;
using qvn_test::answer_of;

namespace db = quelvaron::db;
using lib::runtime::Task;
using namespace std::chrono_literals;

// Drives a coroutine to its end from a plain test body: run_main returns only when the inner task
// has, so capturing f by reference is enough. The result is 0 even when f leaves early, so rc says
// nothing about expectations inside it. gtest's ASSERT macros expand to a plain return, which a
// coroutine may not contain; bodies passed here therefore use EXPECT and guard with an if or
// co_return.
template <class F>
void run(F&& f) {
    int rc = lib::runtime::run_main([&]() -> Task<int> {
        co_await f();
        co_return 0;
    });
    EXPECT_EQ(rc, 0);
}


namespace q = quelvaron::db::query;

// Every statement operation once, each with a filter that does not translate
// where it takes one; their answers in order (count, get, list, upsert of one
// document, upsert of none, update, delete).
Task<std::vector<Answer>> statement_answers() {
    std::vector<Answer> out;
    // Generic because the operations return different outcome types. A success is flattened to 200
    // with an empty body, so what a statement returned is not kept; only a failure goes through
    // answer_of for its status and text.
    auto keep = [&](const auto& outcome) { out.push_back(outcome.ok() ? Answer{200, ""} : answer_of(outcome)); };
    const db::Permissions anonymous = std::vector<std::string>{};
    // The quote in the field name is what makes this filter untranslatable. It is shared by list,
    // update and delete, which answer 422 for it once the cells are set.
    const auto bad = q::Condition::compare(q::Op::Eq, "a'", 1);
    auto counted = co_await db::count("users");
    keep(counted);
    auto got = co_await db::get("users", "x", anonymous);
    keep(got);
    db::params::PaginationParams pp;
    pp.filter = bad;
    auto listed = co_await db::list("users", pp, anonymous);
    keep(listed);
    db::doc::Doc d;
    d._id = "x";
    std::vector<db::doc::Doc> one{d};
    auto upserted = co_await db::upsert("users", std::move(one), anonymous);
    keep(upserted);
    // The empty upsert is kept apart from the one above because it succeeds without a connection,
    // yet still fails while a cell is unset.
    auto upserted_none = co_await db::upsert("users", std::vector<db::doc::Doc>{}, anonymous);
    keep(upserted_none);
    db::params::PatchParams patch;
    patch.filter = bad;
    auto updated = co_await db::update("users", patch, anonymous);
    keep(updated);
    db::params::DeleteParams del;
    del.filter = bad;
    auto deleted = co_await db::delete_("users", del, anonymous);
    keep(deleted);
    co_return out;
}

// A macro and not a function: GTEST_SKIP returns from the function it stands in, so it must expand
// in the test body itself, ahead of run. One set cell is enough to skip, since neither can be
// cleared again.
#define REQUIRE_FRESH_CELLS()                                                   \
    if (db::POOL.is_set() || db::DB_NAME.is_set()) {                            \
        GTEST_SKIP() << "the cells are set: run this test in its own process"; \
    }

// Calls prepare many times in one process and needs no fresh cells.
TEST(DbPrepare, DbNameAndClientUriFromTheDatabaseUri) {
    struct Case {
        const char* uri;
        const char* db_name;
        const char* client_uri;
    };
    // The schema parameter moves into db_name and leaves the client's URI, while the other
    // parameters keep their order. With "schema=first&schema=second" the first value wins and both
    // are removed. Query keys and values are decoded, so "sch%65ma" counts as schema and
    // "my%20s+x" becomes "my s x"; the path is not, so "d%41b" stays as written. No schema at all
    // means "public", but an empty one stays empty and gives "db.".
    const Case cases[] = {
        {"postgres://postgres@127.0.0.1:5432/quelvaron", "quelvaron.public",
         "postgres://postgres@127.0.0.1:5432/quelvaron"},
        {"postgres://h/db?schema=app&application_name=x", "db.app", "postgres://h/db?application_name=x"},
        {"postgresql://h/db?application_name=a&schema=s&connect_timeout=5", "db.s",
         "postgresql://h/db?application_name=a&connect_timeout=5"},
        {"postgres://h/db?schema=first&schema=second", "db.first", "postgres://h/db"},
        {"postgres://h/db?schema=", "db.", "postgres://h/db"},
        {"postgres://h/db?schema=my%20s+x", "db.my s x", "postgres://h/db"},
        {"postgres://h", ".public", "postgres://h"},
        {"postgres://h/", ".public", "postgres://h/"},
        {"postgres://h//db", "db.public", "postgres://h//db"},
        {"postgres://h/d%41b", "d%41b.public", "postgres://h/d%41b"},
        {"postgres://u:p%40ss@[::1]:5433/db?sch%65ma=x", "db.x", "postgres://u:p%40ss@[::1]:5433/db"},
    };
    for (const auto& c : cases) {
        auto s = db::prepare(c.uri);
        EXPECT_TRUE(s.ok()) << c.uri << ": " << (s ? "" : s.error().message());
        if (!s) continue;
        EXPECT_EQ(s->db_name, c.db_name) << c.uri;
        EXPECT_EQ(s->connection_uri, c.client_uri) << c.uri;
        // No URI in the table names sslmode, so this is the value the settings take by default.
        EXPECT_EQ(s->settings.get("sslmode"), "disable") << c.uri;
    }
    // The default settings: the database quelvaron on this machine at 5432.
    auto def = db::prepare(quelvaron::config::DEFAULT_DB_URI);
    ASSERT_TRUE(def.ok());
    EXPECT_EQ(def->db_name, "quelvaron.public");
    EXPECT_EQ(def->settings.get("host"), "127.0.0.1");
    EXPECT_EQ(def->settings.get("port"), "5432");
    EXPECT_EQ(def->settings.get("dbname"), "quelvaron");

    // The same URI read back as separate settings: host, port, user and database come from its
    // fixed parts, application_name from the query that is left once schema is gone.
    auto p = db::prepare("postgres://u:pw@h:5433/db?schema=app&application_name=x");
    EXPECT_EQ(p->settings.get("host"), "h");
    EXPECT_EQ(p->settings.get("port"), "5433");
    EXPECT_EQ(p->settings.get("user"), "u");
    EXPECT_EQ(p->settings.get("dbname"), "db");
    EXPECT_EQ(p->settings.get("application_name"), "x");
}

TEST(DbPrepare, Refusals) {
    struct Case {
        const char* uri;
        const char* error;
    };
    // In the third case only "nope" is named although schema precedes it: schema is gone before
    // the client checks its parameters. The mask is eight asterisks whatever the length of the
    // hidden text. A bad token in the path, such as "d%zzb", is quoted in clear, while in the last
    // case the whole URI is masked because the password sits where the client does not expect one.
    const Case cases[] = {
        {"", "relative URL without a base"},
        {"postgres://h:99999/db", "invalid port number"},
        {"postgres://h/db?schema=app&nope=1", "invalid URI query parameter: \"nope\""},
        // The client quotes what it refuses; a password never shows.
        {"postgres://u:50%off@h/db", "invalid percent-encoded token: \"********\""},
        {"postgres://u:pw%00x@h/db", "forbidden value %00 in percent-encoded value: \"********\""},
        {"postgres://h/db?password=se%zz", "invalid percent-encoded token: \"********\""},
        // The client's query value runs to the next "&": a "?" or "#" inside
        // it is part of the password.
        {"postgres://h/db?password=se#x%zz", "invalid percent-encoded token: \"********\""},
        {"postgres://h/db?password=se?x%zz&sslmode=disable", "invalid percent-encoded token: \"********\""},
        {"postgres://u@h/d%zzb", "invalid percent-encoded token: \"d%zzb\""},
        {"postgres://h?u:pw@[x/db",
         "end of string reached when looking for matching \"]\" in IPv6 host address in URI: \"********\""},
    };
    for (const auto& c : cases) {
        auto s = db::prepare(c.uri);
        EXPECT_FALSE(s.ok()) << c.uri;
        if (!s) {
            EXPECT_EQ(s.error().message(), c.error) << c.uri;
        }
    }
}

// Pins the statement byte for byte, indentation included. The head and length checks come first so
// that a failure shows whether the name or the body moved; 351 counts everything from the space
// after "users" to the closing ");".
TEST(DbCreateTable, ExactStatementText) {
    // The two names are joined by a dot and not quoted, giving database.schema.table. PostgreSQL
    // accepts the three-part form only when the first part is the connected database.
    std::string sql = db::create_table_sql("quelvaron.public", "users");
    const std::string head = "CREATE TABLE IF NOT EXISTS quelvaron.public.users";
    EXPECT_EQ(sql.substr(0, head.size()), head);
    EXPECT_EQ(sql.size() - head.size(), 351u);
    EXPECT_EQ(sql,
              "CREATE TABLE IF NOT EXISTS quelvaron.public.users (\n"
              "                _id VARCHAR(24) PRIMARY KEY,\n"
              "                data JSONB NOT NULL,\n"
              "                _created_at BIGINT DEFAULT (EXTRACT(EPOCH FROM NOW()) * 1000)::BIGINT,\n"
              "                _updated_at BIGINT DEFAULT (EXTRACT(EPOCH FROM NOW()) * 1000)::BIGINT,\n"
              "                _read_permission TEXT,\n"
              "                _write_permission TEXT\n"
              "            );");
}

TEST(DbCells, FrameTextsBeforeInit) {
    REQUIRE_FRESH_CELLS();
    run([&]() -> Task<void> {
        auto f = db::frame();
        EXPECT_EQ(f.error().message(), "DB not initialized");
        auto c = co_await db::create_table("users");
        EXPECT_EQ(c.error().message(), "DB not initialized");
        // The cells are checked before anything else, a bad filter included.
        const Answer no_db{500, "DB not initialized"};
        auto before_init = co_await statement_answers();
        // Seven equal answers, one for each keep in statement_answers: even the empty upsert and
        // the untranslatable filters stop at the missing pool.
        EXPECT_EQ(before_init, std::vector<Answer>(7, no_db));
        // A pool without DB_NAME (init stores DB_NAME first, so only by hand).
        auto settings = lib::pg::Settings::parse(qvn_test::pg().uri());
        // This cannot be undone within the process, so the checks with no pool have to come before
        // it. From here frame passes its pool check and stops at the name.
        EXPECT_TRUE(db::POOL.set(lib::pg::Pool::create(*settings)).ok());
        auto g = db::frame();
        EXPECT_EQ(g.error().message(), "DB_NAME not initialized");
        auto d = co_await db::create_table("users");
        EXPECT_EQ(d.error().message(), "DB_NAME not initialized");
        const Answer no_name{500, "DB_NAME not initialized"};
        auto without_name = co_await statement_answers();
        EXPECT_EQ(without_name, std::vector<Answer>(7, no_name));
    });
}

// Describes a table as one string per column, in declared order: name, type, nullability and
// default. An INT column x without constraints reads "x integer YES -". The coalesce is needed
// because in SQL joining a NULL default would turn the whole string into NULL.
std::vector<std::string> columns(const std::string& uri, const std::string& table) {
    auto rows = qvn_test::pg_query(
        uri, "SELECT column_name || ' ' || data_type || ' ' || is_nullable || ' ' || coalesce(column_default, '-') "
             "FROM information_schema.columns WHERE table_name = '" +
                 table + "' ORDER BY ordinal_position");
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.at(0).value_or("NULL"));
    return out;
}

TEST(DbCells, InitThenCreateTables) {
    REQUIRE_FRESH_CELLS();
    std::string uri = qvn_test::fresh_database("db_init");
    // Takes what follows the last slash as the database name, so the URI must not carry a query
    // yet.
    std::string name = uri.substr(uri.rfind('/') + 1);
    run([&]() -> Task<void> {
        auto i = co_await db::init(uri);
        EXPECT_TRUE(i.ok()) << i.error().message();
        if (!i) co_return;
        EXPECT_EQ(*db::DB_NAME.get(), name + ".public");
        EXPECT_EQ(db::POOL.get()->stats().open, 0u);  // building the pool opened nothing
        // The pool's settings are the service's own: nothing configures them.
        const auto& o = db::POOL.get()->options();
        EXPECT_EQ(o.max_connections, 10u);
        EXPECT_EQ(o.acquire_timeout, 30s);
        EXPECT_EQ(o.idle_timeout, 600s);
        EXPECT_EQ(o.max_lifetime, 1800s);
        EXPECT_EQ(o.sweep_interval, 30s);
        auto f = db::frame();
        EXPECT_TRUE(f.ok());
        if (f) {
            EXPECT_EQ(f->db_name, name + ".public");
        }
        // A second init is refused and the first pool and name stay in force; the rest of the test
        // runs on them.
        auto again = co_await db::init(uri);
        EXPECT_EQ(again.error().message(), "AlreadyInitializedError");

        auto c = co_await db::create_table("users");
        EXPECT_TRUE(c.ok()) << c.error().message();
        // The first statement is what opens a connection, and it stays open in the pool
        // afterwards.
        EXPECT_EQ(db::POOL.get()->stats().open, 1u);
        // This row is the witness for the next call: had the table been dropped and made again,
        // the count below would be 0.
        qvn_test::pg_query(uri, "INSERT INTO users (_id, data) VALUES ('admin', '{}')");
        auto c2 = co_await db::create_table("users");  // already there: nothing changes
        EXPECT_TRUE(c2.ok());
        EXPECT_EQ(qvn_test::pg_query(uri, "SELECT count(*) FROM users").at(0).at(0), "1");

        // A table that exists with other columns is left alone.
        qvn_test::pg_query(uri, "CREATE TABLE other (x INT)");
        // IF NOT EXISTS compares only the name, so success here does not mean that the table has
        // the expected columns.
        auto c3 = co_await db::create_table("other");
        EXPECT_TRUE(c3.ok());
        EXPECT_EQ(columns(uri, "other"), std::vector<std::string>{"x integer YES -"});

        // Unquoted names fold to lower case: one table for both spellings.
        auto c4 = co_await db::create_table("Things");
        auto c5 = co_await db::create_table("things");
        EXPECT_TRUE(c4.ok() && c5.ok());
        EXPECT_EQ(qvn_test::pg_query(uri, "SELECT count(*) FROM pg_tables WHERE tablename ILIKE 'things'").at(0).at(0),
                  "1");

        // A name that is not a plain identifier: the server's error.
        auto bad = co_await db::create_table("bad-name");
        EXPECT_FALSE(bad.ok());
        if (!bad) {
            EXPECT_EQ(bad.error().message(), "syntax error at or near \"-\"");
        }

        // A URI without a database path or with an empty schema gives a
        // DB_NAME the server refuses in the first table statement.
        lib::pg::Pool pool = *db::POOL.get();
        // The statement goes straight through a leased connection because DB_NAME is already set
        // and create_table could not be given another. The two names produce ".public.users" and,
        // for a database d, "d..users"; neither is valid SQL.
        auto lease = co_await pool.acquire();
        EXPECT_TRUE(lease.ok());
        if (!lease) co_return;
        const std::vector<std::string> bad_names = {".public", name + "."};
        for (const auto& bad_name : bad_names) {
            auto r = co_await (*lease)->query_once(db::create_table_sql(bad_name, "users"));
            EXPECT_FALSE(r.ok()) << bad_name;
        }
    });
    // The default as the server prints it back from its catalog, with its own casts and brackets,
    // which is why it differs from the text in create_table_sql. The VARCHAR length does not
    // appear in data_type either.
    const std::string now = "((EXTRACT(epoch FROM now()) * (1000)::numeric))::bigint";
    EXPECT_EQ(columns(uri, "users"), (std::vector<std::string>{
                                         "_id character varying NO -",
                                         "data jsonb NO -",
                                         "_created_at bigint YES " + now,
                                         "_updated_at bigint YES " + now,
                                         "_read_permission text YES -",
                                         "_write_permission text YES -",
                                     }));
}

TEST(DbCells, InitReadsTheDatabaseUriFromTheSettings) {
    REQUIRE_FRESH_CELLS();
    std::string uri = qvn_test::fresh_database("db_env");
    std::string name = uri.substr(uri.rfind('/') + 1);
    quelvaron::config::Env env;
    env.db_uri = uri + "?schema=public";
    // ENV is write-once like the other cells and must be filled before init is called without a
    // URI, since that form reads db_uri from it.
    if (!quelvaron::config::ENV.set(env)) GTEST_SKIP() << "the settings are already read";
    run([&]() -> Task<void> {
        auto i = co_await db::init();
        EXPECT_TRUE(i.ok()) << i.error().message();
        EXPECT_EQ(*db::DB_NAME.get(), name + ".public");
        auto c = co_await db::create_table("users");
        EXPECT_TRUE(c.ok()) << c.error().message();
    });
}

TEST(DbCells, MissingSchemaFailsAtTheFirstTable) {
    REQUIRE_FRESH_CELLS();
    std::string uri = qvn_test::fresh_database("db_schema") + "?schema=nope";
    run([&]() -> Task<void> {
        // init succeeds because it contacts no server: the schema is only copied into DB_NAME, and
        // the server first sees it in the table statement.
        auto i = co_await db::init(uri);
        EXPECT_TRUE(i.ok());
        auto c = co_await db::create_table("users");
        EXPECT_FALSE(c.ok());
        if (!c) {
            EXPECT_EQ(c.error().message(), "schema \"nope\" does not exist");
        }
    });
}

TEST(DbCells, RefusedLoginEndsWithThePoolTimeout) {
    REQUIRE_FRESH_CELLS();
    std::string uri = qvn_test::pg().uri("no_such_database");
    run([&]() -> Task<void> {
        lib::pg::PoolOptions o;
        // Four calls below wait out this limit: create_table, count, get and the upsert of one
        // document. At 300ms that is about 1.2 seconds; at the default of 30s it would be two
        // minutes.
        o.acquire_timeout = 300ms;
        auto i = co_await db::init(uri, o);
        EXPECT_TRUE(i.ok());
        auto c = co_await db::create_table("users");
        EXPECT_FALSE(c.ok());
        if (!c) {
            // The caller sees the pool's timeout text and not the server's reason for refusing the
            // login.
            EXPECT_EQ(c.error().message(), lib::pg::kPoolTimedOut);
        }
        // Statements: 500 with the pool's text once they need a connection;
        // a filter that does not translate is answered before any checkout;
        // an empty upsert takes none.
        const Answer timed_out{500, std::string(lib::pg::kPoolTimedOut)};
        const Answer untranslatable{422, "Invalid characters in input"};
        auto answers = co_await statement_answers();
        EXPECT_EQ(answers,
                  (std::vector<Answer>{timed_out, timed_out, untranslatable, timed_out, Answer{200, ""},
                                           untranslatable, untranslatable}));
    });
}

TEST(DbCells, InitRefusesUnknownClientOptions) {
    REQUIRE_FRESH_CELLS();
    std::string uri = qvn_test::pg().uri() + "?schema=app&bogus=1";
    run([&]() -> Task<void> {
        auto i = co_await db::init(uri);
        EXPECT_FALSE(i.ok());
        if (!i) {
            EXPECT_EQ(i.error().message(), "invalid URI query parameter: \"bogus\"");
        }
        // The options are checked before the pool is stored, so a refused URI leaves the cell
        // empty.
        EXPECT_FALSE(db::POOL.is_set());
    });
}

TEST(DbCells, InitRefusesAUriWithoutHost) {
    REQUIRE_FRESH_CELLS();
    run([&]() -> Task<void> {
        // Without "//" the text before the colon reads as the scheme and "5432" as the path, so
        // the URI parses but has no host. The empty string below fails earlier, having no scheme
        // at all.
        auto i = co_await db::init("localhost:5432");
        EXPECT_FALSE(i.ok());
        if (!i) {
            EXPECT_EQ(i.error().message(), "Invalid host");
        }
        auto j = co_await db::init("");
        EXPECT_EQ(j.error().message(), "relative URL without a base");
        EXPECT_FALSE(db::DB_NAME.is_set());
    });
}

}  // namespace
