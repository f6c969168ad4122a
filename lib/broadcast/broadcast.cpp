// The channel is a ring of slots, each holding one message, its sequence
// number and how many receivers still have to take it. `tail` is the
// sequence number of the next message. A receiver keeps the sequence number
// it reads next; it takes a message from the ring itself, so a receiver that
// is behind never waits for anybody.
//
// Receivers that are caught up park in a shard: one per execution context
// (an event loop, or the shared runtime), with its own mutex, so parking only
// contends with the receivers of the same loop. A send writes the slot,
// advances `tail`, then takes each shard's parked list whole into a batch and
// posts the batch once to that loop. The batch resumes its receivers one
// after the other on the loop and hands each the batch's message directly
// (they were all waiting for that very message): one post per loop per
// message, no lock taken per receiver, one counter update per batch.
//
// Lock order: Rx::mu, then Core::mu, then Shard::mu, then Slot::mu. A send
// holds Core::mu (senders take turns); it never takes an Rx::mu.
#include "lib/broadcast/broadcast.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <vector>

#include "lib/runtime/runtime.hpp"

namespace asio = boost::asio;

namespace lib::broadcast::detail {

namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

Untyped only(Status s) noexcept { return Untyped{s, nullptr, 0}; }

struct Resume {
    asio::any_completion_handler<void()> handler;
    asio::any_io_executor executor;
};

void post_resume(Resume r) {
    auto ex = r.executor;
    asio::post(ex, std::move(r.handler));
}

}  // namespace

struct Batch;
struct Shard;
struct Rx;

// How a parked receive was ended.
enum class Woken : std::uint8_t { none, message, cancelled, timed_out };

// A receiver's place in a shard's list (circular, with a sentinel).
struct Node {
    explicit Node(Rx* o = nullptr) : owner(o) {}
    Node(const Node&) = delete;
    Node* prev = this;
    Node* next = this;
    Rx* owner;  // null for a list's sentinel
    bool linked() const noexcept { return next != this; }
    void unlink() noexcept {
        prev->next = next;
        next->prev = prev;
        prev = next = this;
    }
    void push_back(Node& n) noexcept {
        n.prev = prev;
        n.next = this;
        prev->next = &n;
        prev = &n;
    }
    // Moves every node of `from` (a sentinel) to this empty sentinel.
    void take_all(Node& from) noexcept {
        if (!from.linked()) return;
        next = from.next;
        prev = from.prev;
        next->prev = this;
        prev->next = this;
        from.prev = from.next = &from;
    }
};

struct Slot {
    std::mutex mu;
    std::uint64_t seq = kNone;
    std::shared_ptr<const void> value;
    std::size_t rem = 0;  // receivers that still have to take it
};

struct Shard {
    explicit Shard(const asio::execution_context* c) : ctx(c) {}
    const asio::execution_context* ctx;
    std::mutex mu;
    Node parked;  // guards every list of this shard's receivers (parked and in batches)
};

struct Core : std::enable_shared_from_this<Core> {
    explicit Core(std::size_t cap) : capacity(cap), slots(new Slot[cap]) {}
    const std::size_t capacity;
    std::unique_ptr<Slot[]> slots;
    std::atomic<std::uint64_t> tail{0};
    std::atomic<bool> closed{false};

    mutable std::mutex mu;  // senders, subscriptions, shards
    std::size_t receivers = 0;
    std::size_t senders = 1;
    std::vector<std::unique_ptr<Shard>> shards;

    Slot& slot(std::uint64_t seq) noexcept { return slots[seq % capacity]; }

    // `n` receivers took (or gave up) message `seq`: drops it when nobody is left.
    void settle(std::uint64_t seq, std::size_t n) noexcept {
        std::shared_ptr<const void> drop;
        Slot& s = slot(seq);
        std::lock_guard lock(s.mu);
        if (s.seq != seq) return;  // overwritten already
        s.rem -= std::min(s.rem, n);
        if (s.rem == 0) drop = std::move(s.value);
    }

    Shard* shard_for(const asio::execution_context* ctx) {
        std::lock_guard lock(mu);
        for (auto& s : shards) {
            if (s->ctx == ctx) return s.get();
        }
        shards.push_back(std::make_unique<Shard>(ctx));
        return shards.back().get();
    }

    void wake_all_locked(std::shared_ptr<const void> message, std::uint64_t seq,
                         std::vector<std::shared_ptr<Batch>>& out);
};

// The receivers of one shard woken by one send, resumed together on their loop.
// Each receiver gets the message through the batch's own count of owners (an
// aliasing pointer), so that the receivers of one loop do not all update the
// message's count, which the other loops update too.
struct Batch : std::enable_shared_from_this<Batch> {
    Batch(std::shared_ptr<Core> c, Shard& s, std::shared_ptr<const void> m, std::uint64_t q)
        : core(std::move(c)), shard(&s), message(std::move(m)), seq(q) {}
    ~Batch() {
        if (message && taken > 0) core->settle(seq, taken);
    }
    std::shared_ptr<Core> core;
    Shard* shard;
    std::shared_ptr<const void> message;  // null: woken by the close
    std::uint64_t seq;
    Node list;  // guarded by shard->mu
    std::atomic<std::size_t> taken{0};
};

struct Rx {
    explicit Rx(std::shared_ptr<Core> c, std::uint64_t first) : core(std::move(c)), next(first) {}
    std::shared_ptr<Core> core;

    std::mutex mu;  // next (written by receives only), released
    std::uint64_t next;
    bool released = false;
    std::atomic<bool> cancelled{false};
    std::atomic<Shard*> shard{nullptr};  // where `node` parks

    // Guarded by shard->mu:
    Node node{this};
    std::optional<Resume> resume;
    Woken woken = Woken::none;
    // The batch that woke it; owned here unless the batch resumed it inline
    // (the batch outlives that resumption).
    Batch* batch = nullptr;
    std::shared_ptr<Batch> batch_owned;
    std::uint64_t wait_id = 0;     // the receive call now waiting (or that waited last)
    std::uint64_t ended_id = 0;    // a receive call cancelled or timed out...
    Woken ended_how = Woken::none;  // ...and how, kept until the call sees it
};

namespace {

Rx& rx_of(Node& n) noexcept { return *n.owner; }

// Ends the parked wait of `rx` with `how`, if it is (still) parked. With an
// `id` (a cancellation or deadline of one receive call) only the wait of that
// call is ended, and the end is remembered for the call when it is not parked
// at this moment. Any thread.
void unpark(Rx& rx, Woken how, std::optional<std::uint64_t> id = std::nullopt) noexcept {
    Shard* sh = rx.shard.load();
    if (!sh) return;
    std::optional<Resume> r;
    {
        std::lock_guard lock(sh->mu);
        if (id) {
            if (*id != rx.wait_id) return;
            rx.ended_id = *id;
            rx.ended_how = how;
        }
        if (!rx.node.linked()) return;
        rx.node.unlink();
        rx.woken = how;
        r.emplace(std::move(*rx.resume));
        rx.resume.reset();
    }
    post_resume(std::move(*r));  // never inline: the caller is in the middle of its own work
}

// Takes the next message from the ring. Called with rx.mu held.
Untyped take_locked(Rx& rx) {
    Core& c = *rx.core;
    if (rx.released || rx.cancelled.load()) return only(Status::cancelled);
    for (;;) {
        const std::uint64_t t = c.tail.load(std::memory_order_acquire);
        if (rx.next >= t) {
            if (!c.closed.load(std::memory_order_acquire)) return only(Status::empty);
            if (rx.next >= c.tail.load(std::memory_order_acquire)) return only(Status::closed);
            continue;
        }
        if (t - rx.next > c.capacity) {
            const std::uint64_t missed = t - c.capacity - rx.next;
            rx.next = t - c.capacity;
            return {Status::lagged, nullptr, missed};
        }
        Slot& s = c.slot(rx.next);
        std::shared_ptr<const void> msg, drop;
        {
            std::lock_guard lock(s.mu);
            // Overwritten since `tail` was read: `tail` has moved on (it is
            // advanced before the slot's lock is released), so read it again.
            if (s.seq != rx.next) continue;
            msg = s.value;
            if (--s.rem == 0) drop = std::move(s.value);
        }
        ++rx.next;
        return Untyped{Status::message, std::move(msg), 0};
    }
}

// Settles the messages a receiver going away will never take.
void give_up(Rx& rx) noexcept {
    std::uint64_t from;
    {
        std::lock_guard lock(rx.mu);
        if (rx.released) return;
        rx.released = true;
        from = rx.next;
    }
    Core& c = *rx.core;
    std::uint64_t t;
    {
        std::lock_guard lock(c.mu);
        --c.receivers;
        t = c.tail.load(std::memory_order_relaxed);
    }
    if (t > c.capacity) from = std::max(from, t - c.capacity);
    for (std::uint64_t s = from; s < t; ++s) c.settle(s, 1);
}

// Runs on the batch's loop: resumes its receivers one after the other.
void run_batch(const std::shared_ptr<Batch>& b, const asio::any_io_executor& loop_ex, bool on_loop) {
    for (;;) {
        std::optional<Resume> r;
        {
            std::lock_guard lock(b->shard->mu);
            if (!b->list.linked()) return;
            Rx& rx = rx_of(*b->list.next);
            rx.node.unlink();
            rx.woken = Woken::message;
            rx.batch = b.get();
            r.emplace(std::move(*rx.resume));
            rx.resume.reset();
            if (!on_loop || r->executor != loop_ex) rx.batch_owned = b;
        }
        if (on_loop && r->executor == loop_ex) {
            std::move(r->handler)();  // this loop is the receiver's executor: resume it here and now
        } else if (on_loop) {
            asio::dispatch(r->executor, std::move(r->handler));  // a strand on this loop
        } else {
            post_resume(std::move(*r));
        }
    }
}

}  // namespace

void Core::wake_all_locked(std::shared_ptr<const void> message, std::uint64_t seq,
                           std::vector<std::shared_ptr<Batch>>& out) {
    for (auto& sh : shards) {
        std::lock_guard lock(sh->mu);
        if (!sh->parked.linked()) continue;
        auto b = std::make_shared<Batch>(shared_from_this(), *sh, message, seq);
        b->list.take_all(sh->parked);
        out.push_back(std::move(b));
    }
}

namespace {

// Posts each batch once to where its receivers run.
void start_batches(std::vector<std::shared_ptr<Batch>>& batches) {
    for (auto& b : batches) {
        asio::io_context* loop = lib::runtime::Loops::find(*b->shard->ctx);
        asio::any_io_executor ex;
        if (loop) {
            ex = loop->get_executor();
        } else {
            // Not a one-thread loop: the batch only passes each receiver on
            // to its own executor, from the executor of one of them.
            std::lock_guard lock(b->shard->mu);
            if (!b->list.linked()) continue;
            ex = rx_of(*b->list.next).resume->executor;
        }
        asio::post(ex, [b = std::move(b), ex, on_loop = loop != nullptr] { run_batch(b, ex, on_loop); });
    }
    batches.clear();
}

}  // namespace

std::shared_ptr<Core> make_core(std::size_t capacity) { return std::make_shared<Core>(std::max<std::size_t>(1, capacity)); }

void add_sender(Core& core) noexcept {
    std::lock_guard lock(core.mu);
    ++core.senders;
}

void drop_sender(Core& core) noexcept {
    std::vector<std::shared_ptr<Batch>> batches;
    {
        std::lock_guard lock(core.mu);
        if (--core.senders > 0) return;
        core.closed.store(true, std::memory_order_release);
        core.wake_all_locked(nullptr, kNone, batches);
    }
    start_batches(batches);
}

std::size_t send(Core& c, std::shared_ptr<const void> message) {
    std::vector<std::shared_ptr<Batch>> batches;
    std::shared_ptr<const void> old;
    std::size_t n;
    {
        std::lock_guard lock(c.mu);
        n = c.receivers;
        if (n == 0) return 0;
        const std::uint64_t seq = c.tail.load(std::memory_order_relaxed);
        Slot& s = c.slot(seq);
        {
            std::lock_guard slot_lock(s.mu);
            old = std::move(s.value);
            s.value = message;
            s.seq = seq;
            s.rem = n;
            c.tail.store(seq + 1, std::memory_order_release);
        }
        // After `tail` moved: a receiver parking from now on sees the message.
        c.wake_all_locked(std::move(message), seq, batches);
    }
    old.reset();
    start_batches(batches);
    return n;
}

std::size_t receiver_count(const Core& core) noexcept {
    std::lock_guard lock(core.mu);
    return core.receivers;
}

std::size_t capacity(const Core& core) noexcept { return core.capacity; }

std::shared_ptr<Rx> subscribe(const std::shared_ptr<Core>& core) {
    std::lock_guard lock(core->mu);
    ++core->receivers;
    return std::make_shared<Rx>(core, core->tail.load(std::memory_order_relaxed));
}

Untyped try_recv(Rx& rx) {
    std::lock_guard lock(rx.mu);
    return take_locked(rx);
}

void cancel(Rx& rx) noexcept {
    rx.cancelled.store(true);
    unpark(rx, Woken::cancelled);
}

void release(Rx& rx) noexcept {
    cancel(rx);
    give_up(rx);
}

Task<Untyped> recv(std::shared_ptr<Rx> rx, std::optional<std::chrono::steady_clock::time_point> deadline) {
    Core& c = *rx->core;
    std::unique_ptr<asio::steady_timer> timer;  // with a deadline, once parked
    std::uint64_t id = 0;  // this call's wait id, from its first park on
    for (;;) {
        // Only receives change `next`, so this task reads it without the lock;
        // when nothing new was sent it goes straight to parking.
        const std::uint64_t next = rx->next;
        if (next < c.tail.load(std::memory_order_acquire) || c.closed.load() || rx->cancelled.load()) {
            std::lock_guard lock(rx->mu);
            Untyped u = take_locked(*rx);
            if (u.status != Status::empty) co_return u;
        }
        if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return only(Status::timed_out);

        auto ex = co_await asio::this_coro::executor;
        const asio::execution_context* ctx = &asio::query(ex, asio::execution::context);
        Shard* sh = rx->shard.load();
        if (!sh || sh->ctx != ctx) {
            sh = c.shard_for(ctx);
            // Stored before the checks under the shard's lock, which cancel() relies on.
            rx->shard.store(sh);
        }
        Woken ended = Woken::none;
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
            [&](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                Resume r{asio::any_completion_handler<void()>(std::move(handler)), ex};
                bool parked = false;
                {
                    std::lock_guard lock(sh->mu);
                    if (id == 0) id = ++rx->wait_id;
                    rx->woken = Woken::none;
                    if (rx->ended_id == id) {
                        ended = rx->ended_how;
                    } else if (next >= c.tail.load(std::memory_order_acquire) && !c.closed.load() &&
                               !rx->cancelled.load()) {
                        parked = true;
                    }
                    if (parked) {
                        // Everything that touches this coroutine's frame (the slot's handler
                        // state, `timer`, `deadline`, `id`) is done before the receiver is
                        // listed: once it is and the lock is released, a send on another
                        // thread may resume the coroutine and run it to its end, which frees
                        // the frame while this function is still running.
                        if (slot.is_connected()) {
                            slot.assign(
                                [rx, id = id](asio::cancellation_type) { unpark(*rx, Woken::cancelled, id); });
                        }
                        if (deadline && !timer) {
                            // Armed once per call, under the shard's lock: it cannot fire unseen
                            // (its handler waits for the lock and then finds the receiver parked).
                            timer = std::make_unique<asio::steady_timer>(ex, *deadline);
                            timer->async_wait([rx, id = id](boost::system::error_code ec) {
                                if (!ec) unpark(*rx, Woken::timed_out, id);
                            });
                        }
                        sh->parked.push_back(rx->node);
                        rx->resume.emplace(std::move(r));
                    }
                }
                if (!parked) {
                    if (slot.is_connected()) {
                        slot.assign([rx, id = id](asio::cancellation_type) { unpark(*rx, Woken::cancelled, id); });
                    }
                    post_resume(std::move(r));
                }
            },
            asio::use_awaitable);

        // Whoever ended the wait wrote these before resuming it, and nobody
        // writes them again before the next park: no lock needed.
        const Woken how = ended != Woken::none ? ended : rx->woken;
        Batch* batch = std::exchange(rx->batch, nullptr);
        const std::shared_ptr<Batch> owned = std::move(rx->batch_owned);
        rx->woken = Woken::none;
        if (how == Woken::cancelled) co_return only(Status::cancelled);
        if (how == Woken::timed_out) co_return only(Status::timed_out);
        if (batch && batch->message) {
            std::lock_guard lock(rx->mu);
            if (!rx->released && !rx->cancelled.load() && rx->next == batch->seq) {
                ++rx->next;
                batch->taken.fetch_add(1, std::memory_order_relaxed);
                std::shared_ptr<Batch> keep = owned ? owned : batch->shared_from_this();
                const void* m = batch->message.get();
                co_return Untyped{Status::message, std::shared_ptr<const void>(std::move(keep), m), 0};
            }
        }
        // Woken without a message for it (the channel closed, the receiver
        // was cancelled, or it raced with a send): look again.
    }
}

}  // namespace lib::broadcast::detail
