#pragma once
// Runs one task to completion on a private io_context (tests only). Work the
// task left behind (detached tasks, timers) is dropped with the io_context.
// A task that hops to another thread (lib::runtime::run_blocking) belongs on
// the shared runtime (lib::runtime::block_on) instead: the other thread may
// still be inside its post back here when the io_context is destroyed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/http/message.hpp"

#include <exception>
#include <optional>

namespace lib::http::testing {

template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context ctx;
    std::optional<T> out;  // T need not be default-constructible
    std::exception_ptr error;
    auto wrap = [](boost::asio::awaitable<T> t, std::optional<T>* o) -> boost::asio::awaitable<void> {
        o->emplace(co_await std::move(t));
    };
    boost::asio::co_spawn(ctx, wrap(std::move(task), &out), [&](std::exception_ptr e) {
        error = e;
        ctx.stop();
    });
    ctx.run();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

inline Request request(std::string method, std::string target) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    return r;
}

// A handler answering 200 with `body` as plain text.
inline Task<Response> text_answer(std::string body) { co_return Response(200, std::move(body), "text/plain"); }
inline Handler text(std::string body) {
    return [body = std::move(body)](Request) { return text_answer(body); };
}

}  // namespace lib::http::testing
