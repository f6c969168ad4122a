// The document statements against pgbench running the same statements on the
// same server and tables in the same run:
//
//   list:   db::list, first page (limit 20) of an anonymous caller with a
//           filter (Eq on a data key) and a sort: its count statement and its
//           page statement, rows turned into documents;
//   upsert: db::upsert of 100 documents in one statement (no caller
//           permissions, so the insert is the only statement), every call
//           overwriting the caller's own 100 rows.
//
// Ours: 10 concurrent callers (or as many as asked) in one process over a
// pool of 10 connections, on the HTTP server's connection loops
// (bench/db/callers.hpp).
// Peer: pgbench -M prepared -c 10 with the same statement texts (one pgbench
// thread, its default), and for information the same with -j 10. Prints the
// rates and ours/peer for both, the one-thread peer first. Uses the test run's PostgreSQL server
// when QVN_TEST_SERVERS names one, else starts its own.
//
//   build/RelWithDebInfo/bench/db/bench_db_docs [seconds=5] [rounds=2] [list|upsert|all] [callers=10]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lib/json/value.hpp"
#include "lib/json/write.hpp"
#include "lib/pg/pg.hpp"
#include "bench/db/callers.hpp"
#include "lib/runtime/runtime.hpp"
#include "src/db/db.hpp"
#include "src/db/statements.hpp"
#include "tests/support/servers.hpp"

namespace {

namespace db = quelvaron::db;
using lib::runtime::Task;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 10000;
int kCallers = 10;
constexpr int kBatch = 100;

struct Counters {
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    std::atomic<int> running{0};
};

using Call = std::function<Task<bool>(int caller)>;

Task<void> caller(Call call, int id, Clock::time_point end, Counters& c) {
    long done = 0, failed = 0;
    while (Clock::now() < end) {
        if (co_await call(id)) {
            ++done;
        } else {
            ++failed;
        }
    }
    c.done += done;
    c.failed += failed;
    --c.running;
}

double ours(const Call& call, int seconds) {
    Counters c;
    double rate = 0;
    lib::runtime::run_main([&]() -> Task<int> {
        // Warm the pool so both sides start with open connections.
        {
            lib::pg::Pool pool = *db::POOL.get();
            std::vector<lib::pg::Lease> warm;
            for (int i = 0; i < 10; ++i) warm.push_back(std::move(*(co_await pool.acquire())));
        }
        const qvn_bench::CpuMeter cpu;
        auto start = Clock::now();
        auto end = start + std::chrono::seconds(seconds);
        c.running = kCallers;
        for (int i = 0; i < kCallers; ++i) qvn_bench::spawn_caller(caller(call, i, end, c));
        while (c.running > 0) co_await lib::runtime::sleep(std::chrono::milliseconds(10));
        rate = static_cast<double>(c.done.load()) / std::chrono::duration<double>(Clock::now() - start).count();
        cpu.print(c.done.load());
        co_return 0;
    });
    if (c.failed) std::fprintf(stderr, "ours: %ld failed calls\n", c.failed.load());
    return rate;
}

// `defines`: pgbench variables (-D name=value, values without a single quote).
using Defines = std::vector<std::pair<std::string, std::string>>;

double peer(const std::string& db_name, const std::string& script_text, int seconds, int threads,
            const Defines& defines) {
    const auto& pg = qvn_test::pg();
    std::string script = "/tmp/qvn-bench-db-docs-" + std::to_string(::getpid()) + ".sql";
    {
        std::ofstream f(script);
        f << script_text;
    }
    std::string out = script + ".out";
    std::string cmd = "pgbench -n -M prepared -c 10 -j " + std::to_string(threads) + " -T " + std::to_string(seconds) + " -h " + pg.host + " -p " +
                      std::to_string(pg.port) + " -U " + pg.superuser + " -f " + script;
    for (const auto& [k, v] : defines) cmd += " -D '" + k + "=" + v + "'";
    cmd += " " + db_name + " > " + out +
                      " 2>&1";
    int rc = std::system(cmd.c_str());
    double tps = 0;
    std::ifstream in(out);
    std::string line, all;
    while (std::getline(in, line)) {
        all += line + "\n";
        auto p = line.find("tps = ");
        if (p != std::string::npos) tps = std::atof(line.c_str() + p + 6);
    }
    if (rc != 0 || tps == 0) std::fprintf(stderr, "pgbench failed (%d): %s\n%s\n", rc, cmd.c_str(), all.c_str());
    std::remove(script.c_str());
    std::remove(out.c_str());
    return tps;
}

void compare(const char* name, const std::string& database, const std::string& script, const Defines& defines,
             const Call& call, int seconds, int rounds) {
    double best_ours = 0, best_peer = 0, best_peer10 = 0;
    for (int r = 0; r < rounds; ++r) {
        // Writes leave dead rows behind: alternate who runs first.
        double o = r % 2 == 1 ? ours(call, seconds) : 0;
        double p = peer(database, script, seconds, 1, defines);
        double p10 = peer(database, script, seconds, 10, defines);
        if (r % 2 == 0) o = ours(call, seconds);
        std::printf("%s round %d: ours %.0f/s, pgbench -c 10 %.0f/s (ratio %.3f), pgbench -c 10 -j 10 %.0f/s (ratio %.3f)\n",
                    name, r + 1, o, p, p > 0 ? o / p : 0.0, p10, p10 > 0 ? o / p10 : 0.0);
        std::fflush(stdout);
        best_ours = std::max(best_ours, o);
        best_peer = std::max(best_peer, p);
        best_peer10 = std::max(best_peer10, p10);
    }
    std::printf("%s: ours %.0f/s (%d callers on %s, pool of 10); pgbench -M prepared -c 10: %.0f/s, ratio %.3f; "
                "with -j 10: %.0f/s, ratio %.3f\n",
                name, best_ours, kCallers, qvn_bench::callers_place(), best_peer, best_peer > 0 ? best_ours / best_peer : 0.0, best_peer10,
                best_peer10 > 0 ? best_ours / best_peer10 : 0.0);
    std::fflush(stdout);
}

// The peer's statements are ours with pgbench variables where ours have
// placeholders: with -M prepared pgbench binds each as a parameter (text,
// typed by the server from its place), so both sides send the same statement
// and the server reads the same values on every call.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
}

lib::json::Value doc_data(int i) {
    return lib::json::Object{{"name", "item " + std::to_string(i)},
                             {"n", i},
                             {"tag", "t" + std::to_string(i % 50)},
                             {"tags", lib::json::Array{"a", "b"}}};
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
    if (seconds <= 0 || seconds > 600) seconds = 5;
    if (rounds <= 0 || rounds > 20) rounds = 2;
    std::string only = argc > 3 ? argv[3] : "";
    if (only == "all") only.clear();
    if (argc > 4) kCallers = std::max(1, std::min(1024, std::atoi(argv[4])));

    const std::string uri = qvn_test::fresh_database("bench_db_docs");
    const std::string database = uri.substr(uri.rfind('/') + 1);
    const std::string db_name = database + ".public";
    qvn_test::pg_query(uri, db::create_table_sql(db_name, "docs"));
    qvn_test::pg_query(uri, db::create_table_sql(db_name, "ups"));
    qvn_test::pg_query(uri, "INSERT INTO docs (_id, data, _read_permission, _write_permission) "
                            "SELECT g::text, jsonb_build_object('name', 'item ' || g, 'n', g, 'tag', 't' || (g % 50), "
                            "'tags', jsonb_build_array('a', 'b')), CASE WHEN g % 4 = 0 THEN 'team' ELSE 'public' END, "
                            "'public' FROM generate_series(0, " +
                                std::to_string(kRows - 1) + ") g");
    qvn_test::pg_query(uri, "VACUUM ANALYZE docs");
    (void)db::DB_NAME.set(db_name);
    (void)db::POOL.set(lib::pg::Pool::create(*lib::pg::Settings::parse(uri)));

    // --- list
    db::params::PaginationParams pp;
    pp.limit = 20;
    pp.sort = "+name";
    pp.filter = db::query::Condition::compare(db::query::Op::Eq, "tag", "t3");
    auto plan = db::plan_list(db_name + ".docs", pp, db::Permissions(std::vector<std::string>{}));
    if (!plan) return 1;
    const std::string list_script =
        replace_all(plan->count_sql, "$1", ":tag") + ";\n" + replace_all(plan->page_sql, "$1", ":tag") + ";\n";
    const Defines list_defines = {{"tag", "\"t3\""}};
    const Call list_call = [pp](int) -> Task<bool> {
        auto r = co_await db::list("docs", pp, db::Permissions(std::vector<std::string>{}));
        co_return r.ok() && r->items.size() == 20 && r->total_count == 200;
    };
    if (only.empty() || only == "list")
        compare("db list (limit 20, filter and sort)", database, list_script, list_defines, list_call, seconds, rounds);

    // --- upsert of 100 documents
    std::vector<std::vector<db::doc::Doc>> batches(kCallers);
    for (int c = 0; c < kCallers; ++c) {
        for (int k = 0; k < kBatch; ++k) {
            db::doc::Doc d;
            d._id = "o" + std::to_string(c) + "_" + std::to_string(k);
            d.data = doc_data(k);
            batches[c].push_back(std::move(d));
        }
    }
    // The peer's rows: "p<client>_<k>", the same data bound from variables.
    // pgbench binds at most 255 values per statement, so the permissions
    // stay literals on its side (200 bound values against our 400).
    std::string ups = db::upsert_sql(db_name + ".ups", kBatch);
    Defines upsert_defines;
    for (int k = kBatch - 1; k >= 0; --k) {
        const std::string row = "($" + std::to_string(4 * k + 1) + ", $" + std::to_string(4 * k + 2) + ", $" +
                                std::to_string(4 * k + 3) + ", $" + std::to_string(4 * k + 4) + ")";
        const std::string vars = "('p' || :client_id || '_" + std::to_string(k) + "', :d" + std::to_string(k) +
                                 ", 'public', 'public')";
        ups = replace_all(ups, row, vars);
        upsert_defines.emplace_back("d" + std::to_string(k), lib::json::to_string(doc_data(k)));
    }
    const std::string upsert_script = ups + "\n";
    const Call upsert_call = [&batches](int c) -> Task<bool> {
        auto r = co_await db::upsert("ups", batches[static_cast<std::size_t>(c)], std::nullopt);
        co_return r.ok() && r->created + r->updated == kBatch;
    };
    if (only.empty() || only == "upsert")
        compare("db upsert (100 documents)", database, upsert_script, upsert_defines, upsert_call, seconds, rounds);
    return 0;
}
