#pragma once
// Runs one task to completion on a private io_context (tests only).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/http/message.hpp"

namespace lib::http::testing {

template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context ctx;
    auto f = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
    ctx.run();
    return f.get();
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
