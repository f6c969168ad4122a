// The client against a real server: parameters of every kind, NUL refusal,
// binary arrays, errors, the prepared-statement cache, settings, connect failures.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "lib/pg/pg.hpp"
#include "lib/pg/test_support.hpp"
#include "lib/runtime/runtime.hpp"

namespace {

using lib::pg::Clock;
using lib::pg::Connection;
using lib::pg::Param;
using lib::pg::Rows;
using lib::pg::Settings;
using lib::pg::testing::free_port;
using lib::pg::testing::run;
using lib::pg::testing::run_on_loop;
using lib::pg::testing::settings;
using lib::pg::testing::together;
using lib::runtime::Task;
using namespace std::chrono_literals;

Task<std::unique_ptr<Connection>> open(const std::string& db = "postgres") {
    auto c = co_await Connection::connect(settings(db), Clock::now() + 10s);
    if (!c) throw std::runtime_error("connect: " + c.error().message());
    co_return std::move(*c);
}

TEST(PgConnection, TypedValuesByPositionAndName) {
    run([&]() -> Task<void> {
        auto c = co_await open();
        auto r = co_await c->query(
            "SELECT $1::text AS t, $2::int8 AS i, $3::float8 AS f, $4::bool AS b, $5::jsonb AS j, NULL::text AS n",
            Param::text("héllo 'x'"), Param::int8(-42), Param::float8(1.5), Param::boolean(true),
            Param::jsonb(R"({"b": [1, 2], "a": "x"})"));
        EXPECT_TRUE(r.ok()) << r.error().message();
        if (!r) co_return;
        EXPECT_EQ(r->size(), 1u);
        if (r->size() != 1) co_return;
        auto row = (*r)[0];
        EXPECT_EQ(*row.text(0), "héllo 'x'");
        EXPECT_EQ(*row.text("t"), "héllo 'x'");
        EXPECT_EQ(*row.int8("i"), -42);
        EXPECT_EQ(*row.float8(2), 1.5);
        EXPECT_EQ(*row.boolean("b"), true);
        EXPECT_EQ(*row.jsonb("j"), R"({"a": "x", "b": [1, 2]})");
        EXPECT_TRUE(row.is_null(5));
        EXPECT_FALSE(row.opt_text("n")->has_value());
        EXPECT_EQ(row.text("n").error().message(), "unexpected NULL in column \"n\"");
        EXPECT_EQ(row.text("missing").error().message(), "no column named \"missing\"");
        EXPECT_FALSE(row.int8("t").ok());
        EXPECT_FALSE(row.boolean("i").ok());
        EXPECT_EQ(r->column("j"), 4);
        EXPECT_EQ(r->column("J"), -1);
        // The exact names in their order, or not at all.
        using namespace std::string_view_literals;
        const std::array<std::string_view, 6> names{"t"sv, "i"sv, "f"sv, "b"sv, "j"sv, "n"sv};
        const std::array<std::string_view, 6> swapped{"i"sv, "t"sv, "f"sv, "b"sv, "j"sv, "n"sv};
        const std::array<std::string_view, 5> fewer{"t"sv, "i"sv, "f"sv, "b"sv, "j"sv};
        const std::array<std::string_view, 6> cased{"T"sv, "i"sv, "f"sv, "b"sv, "j"sv, "n"sv};
        EXPECT_TRUE(row.named(names));
        EXPECT_FALSE(row.named(swapped));
        EXPECT_FALSE(row.named(fewer));
        EXPECT_FALSE(row.named(cased));
    });
}

TEST(PgConnection, ParameterKindsRoundTrip) {
    struct Case {
        const char* sql;
        Param param;
        std::optional<std::string> text;  // server's text form; nullopt: NULL
    };
    std::vector<Case> cases = {
        {"SELECT $1::text", Param::text(""), ""},
        {"SELECT $1::text", Param::text_ref("borrowed \\ \" ,{}"), "borrowed \\ \" ,{}"},
        {"SELECT $1::text", Param::null(lib::pg::oid::kText), std::nullopt},
        {"SELECT $1::int8", Param::int8(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {"SELECT $1::int8", Param::int8(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
        {"SELECT $1::float8", Param::float8(-0.25), "-0.25"},
        {"SELECT $1::float8", Param::float8(INFINITY), "Infinity"},
        {"SELECT $1::bool", Param::boolean(false), "f"},
        {"SELECT $1::jsonb", Param::jsonb("\"s\""), "\"s\""},
        {"SELECT $1::jsonb", Param::jsonb("null"), "null"},
        {"SELECT $1::text[]", Param::text_array({}), "{}"},
        {"SELECT $1::int8[]", Param::int8_array(std::vector<std::int64_t>{1, -2}), "{1,-2}"},
        {"SELECT $1::float8[]", Param::float8_array(std::vector<double>{0.5, 2}), "{0.5,2}"},
        {"SELECT $1::numeric", Param::text_form(1700, "12.50"), "12.50"},
    };
    // Several values in text form in one statement, each kept whole.
    run([&]() -> Task<void> {
        auto c = co_await open();
        auto r = co_await c->query("SELECT $1::numeric + $2::numeric + $3::numeric",
                                   Param::text_form(1700, "1.25"), Param::text_form(1700, "2.5"),
                                   Param::text_form(1700, "0.25"));
        EXPECT_TRUE(r.ok()) << r.error().message();
        if (r) {
            EXPECT_EQ(*(*r)[0].text(0), "4.00");
        }
    });
    run([&]() -> Task<void> {
        auto c = co_await open();
        for (auto& k : cases) {
            auto r = co_await c->query(k.sql, std::span<const Param>(&k.param, 1));
            EXPECT_TRUE(r.ok()) << k.sql << ": " << r.error().message();
            if (!r) continue;
            auto v = (*r)[0].opt_text(0);
            EXPECT_EQ(v->has_value(), k.text.has_value()) << k.sql;
            if (v->has_value() && k.text) {
                EXPECT_EQ(std::string(**v), *k.text) << k.sql << " " << k.param.debug();
            }
        }
    });
}

TEST(PgConnection, NulBytesAreRefusedBeforeSending) {
    run([&]() -> Task<void> {
        auto c = co_await open();
        using namespace std::string_literals;
        auto a = co_await c->query("SELECT 1\0"s + "; DROP TABLE x");
        EXPECT_EQ(a.error().message(), "statement text contains a NUL byte");
        auto b = co_await c->query("SELECT $1::text, $2::text", Param::text("ok"), Param::text("a\0b"s));
        EXPECT_EQ(b.error().message(), "parameter $2 contains a NUL byte");
        std::vector<std::string> elems = {"x", "y\0z"s};
        auto d = co_await c->query("SELECT $1::text[]", Param::text_array(elems));
        EXPECT_EQ(d.error().message(), "parameter $1 contains a NUL byte");
        auto e = co_await c->query_once("SELECT $1::jsonb", Param::jsonb("\"\0\""s));
        EXPECT_EQ(e.error().message(), "parameter $1 contains a NUL byte");
        // Nothing was sent: the connection is fine and nothing was prepared.
        EXPECT_TRUE(c->healthy());
        EXPECT_EQ(c->prepares(), 0u);
        auto ok = co_await c->query("SELECT 1");
        EXPECT_TRUE(ok.ok());
    });
}

TEST(PgConnection, BinaryTextArrayKeepsAwkwardElementsWhole) {
    std::vector<std::string> elems = {"a,b", "{x}", "\"q\"", "back\\slash", " spaced ", "", "NULL", "ünï", "}{,\"\\"};
    run([&]() -> Task<void> {
        auto c = co_await open();
        auto r = co_await c->query("SELECT e, n FROM unnest($1::text[]) WITH ORDINALITY AS u(e, n) ORDER BY n",
                                   Param::text_array(elems));
        EXPECT_TRUE(r.ok()) << r.error().message();
        if (!r) co_return;
        EXPECT_EQ(r->size(), elems.size());
        for (std::size_t i = 0; i < r->size() && i < elems.size(); ++i) {
            EXPECT_EQ(*(*r)[i].text(0), elems[i]);
            EXPECT_FALSE((*r)[i].is_null(0));
        }
        // = ANY over the array matches exactly one element.
        auto any = co_await c->query("SELECT 'a,b' = ANY($1::text[]), 'a' = ANY($1::text[])", Param::text_array(elems));
        EXPECT_EQ(*(*any)[0].boolean(0), true);
        EXPECT_EQ(*(*any)[0].boolean(1), false);
    });
    EXPECT_EQ(Param::text_array({"a", "b c"}).debug(), R"(["a", "b c"])");
}

TEST(PgConnection, ServerErrorsCarryTheMessageAndLeaveTheConnectionUsable) {
    run([&]() -> Task<void> {
        auto c = co_await open();
        struct Case {
            const char* sql;
            const char* message;
        };
        for (auto k : {Case{"SELECT * FROM no_such_table", "relation \"no_such_table\" does not exist"},
                       Case{"SELEC 1", "syntax error at or near \"SELEC\""},
                       Case{"SELECT 1/0", "division by zero"},
                       Case{"SELECT 'x'::int8", "invalid input syntax for type bigint: \"x\""}}) {
            auto r = co_await c->query(k.sql);
            EXPECT_FALSE(r.ok()) << k.sql;
            if (!r) {
            EXPECT_EQ(r.error().message(), k.message);
        }
            EXPECT_TRUE(c->healthy());
            auto ok = co_await c->query("SELECT 2");
            EXPECT_EQ(*(*ok)[0].int8(0), 2);
        }
        // Too long for VARCHAR(24).
        co_await c->query_once("CREATE TEMP TABLE t (_id VARCHAR(24) PRIMARY KEY)");
        auto r = co_await c->query("INSERT INTO t (_id) VALUES ($1)", Param::text(std::string(25, 'x')));
        EXPECT_EQ(r.error().message(), "value too long for type character varying(24)");
        auto ins = co_await c->query("INSERT INTO t (_id) VALUES ($1), ($2)", Param::text("a"), Param::text("b"));
        EXPECT_EQ(ins->affected(), 2u);
    });
}

TEST(PgConnection, PreparedStatementsAreCachedPerConnection) {
    run([&]() -> Task<void> {
        auto c = co_await open();
        for (int i = 0; i < 5; ++i) {
            auto r = co_await c->query("SELECT $1::int8 + 1", Param::int8(i));
            EXPECT_EQ(*(*r)[0].int8(0), i + 1);
        }
        EXPECT_EQ(c->prepares(), 1u);
        EXPECT_EQ(c->cached_statements(), 1u);
        // The same text with other parameter types runs unnamed, with the right types.
        auto t = co_await c->query("SELECT $1::int8 + 1", Param::text("41"));
        EXPECT_EQ(*(*t)[0].int8(0), 42);
        EXPECT_EQ(c->prepares(), 1u);
        // A failing statement is not cached.
        auto bad = co_await c->query("SELECT nope");
        EXPECT_FALSE(bad.ok());
        EXPECT_EQ(c->cached_statements(), 1u);
        auto once = co_await c->query_once("SELECT 7");
        EXPECT_EQ(*(*once)[0].int8(0), 7);
        EXPECT_EQ(c->cached_statements(), 1u);
        auto server = co_await c->query("SELECT count(*) FROM pg_prepared_statements");
        EXPECT_EQ(*(*server)[0].int8(0), 2);  // this one and the first
    });
}

TEST(PgConnection, CacheEvictsLeastRecentlyUsedAndDeallocates) {
    run([&]() -> Task<void> {
        auto c = co_await Connection::connect(settings(), Clock::now() + 10s, 3);
        EXPECT_TRUE(c.ok());
        if (!c) co_return;
        auto& conn = **c;
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 6; ++i) {
                auto r = co_await conn.query("SELECT " + std::to_string(i));
                EXPECT_EQ(*(*r)[0].int8(0), i);
            }
        }
        EXPECT_EQ(conn.cached_statements(), 3u);
        auto n = co_await conn.query_once("SELECT count(*) FROM pg_prepared_statements");
        EXPECT_EQ(*(*n)[0].int8(0), 3);
    });
}

TEST(PgConnection, ConnectFailures) {
    run([&]() -> Task<void> {
        auto no_db = Settings::parse(lib::pg::testing::server_uri("no_such_db"));
        auto a = co_await Connection::connect(*no_db, Clock::now() + 10s);
        EXPECT_FALSE(a.ok());
        if (!a) {
            EXPECT_NE(a.error().message().find("database \"no_such_db\" does not exist"), std::string::npos);
        }

        auto refused = Settings::parse("postgresql://postgres@127.0.0.1:" +
                                       std::to_string(free_port()) + "/postgres");
        auto b = co_await Connection::connect(*refused, Clock::now() + 10s);
        EXPECT_FALSE(b.ok());
        if (!b) {
            EXPECT_NE(b.error().message().find("Connection refused"), std::string::npos);
        }

        // A listener that never answers: the deadline ends the attempt.
        const auto listener = lib::pg::testing::loopback_socket(true);
        auto silent = Settings::parse("postgresql://u@127.0.0.1:" + std::to_string(listener.port) + "/d");
        auto c = co_await Connection::connect(*silent, Clock::now() + 200ms);
        EXPECT_EQ(c.error().message(), "connection attempt timed out");
        ::close(listener.fd);
    });
}

TEST(PgSettings, ParseRefusesUnknownOptionsAndTurnsTlsOff) {
    auto ok = Settings::parse("postgresql://u:pw@127.0.0.1:5433/db?application_name=x&sslmode=require");
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(ok->get("host"), "127.0.0.1");
    EXPECT_EQ(ok->get("port"), "5433");
    EXPECT_EQ(ok->get("dbname"), "db");
    EXPECT_EQ(ok->get("password"), "pw");
    EXPECT_EQ(ok->get("application_name"), "x");
    EXPECT_EQ(ok->get("sslmode"), "disable");
    auto bad = Settings::parse("postgresql://u@h/db?schema=app");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "invalid URI query parameter: \"schema\"");
    EXPECT_FALSE(Settings::parse("postgresql://u@h:notaport/db").ok() &&
                 Settings::parse("postgresql://u@h:notaport/db")->get("port") == std::nullopt);
}

TEST(PgConnection, HealthCheckSeesAClosedConnection) {
    run([&]() -> Task<void> {
        auto c = co_await open();
        auto other = co_await open();
        EXPECT_TRUE(c->healthy());
        auto k = co_await other->query("SELECT pg_terminate_backend($1::int4)",
                                       Param::text_form(lib::pg::oid::kInt4, std::to_string(c->backend_pid())));
        EXPECT_TRUE(k.ok());
        for (int i = 0; i < 100 && c->healthy(); ++i) co_await lib::runtime::sleep(10ms);
        EXPECT_FALSE(c->healthy());
        auto r = co_await c->query("SELECT 1");
        EXPECT_FALSE(r.ok());
        EXPECT_TRUE(c->broken());
    });
}

// Statements of many tasks of one loop on one connection are pipelined; each
// task gets its own outcome, and a statement that fails (in the server, in its
// Parse shared with others, or refused before sending) fails alone.
TEST(PgConnection, PipelinedStatementsOfManyTasksEachGetTheirOwnOutcome) {
    using namespace std::string_literals;
    constexpr int kTasks = 48;
    std::vector<std::string> got(kTasks);
    std::vector<std::string> want(kTasks);
    run_on_loop([&]() -> Task<void> {
        auto c = co_await open();
        co_await together(kTasks, [&](int i) -> Task<void> {
            lib::Result<Rows> r = lib::fail("not run");
            switch (i % 4) {
                case 0:
                    want[i] = std::to_string(2 * i);
                    r = co_await c->query("SELECT $1::int8 * 2", Param::int8(i));
                    break;
                case 1:
                    want[i] = "division by zero";
                    r = co_await c->query("SELECT $1::int8 / 0", Param::int8(i));
                    break;
                case 2:
                    // Its Parse fails; tasks that queued it meanwhile get the same text.
                    want[i] = "relation \"no_such_table\" does not exist";
                    r = co_await c->query("SELECT * FROM no_such_table WHERE $1::int8 > 0", Param::int8(i));
                    break;
                default:
                    want[i] = "parameter $1 contains a NUL byte";
                    r = co_await c->query("SELECT $1::text", Param::text("a\0b"s));
            }
            got[i] = r ? std::string(*(*r)[0].text(0)) : r.error().message();
        });
        EXPECT_FALSE(c->broken());
        EXPECT_FALSE(c->busy());
        EXPECT_TRUE(c->healthy());
        EXPECT_EQ(c->cached_statements(), 2u);  // the failed text is not kept
        auto after = co_await c->query("SELECT 5");
        EXPECT_EQ(*(*after)[0].int8(0), 5);
    });
    EXPECT_EQ(got, want);
}

// Reads of prepared statements queued together share one Sync (one
// transaction on the server: the same now()); one that fails fails alone, the
// reads skipped behind it are sent again and get their own outcomes, and a
// statement that is not a read keeps a transaction of its own.
TEST(PgConnection, ReadsQueuedTogetherShareASyncAndFailAlone) {
    constexpr int kTasks = 40;
    std::vector<std::string> got(kTasks);
    std::vector<std::string> want(kTasks);
    std::vector<std::string> started(kTasks);
    run_on_loop([&]() -> Task<void> {
        auto c = co_await open();
        // Prepared first, each alone.
        for (const char* sql : {"SELECT now()::text, $1::int8 * 2", "SELECT now()::text, 10 / $1::int8"}) {
            const auto one = pack(Param::int8(1));
            auto r = co_await c->read(sql, one);
            EXPECT_TRUE(r.ok());
        }
        const auto prepares = c->prepares();
        co_await together(kTasks, [&](int i) -> Task<void> {
            lib::Result<Rows> r = lib::fail("not run");
            if (i % 8 == 3) {
                want[i] = "division by zero";
                const auto zero = pack(Param::int8(0));
                r = co_await c->read("SELECT now()::text, 10 / $1::int8", zero);
            } else if (i % 8 == 5) {
                want[i] = std::to_string(10 / i);
                r = co_await c->query("SELECT now()::text, 10 / $1::int8", Param::int8(i));
            } else {
                want[i] = std::to_string(2 * i);
                const auto n = pack(Param::int8(i));
                r = co_await c->read("SELECT now()::text, $1::int8 * 2", n);
            }
            if (r) {
                started[i] = std::string(*(*r)[0].text(0));
                got[i] = std::string(*(*r)[0].text(1));
            } else {
                got[i] = r.error().message();
            }
        });
        EXPECT_EQ(c->prepares(), prepares);
        EXPECT_FALSE(c->broken());
        EXPECT_FALSE(c->busy());
        EXPECT_TRUE(c->healthy());
        const auto four = pack(Param::int8(4));
        auto after = co_await c->read("SELECT $1::int8 * 2", four);
        EXPECT_EQ(*(*after)[0].int8(0), 8);
    });
    EXPECT_EQ(got, want);
    std::set<std::string> times(started.begin(), started.end());
    times.erase("");
    EXPECT_LT(times.size(), static_cast<std::size_t>(kTasks / 2));
}

// On an idle connection, the first read started in a turn of the loop waits
// for the others of that turn: all go out together under one Sync (one
// transaction on the server, so one now() for all).
TEST(PgConnection, TheFirstReadOfATurnGoesOutWithTheOthers) {
    std::vector<std::string> started(3);
    run_on_loop([&]() -> Task<void> {
        const std::span<const Param> none;
        auto c = co_await open();
        auto warm = co_await c->read("SELECT now()::text", none);  // prepared alone
        EXPECT_TRUE(warm.ok());
        EXPECT_FALSE(c->busy());
        co_await together(3, [&](int i) -> Task<void> {
            auto r = co_await c->read("SELECT now()::text", none);
            started[i] = r ? std::string(*(*r)[0].text(0)) : r.error().message();
        });
        EXPECT_FALSE(c->busy());
    });
    EXPECT_FALSE(started[0].empty());
    EXPECT_EQ(started[1], started[0]);
    EXPECT_EQ(started[2], started[0]);
}

// Statements started while a batch is on the wire, none of it answered yet,
// wait behind it and go out together with its first answer: three reads
// started in three later turns of the loop, while a statement blocked on the
// server is in flight, share one Sync (one transaction: one now()) and each
// gets its own outcome.
TEST(PgConnection, StatementsStartedWhileABatchIsOnTheWireGoOutTogetherAfterIt) {
    std::vector<std::string> started(3);
    std::string blocked;
    run_on_loop([&]() -> Task<void> {
        const std::span<const Param> none;
        auto holder = co_await open();
        auto c = co_await open();
        auto lock = co_await holder->query("SELECT pg_advisory_lock(4711)");
        EXPECT_TRUE(lock.ok());
        auto warm = co_await c->read("SELECT now()::text", none);  // prepared alone
        EXPECT_TRUE(warm.ok());
        co_await together(5, [&](int i) -> Task<void> {
            if (i == 0) {
                // Waits on the server until the holder lets go of the lock.
                auto r = co_await c->query("SELECT pg_advisory_lock(4711)::text");
                blocked = r ? std::string(*(*r)[0].text(0)) : r.error().message();
                co_return;
            }
            // Timers of one loop fire in deadline order: the reads start one
            // after the other, each in a turn of its own, then the lock goes.
            co_await lib::runtime::sleep(std::chrono::milliseconds(20 * i));
            if (i == 4) {
                EXPECT_TRUE(c->busy());
                auto r = co_await holder->query("SELECT pg_advisory_unlock(4711)");
                EXPECT_TRUE(r.ok());
                co_return;
            }
            auto r = co_await c->read("SELECT now()::text", none);
            started[i - 1] = r ? std::string(*(*r)[0].text(0)) : r.error().message();
        });
        EXPECT_FALSE(c->busy());
        EXPECT_TRUE(c->healthy());
    });
    EXPECT_EQ(blocked, "");
    EXPECT_FALSE(started[0].empty());
    EXPECT_EQ(started[1], started[0]);
    EXPECT_EQ(started[2], started[0]);
}

// Results of many statements in flight that arrive together: bytes left in
// the socket after one read are read before waiting for more (the socket
// only signals new bytes).
TEST(PgConnection, ResultsThatArriveTogetherAreReadWhole) {
    constexpr int kTasks = 40;
    std::vector<std::size_t> got(kTasks);
    run_on_loop([&]() -> Task<void> {
        // Opened elsewhere: watched here for input alone, so that nothing
        // but new input wakes the loop for it.
        auto& elsewhere = lib::runtime::Loops::shared(3).next();
        auto c = co_await boost::asio::co_spawn(elsewhere, open(), boost::asio::use_awaitable);
        auto warm = co_await c->query("SELECT 1");
        EXPECT_TRUE(warm.ok());
        co_await together(kTasks + 1, [&](int i) -> Task<void> {
            if (i == kTasks) {
                // Started after the others have queued their statements: once
                // they are sent (next in the loop's queue), hold the loop so
                // that the answers pile up unread.
                co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
                std::this_thread::sleep_for(300ms);
                co_return;
            }
            auto r = co_await c->query("SELECT repeat('x', 2000 + $1::int8::int4)", Param::int8(i));
            got[i] = r ? (*r)[0].text(0)->size() : 0;
        });
        EXPECT_TRUE(c->healthy());
        // A large one too.
        auto big = co_await c->query("SELECT repeat('x', 3000000)");
        EXPECT_EQ(big ? (*big)[0].text(0)->size() : 0, 3000000u);
    });
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(got[i], static_cast<std::size_t>(2000 + i));
}

// Statements larger than the socket takes at once, in flight with others:
// sent whole while the answers before them are read.
TEST(PgConnection, LargeStatementsInFlightWithOthersGoOutWhole) {
    const std::string big(16 << 20, 'b');
    std::vector<std::string> got(4);
    run_on_loop([&]() -> Task<void> {
        auto c = co_await open();
        co_await together(4, [&](int i) -> Task<void> {
            co_await lib::runtime::sleep(std::chrono::milliseconds(10 * i));
            lib::Result<Rows> r = lib::fail("not run");
            if (i % 2 == 0) {
                r = co_await c->query("SELECT length($1::text), pg_sleep(0.1)", Param::text_ref(big));
            } else {
                r = co_await c->query("SELECT repeat('r', $1::int8::int4)", Param::int8(3 << 20));
            }
            if (!r) {
                got[i] = r.error().message();
            } else {
                // The length the server counted; the size of what came back.
                got[i] = i % 2 == 0 ? std::string(*(*r)[0].text(0)) : std::to_string((*r)[0].text(0)->size());
            }
        });
        EXPECT_TRUE(c->healthy());
    });
    const std::string sent = std::to_string(16 << 20);
    const std::string came = std::to_string(3 << 20);
    EXPECT_EQ(got, (std::vector<std::string>{sent, came, sent, came}));
}

// A connection that dies with statements in flight fails each of them with
// the client's error and is broken.
TEST(PgConnection, ADeadConnectionFailsEveryStatementInFlight) {
    constexpr int kTasks = 5;
    std::vector<std::string> got(kTasks);
    run_on_loop([&]() -> Task<void> {
        auto c = co_await open();
        auto admin = co_await open();
        co_await together(kTasks + 1, [&](int i) -> Task<void> {
            if (i == kTasks) {
                // Once every statement is on its way, end the server process.
                while (c->busy_since() == Clock::time_point::max()) co_await lib::runtime::sleep(1ms);
                co_await lib::runtime::sleep(50ms);
                auto k = co_await admin->query("SELECT pg_terminate_backend($1::int8::int4)",
                                               Param::int8(c->backend_pid()));
                EXPECT_TRUE(k.ok());
                co_return;
            }
            auto r = co_await c->query("SELECT pg_sleep(20), $1::int8", Param::int8(i));
            got[i] = r ? "ok" : r.error().message();
        });
        EXPECT_TRUE(c->broken());
        auto r = co_await c->query("SELECT 1");
        EXPECT_EQ(r.error().message(), "connection is broken");
    });
    for (const auto& g : got) {
        EXPECT_NE(g, "ok");
        EXPECT_FALSE(g.empty());
    }
}

// A task that gives up waiting leaves the others their outcomes, whether it
// was the one reading for everyone or one waiting behind it; the connection
// stays usable.
TEST(PgConnection, ACancelledStatementLeavesTheOthersTheirOutcomes) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<std::string> got(4);
    run_on_loop([&]() -> Task<void> {
        auto c = co_await open();
        co_await together(4, [&](int i) -> Task<void> {
            if (i % 2 == 0) {
                // 0 sends first and reads for all; 2 waits behind the others. Both give up.
                if (i == 2) co_await lib::runtime::sleep(5ms);
                auto which = co_await (c->query("SELECT pg_sleep(0.2)") || lib::runtime::sleep(50ms));
                got[i] = which.index() == 1 ? "gave up" : "answered";
            } else {
                co_await lib::runtime::sleep(1ms);
                auto r = co_await c->query("SELECT $1::int8", Param::int8(i));
                got[i] = r ? std::string(*(*r)[0].text(0)) : r.error().message();
            }
        });
        EXPECT_FALSE(c->broken());
        auto r = co_await c->query("SELECT 7");  // reads past the dropped outcomes
        EXPECT_EQ(*(*r)[0].int8(0), 7);
        EXPECT_FALSE(c->busy());
        EXPECT_TRUE(c->healthy());
    });
    EXPECT_EQ(got, (std::vector<std::string>{"gave up", "1", "gave up", "3"}));
}

// On a connection lent to several tasks, a statement that opens a
// transaction fails, and so does every statement queued behind it (they ran
// inside it): the connection breaks and the transaction is rolled back.
TEST(PgConnection, ASharedConnectionNeverHoldsATransaction) {
    std::vector<std::string> got(3);
    run_on_loop([&]() -> Task<void> {
        const auto t = co_await lib::pg::testing::ScratchTable::create("pg_shared_tx");
        auto c = co_await open();
        c->set_shared(true);
        co_await together(3, [&](int i) -> Task<void> {
            const std::string sql[] = {"BEGIN", "INSERT INTO " + t.name + " VALUES ('inside')", "SELECT 1"};
            auto r = co_await c->query(sql[i]);
            got[i] = r ? "ok" : r.error().message();
        });
        EXPECT_TRUE(c->broken());
        c.reset();  // closed: its transaction is rolled back
        const auto kept = co_await t.run("SELECT count(*) FROM " + t.name);
        EXPECT_EQ(kept, "0");
        // Alone, a connection holds transactions as usual.
        auto alone = co_await open();
        const std::string in_tx[] = {"BEGIN", "INSERT INTO " + t.name + " VALUES ('committed')", "COMMIT"};
        for (const auto& sql : in_tx) {
            auto r = co_await alone->query(sql);
            EXPECT_TRUE(r.ok()) << sql;
        }
        const auto committed = co_await t.run("SELECT k FROM " + t.name);
        EXPECT_EQ(committed, "committed");
        co_await t.drop();
    });
    const std::string refused(lib::pg::kSharedTransactionRefused);
    EXPECT_EQ(got, (std::vector<std::string>{refused, refused, refused}));
}

using namespace boost::asio::experimental::awaitable_operators;

// A read whose own Parse fails (a missing table; a malformed path literal,
// as a listing's filter or sort on a field holding '}' writes): its execution
// comes back skipped, like a read skipped after another read's failure, and
// must not be sent again.
TEST(PgConnection, AReadWhoseParseFailsGetsTheServersErrorOnce) {
    struct Case {
        const char* sql;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"SELECT 1 FROM no_such_table_review", "relation \"no_such_table_review\" does not exist"},
        {"SELECT '{}'::jsonb #>> '{a}}'", "malformed array literal: \"{a}}\""},
    };
    for (const auto& k : cases) {
        std::string got;
        std::uint64_t prepares_before = 0, prepares_after = 0;
        bool timed_out = false;
        run_on_loop([&]() -> Task<void> {
            const std::span<const Param> none;
            auto c = co_await open();
            prepares_before = c->prepares();
            auto which = co_await (c->read(k.sql, none) || lib::runtime::sleep(std::chrono::seconds(3)));
            timed_out = which.index() == 1;
            if (which.index() == 0) {
                auto& r = std::get<0>(which);
                got = r ? std::string("ok") : r.error().message();
            }
            prepares_after = c->prepares();
        });
        EXPECT_FALSE(timed_out) << k.sql;
        EXPECT_EQ(got, k.want) << k.sql;
        EXPECT_LE(prepares_after - prepares_before, 1u) << k.sql;
    }
}

// Many tasks of one loop on one connection with a small statement cache
// (DEALLOCATEs in the batches), reads that fail and skip others, statements
// not read, and callers that give up at all points: every statement whose
// caller waits gets its own outcome, and nothing stays queued.
TEST(PgConnection, MixedTrafficWithCallersGivingUpAlwaysDrains) {
    constexpr int kTasks = 120;
    constexpr int kEach = 6;
    std::vector<std::string> wrong;
    bool timed_out = false;
    bool busy_after = true;
    int interrupted = 0, answered = 0;
    run_on_loop([&]() -> Task<void> {
        auto opened = co_await Connection::connect(settings("postgres"), Clock::now() + 10s, 3);
        if (!opened) {
            ADD_FAILURE() << opened.error().message();
            co_return;
        }
        auto c = std::move(*opened);
        auto work = [&]() -> Task<void> {
            co_await together(kTasks, [&](int i) -> Task<void> {
                for (int j = 0; j < kEach; ++j) {
                    const int kind = (i * 7 + j * 3) % 11;
                    const std::int64_t n = i * 100 + j;
                    std::string sql;
                    std::string want;
                    bool read = kind < 8;
                    if (kind == 9) {
                        // A slow one: later statements gather behind it.
                        sql = "SELECT pg_sleep(0.003)::text || $1::int8";
                        want = std::to_string(n);
                    } else if (kind == 7) {
                        sql = "SELECT (10 / $1::int8)::text";
                        want = (i + j) % 3 == 0 ? "division by zero" : std::to_string(10 / (n + 1));
                    } else {
                        sql = "SELECT ($1::int8 + " + std::to_string(kind % 6) + ")::text";
                        want = std::to_string(n + kind % 6);
                    }
                    const auto p = pack(Param::int8(kind == 7 && (i + j) % 3 == 0 ? 0 : (kind == 7 ? n + 1 : n)));
                    lib::Result<Rows> r = lib::fail("not run");
                    if ((i + j) % 5 == 0) {
                        // Gives up after 0..2 ms.
                        // (No ?: inside the co_await: g++ 12 mistranslates it. Nor a Task
                        // assigned over another: Boost 1.81's awaitable drops the frame it
                        // replaces without destroying it.)
                        auto statement = [&] { return read ? c->read(sql, p) : c->query(sql, p); }();
                        auto patience = lib::runtime::sleep(std::chrono::microseconds(700 * ((i + j) % 4)));
                        auto which = co_await (std::move(statement) || std::move(patience));
                        if (which.index() == 1) {
                            ++interrupted;
                            continue;
                        }
                        r = std::move(std::get<0>(which));
                    } else if (read) {
                        r = co_await c->read(sql, p);
                    } else {
                        r = co_await c->query(sql, p);
                    }
                    if (!r && r.error().message() == "statement interrupted") {
                        ++interrupted;
                        continue;
                    }
                    ++answered;
                    const std::string got = r ? std::string(*(*r)[0].text(0)) : r.error().message();
                    if (got != want) wrong.push_back(sql + " " + std::to_string(n) + ": " + got + " != " + want);
                }
            });
        };
        auto which = co_await (work() || lib::runtime::sleep(std::chrono::seconds(60)));
        timed_out = which.index() == 1;
        // Drains what callers that gave up left in flight.
        const auto one = pack(Param::int8(1));
        auto last = co_await c->read("SELECT ($1::int8 + 0)::text", one);
        EXPECT_TRUE(last.ok()) << last.error().message();
        busy_after = c->busy();
        EXPECT_FALSE(c->broken());
    });
    EXPECT_FALSE(timed_out);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << (wrong.empty() ? "" : wrong.front());
    EXPECT_FALSE(busy_after);
    EXPECT_GT(answered, kTasks * kEach / 2);
}

}  // namespace
