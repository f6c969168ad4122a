#include "lib/net/net.hpp"

#include "lib/os/os.hpp"
#include "lib/runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace lib::net {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string unbracket(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

}  // namespace

std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return lib::os::error_text(ec.value());
    return ec.message();
}

lib::Result<Endpoints> lookup(const std::string& host, std::uint16_t port, bool unknown_name_is_empty) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(unbracket(host).c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        if (unknown_name_is_empty && (rc == EAI_NONAME || rc == EAI_NODATA)) return Endpoints{};
        const std::string text = rc == EAI_SYSTEM ? lib::os::error_text(errno) : std::string(::gai_strerror(rc));
        return lib::fail("failed to lookup address information: " + text);
    }
    Endpoints out;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        tcp::endpoint ep;
        std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
        ep.resize(a->ai_addrlen);
        ep.port(port);
        out.push_back(ep);
    }
    ::freeaddrinfo(list);
    return out;
}

std::optional<asio::ip::address> ip_literal(std::string_view host) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(unbracket(host), ec);
    if (ec) return std::nullopt;
    return a;
}

asio::awaitable<std::optional<lib::Result<Endpoints>>> resolve(std::string host, std::uint16_t port,
                                                               Clock::time_point deadline,
                                                               bool unknown_name_is_empty) {
    using Found = std::optional<lib::Result<Endpoints>>;
    auto ex = co_await asio::this_coro::executor;
    // The lookup may finish after the caller gave up: the channel outlives
    // both sides, and a thread-safe one lets the pool deliver from its thread.
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Found)>;
    auto ch = std::make_shared<Channel>(ex, 1);
    asio::post(lib::runtime::blocking_pool(), [ch, host = std::move(host), port, unknown_name_is_empty] {
        ch->try_send(boost::system::error_code{}, Found(lookup(host, port, unknown_name_is_empty)));
    });
    if (deadline == Clock::time_point::max()) {
        auto [ec, found] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
        co_return std::move(found);
    }
    asio::steady_timer timer(ex, deadline);
    auto first = co_await (ch->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<1>(std::get<0>(first)));
}

asio::awaitable<Connect> connect(std::string host, std::uint16_t port, Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    Connect out;
    // A deadline already past ends the attempt before anything starts, and
    // before each further address.
    if (Clock::now() >= deadline) {
        out.timed_out = true;
        co_return out;
    }
    Endpoints endpoints;
    if (auto literal = ip_literal(host)) {
        endpoints.emplace_back(*literal, port);
    } else {
        // A name the resolver does not know is reported in its words.
        auto found = co_await resolve(std::move(host), port, deadline, false);
        if (!found) {
            out.timed_out = true;
            co_return out;
        }
        if (!*found) {
            out.error = found->error().message();
            co_return out;
        }
        endpoints = std::move(**found);
        if (endpoints.empty()) {
            out.error = "could not resolve to any address";
            co_return out;
        }
    }
    for (const auto& ep : endpoints) {
        if (Clock::now() >= deadline) {
            out.timed_out = true;
            co_return out;
        }
        tcp::socket socket(ex);
        boost::system::error_code ec;
        if (deadline == Clock::time_point::max()) {
            std::tie(ec) = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
        } else {
            asio::steady_timer timer(ex, deadline);
            auto first = co_await (socket.async_connect(ep, asio::as_tuple(asio::use_awaitable)) ||
                                   timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (first.index() == 1) {
                out.timed_out = true;
                co_return out;
            }
            std::tie(ec) = std::get<0>(first);
        }
        if (!ec) {
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            out.socket.emplace(std::move(socket));
            out.error.clear();
            co_return out;
        }
        out.error = error_text(ec);
    }
    co_return out;
}

}  // namespace lib::net

// ------------------------------------------------------------- readiness

#include "lib/net/readiness.hpp"

#ifdef QVN_NET_DRAINING_READS
#include <boost/asio/detail/scheduler.hpp>
#include <sys/epoll.h>

namespace {

namespace ad = boost::asio::detail;
using Reactor = ad::epoll_reactor;
using ReactorState = std::remove_pointer_t<Reactor::per_descriptor_data>;

// The socket's implementation (its reactor state) is a protected member of
// Asio's socket; a pointer to it named through a derived class reaches it.
struct SocketAccess : lib::net::tcp::socket {
    static auto& impl(lib::net::tcp::socket& s) noexcept {
        constexpr auto member = &SocketAccess::impl_;
        return (s.*member).get_implementation();
    }
};

// The reactor's per-socket fields used here are private; an explicit
// instantiation may name them (access is not checked there).
template <class T, class C>
struct Field {
    using type = T C::*;
};
struct TrySpeculative : Field<bool[Reactor::max_ops], ReactorState> {
    friend type member(TrySpeculative);
};
struct StateMutex : Field<ad::conditionally_enabled_mutex, ReactorState> {
    friend type member(StateMutex);
};
struct Registered : Field<std::uint32_t, ReactorState> {
    friend type member(Registered);
};
struct Descriptor : Field<int, ReactorState> {
    friend type member(Descriptor);
};
struct OwnReactor : Field<Reactor*, ReactorState> {
    friend type member(OwnReactor);
};
struct EpollFd : Field<int, Reactor> {
    friend type member(EpollFd);
};
// The events of the loop's last look at the socket (the state is an
// operation whose result they are).
struct LastEvents : Field<unsigned int, ad::scheduler_operation> {
    friend type member(LastEvents);
};
template <class Tag, typename Tag::type M>
struct Expose {
    friend typename Tag::type member(Tag) { return M; }
};
template struct Expose<TrySpeculative, &ReactorState::try_speculative_>;
template struct Expose<StateMutex, &ReactorState::mutex_>;
template struct Expose<Registered, &ReactorState::registered_events_>;
template struct Expose<Descriptor, &ReactorState::descriptor_>;
template struct Expose<OwnReactor, &ReactorState::reactor_>;
template struct Expose<EpollFd, &Reactor::epoll_fd_>;
template struct Expose<LastEvents, &ad::scheduler_operation::task_result_>;

unsigned int last_events(ReactorState* s) noexcept {
    // The operation base is private; a C-style cast reaches it.
    return ((ad::scheduler_operation*)s)->*member(LastEvents{});
}

}  // namespace
#endif

namespace lib::net {

namespace detail {

void* reactor_state(tcp::socket& socket) noexcept {
#ifdef QVN_NET_DRAINING_READS
    // The loop's last look (the reactor's events of the socket) is written by
    // whichever thread runs the reactor, without the socket's lock; it may be
    // read only where that thread is the one reading: an io_context run by one
    // thread (a hint of 1, as every event loop is made). A socket of a context
    // that several threads run (the shared runtime) reads plainly.
    // A socket of the calling thread's own event loop passes at once; any
    // other asks its context's scheduler (a look-up under the registry's lock).
    auto& ctx = boost::asio::query(socket.get_executor(), boost::asio::execution::context);
    if (static_cast<boost::asio::execution_context*>(lib::runtime::Loops::current()) != &ctx &&
        (!boost::asio::has_service<ad::scheduler>(ctx) ||
         boost::asio::use_service<ad::scheduler>(ctx).concurrency_hint() != 1))
        return nullptr;
    return SocketAccess::impl(socket).reactor_data_;
#else
    (void)socket;
    return nullptr;
#endif
}

bool peer_end_unseen(void* state) noexcept {
#ifdef QVN_NET_DRAINING_READS
    auto* s = static_cast<ReactorState*>(state);
    if (!s || !(s->*member(Registered{}) & EPOLLRDHUP)) return false;
    // A peer's end (or error) that came before the loop's last look is in
    // that look's events; one that came after brings another look.
    return (last_events(s) & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0;
#else
    (void)state;
    return false;
#endif
}

}  // namespace detail

bool report_peer_end(tcp::socket& socket) noexcept {
#ifdef QVN_NET_DRAINING_READS
    if (!socket.is_open()) return false;
    auto* s = static_cast<ReactorState*>(detail::reactor_state(socket));
    if (!s) return false;
    ad::conditionally_enabled_mutex::scoped_lock lock(s->*member(StateMutex{}));
    std::uint32_t& registered = s->*member(Registered{});
    if (registered & EPOLLRDHUP) return true;
    if (registered == 0) return false;
    ::epoll_event ev{};
    ev.events = registered | EPOLLRDHUP;
    ev.data.ptr = s;
    Reactor* reactor = s->*member(OwnReactor{});
    if (::epoll_ctl(reactor->*member(EpollFd{}), EPOLL_CTL_MOD, s->*member(Descriptor{}), &ev) != 0) return false;
    registered = ev.events;
    return true;
#else
    (void)socket;
    return false;
#endif
}

std::optional<bool> quiet(tcp::socket& socket) noexcept {
#ifdef QVN_NET_DRAINING_READS
    if (!socket.is_open()) return false;
    auto* s = static_cast<ReactorState*>(detail::reactor_state(socket));
    if (!s) return false;
    ad::conditionally_enabled_mutex::scoped_lock lock(s->*member(StateMutex{}));
    if (!(s->*member(Registered{}) & EPOLLRDHUP)) return false;
    // Cleared by a read that left the socket empty, set again by the next
    // readiness edge the loop sees (data, the peer's end, an error).
    return !(s->*member(TrySpeculative{}))[Reactor::read_op] && detail::peer_end_unseen(s);
#else
    (void)socket;
    return std::nullopt;
#endif
}

}  // namespace lib::net
