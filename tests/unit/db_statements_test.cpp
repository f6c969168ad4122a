// The document statements against a real PostgreSQL server: visibility,
// paging, upsert counts and the overwrite check, update and delete with the
// read filter and the write condition, and the statement texts they build.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <cstdint>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "lib/json/value.hpp"
#include "lib/log/log.hpp"
#include "lib/pg/pg.hpp"
#include "lib/record/record.hpp"
#include "lib/runtime/runtime.hpp"
#include <boost/asio/experimental/awaitable_operators.hpp>
#include "src/db/db.hpp"
#include "src/db/statements.hpp"
#include "tests/support/answers.hpp"
#include "tests/support/servers.hpp"
#include "lib/pg/test_support.hpp"

// g++ 12 reports a false mismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace db = quelvaron::db;
namespace q = quelvaron::db::query;
using db::Permissions;
using lib::json::Array;
using lib::json::Object;
using lib::json::Value;
using q::Condition;
using q::Op;

namespace {

using lib::runtime::block_on;
using qvn_test::Answer;
using qvn_test::answer_of;

// Lets a plain test body call one coroutine and wait for its result. Code that needs several tasks
// at the same time, as in the last two tests, builds its own task instead.
template <class T>
T run(lib::runtime::Task<T> task) {
    return block_on(std::move(task));
}

// Doubles as the mark that the setup has run: it is empty until the first test of the fixture
// fills it, and each later call of setup_once returns at once.
std::string g_uri;
std::string g_dbname;

// One database for the whole binary: the pool and DB_NAME are process-wide.
void setup_once() {
    if (!g_uri.empty()) return;
    g_uri = qvn_test::fresh_database("docs");
    // The database name is whatever follows the last slash of the connection string.
    g_dbname = g_uri.substr(g_uri.rfind('/') + 1);
    auto settings = lib::pg::Settings::parse(g_uri);
    ASSERT_TRUE(settings.ok()) << settings.error().message();
    // Tables are addressed as database.public.table, which is why the expected texts further down
    // start from g_dbname + ".public.".
    ASSERT_TRUE(db::DB_NAME.set(g_dbname + ".public").ok());
    ASSERT_TRUE(db::POOL.set(lib::pg::Pool::create(*settings)).ok());
}

// Goes around the code under test with its own query, so stored rows can be checked independently.
// The result is indexed by row, then by column.
std::vector<std::vector<std::optional<std::string>>> sql(const std::string& text) {
    return qvn_test::pg_query(g_uri, text);
}

// A failed ASSERT leaves only this helper, not the calling test, but it is still recorded as a
// failure of that test.
void create(const std::string& table) {
    auto r = run(db::create_table(table));
    ASSERT_TRUE(r.ok()) << r.error().message();
}

// Inserts a row directly; nullopt permissions are stored as NULL.
void put(const std::string& table, const std::string& id, const std::string& data_json,
         std::optional<std::string> read, std::optional<std::string> write) {
    // Puts the text between single quotes without doubling any inside it, so ids, permissions and
    // JSON passed to put must not contain a single quote. The same holds for the values pasted
    // directly below.
    auto lit = [](const std::optional<std::string>& s) { return s ? "'" + *s + "'" : std::string("NULL"); };
    // The times are not in the column list, so they come from the table's own defaults.
    sql("INSERT INTO " + table + " (_id, data, _read_permission, _write_permission) VALUES ('" + id + "', '" +
        data_json + "', " + lit(read) + ", " + lit(write) + ")");
}

std::vector<std::string> ids_of(const std::vector<db::doc::Doc>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(d._id);
    return out;
}

// An empty list and no list are different callers. perms({}) is someone without any names, who
// reaches only "public" rows; kNone means that no caller is checked at all.
Permissions perms(std::vector<std::string> names) { return names; }
const Permissions kNone = std::nullopt;

// Leaves both times at their defaults. An upsert does not send them anyway, as the column list in
// its text shows.
db::doc::Doc make_doc(std::string id, Object data, std::string read = "public", std::string write = "public") {
    db::doc::Doc d;
    d._id = std::move(id);
    d.data = std::move(data);
    d._read_permission = std::move(read);
    d._write_permission = std::move(write);
    return d;
}

Condition cmp(Op op, std::string field, Value v) { return Condition::compare(op, std::move(field), std::move(v)); }

class DbStatements : public ::testing::Test {
protected:
    // Runs before each test but does its work once. A fatal failure here makes gtest skip the test
    // body, so no test runs against a pool that was not set.
    void SetUp() override { setup_once(); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Statement texts and numbering (no server needed).

TEST(DbPlans, ListTextsAndFigures) {
    db::params::PaginationParams pp;
    pp.filter = cmp(Op::Eq, "n", 5);
    // A caller without names needs no parameter for the read check: the condition is the fixed
    // text 'public', and $1 of the filter stays the only value. The field name is written into the
    // statement as a path, the compared value is bound.
    auto anon = db::plan_list("d.public.c", pp, perms({}));
    ASSERT_TRUE(anon.ok());
    EXPECT_EQ(anon->count_sql, "SELECT COUNT(*) FROM d.public.c WHERE data#>'{n}' = $1 AND (_read_permission = 'public')");
    EXPECT_EQ(anon->page_sql,
              "SELECT * FROM d.public.c WHERE data#>'{n}' = $1 AND (_read_permission = 'public') ORDER BY _id ASC "
              "LIMIT 10 OFFSET 0");
    EXPECT_EQ(anon->params.size(), 1u);

    pp.page = 3;
    pp.limit = 20;
    // Each sign starts a new sort field, plus for ascending and minus for descending. A given sort
    // replaces the default order by _id. Page 3 with 20 per page skips (3 - 1) * 20 = 40 rows.
    pp.sort = "+name-age";
    auto team = db::plan_list("d.public.c", pp, perms({"team"}));
    ASSERT_TRUE(team.ok());
    EXPECT_EQ(team->page_sql,
              "SELECT * FROM d.public.c WHERE data#>'{n}' = $1 AND ((_read_permission = 'public' OR "
              "_read_permission = ANY($2))) ORDER BY data#>>'{name}' ASC, data#>>'{age}' DESC LIMIT 20 OFFSET 40");
    ASSERT_EQ(team->params.size(), 2u);
    // All names of the caller travel as one array parameter, so the statement text stays the same
    // however many there are.
    EXPECT_EQ(team->params[1], q::Param(q::TextArray{"team"}));

    db::params::PaginationParams none;
    // The name root anywhere in the list, here second, drops the read condition. The WHERE part is
    // then empty, and the spaces around it remain in the text.
    auto root = db::plan_list("t", none, perms({"x", "root"}));
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root->count_sql, "SELECT COUNT(*) FROM t ");
    EXPECT_EQ(root->page_sql, "SELECT * FROM t  ORDER BY _id ASC LIMIT 10 OFFSET 0");
    auto named = db::plan_list("t", none, perms({"a"}));
    EXPECT_EQ(named->count_sql,
              "SELECT COUNT(*) FROM t WHERE (_read_permission = 'public' OR _read_permission = ANY($1))");

    // Paging rules.
    struct P {
        std::optional<std::uint32_t> page, limit;
        std::uint32_t eff_page, eff_limit;
        std::uint64_t offset;
    };
    // Absent values give page 1 and limit 10, zeros are raised to 1. For page 65537 the offset is
    // 65536 * 65536 = 4294967296, which would be 0 in 32 bits. The largest pair gives
    // 18446744060824649730, which still fits in 64 unsigned bits.
    for (const P& p : {P{{}, {}, 1, 10, 0}, P{0, 0, 1, 1, 0}, P{3, 20, 3, 20, 40}, P{65537, 65536, 65537, 65536, 4294967296ull},
                       P{4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967294ull * 4294967295ull}}) {
        db::params::PaginationParams x;
        x.page = p.page;
        x.limit = p.limit;
        auto plan = db::plan_list("t", x, kNone);
        ASSERT_TRUE(plan.ok());
        EXPECT_EQ(plan->page, p.eff_page);
        EXPECT_EQ(plan->limit, p.eff_limit);
        EXPECT_EQ(plan->offset, p.offset);
        // The plan keeps the full offset, but the text is capped at the largest signed 64-bit
        // number, because PostgreSQL takes OFFSET as a bigint and would refuse more.
        const std::uint64_t in_text = std::min<std::uint64_t>(p.offset, 9223372036854775807ull);
        EXPECT_TRUE(plan->page_sql.ends_with(" LIMIT " + std::to_string(p.eff_limit) + " OFFSET " + std::to_string(in_text)));
    }
    // Rounds up: 25 rows at 10 make 3 pages, 20 make exactly 2. The large cases guard against
    // 32-bit overflow: adding limit - 1 to 4294967295 first would wrap to 0 for a limit of 2
    // instead of giving 2147483648.
    EXPECT_EQ(db::total_pages(25, 10), 3u);
    EXPECT_EQ(db::total_pages(20, 10), 2u);
    EXPECT_EQ(db::total_pages(0, 10), 0u);
    EXPECT_EQ(db::total_pages(4294967295u, 4294967295u), 1u);
    EXPECT_EQ(db::total_pages(4294967295u, 1), 4294967295u);
    EXPECT_EQ(db::total_pages(4294967295u, 2), 2147483648u);

    // Translation errors: the filter's comes first.
    db::params::PaginationParams bad;
    // Here the filter and the sort fail with the same words, so this case alone cannot tell which
    // came first. The null value below gives the filter a message of its own, and that one settles
    // the order.
    bad.filter = cmp(Op::Eq, "a'", 1);
    bad.sort = "(";
    auto e = db::plan_list("t", bad, kNone);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), "Invalid characters in input");
    bad.filter = cmp(Op::Eq, "a", nullptr);
    EXPECT_EQ(db::plan_list("t", bad, kNone).error().message(), "Invalid value for op =");
    // With the filter gone, the error of the sort that was there all along comes to light.
    bad.filter.reset();
    EXPECT_EQ(db::plan_list("t", bad, kNone).error().message(), "Invalid characters in input");
}

// Parameters are numbered in the order in which they appear in the text: data changes, removed
// keys, permissions, filter, read check, write check. A part that is left out moves the later
// numbers down, so text and values have to be built together.
TEST(DbPlans, UpdateNumbering) {
    db::params::PatchParams pp;
    // Given as b, a but applied as a, b, since the object is sorted by key. Hence a takes $1 and
    // $2, and b takes $3 and $4.
    pp.patch.data = Object{{"b", 2}, {"a", Object{{"k", 1}}}};
    pp.delete_ = {"c"};
    pp.patch._read_permission = "team";
    pp.filter = cmp(Op::Eq, "n", 5);

    auto team = db::plan_update("d.s.t", pp, perms({"team"}));
    ASSERT_TRUE(team.ok());
    EXPECT_EQ(team->sql,
              "UPDATE d.s.t SET data = jsonb_set(jsonb_set(data, $1, $2, true), $3, $4, true) - $5, "
              "_updated_at = EXTRACT(EPOCH FROM NOW()) * 1000, _read_permission = $6 "
              "WHERE data#>'{n}' = $7 AND ((_read_permission = 'public' OR _read_permission = ANY($8))) "
              "AND ((_write_permission = 'public' OR _write_permission = ANY($9))) RETURNING _id;");
    // Each data change binds two values, the path as a text array and the new value as JSON. The
    // caller's names are bound twice, as $8 for reading and $9 for writing.
    const q::Params expected{q::TextArray{"a"}, Value(Object{{"k", 1}}), q::TextArray{"b"}, Value(2),
                             std::string("c"),  std::string("team"),     Value(5),          q::TextArray{"team"},
                             q::TextArray{"team"}};
    EXPECT_EQ(team->params, expected);

    // For root the read condition goes but the write condition stays, so there is one parameter
    // fewer and the write list moves from $9 to $8.
    auto root = db::plan_update("d.s.t", pp, perms({"root"}));
    ASSERT_TRUE(root.ok());
    EXPECT_TRUE(root->sql.ends_with("WHERE data#>'{n}' = $7 AND ((_write_permission = 'public' OR "
                                    "_write_permission = ANY($8))) RETURNING _id;"))
        << root->sql;
    EXPECT_EQ(root->params.size(), 8u);

    // No filter, no permissions at all: only the assignments.
    db::params::PatchParams empty;
    // data = data keeps the assignment list valid when nothing is patched, and _updated_at is
    // still set. Without a filter and a caller there is no WHERE, so the statement covers the
    // whole table.
    auto bare = db::plan_update("t", empty, kNone);
    EXPECT_EQ(bare->sql, "UPDATE t SET data = data, _updated_at = EXTRACT(EPOCH FROM NOW()) * 1000  RETURNING _id;");
    // Both permissions, a write permission only.
    empty.patch._write_permission = "w";
    // For a caller without names the read check is fixed text, while the write check still binds
    // its list. The new permission has taken $1, so that list is $2.
    auto w = db::plan_update("t", empty, perms({}));
    EXPECT_EQ(w->sql,
              "UPDATE t SET data = data, _updated_at = EXTRACT(EPOCH FROM NOW()) * 1000, _write_permission = $1 "
              "WHERE _read_permission = 'public' AND ((_write_permission = 'public' OR _write_permission = ANY($2))) "
              "RETURNING _id;");

    pp.filter = cmp(Op::Regex, "x", 1);
    EXPECT_EQ(db::plan_update("t", pp, kNone).error().message(), "Invalid value for Regex");
}

TEST(DbPlans, DeleteAndOrFilterKeepsWriteCondition) {
    db::params::DeleteParams dp;
    // The OR has to come out in parentheses. AND binds tighter in SQL, so without them the
    // permission checks would apply to the second comparison alone and any row with a = 1 would be
    // deleted.
    dp.filter = Condition::any({cmp(Op::Eq, "a", 1), cmp(Op::Eq, "b", 2)});
    auto p = db::plan_delete("t", dp, perms({"u"}));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->sql,
              "DELETE FROM t WHERE (data#>'{a}' = $1 OR data#>'{b}' = $2) AND ((_read_permission = 'public' OR "
              "_read_permission = ANY($3))) AND ((_write_permission = 'public' OR _write_permission = ANY($4))) "
              "RETURNING _id;");
    db::params::DeleteParams all;
    EXPECT_EQ(db::plan_delete("t", all, kNone)->sql, "DELETE FROM t  RETURNING _id;");
    // Root skips the read check when deleting, but a row must still be writable for "public" or
    // for one of the caller's names.
    EXPECT_EQ(db::plan_delete("t", all, perms({"root"}))->sql,
              "DELETE FROM t WHERE (_write_permission = 'public' OR _write_permission = ANY($1)) RETURNING _id;");
}

TEST(DbPlans, UpsertText) {
    // Each document takes four parameters, so the second one starts at $5. On a conflict just data
    // and _updated_at change; the stored permissions stay. xmax is 0 for a freshly inserted row
    // and set for an updated one, which is how the two counts can be told apart from one
    // statement.
    EXPECT_EQ(db::upsert_sql("d.s.t", 2),
              "INSERT INTO d.s.t (_id, data, _read_permission, _write_permission) VALUES ($1, $2, $3, $4), ($5, $6, $7, "
              "$8) ON CONFLICT (_id) DO UPDATE SET\n"
              "              data = EXCLUDED.data,\n"
              "              _updated_at = (EXTRACT(EPOCH FROM NOW()) * 1000)::BIGINT\n"
              "            RETURNING (xmax = 0) AS inserted;");
    const std::string head = "INSERT INTO t (_id, data, _read_permission, _write_permission) VALUES ($1, $2, $3, $4)";
    // Fixes the length of the part after the value list, so a change in its line breaks or
    // indentation shows up as well.
    EXPECT_EQ(db::upsert_sql("t", 1).size() - head.size(), 185u);
    // Two documents use $1 to $8, so the ids are $9 and the caller's names $10. One blocked row
    // makes NOT EXISTS false for the whole SELECT, and nothing is written. The IS NULL test is
    // needed because a comparison with NULL yields NULL, also under NOT, and such a row would
    // otherwise not count as blocked.
    EXPECT_EQ(db::guarded_upsert_sql("d.s.t", 2),
              "INSERT INTO d.s.t (_id, data, _read_permission, _write_permission) SELECT * FROM (VALUES ($1, $2, $3, "
              "$4), ($5, $6, $7, $8)) AS v WHERE NOT EXISTS (SELECT 1 FROM d.s.t WHERE _id = ANY($9) AND "
              "(_write_permission IS NULL OR NOT (_write_permission = 'public' OR _write_permission = ANY($10)))) "
              "ON CONFLICT (_id) DO UPDATE SET\n"
              "              data = EXCLUDED.data,\n"
              "              _updated_at = (EXTRACT(EPOCH FROM NOW()) * 1000)::BIGINT\n"
              "            RETURNING (xmax = 0) AS inserted;");
}

// ---------------------------------------------------------------------------
// Against the server.

TEST_F(DbStatements, GetVisibility) {
    // Three rows cover the cases of the read permission: public, a named one, and NULL.
    create("vis");
    const std::string t = g_dbname + ".public.vis";
    put("vis", "pub", R"({"k":1})", "public", "public");
    put("vis", "team", R"({"k":2})", "team", "team");
    put("vis", "nul", R"({})", std::nullopt, "public");

    struct C {
        const char* id;
        Permissions p;
        int status;  // 0: found
    };
    // Names are compared exactly, so "Team" does not open a row of "team". A hidden row answers
    // 403 and a missing one 404. The id holding SQL text is just an id that matches nothing, and
    // the count further down shows the table is still there.
    const C cases[] = {
        {"pub", perms({}), 0},          {"team", perms({}), 403},         {"team", perms({"team"}), 0},
        {"team", perms({"root"}), 0},   {"team", kNone, 0},               {"team", perms({"Team"}), 403},
        {"missing", perms({"root"}), 404}, {"x'; DROP TABLE vis; --", kNone, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto r = run(db::get("vis", c.id, c.p));
        if (c.status == 0) {
            ASSERT_TRUE(r.ok()) << answer_of(r).text;
            EXPECT_EQ(r->_id, c.id);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(answer_of(r), (Answer{c.status, ""}));
        }
    }
    auto d = run(db::get("vis", "pub", kNone));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->data, Value(Object{{"k", 1}}));
    // The bound is a moment in milliseconds since 1970; a time stored in seconds would be about a
    // thousand times smaller and fail here.
    EXPECT_GT(d->_created_at, 1600000000000);
    EXPECT_EQ(d->_read_permission, "public");

    // A NULL read permission cannot be read into a document: 500 naming the column.
    auto n = run(db::get("vis", "nul", kNone));
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(answer_of(n).status, 500);
    EXPECT_NE(answer_of(n).text.find("_read_permission"), std::string::npos) << answer_of(n).text;

    auto cnt = run(db::count("vis"));
    ASSERT_TRUE(cnt.ok());
    // count takes no caller, so the team row and the row with the NULL permission are included.
    EXPECT_EQ(*cnt, 3);
    auto missing = run(db::count("no_such_table"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(answer_of(missing).status, 500);
}

// The JSON answer written straight from the stored text is, byte for byte,
// the document read into a value and written; where the text takes the full
// reading the document itself comes back, and failures are the same answers.
TEST_F(DbStatements, JsonOfAStoredDocumentIsTheDocumentWritten) {
    create("straight");
    struct C {
        const char* id;
        std::string data;  // as stored (PostgreSQL renders it its own way)
        // Also false where reading fails, as for the number beyond a float: then there is neither
        // a text nor a document.
        bool straight;     // written straight (else the document comes back)
    };
    const std::string long_text(40, 'x');
    // The flags show what goes straight: objects with escapes, odd numbers or deep nesting in
    // their values, and null, which adds no keys. Escapes in a key lead to the full reading
    // instead. Data that is an array or a string comes back as a document, which could not be
    // written as JSON, since only an object or null can be flattened.
    const C cases[] = {
        {"plain", R"({"n": 711, "name": "item 4711", "tags": ["a", "b"], "score": 2355.5})", true},
        {"escapes",
         R"({"s": "quote \" back \\ slash / ctl \u0001 \u001f \u000b \b \f \n \r \t del \u007f", "t": ")" + long_text +
             R"(\n)" + long_text + R"(\u0002"})",
         true},
        {"unicode", R"({"u": "é € 😀 \u00e9 \ud83d\ude00 \u2028 \u00ff", "ü": "ключ"})", true},
        {"numbers",
         R"({"a": 1.0, "b": 0.10, "c": -0, "d": 1e2, "e": 1E-7, "f": 123456789012345678901234567890,
             "g": -9223372036854775809, "h": 18446744073709551615, "i": 1.5e300, "j": 0.000001, "k": 100.00,
             "l": -0.0, "m": 12345678901234567.5, "n": 3.14159265358979323846, "o": 0.5, "p": -12.25,
             "q": 9223372036854775807, "r": -9223372036854775808, "s": 0.00001, "t": 123456789012345.6})",
         true},
        {"empties", R"({"e": {}, "f": [], "g": [{}, [], [[]], [{"a": {}}]], "h": {"x": {}, "y": []}})", true},
        {"order", R"({"bb": 1, "a": 2, "ccc": {"zz": 1, "y": 2, "Z": [true, false, null]}, "B": 3, "ab": 4, "b": 5})", true},
        {"duplicates", R"({"a": 1, "b": 2, "a": 3})", true},
        {"own_id", R"({"_id": "inner", "_read_permission": "x", "z": 1})", true},
        {"nested", std::string(300, '[') + std::string(300, ']'), false},  // not an object: cannot be flattened
        {"deep", R"({"d": )" + std::string(300, '[') + std::string(300, ']') + "}", true},
        {"key_escapes", R"({"a\"b": 1, "tab\tkey": 2, "é": 3, "": 4})", false},
        {"null", "null", true},
        {"empty", "{}", true},
        {"string", R"("text")", false},
        {"huge", R"({"h": 1e400})", false},  // beyond a float: the reading fails
    };
    for (const auto& c : cases) put("straight", c.id, c.data, "public", "public");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The ordinary reading is the reference; each answer of get_json is measured against it,
        // never against a text written out by hand.
        auto doc = run(db::get("straight", c.id, kNone));
        auto json = run(db::get_json("straight", c.id, kNone));
        if (!doc.ok()) {
            ASSERT_FALSE(json.ok());
            EXPECT_EQ(answer_of(json), answer_of(doc));
            EXPECT_FALSE(c.straight);
            continue;
        }
        ASSERT_TRUE(json.ok()) << answer_of(json).text;
        // Checked for success only in the branch for the straight text. For array or string data
        // this writing fails, and there the document itself is compared.
        auto written = lib::record::to_json(*doc);
        if (const auto* s = std::get_if<std::string>(&*json)) {
            EXPECT_TRUE(c.straight) << *s;
            ASSERT_TRUE(written.ok()) << written.error().message();
            EXPECT_EQ(*s, *written);
        } else {
            EXPECT_FALSE(c.straight);
            EXPECT_EQ(std::get<db::doc::Doc>(*json), *doc);
        }
    }
    // The gate and the missing row answer as they do for the document.
    put("straight", "team", R"({"k": 1})", "team", "public");
    for (const auto& [id, p] : {std::pair<const char*, Permissions>{"team", perms({})}, {"team", perms({"x"})},
                                {"missing", kNone}}) {
        SCOPED_TRACE(id);
        auto doc = run(db::get("straight", id, p));
        auto json = run(db::get_json("straight", id, p));
        ASSERT_FALSE(doc.ok());
        ASSERT_FALSE(json.ok());
        EXPECT_EQ(answer_of(json), answer_of(doc));
    }
    // Shows that the permission check does not by itself force the full reading: a caller who may
    // see the row gets the text.
    auto team = run(db::get_json("straight", "team", perms({"team"})));
    ASSERT_TRUE(team.ok());
    EXPECT_TRUE(std::holds_alternative<std::string>(*team));
}

TEST_F(DbStatements, ListVisibilityAndPaging) {
    create("lst");
    // Ids p00 to p24 are padded so that the order by text matches the order by number. s holds i %
    // 3 as a string, which the filter test below uses.
    for (int i = 0; i < 25; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "p%02d", i);
        put("lst", id, "{\"i\":" + std::to_string(i) + ",\"s\":\"" + std::to_string(i % 3) + "\"}", "public", "public");
    }
    put("lst", "a1", R"({"i":100})", "A", "A");
    put("lst", "b1", R"({"i":101})", "B", "B");
    put("lst", "c1", R"({"i":102})", "C", "C");
    put("lst", "n1", R"({"i":103})", std::nullopt, std::nullopt);

    // Runs a listing that must succeed. A failed one is reported with its answer before the result
    // is taken, so cases that expect an error call db::list themselves.
    auto page = [&](std::optional<std::uint32_t> p, std::optional<std::uint32_t> l, Permissions who,
                    std::optional<Condition> f = std::nullopt, std::optional<std::string> sort = std::nullopt) {
        db::params::PaginationParams pp;
        pp.page = p;
        pp.limit = l;
        pp.filter = std::move(f);
        pp.sort = std::move(sort);
        auto r = run(db::list("lst", pp, who));
        EXPECT_TRUE(r.ok()) << answer_of(r).text;
        return *r;
    };

    auto anon = page({}, {}, perms({}));
    // The rows of A, B and C and the one with NULL are left out of the total too, not just out of
    // the items: a comparison of NULL with 'public' is not true.
    EXPECT_EQ(anon.total_count, 25u);
    EXPECT_EQ(anon.total_pages, 3u);
    EXPECT_EQ(anon.current_page, 1u);
    EXPECT_EQ(anon.items_per_page, 10u);
    ASSERT_EQ(anon.items.size(), 10u);
    EXPECT_EQ(anon.items.front()._id, "p00");

    auto third = page(3, 10, perms({}));
    // 25 rows at 10 per page leave 5 for the third. A page past the end is no error; it is empty
    // and keeps the real total and the page asked for.
    EXPECT_EQ(third.items.size(), 5u);
    auto fourth = page(4, 10, perms({}));
    EXPECT_TRUE(fourth.items.empty());
    EXPECT_EQ(fourth.total_count, 25u);
    EXPECT_EQ(fourth.current_page, 4u);

    auto ab = page(1, 100, perms({"A", "B"}));
    // The 25 public rows plus a1 and b1. Holding names adds to what is public and does not replace
    // it.
    EXPECT_EQ(ab.total_count, 27u);
    auto ids = ids_of(ab.items);
    EXPECT_NE(std::find(ids.begin(), ids.end(), "a1"), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), "b1"), ids.end());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "c1"), ids.end());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "n1"), ids.end());

    // root sees everything, but the NULL row cannot become a document.
    db::params::PaginationParams rootpp;
    // Large enough for all 29 rows to be on the page, so the row with the NULL permission is
    // certain to be read.
    rootpp.limit = 100;
    auto root = run(db::list("lst", rootpp, perms({"root"})));
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(answer_of(root).status, 500);
    EXPECT_NE(answer_of(root).text.find("column 4"), std::string::npos) << answer_of(root).text;
    auto rootf = page(1, 100, perms({"root"}), cmp(Op::Ne, "_id", "n1"));
    // 29 rows less the excluded n1. With that row filtered out in the statement, the same listing
    // succeeds.
    EXPECT_EQ(rootf.total_count, 28u);

    // limit 0 gives 1, page 0 gives 1.
    auto one = page(0, 0, perms({}));
    EXPECT_EQ(one.items.size(), 1u);
    EXPECT_EQ(one.items_per_page, 1u);
    EXPECT_EQ(one.current_page, 1u);
    // The limit was raised to 1 before the pages were counted, which also keeps the division away
    // from zero.
    EXPECT_EQ(one.total_pages, 25u);

    // Filter and sort; sort compares text forms.
    auto f = page(1, 20, perms({}), cmp(Op::Eq, "s", "1"), "-i");
    // i % 3 is 1 for 1, 4, 7 and so on up to 22, which is eight rows. The value is compared as the
    // string "1", not as a number.
    EXPECT_EQ(f.total_count, 8u);
    ASSERT_FALSE(f.items.empty());
    EXPECT_EQ(f.items.front()._id, "p07");  // "7" is the largest text among 1,4,7,10,13,16,19,22

    // Nothing matches: figures 0 and no page statement.
    auto none = page(1, 10, perms({}), cmp(Op::Eq, "i", 9999));
    EXPECT_EQ(none.total_count, 0u);
    EXPECT_EQ(none.total_pages, 0u);
    EXPECT_TRUE(none.items.empty());

    // A page far past the end: offset beyond 32 bits.
    auto far = page(65537, 65536, perms({}));
    // The offset is 65536 * 65536 = 4294967296. Cut to 32 bits it would be 0, and the first rows
    // would appear here.
    EXPECT_TRUE(far.items.empty());
    EXPECT_EQ(far.total_count, 25u);

    // Untranslatable filter or sort: 422.
    db::params::PaginationParams bad;
    bad.sort = "a;b";
    auto b = run(db::list("lst", bad, perms({})));
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(answer_of(b), (Answer{422, "Invalid characters in input"}));
}

TEST_F(DbStatements, NumericInSkipsNonNumbers) {
    // The same field holds an integer, a fraction, a string, an object, or is missing, so a cast
    // to a number without a type check would fail on some of the rows.
    create("num");
    put("num", "n1", R"({"v":1})", "public", "public");
    put("num", "n2", R"({"v":2.5})", "public", "public");
    put("num", "s1", R"({"v":"1"})", "public", "public");
    put("num", "o1", R"({"v":{"x":1}})", "public", "public");
    put("num", "m1", R"({})", "public", "public");
    db::params::PaginationParams pp;
    pp.limit = 10;
    pp.filter = cmp(Op::In, "v", Array{1, 2.5});
    auto in = run(db::list("num", pp, perms({})));
    ASSERT_TRUE(in.ok()) << answer_of(in).text;
    EXPECT_EQ(ids_of(in->items), (std::vector<std::string>{"n1", "n2"}));
    pp.filter = cmp(Op::Nin, "v", Array{1});
    auto nin = run(db::list("num", pp, perms({})));
    ASSERT_TRUE(nin.ok()) << answer_of(nin).text;
    // Not-in also needs a number: s1, o1 and m1 are left out although none of them holds the
    // number 1. Only 2.5 is a number outside the list.
    EXPECT_EQ(ids_of(nin->items), (std::vector<std::string>{"n2"}));
}

TEST_F(DbStatements, UpsertCountsAndOverwriteCheck) {
    create("ups");
    // Empty list: nothing to do.
    auto e = run(db::upsert("ups", {}, perms({})));
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(*e, (db::UpsertCounts{0, 0}));

    put("ups", "x", R"({"old":1})", "R", "public");
    const auto before = sql("SELECT _created_at FROM ups WHERE _id = 'x'")[0][0];
    auto docs = std::vector<db::doc::Doc>{make_doc("x", Object{{"new", 1}}, "other", "other"),
                                          make_doc("y", Object{{"a", Array{1, "b"}}}), make_doc("z", Object{})};
    // Set to show that it has no effect: the column is not part of the insert, and the row for y
    // must carry the table's own time, which is checked below.
    docs[1]._created_at = 5;
    auto r = run(db::upsert("ups", docs, perms({})));
    ASSERT_TRUE(r.ok()) << answer_of(r).text;
    // y and z are inserted, x is replaced. The caller has no names, but the write permission of x
    // is "public".
    EXPECT_EQ(*r, (db::UpsertCounts{2, 1}));
    auto row = sql("SELECT data::text, _created_at, _read_permission, _write_permission, _updated_at >= _created_at "
                   "FROM ups WHERE _id = 'x'");
    EXPECT_EQ(row[0][0], std::optional<std::string>(R"({"new": 1})"));
    EXPECT_EQ(row[0][1], before);
    // The document sent "other" for both permissions. An overwrite replaces the data and leaves
    // the stored permissions and the creation time alone.
    EXPECT_EQ(row[0][2], std::optional<std::string>("R"));
    EXPECT_EQ(row[0][3], std::optional<std::string>("public"));
    EXPECT_EQ(row[0][4], std::optional<std::string>("t"));
    auto y = sql("SELECT _created_at::bigint > 5 FROM ups WHERE _id = 'y'");
    EXPECT_EQ(y[0][0], std::optional<std::string>("t"));

    // Overwrite check: no exemption for root.
    put("ups", "n", R"({})", "public", "N");
    put("ups", "r", R"({})", "public", "root");
    put("ups", "nul", R"({})", "public", std::nullopt);
    // The acceptable new document stands first, so the check for new1 below proves that one
    // refusal stops the whole list, not just the documents after it.
    auto refused = run(db::upsert("ups", {make_doc("new1", Object{}), make_doc("n", Object{{"k", 1}})}, perms({"root"})));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(answer_of(refused), (Answer{403, ""}));
    EXPECT_TRUE(sql("SELECT 1 FROM ups WHERE _id = 'new1'").empty());
    // Allowed because the row's write permission is the name root itself, matched like any other
    // name.
    auto as_root = run(db::upsert("ups", {make_doc("r", Object{{"k", 2}})}, perms({"root"})));
    ASSERT_TRUE(as_root.ok());
    EXPECT_EQ(*as_root, (db::UpsertCounts{0, 1}));
    auto as_n = run(db::upsert("ups", {make_doc("n", Object{{"k", 3}})}, perms({"N"})));
    ASSERT_TRUE(as_n.ok());
    // Neither root nor a name spelled "public" opens a row whose write permission is NULL; such a
    // row can be overwritten only without a caller, as below.
    auto null_perm = run(db::upsert("ups", {make_doc("nul", Object{})}, perms({"root", "public"})));
    ASSERT_FALSE(null_perm.ok());
    EXPECT_EQ(answer_of(null_perm).status, 403);
    // Without caller permissions no check runs.
    auto unchecked = run(db::upsert("ups", {make_doc("nul", Object{{"k", 4}}), make_doc("n", Object{})}, kNone));
    ASSERT_TRUE(unchecked.ok());
    EXPECT_EQ(*unchecked, (db::UpsertCounts{0, 2}));

    // Ids with array syntax characters stay single elements of the bound array.
    const std::vector<std::string> odd = {"a,b", "{c}", "\"q\"", "back\\slash", "sp ace"};
    std::vector<db::doc::Doc> odd_docs;
    // Stored with write permission "W", which the caller x does not hold. If an id were split or
    // changed on its way into the array, the check would not find the stored row and the upsert
    // would succeed instead of answering 403.
    for (const auto& id : odd) odd_docs.push_back(make_doc(id, Object{}, "public", "W"));
    ASSERT_TRUE(run(db::upsert("ups", odd_docs, kNone)).ok());
    for (const auto& id : odd) {
        auto again = run(db::upsert("ups", {make_doc(id, Object{})}, perms({"x"})));
        ASSERT_FALSE(again.ok()) << id;
        EXPECT_EQ(answer_of(again).status, 403) << id;
    }

    // Server refusals: a too-long id, the same id twice.
    auto long_id = run(db::upsert("ups", {make_doc(std::string(25, 'a'), Object{})}, kNone));
    ASSERT_FALSE(long_id.ok());
    EXPECT_EQ(answer_of(long_id).status, 500);
    // PostgreSQL does not let one ON CONFLICT DO UPDATE statement touch a row twice, so the whole
    // statement fails and t1 is not stored.
    auto twice = run(db::upsert("ups", {make_doc("t1", Object{}), make_doc("t1", Object{})}, kNone));
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(answer_of(twice).status, 500);
    EXPECT_TRUE(sql("SELECT 1 FROM ups WHERE _id = 't1'").empty());
    // JSONB cannot hold U+0000: the server's refusal, nothing stored.
    auto u0 = run(db::upsert("ups", {make_doc("u0", Object{{"s", std::string("a\0b", 3)}})}, kNone));
    ASSERT_FALSE(u0.ok());
    EXPECT_EQ(answer_of(u0), (Answer{500, "unsupported Unicode escape sequence"}));
    EXPECT_TRUE(sql("SELECT 1 FROM ups WHERE _id = 'u0'").empty());

    // A NUL byte in a text value is refused before anything is sent.
    auto nul = run(db::upsert("ups", {make_doc(std::string("a\0b", 3), Object{})}, kNone));
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(answer_of(nul).status, 500);
    EXPECT_FALSE(answer_of(nul).text.empty());

    // With caller permissions the check decides first, whatever else is wrong
    // with the documents: its refusal (nothing written), else their failure.
    struct Checked {
        const char* name;
        std::vector<db::doc::Doc> docs;
        Answer want;
    };
    // Puts the odd text into the read permission, so the id stays a normal one and the check can
    // look it up.
    auto with_read = [](std::string id, std::string read) { return make_doc(std::move(id), Object{}, read, "public"); };
    // The row n is writable for "N" alone and the caller is x, so each list holding n is refused
    // if the check gets to run. A NUL in an id comes first even then, since the check itself needs
    // the ids. In the fifth case $7 is the third value of the second document: 4 + 3.
    for (const auto& c : std::vector<Checked>{
             {"refused beside a NUL in a text", {with_read("c1", std::string("a\0b", 3)), make_doc("n", Object{})},
              {403, ""}},
             {"refused beside an id too long", {make_doc(std::string(25, 'c'), Object{}), make_doc("n", Object{})},
              {403, ""}},
             {"refused beside U+0000", {make_doc("c2", Object{{"s", std::string("a\0b", 3)}}), make_doc("n", Object{})},
              {403, ""}},
             {"a NUL in an id", {make_doc(std::string("c\0d", 3), Object{}), make_doc("n", Object{})},
              {500, "parameter $1 contains a NUL byte"}},
             {"a NUL in a text", {make_doc("c3", Object{}), with_read("c4", std::string("a\0b", 3))},
              {500, "parameter $7 contains a NUL byte"}},
             {"U+0000 alone", {make_doc("c5", Object{{"s", std::string("a\0b", 3)}})},
              {500, "unsupported Unicode escape sequence"}},
         }) {
        auto r = run(db::upsert("ups", c.docs, perms({"x"})));
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(answer_of(r), c.want) << c.name;
        // Each id in the cases starts with c, and no row stored earlier in this test does, so one
        // pattern shows that nothing was written.
        EXPECT_TRUE(sql("SELECT 1 FROM ups WHERE _id LIKE 'c%'").empty()) << c.name;
    }
}

TEST_F(DbStatements, UpdateReachesReadableAndWritableRows) {
    create("upd");
    // The caller "team" can read all five rows but write only p and t, which gives the count of 2
    // below.
    put("upd", "p", R"({"n":5,"c":1,"keep":true})", "public", "public");
    put("upd", "t", R"({"n":5,"c":1})", "team", "team");
    put("upd", "ro", R"({"n":5})", "team", "other");  // readable, not writable
    put("upd", "rt", R"({"n":5})", "public", "root");
    put("upd", "nw", R"({"n":5})", "public", std::nullopt);

    db::params::PatchParams pp;
    pp.filter = cmp(Op::Eq, "n", 5);
    // "x.y" is one key with a dot in it, not a path into an object x, because the path is bound as
    // an array with a single element.
    pp.patch.data = Object{{"b", 2}, {"a", Object{{"k", 1}}}, {"x.y", 1}, {"c", 9}};
    // Keys are removed after the changes are applied, so c is set to 9 and then gone. Naming a key
    // twice or one that does not exist does no harm.
    pp.delete_ = {"c", "c", "missing"};
    pp.patch._read_permission = "team";
    auto r = run(db::update("upd", pp, perms({"team"})));
    ASSERT_TRUE(r.ok()) << answer_of(r).text;
    EXPECT_EQ(*r, 2u);
    auto rows = sql("SELECT _id, data::text, _read_permission FROM upd ORDER BY _id");
    // Gives an empty row when the id is not there, so the callers, which index the result
    // directly, must ask for ids that exist.
    auto row_of = [&](const std::string& id) {
        for (auto& row : rows)
            if (row[0] == id) return row;
        return std::vector<std::optional<std::string>>{};
    };
    // The order is that of jsonb, which puts shorter keys first and sorts equal lengths by bytes:
    // a, b, n, then x.y, then keep.
    EXPECT_EQ(row_of("p")[1], std::optional<std::string>(R"({"a": {"k": 1}, "b": 2, "n": 5, "x.y": 1, "keep": true})"));
    // The later steps build on this: p is now readable for "team" and no longer public.
    EXPECT_EQ(row_of("p")[2], std::optional<std::string>("team"));
    EXPECT_EQ(row_of("ro")[1], std::optional<std::string>(R"({"n": 5})"));
    EXPECT_EQ(row_of("nw")[1], std::optional<std::string>(R"({"n": 5})"));

    // root: only rows whose write permission is "public" or "root"; never NULL.
    db::params::PatchParams touch;
    // An empty patch still counts the rows it reaches, as it sets _updated_at. That makes it a way
    // to see who can write what without changing the data.
    auto as_root = run(db::update("upd", touch, perms({"root"})));
    ASSERT_TRUE(as_root.ok());
    EXPECT_EQ(*as_root, 2u);  // p, rt

    // A OR B followed by the write condition: the condition holds for both sides.
    db::params::PatchParams either;
    either.filter = Condition::any({cmp(Op::Eq, "_id", "ro"), cmp(Op::Eq, "_id", "p")});
    either.patch.data = Object{{"z", 1}};
    auto e = run(db::update("upd", either, perms({"team"})));
    ASSERT_TRUE(e.ok());
    // Both rows are readable for "team", but ro can be written only by "other". Its data is
    // checked as well, since a count alone would not say which row was changed.
    EXPECT_EQ(*e, 1u);
    EXPECT_EQ(sql("SELECT data ? 'z' FROM upd WHERE _id = 'ro'")[0][0], std::optional<std::string>("f"));

    // Without permissions (accounts code) every matching row.
    auto all = run(db::update("upd", touch, kNone));
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, 5u);

    // Values with quotes and backslashes are plain values.
    db::params::PatchParams odd;
    odd.filter = cmp(Op::Eq, "_id", "p");
    odd.patch.data = Object{{"q'\"\\", "v'\"\\"}};
    // Allowed as p is still writable for "public" at this point. After this step it is not, so a
    // further step on p would need the name "it's" or no caller.
    odd.patch._write_permission = "it's";
    ASSERT_TRUE(run(db::update("upd", odd, perms({"team"}))).ok());
    EXPECT_EQ(sql("SELECT data->>'q''\"\\', _write_permission FROM upd WHERE _id = 'p'")[0],
              (std::vector<std::optional<std::string>>{"v'\"\\", "it's"}));

    db::params::PatchParams bad;
    bad.filter = cmp(Op::Eq, "x;", 1);
    EXPECT_EQ(answer_of(run(db::update("upd", bad, perms({})))), (Answer{422, "Invalid characters in input"}));
}

TEST_F(DbStatements, DeleteReachesReadableAndWritableRows) {
    // The steps below use up these rows one after another, so each count depends on what the
    // earlier steps have already deleted.
    create("del");
    put("del", "p", "{}", "public", "public");
    put("del", "r", "{}", "public", "root");
    put("del", "a", "{}", "A", "A");
    put("del", "ra", "{}", "public", "A");
    put("del", "ar", "{}", "A", "public");
    put("del", "o", "{}", "public", "other");
    put("del", "n", "{}", "public", std::nullopt);

    db::params::DeleteParams bad;
    bad.filter = cmp(Op::In, "x", 1);
    // The filter fails to translate before any statement is sent. Otherwise this call by root
    // would already remove rows that the later counts rely on.
    EXPECT_EQ(answer_of(run(db::delete_("del", bad, perms({"root"})))), (Answer{422, "Invalid value for op IN"}));

    db::params::DeleteParams either;
    either.filter = Condition::any({cmp(Op::Eq, "_id", "o"), cmp(Op::Eq, "_id", "ra")});
    auto e = run(db::delete_("del", either, perms({"A"})));
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(*e, 1u);  // ra; o is not writable

    db::params::DeleteParams all;
    auto anon = run(db::delete_("del", all, perms({})));
    ASSERT_TRUE(anon.ok());
    // r, o and n are readable for everyone but not writable, and ar is writable but hidden, so
    // neither permission is enough alone.
    EXPECT_EQ(*anon, 1u);  // p
    auto a = run(db::delete_("del", all, perms({"A"})));
    ASSERT_TRUE(a.ok());
    // ra would qualify too, but the step with the OR filter has already removed it.
    EXPECT_EQ(*a, 2u);  // a, ar
    auto root = run(db::delete_("del", all, perms({"root"})));
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(*root, 1u);  // r
    auto left = sql("SELECT _id FROM del ORDER BY _id");
    // Root could read both, but o belongs to "other" and the write permission of n is NULL, which
    // no name matches.
    ASSERT_EQ(left.size(), 2u);  // n, o
    auto rest = run(db::delete_("del", all, kNone));
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(*rest, 2u);
}

TEST_F(DbStatements, DebugEvents) {
    create("logd");
    put("logd", "a", R"({"n":1})", "public", "public");
    // An array and not a pointer to a literal, because mkstemp replaces the X characters in place
    // with the name it chose.
    char path[] = "/tmp/qvn-db-log-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    lib::log::Settings settings;
    settings.filter = lib::log::Filter::parse("quelvaron::db=debug");
    // Without colour codes the lines can be compared as plain text.
    settings.ansi = false;
    settings.out_fd = fd;
    lib::log::reinstall_for_tests(settings);

    db::params::PaginationParams pp;
    pp.filter = cmp(Op::Eq, "n", 1);
    ASSERT_TRUE(run(db::list("logd", pp, perms({"team"}))).ok());
    pp.filter = cmp(Op::Eq, "n", 2);
    ASSERT_TRUE(run(db::list("logd", pp, perms({}))).ok());  // nothing matches: no page statement
    ASSERT_TRUE(run(db::upsert("logd", {make_doc("a", Object{})}, perms({}))).ok());
    db::params::PatchParams patch;
    patch.patch.data = Object{{"k", "v"}};
    ASSERT_TRUE(run(db::update("logd", patch, perms({"u"}))).ok());
    db::params::DeleteParams del;
    del.filter = cmp(Op::Eq, "_id", "zz");
    ASSERT_TRUE(run(db::delete_("logd", del, kNone)).ok());
    db::params::DeleteParams bad;
    bad.filter = cmp(Op::Eq, "'", 1);
    // Nothing in the expected list belongs to this call: the filter is refused before there is a
    // statement to log.
    ASSERT_FALSE(run(db::delete_("logd", bad, kNone)).ok());

    lib::log::Settings off;
    off.filter = lib::log::Filter::parse("off");
    // Logging is turned off before the file is read, so no later event can end up in it and the
    // descriptor can be closed.
    lib::log::reinstall_for_tests(off);
    // One event per message; a message with line feeds continues on the next lines.
    std::ifstream in(path);
    std::vector<std::string> events;
    for (std::string line; std::getline(in, line);) {
        // The marker has 16 characters, hence p + 16 for the start of the message. It must stand
        // near the start of the line, behind the time and level, so the same words deep inside a
        // message would not begin a new event.
        const auto p = line.find(" quelvaron::db: ");
        if (p != std::string::npos && p < 40) {
            events.push_back(line.substr(p + 16));
        } else {
            // A line without the marker belongs to the event before it, so there has to be one.
            // The upsert text, which spans several lines, is put together again this way.
            ASSERT_FALSE(events.empty()) << line;
            events.back() += "\n" + line;
        }
    }
    ::close(fd);
    std::remove(path);
    const std::string t = g_dbname + ".public.logd";
    // Values are logged before the two listing statements but after the update statement. The
    // second listing stops after its count, so it has no query_sql. The upsert had a caller list,
    // and its event is still the plain text of upsert_sql, not the guarded one.
    const std::vector<std::string> want = {
        "args: [Json(1), [\"team\"]]",
        "total_sql: SELECT COUNT(*) FROM " + t +
            " WHERE data#>'{n}' = $1 AND ((_read_permission = 'public' OR _read_permission = ANY($2)))",
        "query_sql: SELECT * FROM " + t +
            " WHERE data#>'{n}' = $1 AND ((_read_permission = 'public' OR _read_permission = ANY($2))) ORDER BY _id "
            "ASC LIMIT 10 OFFSET 0",
        "args: [Json(2)]",
        "total_sql: SELECT COUNT(*) FROM " + t + " WHERE data#>'{n}' = $1 AND (_read_permission = 'public')",
        db::upsert_sql(t, 1),
        "UPDATE " + t + " SET data = jsonb_set(data, $1, $2, true), _updated_at = EXTRACT(EPOCH FROM NOW()) * 1000 "
                        "WHERE (_read_permission = 'public' OR _read_permission = ANY($3)) AND ((_write_permission = "
                        "'public' OR _write_permission = ANY($4))) RETURNING _id;",
        "[[\"k\"], Json(\"v\"), [\"u\"], [\"u\"]]",
        "DELETE FROM " + t + " WHERE _id = $1 RETURNING _id;",
    };
    EXPECT_EQ(events, want);
}

// A sort on a field holding '}' passes the character check but makes a path
// literal the server refuses when it parses the page statement: the listing
// answers with that error instead of hanging.
TEST_F(DbStatements, SortOnAFieldTheServerCannotParseAnswers) {
    using namespace boost::asio::experimental::awaitable_operators;
    create("srt");
    put("srt", "x1", R"({"a":1})", "public", "public");
    db::params::PaginationParams pp;
    // The field goes into the text literal of the path, which becomes '{a}}', and PostgreSQL
    // refuses that as an array.
    pp.sort = "a}";
    bool timed_out = false;
    std::string text;
    (void)block_on([&]() -> lib::runtime::Task<int> {
        // The operator || waits for whichever task ends first and cancels the other; index 0 is
        // the listing and 1 the timer. A listing that hangs thus becomes a failed check after
        // three seconds and does not block the whole binary.
        auto which = co_await (db::list("srt", pp, perms({})) || lib::runtime::sleep(std::chrono::seconds(3)));
        timed_out = which.index() == 1;
        if (which.index() == 0) text = answer_of(std::get<0>(which)).text;
        co_return 0;
    }());
    EXPECT_FALSE(timed_out);
    EXPECT_NE(text.find("malformed array literal"), std::string::npos) << text;
}

// A patch that joins the listing's connection while the count runs, and then
// waits on a row lock another session holds, does not hold up the listing's
// page statement: the page is read while the patch still waits.
TEST_F(DbStatements, AListingDoesNotWaitBehindAPatchHeldByARowLock) {
    using lib::pg::testing::run_on_loop;
    using lib::pg::testing::together;
    create("stall");
    for (const char* id : {"a", "b", "x"}) put("stall", id, R"({"n":1})", "public", "public");
    auto settings = lib::pg::Settings::parse(g_uri);
    ASSERT_TRUE(settings.ok());
    // The lock is held through a pool of its own, so its open transaction cannot sit on a
    // connection that the listing or the patch would use.
    auto other = lib::pg::Pool::create(*settings);
    lib::pg::Pool pool = *db::POOL.get();
    run_on_loop([&]() -> lib::runtime::Task<void> {
        // Two idle connections, so that the page has one to go to.
        {
            // Both are held at the same time, so the second cannot be the first one handed out
            // again. At the end of the block they go back to the pool.
            auto one = co_await pool.acquire();
            auto two = co_await pool.acquire();
            EXPECT_TRUE(one.ok() && two.ok());
        }
        auto locker = co_await other.acquire();
        EXPECT_TRUE(locker.ok());
        // A gtest ASSERT contains a plain return, which a coroutine does not allow, so the test
        // uses EXPECT and leaves with co_return.
        if (!locker) co_return;
        EXPECT_TRUE((co_await (*locker)->query("BEGIN")).ok());
        // FOR UPDATE inside the open transaction keeps row x locked until COMMIT. Plain reads are
        // not blocked by it in PostgreSQL, while an update of x has to wait.
        EXPECT_TRUE((co_await (*locker)->query("SELECT 1 FROM stall WHERE _id = 'x' FOR UPDATE")).ok());
        bool listed = false, patched = false, patched_before_listing = false;
        std::size_t items = 0;
        // The three branches run side by side and talk through the flags above: 0 lists, 1 patches
        // the locked row, 2 holds the lock until the listing is done.
        co_await together(3, [&](int i) -> lib::runtime::Task<void> {
            if (i == 0) {
                auto page = co_await db::list("stall", db::params::PaginationParams{}, perms({}));
                EXPECT_TRUE(page.ok()) << answer_of(page).text;
                if (page) items = page->items.size();
                // Noted before listed is set, and so before the lock is let go. If it is true, the
                // patch did not wait for the lock and the test has not shown what it is meant to
                // show.
                patched_before_listing = patched;
                listed = true;
            } else if (i == 1) {
                db::params::PatchParams pp;
                pp.filter = cmp(Op::Eq, "_id", "x");
                pp.patch.data = Object{{"n", 2}};
                auto r = co_await db::update("stall", pp, perms({}));
                EXPECT_TRUE(r.ok()) << answer_of(r).text;
                patched = true;
            } else {
                // The lock goes once the listing is answered, or after ten
                // seconds in vain.
                for (int t = 0; t < 1000 && !listed; ++t) co_await lib::runtime::sleep(std::chrono::milliseconds(10));
                EXPECT_TRUE(listed) << "the listing waited behind the patch";
                // Runs in the failing case too, so the patch can finish and all three branches
                // come to an end.
                EXPECT_TRUE((co_await (*locker)->query("COMMIT")).ok());
            }
        });
        // All three rows are listed, the locked x included, because a row lock does not hide the
        // row from readers.
        EXPECT_EQ(items, 3u);
        EXPECT_FALSE(patched_before_listing);
        EXPECT_TRUE(patched);
    });
    // Read after the loop has ended, this shows that the patch was merely delayed and took effect
    // once the lock was gone.
    EXPECT_EQ(sql("SELECT data->>'n' FROM stall WHERE _id = 'x'")[0][0], std::optional<std::string>("2"));
}
