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
// bytes than the buffer holds: the kernel hands over everything a TCP socket
// holds, up to the buffer's size, so a short read leaves it empty. The loop
// then waits for the next readiness edge of the socket before it reads again
// (epoll reports every arrival after that read), and it notes every edge:
// quiet() answers whether one came since.
//
// Heavy header (Asio internals): include it only from translation units that
// use Asio sockets anyway.
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/version.hpp>

#include <optional>

namespace lib::net {

// One buffer to read into, as asio::mutable_buffer; see above.
struct DrainingBuffer : boost::asio::mutable_buffer {
    explicit DrainingBuffer(boost::asio::mutable_buffer b) noexcept : boost::asio::mutable_buffer(b) {}
};

// Whether the loop has seen nothing on `socket` (no byte, no end, no error)
// since the last read into a DrainingBuffer left it empty: true means quiet
// as of the loop's last look at its sockets (an arrival since then is not
// known yet), false that something came or that it cannot tell (no such
// read yet, another reactor); nullopt when this build cannot look.
std::optional<bool> quiet(boost::asio::ip::tcp::socket& socket) noexcept;

}  // namespace lib::net

#if BOOST_ASIO_VERSION == 102600 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define QVN_NET_DRAINING_READS 1
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>

// The read of a DrainingBuffer: Asio's own single-buffer read, with a short
// read reported as "exhausted" (Asio reports only the peer's end so).
template <>
inline boost::asio::detail::reactor_op::status
boost::asio::detail::reactive_socket_recv_op_base<lib::net::DrainingBuffer>::do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!socket_ops::non_blocking_recv1(o->socket_, o->buffers_.data(), o->buffers_.size(), o->flags_, stream,
                                        o->ec_, o->bytes_transferred_))
        return not_done;
    if (stream && !o->ec_ && o->bytes_transferred_ < o->buffers_.size()) return done_and_exhausted;
    if (stream && o->bytes_transferred_ == 0) return done_and_exhausted;
    return done;
}
#endif
