#include "lib/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace lib::runtime {

namespace {
unsigned worker_count() {
    if (const char* v = std::getenv("QVN_WORKER_THREADS")) {
        char* end = nullptr;
        unsigned long n = std::strtoul(v, &end, 10);
        if (end != v && *end == '\0' && n > 0 && n <= 1024) return static_cast<unsigned>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}
}  // namespace

asio::io_context& io() {
    static asio::io_context ctx(static_cast<int>(worker_count()));
    return ctx;
}

asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(std::max(4u, worker_count()));
    return pool;
}

int run_main(std::function<Task<int>()> main_task) {
    auto& ctx = io();
    ctx.restart();
    auto guard = asio::make_work_guard(ctx);
    std::vector<std::thread> workers;
    unsigned n = worker_count();
    workers.reserve(n);
    for (unsigned i = 0; i < n; ++i) workers.emplace_back([&ctx] { ctx.run(); });

    std::future<int> done = asio::co_spawn(ctx, main_task(), asio::use_future);
    int status = 0;
    std::exception_ptr err;
    try {
        status = done.get();
    } catch (...) {
        err = std::current_exception();
    }
    guard.reset();
    ctx.stop();
    for (auto& t : workers) t.join();
    if (err) std::rethrow_exception(err);
    return status;
}

void spawn(Task<void> task) { asio::co_spawn(io(), std::move(task), asio::detached); }

Task<void> sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

Task<void> run_blocking_void(std::function<void()> f) {
    auto ex = co_await asio::this_coro::executor;
    // Hop to the pool, run, then hop back to the caller's executor.
    co_await asio::post(asio::bind_executor(blocking_pool(), asio::use_awaitable));
    f();
    co_await asio::post(asio::bind_executor(ex, asio::use_awaitable));
}

}  // namespace lib::runtime
