#pragma once
// Where the database benches run their callers: by default on the one-thread
// event loops the HTTP server runs its connections on (one per core), as the
// document routes call the statements; with QVN_BENCH_CALLERS=runtime on the
// shared multi-threaded runtime instead.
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

}  // namespace qvn_bench
