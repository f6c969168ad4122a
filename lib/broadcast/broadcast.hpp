#pragma once
// A broadcast channel: every receiver gets every message sent after it
// subscribed, in sending order, from a ring of fixed capacity.
//
//   lib::broadcast::Sender<Msg> tx(128);
//   auto rx = tx.subscribe();
//   tx.send(Msg{...});                       // from any thread; never waits
//   auto r = co_await rx.recv();             // on the receiver's own executor
//   if (r.status == lib::broadcast::Status::message) use(*r.message);
//
// - `send` never waits for receivers and never fails for want of them: it
//   returns how many receivers will see the message (0: nobody subscribed, the
//   message is dropped, not kept for later subscribers).
// - Messages are shared, not copied: each receiver gets a pointer to the one
//   stored message. A message is released once every receiver has taken it,
//   or when a newer message takes its place in the ring.
// - A receiver more than `capacity` messages behind has lost the oldest: its
//   next receive reports Status::lagged with the number missed (once), and the
//   receive after that continues with the oldest message still held.
// - A receive suspends on the executor of the coroutine that awaits it (any
//   io_context, a strand, one of the runtime's loops) and resumes there.
//   Waking is done per event loop, not per receiver: a send posts one wake-up
//   to each one-thread loop (lib::runtime::Loops) with waiting receivers, which
//   resumes them one after the other on that loop; receivers on other
//   executors are resumed each through their own executor.
// - When the last Sender is gone the channel is closed: receivers get what is
//   still held for them, then Status::closed.
// - Ending a receive early: Asio's per-operation cancellation (the caller's
//   cancellation slot, e.g. an awaitable operator ||) completes the waiting
//   receive with Status::cancelled and loses nothing; recv_until gives
//   Status::timed_out at its deadline, also losing nothing. Receiver::cancel()
//   (any thread) ends the waiting receive and every later one with
//   Status::cancelled: the client has gone. Destroying the Receiver gives up
//   its place at once (a receive still waiting ends with Status::cancelled).
// - A Receiver is used by one task at a time (its receives do not overlap).
#include "lib/runtime/task.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace lib::broadcast {

using lib::runtime::Task;

enum class Status {
    message,    // `message` holds the next message
    lagged,     // `missed` messages were lost; the next receive continues
    closed,     // every sender is gone and every message was received
    cancelled,  // the receive was cancelled, or the receiver was
    timed_out,  // recv_until: the deadline passed first
    empty,      // try_recv: nothing to receive now
};

template <class T>
struct Received {
    Status status = Status::empty;
    std::shared_ptr<const T> message;  // with Status::message
    std::uint64_t missed = 0;          // with Status::lagged
};

namespace detail {
struct Core;
struct Rx;
struct Untyped {
    Status status = Status::empty;
    std::shared_ptr<const void> message;
    std::uint64_t missed = 0;
};
std::shared_ptr<Core> make_core(std::size_t capacity);
void add_sender(Core& core) noexcept;
void drop_sender(Core& core) noexcept;
std::size_t send(Core& core, std::shared_ptr<const void> message);
std::size_t receiver_count(const Core& core) noexcept;
std::size_t capacity(const Core& core) noexcept;
std::shared_ptr<Rx> subscribe(const std::shared_ptr<Core>& core);
Untyped try_recv(Rx& rx);
Task<Untyped> recv(std::shared_ptr<Rx> rx, std::optional<std::chrono::steady_clock::time_point> deadline);
void cancel(Rx& rx) noexcept;
void release(Rx& rx) noexcept;
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    // A new channel holding up to `capacity` messages (at least 1).
    explicit Sender(std::size_t capacity) : core_(detail::make_core(capacity)) {}
    Sender(const Sender& o) : core_(o.core_) {
        if (core_) detail::add_sender(*core_);
    }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender o) noexcept {
        std::swap(core_, o.core_);
        return *this;
    }
    ~Sender() {
        if (core_) detail::drop_sender(*core_);
    }

    std::size_t send(T value) { return send(std::make_shared<const T>(std::move(value))); }
    std::size_t send(std::shared_ptr<const T> message) { return detail::send(*core_, std::move(message)); }
    Receiver<T> subscribe() const { return Receiver<T>(detail::subscribe(core_)); }
    std::size_t receiver_count() const noexcept { return detail::receiver_count(*core_); }
    std::size_t capacity() const noexcept { return detail::capacity(*core_); }

private:
    std::shared_ptr<detail::Core> core_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            reset();
            rx_ = std::move(o.rx_);
        }
        return *this;
    }
    ~Receiver() { reset(); }

    // The next message, or what takes its place (lagged, closed, cancelled).
    Task<Received<T>> recv() { return recv_impl(rx_, std::nullopt); }
    // As recv, or Status::timed_out when `deadline` passes first.
    Task<Received<T>> recv_until(std::chrono::steady_clock::time_point deadline) {
        return recv_impl(rx_, deadline);
    }
    // Without waiting: Status::empty when nothing is there yet.
    Received<T> try_recv() { return typed(detail::try_recv(*rx_)); }

    // Ends a waiting receive and every later one (Status::cancelled). Any thread.
    void cancel() noexcept {
        if (rx_) detail::cancel(*rx_);
    }
    // Gives up the place in the channel now; the receiver is unusable after.
    void reset() noexcept {
        if (rx_) detail::release(*rx_);
        rx_.reset();
    }

private:
    friend class Sender<T>;
    explicit Receiver(std::shared_ptr<detail::Rx> rx) : rx_(std::move(rx)) {}

    static Received<T> typed(detail::Untyped u) {
        return Received<T>{u.status, std::static_pointer_cast<const T>(std::move(u.message)), u.missed};
    }
    static Task<Received<T>> recv_impl(std::shared_ptr<detail::Rx> rx,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) {
        co_return typed(co_await detail::recv(std::move(rx), deadline));
    }

    std::shared_ptr<detail::Rx> rx_;
};

}  // namespace lib::broadcast
