#pragma once
// Reads that tell the event loop when they have emptied a plain TCP socket,
// and a look at what the loop has seen on a socket since, without a system
// call.
//
// Asio (1.26, epoll) tries every read once at once before it waits for the
// socket, and after a read that emptied the socket that try fails: one
// system call per wait. It skips the try only while it knows the socket is
// empty, which it learns from a read that gave nothing (the peer's end).
// A read into a DrainingBuffer also counts as "emptied" when it gave fewer
// bytes than the buffer holds (the kernel hands over everything a TCP socket
// holds, up to the buffer's size) and the loop has not been told of the
// peer's end (which a short read does not show): the loop then waits for the
// next readiness edge before it reads again, and it notes every edge:
// quiet() answers whether one came since. The peer's end is told only for a
// socket given to report_peer_end() once (one system call per connection);
// for any other socket a DrainingBuffer is a plain buffer.
//
// Heavy header (Asio internals): include it only from translation units that
// use Asio sockets anyway.
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/version.hpp>

#include <optional>

namespace lib::net {

namespace detail {
// The reactor's state of `socket` (null when there is none).
void* reactor_state(boost::asio::ip::tcp::socket& socket) noexcept;
// Under the state's lock: the peer's end is reported for this socket and the
// loop's last look showed none.
bool peer_end_unseen(void* state) noexcept;
}  // namespace detail

// One buffer to read into from `socket`, as asio::mutable_buffer; see above.
struct DrainingBuffer : boost::asio::mutable_buffer {
    DrainingBuffer(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer b) noexcept
        : boost::asio::mutable_buffer(b), state(detail::reactor_state(socket)) {}
    void* state;
};

// Has the loop report the peer's end of `socket` along with its readiness
// (once per socket; later calls cost nothing). False when it cannot.
bool report_peer_end(boost::asio::ip::tcp::socket& socket) noexcept;

// Whether the loop has seen nothing on `socket` (no byte, no end, no error)
// since the last read into a DrainingBuffer left it empty: true means quiet
// as of the loop's last look at its sockets (an arrival since then is not
// known yet), false that something came or that it cannot tell (no such
// read yet, no report_peer_end); nullopt when this build cannot look.
std::optional<bool> quiet(boost::asio::ip::tcp::socket& socket) noexcept;

}  // namespace lib::net

#if BOOST_ASIO_VERSION == 102600 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define QVN_NET_DRAINING_READS 1
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>

// The read of a DrainingBuffer: Asio's own single-buffer read, with a short
// read reported as "exhausted" while no end of the peer has been seen (Asio
// reports only a read of nothing so). Runs under the socket's reactor lock.
template <>
inline boost::asio::detail::reactor_op::status
boost::asio::detail::reactive_socket_recv_op_base<lib::net::DrainingBuffer>::do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!socket_ops::non_blocking_recv1(o->socket_, o->buffers_.data(), o->buffers_.size(), o->flags_, stream,
                                        o->ec_, o->bytes_transferred_))
        return not_done;
    if (stream && o->bytes_transferred_ == 0) return done_and_exhausted;
    if (stream && !o->ec_ && o->bytes_transferred_ < o->buffers_.size() &&
        lib::net::detail::peer_end_unseen(o->buffers_.state))
        return done_and_exhausted;
    return done;
}
#endif
