#include "lib/broadcast/broadcast.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using lib::broadcast::Received;
using lib::broadcast::Receiver;
using lib::broadcast::Sender;
using lib::broadcast::Status;
using lib::broadcast::Task;

template <class T>
std::vector<std::string> drain(Receiver<T>& rx) {
    std::vector<std::string> out;
    for (;;) {
        auto r = rx.try_recv();
        if (r.status == Status::message) {
            out.push_back(std::string(*r.message));
        } else if (r.status == Status::lagged) {
            out.push_back("missed " + std::to_string(r.missed));
        } else {
            return out;
        }
    }
}

using Texts = std::vector<std::string>;

// Runs what is ready (poll) or everything (run) on `ctx`, which a task that
// finished earlier may have left stopped.
void poll(asio::io_context& ctx) {
    ctx.restart();
    ctx.poll();
}
void run(asio::io_context& ctx) {
    ctx.restart();
    ctx.run();
}

TEST(Broadcast, EveryReceiverGetsWhatWasSentAfterItSubscribedInOrder) {
    Sender<std::string> tx(128);
    EXPECT_EQ(tx.send("nobody hears this"), 0u);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_EQ(tx.send("one"), 2u);
    EXPECT_EQ(tx.send("two"), 2u);
    auto c = tx.subscribe();
    EXPECT_EQ(tx.send("three"), 3u);

    auto first_a = a.try_recv();
    auto first_b = b.try_recv();
    ASSERT_EQ(first_a.status, Status::message);
    EXPECT_EQ(first_a.message.get(), first_b.message.get());  // one stored message, shared
    EXPECT_EQ(drain(a), (Texts{"two", "three"}));
    EXPECT_EQ(drain(b), (Texts{"two", "three"}));
    EXPECT_EQ(drain(c), (Texts{"three"}));
    EXPECT_EQ(a.try_recv().status, Status::empty);
}

// A waiting receive is woken by a send from another thread and resumes on
// its own executor.
TEST(Broadcast, WaitingReceiverIsWokenBySendFromAnotherThread) {
    asio::io_context ctx;
    Sender<std::string> tx(8);
    auto rx = tx.subscribe();
    Texts got;
    std::thread::id resumed_on;
    asio::co_spawn(
        ctx,
        [&]() -> Task<void> {
            for (int i = 0; i < 3; ++i) {
                auto r = co_await rx.recv();
                resumed_on = std::this_thread::get_id();
                got.push_back(r.status == Status::message ? *r.message : "?");
            }
        },
        asio::detached);
    poll(ctx);  // parked
    std::thread([&] {
        tx.send("a");
        tx.send("b");
        tx.send("c");
    }).join();
    run(ctx);
    EXPECT_EQ(got, (Texts{"a", "b", "c"}));
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(Broadcast, LaggingReceiverIsToldOnceHowManyItMissed) {
    Sender<std::string> tx(4);
    auto slow = tx.subscribe();
    auto exact = tx.subscribe();
    for (int i = 0; i < 4; ++i) tx.send(std::to_string(i));
    EXPECT_EQ(drain(exact), (Texts{"0", "1", "2", "3"}));  // exactly the capacity behind: nothing lost
    for (int i = 4; i < 10; ++i) tx.send(std::to_string(i));
    EXPECT_EQ(drain(slow), (Texts{"missed 6", "6", "7", "8", "9"}));
    EXPECT_EQ(drain(exact), (Texts{"missed 2", "6", "7", "8", "9"}));

    // The same through a waiting receive.
    asio::io_context ctx;
    for (int i = 10; i < 17; ++i) tx.send(std::to_string(i));
    Texts got;
    asio::co_spawn(
        ctx,
        [&]() -> Task<void> {
            for (int i = 0; i < 5; ++i) {
                auto r = co_await slow.recv();
                got.push_back(r.status == Status::lagged ? "missed " + std::to_string(r.missed) : *r.message);
            }
        },
        asio::detached);
    run(ctx);
    EXPECT_EQ(got, (Texts{"missed 3", "13", "14", "15", "16"}));
}

// A message is held until every receiver has taken it (or gone away), or until
// a newer message takes its place; no longer.
TEST(Broadcast, MessagesAreReleasedOnceEveryReceiverHasTakenThem) {
    Sender<std::string> tx(4);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    auto m = std::make_shared<const std::string>("m");
    std::weak_ptr<const std::string> watch = m;
    tx.send(std::move(m));
    ASSERT_EQ(a.try_recv().status, Status::message);
    EXPECT_FALSE(watch.expired());  // b has not taken it
    ASSERT_EQ(b.try_recv().status, Status::message);
    EXPECT_TRUE(watch.expired());

    // A receiver going away gives up its share at once.
    auto n = std::make_shared<const std::string>("n");
    watch = n;
    tx.send(std::move(n));
    ASSERT_EQ(a.try_recv().status, Status::message);
    EXPECT_FALSE(watch.expired());
    b.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(tx.receiver_count(), 1u);

    // Overwritten: released although `a` never took it.
    auto o = std::make_shared<const std::string>("o");
    watch = o;
    tx.send(std::move(o));
    for (int i = 0; i < 4; ++i) tx.send("later");
    EXPECT_TRUE(watch.expired());
}

TEST(Broadcast, ClosedWhenTheLastSenderIsGone) {
    asio::io_context ctx;
    std::optional<Sender<std::string>> tx(std::in_place, 8);
    std::optional<Sender<std::string>> copy(*tx);
    auto held = tx->subscribe();
    auto waiting = tx->subscribe();
    Status waited = Status::empty;
    asio::co_spawn(
        ctx, [&]() -> Task<void> { waited = (co_await waiting.recv()).status; }, asio::detached);
    poll(ctx);
    tx->send("last");
    poll(ctx);
    EXPECT_EQ(waited, Status::message);
    waited = Status::empty;
    asio::co_spawn(
        ctx, [&]() -> Task<void> { waited = (co_await waiting.recv()).status; }, asio::detached);
    poll(ctx);
    tx.reset();
    poll(ctx);
    EXPECT_EQ(waited, Status::empty);  // a sender is left
    copy.reset();
    run(ctx);
    EXPECT_EQ(waited, Status::closed);
    EXPECT_EQ(drain(held), Texts{"last"});
    EXPECT_EQ(held.try_recv().status, Status::closed);
}

// Ending a receive early loses nothing; cancelling the receiver ends it for good.
TEST(Broadcast, CancelledAndTimedOutReceivesLoseNothing) {
    asio::io_context ctx;
    Sender<std::string> tx(8);
    auto rx = tx.subscribe();
    std::vector<Status> statuses;
    Texts got;
    auto record = [&](Received<std::string> r) {
        statuses.push_back(r.status);
        if (r.message) got.push_back(*r.message);
    };

    asio::cancellation_signal stop;
    asio::co_spawn(
        ctx, [&]() -> Task<void> { record(co_await rx.recv()); },
        asio::bind_cancellation_slot(stop.slot(), asio::detached));
    poll(ctx);
    stop.emit(asio::cancellation_type::terminal);
    poll(ctx);
    tx.send("after cancel");

    auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    asio::co_spawn(
        ctx,
        [&]() -> Task<void> {
            record(co_await rx.recv_until(soon));  // a message is there: no time-out
            record(co_await rx.recv_until(soon));  // nothing: times out
            record(co_await rx.recv_until(std::chrono::steady_clock::now()));  // past already
        },
        asio::detached);
    run(ctx);
    tx.send("after time-out");
    EXPECT_EQ(drain(rx), Texts{"after time-out"});
    EXPECT_EQ(statuses, (std::vector<Status>{Status::cancelled, Status::message, Status::timed_out,
                                             Status::timed_out}));
    EXPECT_EQ(got, Texts{"after cancel"});

    // cancel() from another thread: the waiting receive and every later one end.
    statuses.clear();
    asio::co_spawn(
        ctx,
        [&]() -> Task<void> {
            record(co_await rx.recv());
            record(co_await rx.recv());
        },
        asio::detached);
    poll(ctx);
    std::thread([&] { rx.cancel(); }).join();
    run(ctx);
    EXPECT_EQ(statuses, (std::vector<Status>{Status::cancelled, Status::cancelled}));
    EXPECT_EQ(tx.receiver_count(), 1u);

    // Dropping a receiver gives up its place at once; its waiting receive ends.
    auto other = tx.subscribe();
    statuses.clear();
    asio::co_spawn(
        ctx, [&]() -> Task<void> { record(co_await other.recv()); }, asio::detached);
    poll(ctx);
    EXPECT_EQ(tx.receiver_count(), 2u);
    other.reset();
    EXPECT_EQ(tx.receiver_count(), 1u);
    run(ctx);
    EXPECT_EQ(statuses, std::vector<Status>{Status::cancelled});
}

// Senders on four threads, receivers on one-thread loops, on a two-thread
// context and on strands, with receivers joining and leaving meanwhile:
// every steady receiver accounts for every message (received or reported
// missed), sees each sender's messages in order, and always resumes on its
// own executor.
TEST(Broadcast, SendersAndReceiversOnManyThreads) {
    struct Msg {
        int sender;
        int seq;
    };
    constexpr int kSenders = 4, kPerSender = 3000, kSteady = 120, kChurn = 40;
    auto& loops = lib::runtime::Loops::shared(4);
    asio::io_context pool(2);
    auto work = asio::make_work_guard(pool);
    std::vector<std::thread> pool_threads;
    for (int i = 0; i < 2; ++i) pool_threads.emplace_back([&] { pool.run(); });

    std::optional<Sender<Msg>> tx(std::in_place, 128);
    std::atomic<int> faults{0}, left{kSteady + kChurn};
    std::promise<void> all_done;
    std::vector<std::uint64_t> accounted(kSteady, 0);

    // `where` says how to check the executor after each receive.
    auto steady = [&](Receiver<Msg> rx, int id, std::function<bool()> on_own_executor, bool slow) -> Task<void> {
        int last[kSenders] = {-1, -1, -1, -1};
        std::uint64_t n = 0;
        for (;;) {
            auto r = co_await rx.recv();
            if (!on_own_executor()) ++faults;
            if (r.status == Status::closed) break;
            if (r.status == Status::lagged) {
                n += r.missed;
                continue;
            }
            if (r.status != Status::message || !r.message) {
                ++faults;
                break;
            }
            if (r.message->seq <= last[r.message->sender]) ++faults;
            last[r.message->sender] = r.message->seq;
            ++n;
            if (slow && n % 16 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        accounted[static_cast<std::size_t>(id)] = n;
        if (left.fetch_sub(1) == 1) all_done.set_value();
    };
    // Subscribes late, takes a few messages, and leaves (or is cancelled from
    // the test's thread, which then holds it: a receiver is not destroyed
    // while another thread cancels it).
    auto churn = [&](std::shared_ptr<Receiver<Msg>> rx, int take, bool leaves) -> Task<void> {
        for (int i = 0; i < take; ++i) {
            auto r = co_await rx->recv();
            if (r.status == Status::closed || r.status == Status::cancelled) break;
        }
        if (leaves) rx->reset();
        if (left.fetch_sub(1) == 1) all_done.set_value();
    };

    for (int id = 0; id < kSteady; ++id) {
        auto rx = tx->subscribe();
        const bool slow = id % 7 == 0;
        if (id % 4 == 3) {
            asio::co_spawn(pool, steady(std::move(rx), id, [] { return lib::runtime::Loops::current() == nullptr; }, slow),
                           asio::detached);
        } else if (id % 8 == 2) {
            auto strand = asio::make_strand(loops.next());
            asio::co_spawn(strand, steady(std::move(rx), id, [strand] { return strand.running_in_this_thread(); }, slow),
                           asio::detached);
        } else {
            auto& loop = loops.next();
            asio::co_spawn(loop, steady(std::move(rx), id, [&loop] { return lib::runtime::Loops::current() == &loop; }, slow),
                           asio::detached);
        }
    }

    std::vector<std::thread> senders;
    std::vector<std::shared_ptr<Receiver<Msg>>> cancelled_from_outside;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kPerSender; ++i) {
                tx->send(Msg{s, i});
                if (i % 64 == 0) std::this_thread::yield();
            }
        });
    }
    for (int i = 0; i < kChurn; ++i) {
        auto rx = std::make_shared<Receiver<Msg>>(tx->subscribe());
        if (i % 2) cancelled_from_outside.push_back(rx);
        asio::co_spawn(i % 3 ? static_cast<asio::io_context&>(loops.next()) : pool, churn(rx, 50 + i * 10, i % 2 == 0),
                       asio::detached);
        std::this_thread::yield();
    }
    for (auto& rx : cancelled_from_outside) rx->cancel();
    for (auto& t : senders) t.join();
    tx.reset();  // closes the channel: every receiver finishes

    auto done = all_done.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    work.reset();
    for (auto& t : pool_threads) t.join();
    EXPECT_EQ(faults.load(), 0);
    for (int id = 0; id < kSteady; ++id) EXPECT_EQ(accounted[static_cast<std::size_t>(id)], std::uint64_t(kSenders) * kPerSender) << id;
}

}  // namespace
