#pragma once
// The process-wide async runtime: one multi-threaded io_context (one worker
// thread per core unless the caller asks for another number) and a thread
// pool for blocking work (file reads, name resolution). Light header: coroutine
// code includes this, not the Asio headers.
#include "lib/runtime/task.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class execution_context;
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace lib::runtime {

// The number of worker threads of the shared io_context (and the least size
// of the blocking pool); 0 means one per core, the default. Only a call made
// before the first use of io() or blocking_pool() has an effect.
void set_worker_threads(unsigned n);

// The shared io_context. Created on first use.
boost::asio::io_context& io();

// A set of event loops of one thread each, for work that does best staying on
// one thread from start to end (network connections and what they await).
// Made on first use and kept for the life of the process: a task may still be
// suspended on a loop when the process ends.
class Loops {
public:
    // The process's set of `n` loops (one set per distinct `n`).
    static Loops& shared(unsigned n);
    // The loops in turn.
    boost::asio::io_context& next() noexcept;
    unsigned size() const noexcept;
    // Starts a detached task on the next loop. An exception escaping it is dropped.
    void spawn(Task<void> task);
    // The loop (of any set) that is `ctx`, or null when `ctx` is none of them.
    // A loop lives as long as the process.
    static boost::asio::io_context* find(const boost::asio::execution_context& ctx) noexcept;
    // The loop the calling thread runs, or null on any other thread.
    static boost::asio::io_context* current() noexcept;

private:
    explicit Loops(unsigned n);
    struct Impl;
    Impl* impl_;
};
// The pool for blocking work. Created on first use.
boost::asio::thread_pool& blocking_pool();

// Starts the worker threads (idempotent) and runs `main_task` on the calling
// thread's view of the runtime until it completes; then stops the io_context
// and joins the workers. Returns whatever the task returned; an exception that
// escapes the task is rethrown.
int run_main(std::function<Task<int>()> main_task);

// Runs `task` as the main task (run_main) and gives its result: for tests and
// tools that call coroutine code from plain code.
template <class T>
T block_on(Task<T> task) {
    std::optional<T> out;  // T need not be default-constructible
    run_main([&]() -> Task<int> {
        out.emplace(co_await std::move(task));
        co_return 0;
    });
    return std::move(*out);
}

// Starts a detached task on the io_context. An exception escaping it is dropped.
void spawn(Task<void> task);

// Suspends the calling coroutine for `d`.
Task<void> sleep(std::chrono::steady_clock::duration d);

// Runs `f` on the blocking pool and resumes the caller on the io_context.
Task<void> run_blocking_void(std::function<void()> f);

// g++ 12: a capturing lambda with non-trivially destructible captures passed
// as a temporary inside a co_await expression is destroyed twice. Bind it to
// a local first:  auto fn = [s] { ... };  co_await run_blocking(std::move(fn));
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        co_await run_blocking_void(std::function<void()>(std::move(f)));
    } else {
        std::optional<R> out;
        std::exception_ptr err;
        co_await run_blocking_void([&] {
            try {
                out.emplace(f());
            } catch (...) {
                err = std::current_exception();
            }
        });
        if (err) std::rethrow_exception(err);
        co_return std::move(*out);
    }
}

}  // namespace lib::runtime
