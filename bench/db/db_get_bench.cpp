// Reads by primary key through the pool, beside pgbench running the same SELECT
// on the same table and server in the same run.
//
//   ours: db::get with 64 concurrent callers on one process (an anonymous
//         caller: the read gate runs), over the pool of 10 connections; each
//         call checks a connection out, runs the SELECT of a single-document
//         read, returns the connection and turns the row into a Doc;
//   peer: pgbench -M prepared -c 10 with the same statement (one pgbench
//         thread, its default), and for information the same with -j 10.
//
// Prints the rates and ours/peer for both, the one-thread peer first. Uses the
// test run's PostgreSQL server when QVN_TEST_SERVERS names one, else starts
// its own.
//
//   build/RelWithDebInfo/bench/db/bench_db_get [seconds=5] [rounds=2] [callers=64]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib/pg/pg.hpp"
#include "bench/db/callers.hpp"
#include "lib/runtime/runtime.hpp"
#include "src/db/db.hpp"
#include "src/db/statements.hpp"
#include "tests/support/servers.hpp"

namespace {

using lib::runtime::Task;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 10000;
int kCallers = 64;

std::string id_of(int i) { return std::to_string(i); }

struct Counters {
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    std::atomic<int> running{0};
};

Task<void> caller(Clock::time_point end, int seed, Counters& c) {
    std::mt19937 rng(static_cast<unsigned>(seed));
    std::uniform_int_distribution<int> pick(0, kRows - 1);
    long done = 0, failed = 0;
    const quelvaron::db::Permissions anonymous = std::vector<std::string>{};
    while (Clock::now() < end) {
        std::string id = id_of(pick(rng));
        auto d = co_await quelvaron::db::get("bench", id, anonymous);
        if (d.ok() && d->_id == id) {
            ++done;
        } else {
            if (failed++ == 0) {
                const std::string why = d.ok() ? "wrong row " + d->_id
                                               : std::to_string(d.response().status) + " " +
                                                     std::string(d.response().body_bytes());
                std::fprintf(stderr, "ours: a call failed: %s\n", why.c_str());
            }
        }
    }
    c.done += done;
    c.failed += failed;
    --c.running;
}

double ours(int seconds) {
    Counters c;
    double rate = 0;
    lib::runtime::run_main([&]() -> Task<int> {
        lib::pg::Pool pool = *quelvaron::db::POOL.get();
        // Warm the pool so both sides start with open connections.
        {
            std::vector<lib::pg::Lease> warm;
            for (int i = 0; i < 10; ++i) warm.push_back(std::move(*(co_await pool.acquire())));
        }
        const qvn_bench::CpuMeter cpu;
        auto start = Clock::now();
        auto end = start + std::chrono::seconds(seconds);
        c.running = kCallers;
        for (int i = 0; i < kCallers; ++i) qvn_bench::spawn_caller(caller(end, i + 1, c));
        while (c.running > 0) co_await lib::runtime::sleep(std::chrono::milliseconds(10));
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        rate = static_cast<double>(c.done.load()) / secs;
        cpu.print(c.done.load());
        co_return 0;
    });
    if (c.failed) std::fprintf(stderr, "ours: %ld failed calls\n", c.failed.load());
    return rate;
}

double peer(const std::string& db, const std::string& table, int seconds, int threads) {
    const auto& pg = qvn_test::pg();
    std::string script = "/tmp/qvn-bench-db-get-" + std::to_string(::getpid()) + ".sql";
    {
        std::ofstream f(script);
        f << "\\set n random(0, " << kRows - 1 << ")\n"
          << "SELECT * FROM " << table << " WHERE _id = :n::text;\n";
    }
    std::string out = script + ".out";
    std::string cmd = "pgbench -n -M prepared -c 10 -j " + std::to_string(threads) + " -T " + std::to_string(seconds) + " -h " + pg.host +
                      " -p " + std::to_string(pg.port) + " -U " + pg.superuser + " -f " + script + " " + db + " > " +
                      out + " 2>&1";
    int rc = std::system(cmd.c_str());
    double tps = 0;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto p = line.find("tps = ");
        if (p != std::string::npos) tps = std::atof(line.c_str() + p + 6);
    }
    if (rc != 0 || tps == 0) std::fprintf(stderr, "pgbench failed (%d):\n%s\n", rc, cmd.c_str());
    std::remove(script.c_str());
    std::remove(out.c_str());
    return tps;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
    if (seconds <= 0 || seconds > 600) seconds = 5;
    if (rounds <= 0 || rounds > 20) rounds = 2;
    if (argc > 3) kCallers = std::max(1, std::min(1024, std::atoi(argv[3])));

    std::string uri = qvn_test::fresh_database("bench_db_get");
    std::string db = uri.substr(uri.rfind('/') + 1);
    std::string db_name = db + ".public";
    std::string table = db_name + ".bench";
    qvn_test::pg_query(uri, quelvaron::db::create_table_sql(db_name, "bench"));
    qvn_test::pg_query(uri, "INSERT INTO bench (_id, data, _read_permission, _write_permission) "
                            "SELECT g::text, jsonb_build_object('name', 'item ' || g, 'n', g, 'tags', "
                            "jsonb_build_array('a', 'b')), 'public', 'public' FROM generate_series(0, " +
                                std::to_string(kRows - 1) + ") g");
    qvn_test::pg_query(uri, "VACUUM ANALYZE bench");
    (void)quelvaron::db::DB_NAME.set(db_name);
    (void)quelvaron::db::POOL.set(lib::pg::Pool::create(*lib::pg::Settings::parse(uri)));

    double best_ours = 0, best_peer = 0, best_peer10 = 0;
    const bool no_peer = std::getenv("QVN_BENCH_NO_PEER") != nullptr;
    for (int r = 0; r < rounds; ++r) {
        double p = no_peer ? 0 : peer(db, table, seconds, 1);
        double p10 = no_peer ? 0 : peer(db, table, seconds, 10);
        double o = ours(seconds);
        std::printf("round %d: ours %.0f/s, pgbench -c 10 %.0f/s (ratio %.3f), pgbench -c 10 -j 10 %.0f/s (ratio %.3f)\n",
                    r + 1, o, p, p > 0 ? o / p : 0.0, p10, p10 > 0 ? o / p10 : 0.0);
        std::fflush(stdout);
        best_ours = std::max(best_ours, o);
        best_peer = std::max(best_peer, p);
        best_peer10 = std::max(best_peer10, p10);
    }
    std::printf("db get by id: ours %.0f/s (%d callers on %s, pool of 10); pgbench -M prepared -c 10: %.0f/s, ratio %.3f; "
                "with -j 10: %.0f/s, ratio %.3f\n",
                best_ours, kCallers, qvn_bench::callers_place(), best_peer, best_peer > 0 ? best_ours / best_peer : 0.0, best_peer10,
                best_peer10 > 0 ? best_ours / best_peer10 : 0.0);
    return 0;
}
