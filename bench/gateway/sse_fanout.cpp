// /web-sse fan-out through the real binary: this program is both the upstream
// event source of the service's relay (a token endpoint and one event stream,
// on --upstream-port) and its many clients (plain HTTP/1.1 connections to
// GET /web-sse spread over a few epoll threads).
//
// Each round: connect the clients and wait for every head; then send the
// events one at a time into the upstream stream ("data: K"), each time waiting
// until every client has it; the time from writing the event upstream until
// the last client has read it is that event's fan-out time. Printed per round:
// p50/p99/max over the events, the service's resident memory before the
// clients came, with them connected and after they left, and the memory per
// connected client. Over the rounds the memory must stay flat.
//
//   bench_sse_fanout --upstream-port U --service-file F
//                    [--clients 10000] [--events 100] [--rounds 3] [--threads 4]
//
// Start it first (it prints "upstream listening"), then the service with a
// configuration whose proxy has url http://127.0.0.1:U and sse = ["events"],
// and write the service's process id and port, separated by a blank, to F.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Args {
    int upstream_port = 0;
    std::string service_file;
    int clients = 10000;
    int events = 100;
    int rounds = 3;
    int threads = 4;
};

Args parse_args(int argc, char** argv) {
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--upstream-port") a.upstream_port = std::atoi(v.c_str());
        else if (k == "--service-file") a.service_file = v;
        else if (k == "--clients") a.clients = std::atoi(v.c_str());
        else if (k == "--events") a.events = std::atoi(v.c_str());
        else if (k == "--rounds") a.rounds = std::atoi(v.c_str());
        else if (k == "--threads") a.threads = std::atoi(v.c_str());
    }
    if (!a.upstream_port || a.service_file.empty()) {
        std::fprintf(stderr, "usage: bench_sse_fanout --upstream-port U --service-file F "
                             "[--clients N] [--events N] [--rounds N] [--threads N]\n");
        std::exit(2);
    }
    return a;
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

double rss_mib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

// ------------------------------------------------------------------ upstream

// Serves the relay: POST (the token request) gets {"token":"t"} and a close;
// GET gets the head of an event stream, and the connection becomes the sink.
class Upstream {
public:
    explicit Upstream(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = loopback(port);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
            std::perror("upstream bind");
            std::exit(1);
        }
        std::thread([this] { run(); }).detach();  // serves until the program ends
    }

    // Waits until the relay has opened its stream.
    bool wait_sink(std::chrono::seconds limit) {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (sink_.load() >= 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Writes one event; the time just before the write.
    Clock::time_point send_event(int k) {
        std::string ev = "data: " + std::to_string(k) + "\n\n";
        std::lock_guard lock(mu_);
        auto t = Clock::now();
        if (!write_all(sink_.load(), ev)) std::fprintf(stderr, "upstream stream lost\n");
        return t;
    }

private:
    void run() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::string req;
            char buf[4096];
            std::size_t end;
            while ((end = req.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            if (req.rfind("GET", 0) != 0 && req.rfind("POST", 0) != 0) {
                ::close(c);  // a host wait's bare connect, or a stray client
                continue;
            }
            if (req.rfind("POST", 0) == 0) {
                write_all(c, "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 13\r\n"
                             "connection: close\r\n\r\n{\"token\":\"t\"}");
                ::close(c);
                continue;
            }
            write_all(c, "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n");
            std::lock_guard lock(mu_);
            int old = sink_.exchange(c);
            if (old >= 0) ::close(old);
        }
    }

    int fd_ = -1;
    std::atomic<int> sink_{-1};
    std::mutex mu_;
};

// ------------------------------------------------------------------- clients

struct Client {
    int fd = -1;
    bool headed = false;
    int last = -1;        // highest event number seen
    std::string carry;    // an unfinished line from the last read
};

// One epoll thread's share of the clients.
class Shard {
public:
    std::vector<Client> clients;
    std::atomic<int> headed{0};
    std::atomic<int> got{0};                // clients that have the awaited event
    std::atomic<int> awaited{-1};
    std::atomic<long long> last_ns{0};      // arrival of the awaited event at the last client so far
    std::atomic<bool> stop{false};
    int ep = -1;

    void start(int port, int n) {
        ep = ::epoll_create1(EPOLL_CLOEXEC);
        clients.resize(static_cast<std::size_t>(n));
        thread = std::thread([this, port] { run(port); });
    }
    void join() {
        stop = true;
        if (thread.joinable()) thread.join();
        for (auto& c : clients)
            if (c.fd >= 0) ::close(c.fd);
        clients.clear();
        ::close(ep);
        headed = 0;
        got = 0;
        awaited = -1;
        stop = false;
    }

private:
    void run(int port) {
        const std::string req = "GET /web-sse HTTP/1.1\r\nhost: bench\r\n\r\n";
        // Connect in batches, so that the service's accept queue keeps up.
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& c = clients[i];
            c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = loopback(port);
            if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                std::perror("client connect");
                ::close(c.fd);
                c.fd = -1;
                continue;
            }
            write_all(c.fd, req);
            ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
            if (i % 256 == 255) poll_once(0);
        }
        while (!stop) poll_once(50);
    }

    void poll_once(int timeout_ms) {
        epoll_event evs[256];
        int n = ::epoll_wait(ep, evs, 256, timeout_ms);
        char buf[16384];
        for (int i = 0; i < n; ++i) {
            Client& c = clients[evs[i].data.u64];
            for (;;) {
                ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
                if (r <= 0) break;
                const auto now = Clock::now();
                c.carry.append(buf, static_cast<std::size_t>(r));
                if (!c.headed) {
                    auto h = c.carry.find("\r\n\r\n");
                    if (h == std::string::npos) continue;
                    c.headed = true;
                    ++headed;
                    c.carry.erase(0, h + 4);
                }
                // "data: K" lines (chunk-size lines between frames are skipped).
                std::size_t pos = 0, at;
                while ((at = c.carry.find("data: ", pos)) != std::string::npos) {
                    auto nl = c.carry.find('\n', at);
                    if (nl == std::string::npos) break;
                    int k = std::atoi(c.carry.c_str() + at + 6);
                    pos = nl + 1;
                    if (k > c.last) {
                        c.last = k;
                        if (k == awaited.load()) {
                            const long long ns =
                                std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
                            long long prev = last_ns.load();
                            while (ns > prev && !last_ns.compare_exchange_weak(prev, ns)) {
                            }
                            ++got;
                        }
                    }
                }
                c.carry.erase(0, pos);
                if (c.carry.size() > 64) c.carry.erase(0, c.carry.size() - 64);
            }
        }
    }

    std::thread thread;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// The service's process id and port, once the file names them.
std::pair<int, int> read_service(const std::string& file) {
    for (int i = 0; i < 1200; ++i) {
        std::ifstream in(file);
        int pid = 0, port = 0;
        if (in >> pid >> port && pid > 0 && port > 0) return {pid, port};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {0, 0};
}

}  // namespace

int main(int argc, char** argv) {
    Args a = parse_args(argc, argv);
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);

    Upstream upstream(a.upstream_port);
    std::printf("upstream listening\n");
    std::fflush(stdout);
    const auto [pid, service_port] = read_service(a.service_file);
    if (!pid || !upstream.wait_sink(std::chrono::seconds(120))) {
        std::fprintf(stderr, "the service did not connect its relay\n");
        return 1;
    }

    std::vector<double> rss_after;
    int next_event = 0;
    for (int round = 1; round <= a.rounds; ++round) {
        const double base = rss_mib(pid);
        std::vector<Shard> shards(static_cast<std::size_t>(a.threads));
        for (int t = 0; t < a.threads; ++t)
            shards[static_cast<std::size_t>(t)].start(service_port, a.clients / a.threads + (t < a.clients % a.threads));
        auto headed = [&] {
            int n = 0;
            for (auto& s : shards) n += s.headed;
            return n;
        };
        auto deadline = Clock::now() + std::chrono::seconds(120);
        while (headed() < a.clients && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (headed() < a.clients) {
            std::fprintf(stderr, "only %d of %d clients got their head\n", headed(), a.clients);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double connected = rss_mib(pid);

        std::vector<double> ms;
        int missing = 0;
        for (int e = 0; e < a.events; ++e, ++next_event) {
            for (auto& s : shards) {
                s.got = 0;
                s.last_ns = 0;
                s.awaited = next_event;
            }
            const auto sent = upstream.send_event(next_event);
            auto wait_until = Clock::now() + std::chrono::seconds(10);
            auto got = [&] {
                int n = 0;
                for (auto& s : shards) n += s.got;
                return n;
            };
            while (got() < a.clients && Clock::now() < wait_until) std::this_thread::yield();
            if (got() < a.clients) {
                missing += a.clients - got();
                continue;
            }
            long long last = 0;
            for (auto& s : shards) last = std::max(last, s.last_ns.load());
            const long long sent_ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(sent.time_since_epoch()).count();
            ms.push_back(static_cast<double>(last - sent_ns) / 1e6);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const double with_events = rss_mib(pid);
        for (auto& s : shards) s.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const double after = rss_mib(pid);
        rss_after.push_back(after);
        std::printf("round %d: %d clients, %d events: until the last client has it p50 %.2f ms, p99 %.2f ms, max %.2f ms%s\n",
                    round, a.clients, a.events, percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0),
                    missing ? (" (" + std::to_string(missing) + " deliveries missing)").c_str() : "");
        std::printf("         service RSS %.1f MiB before, %.1f MiB connected (%.1f KiB per client), %.1f MiB after "
                    "the events, %.1f MiB after the clients left\n",
                    base, connected, (connected - base) * 1024.0 / a.clients, with_events, after);
        std::fflush(stdout);
    }
    const double growth = (rss_after.back() - rss_after.front()) / rss_after.front() * 100.0;
    std::printf("memory after each round: ");
    for (double r : rss_after) std::printf("%.1f MiB ", r);
    std::printf("(growth from the first %+.1f%%)\n", growth);
    return growth <= 10 ? 0 : 1;
}
