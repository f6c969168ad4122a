// Fan-out of the broadcast channel: many receivers spread over the one-thread
// event loops (one per core, as the HTTP connections are), one sender on
// another thread. For each message: the time from the send until the last
// receiver has it. Beside it, in the same run, the same fan-out done without
// the channel:
//
//   floor:     one posted handler per loop, which touches each of the loop's
//              receivers' counters in turn (the least any fan-out can do);
//   per-post:  one posted handler per receiver (what a channel waking every
//              receiver on its own would cost at least).
//
// Messages are sent one at a time, 1 ms apart, so that receivers are waiting
// when each arrives, as for relayed events. Prints p50/p99/max over the
// messages and the ratios, then the resident memory per receiver (receiver,
// its waiting task and its share of the channel), after the first message and
// again after the last (flat: nothing grows per message).
//
//   build/RelWithDebInfo/bench/broadcast/bench_broadcast [receivers=10000] [messages=100] [channel]
//   ("channel": the channel alone, for profiling)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/broadcast/broadcast.hpp"
#include "lib/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using lib::broadcast::Status;

struct Msg {
    int seq;
    std::string data;
};

long rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Arrivals per loop: written only on that loop's thread; the loop that
// completes its share last records the time.
struct alignas(64) LoopCount {
    int expected = 0;
    int got = 0;
    int seq = -1;
};

struct Fanout {
    std::vector<LoopCount> counts;
    std::atomic<int> loops_left{0};
    std::atomic<long long> done_ns{0};

    void reset() {
        loops_left.store(static_cast<int>(
            std::count_if(counts.begin(), counts.end(), [](const LoopCount& c) { return c.expected > 0; })));
        done_ns.store(0);
    }
    // One arrival on loop `l` of message `seq`.
    void arrive(std::size_t l, int seq) {
        LoopCount& c = counts[l];
        if (c.seq != seq) {
            c.seq = seq;
            c.got = 0;
        }
        if (++c.got == c.expected && loops_left.fetch_sub(1) == 1) {
            done_ns.store(Clock::now().time_since_epoch().count());
        }
    }
    double wait_us(Clock::time_point start) {
        long long v;
        while ((v = done_ns.load()) == 0) std::this_thread::yield();
        return std::chrono::duration<double, std::micro>(Clock::time_point(Clock::duration(v)) - start).count();
    }
};

struct Stats {
    double p50, p99, max;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]; };
    return {at(0.50), at(0.99), v.back()};
}

// One receiver: records each message's arrival on its loop.
lib::broadcast::Task<void> receive(lib::broadcast::Receiver<Msg> rx, Fanout& fan, std::size_t loop) {
    for (;;) {
        auto m = co_await rx.recv();
        if (m.status == Status::closed) co_return;
        if (m.status == Status::message) fan.arrive(loop, m.message->seq);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int receivers = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int messages = argc > 2 ? std::atoi(argv[2]) : 100;
    const bool peers = !(argc > 3 && std::string(argv[3]) == "channel");
    const unsigned n_loops = std::max(1u, std::thread::hardware_concurrency());
    auto& loops = lib::runtime::Loops::shared(n_loops);
    std::vector<asio::io_context*> loop_list;
    for (unsigned i = 0; i < n_loops; ++i) loop_list.push_back(&loops.next());

    Fanout fan;
    fan.counts.resize(n_loops);
    for (int r = 0; r < receivers; ++r) ++fan.counts[static_cast<std::size_t>(r) % n_loops].expected;

    // Warm the loops and the allocator before the first memory reading.
    for (int round = 0; round < 3; ++round) {
        fan.reset();
        for (std::size_t l = 0; l < n_loops; ++l) {
            asio::post(*loop_list[l], [&fan, l, e = fan.counts[l].expected, round] {
                for (int i = 0; i < e; ++i) fan.arrive(l, -100 - round);
            });
        }
        fan.wait_us(Clock::now());
    }
    const long rss_before = rss_kib();

    lib::broadcast::Sender<Msg> tx(128);
    for (int r = 0; r < receivers; ++r) {
        const std::size_t l = static_cast<std::size_t>(r) % n_loops;
        asio::co_spawn(*loop_list[l], receive(tx.subscribe(), fan, l), asio::detached);
    }

    const std::string payload(200, 'x');  // a typical relayed event
    auto send_one = [&](int seq) {
        fan.reset();
        const auto start = Clock::now();
        tx.send(Msg{seq, payload});
        return fan.wait_us(start);
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every receiver waiting
    send_one(-1);
    const long rss_first = rss_kib();

    std::vector<double> channel, floor_us, per_post;
    for (int i = 0; i < messages; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        channel.push_back(send_one(i));
        if (!peers) continue;

        // floor: one handler per loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fan.reset();
        auto start = Clock::now();
        for (std::size_t l = 0; l < n_loops; ++l) {
            asio::post(*loop_list[l], [&fan, l, e = fan.counts[l].expected, i] {
                for (int k = 0; k < e; ++k) fan.arrive(l, 1000000 + i);
            });
        }
        floor_us.push_back(fan.wait_us(start));

        // per-post: one handler per receiver.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fan.reset();
        start = Clock::now();
        for (int r = 0; r < receivers; ++r) {
            const std::size_t l = static_cast<std::size_t>(r) % n_loops;
            asio::post(*loop_list[l], [&fan, l, i] { fan.arrive(l, 2000000 + i); });
        }
        per_post.push_back(fan.wait_us(start));
    }
    const long rss_last = rss_kib();

    if (!peers) {
        floor_us = per_post = channel;
    }
    const Stats c = stats(channel), f = stats(floor_us), p = stats(per_post);
    std::printf("broadcast fan-out: %d receivers on %u event loops, one sender thread, %d messages\n", receivers,
                n_loops, messages);
    std::printf("  time until the last receiver has the message (us):\n");
    std::printf("    %-10s p50 %9.1f  p99 %9.1f  max %9.1f\n", "channel", c.p50, c.p99, c.max);
    std::printf("    %-10s p50 %9.1f  p99 %9.1f  max %9.1f\n", "floor", f.p50, f.p99, f.max);
    std::printf("    %-10s p50 %9.1f  p99 %9.1f  max %9.1f\n", "per-post", p.p50, p.p99, p.max);
    std::printf("  channel/floor p50 %.2f  p99 %.2f;  channel/per-post p50 %.2f  p99 %.2f\n", c.p50 / f.p50,
                c.p99 / f.p99, c.p50 / p.p50, c.p99 / p.p99);
    std::printf("  resident memory per receiver: %.0f bytes after the first message, %.0f after the last\n",
                1024.0 * static_cast<double>(rss_first - rss_before) / receivers,
                1024.0 * static_cast<double>(rss_last - rss_before) / receivers);
    std::fflush(stdout);
    std::_Exit(0);  // receivers stay suspended on loops that live as long as the process
}
