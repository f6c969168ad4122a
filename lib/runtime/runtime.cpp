/*
 * Holds the process's execution contexts and starts coroutines on them. The shared io_context does
 * work only while run_main has workers running it, whereas each loop of a Loops set has its own
 * thread from construction on. Contexts are created on first use, and the loop sets are never
 * destroyed.
 */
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

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace lib::runtime {

namespace {
std::atomic<unsigned> g_workers{0};  // 0: one per core

// hardware_concurrency() may return 0 when the count is unknown, so the result is raised to at
// least 1; otherwise run_main would start no workers and wait forever.
unsigned worker_count() {
    if (unsigned n = g_workers.load(std::memory_order_relaxed)) return n;
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}
}  // namespace

void set_worker_threads(unsigned n) { g_workers.store(std::min(n, 1024u), std::memory_order_relaxed); }

asio::io_context& io() {
    static asio::io_context ctx(static_cast<int>(worker_count()));
    return ctx;
}

asio::thread_pool& blocking_pool() {
    // At least four threads let a few blocking calls overlap on small machines: 2 workers give 4
    // threads, 16 give 16.
    static asio::thread_pool pool(std::max(4u, worker_count()));
    return pool;
}

struct Loops::Impl {
    std::vector<asio::io_context*> loops;
    std::atomic<std::size_t> next{0};
};

namespace {
std::mutex loops_mutex;
std::map<unsigned, Loops*>& loop_sets() {
    // Allocated and never freed, so no destructor runs at exit while the detached loop threads may
    // still be active.
    static auto* sets = new std::map<unsigned, Loops*>;
    return *sets;
}
thread_local asio::io_context* this_loop = nullptr;
// Every loop of every set, for `find`; only ever grows.
std::atomic<const std::vector<asio::io_context*>*> all_loops{nullptr};
}  // namespace

Loops::Loops(unsigned n) : impl_(new Impl) {
    n = std::max(1u, n);
    for (unsigned i = 0; i < n; ++i) {
        auto* io = new asio::io_context(1);
        impl_->loops.push_back(io);
        std::thread([io] {
            this_loop = io;
            // Without the guard, run() would return as soon as the loop had no work, and later
            // tasks would never run.
            auto guard = asio::make_work_guard(*io);
            io->run();
        }).detach();
    }
}

Loops& Loops::shared(unsigned n) {
    std::lock_guard lock(loops_mutex);
    auto& p = loop_sets()[n];
    if (!p) {
        p = new Loops(n);
        // Publish a new list holding every loop; old lists are kept (they are few and small).
        auto* list = new std::vector<asio::io_context*>;
        // find() reads the current list without a lock, so a published list is never changed; a
        // longer copy replaces it. The release store pairs with the acquire load there, making the
        // filled list visible along with its pointer.
        if (auto* old = all_loops.load()) *list = *old;
        for (auto* io : p->impl_->loops) list->push_back(io);
        all_loops.store(list, std::memory_order_release);
    }
    return *p;
}

asio::io_context& Loops::next() noexcept {
    // With three loops, the counter values 0, 1, 2, 3 pick loops 0, 1, 2, 0.
    return *impl_->loops[impl_->next.fetch_add(1, std::memory_order_relaxed) % impl_->loops.size()];
}

asio::io_context* Loops::current() noexcept { return this_loop; }

void Loops::spawn(Task<void> task) { asio::co_spawn(next(), std::move(task), asio::detached); }

unsigned Loops::size() const noexcept { return static_cast<unsigned>(impl_->loops.size()); }

asio::io_context* Loops::find(const asio::execution_context& ctx) noexcept {
    const auto* list = all_loops.load(std::memory_order_acquire);
    if (!list) return nullptr;
    for (auto* io : *list) {
        if (static_cast<const asio::execution_context*>(io) == &ctx) return io;
    }
    return nullptr;
}

int run_main(std::function<Task<int>()> main_task) {
    auto& ctx = io();
    // Clears the stopped state left by an earlier run_main, in which run() would return at once.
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
        // The exception is held until the workers are joined, since destroying a joinable
        // std::thread terminates the process.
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
    // The timer uses the coroutine's own executor, so a task on a one-thread loop resumes on that
    // loop.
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
