#pragma once
// Where the database benches run their callers: by default on the one-thread
// event loops the HTTP server runs its connections on (one per core), as the
// document routes call the statements; with QVN_BENCH_CALLERS=runtime on the
// shared multi-threaded runtime instead.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lib/runtime/runtime.hpp"

namespace qvn_bench {

inline bool callers_on_runtime() {
    const char* v = std::getenv("QVN_BENCH_CALLERS");
    return v && std::strcmp(v, "runtime") == 0;
}

inline const char* callers_place() { return callers_on_runtime() ? "runtime" : "connection loops"; }

inline void spawn_caller(lib::runtime::Task<void> task) {
    if (callers_on_runtime()) {
        lib::runtime::spawn(std::move(task));
    } else {
        lib::runtime::Loops::shared(std::max(1u, std::thread::hardware_concurrency())).spawn(std::move(task));
    }
}

// The process's CPU time and context switches over a stretch of calls.
class CpuMeter {
public:
    CpuMeter() { ::getrusage(RUSAGE_SELF, &before_); }
    // Prints them per call: "ours: X us CPU per call (user U ms, sys S ms), C context switches per call".
    void print(long calls) const {
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
        const double user = us(after.ru_utime) - us(before_.ru_utime);
        const double sys = us(after.ru_stime) - us(before_.ru_stime);
        const double n = std::max(1.0, double(calls));
        const double switches =
            double(after.ru_nvcsw - before_.ru_nvcsw + after.ru_nivcsw - before_.ru_nivcsw);
        std::printf("ours: %.1f us CPU per call (user %.0f ms, sys %.0f ms), %.2f context switches per call\n",
                    (user + sys) / n, user / 1e3, sys / 1e3, switches / n);
    }

private:
    rusage before_{};
};

}  // namespace qvn_bench
