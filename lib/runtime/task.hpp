#pragma once
// The coroutine task of the whole tree: every asynchronous function returns a
// Task<T>. Header only (no Asio beyond the awaitable type).
#include <boost/asio/awaitable.hpp>

namespace lib::runtime {

template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace lib::runtime
